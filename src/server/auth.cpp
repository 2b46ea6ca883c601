#include "server/auth.h"

#include "base/encoding.h"
#include "log/log.h"
#include "ratelimit/ratelimit.h"
#include "resource/resource.h"
#include "server/helpers.h"
#include "server/reply.h"
#include "setting/setting.h"

#include <boost/json/object.hpp>

#include <array>
#include <span>
#include <utility>

namespace tarnwick::server {

namespace {

const Error kMalformedHeader = Fail("Error, malformed basic auth header.");

// The refusal of a rate-limit check as an error, with its hold.
Status refused(const Result<ratelimit::Check>& check, std::chrono::milliseconds& hold) {
  if (!check) return check.error();
  if (!check->Over()) return Ok();
  hold = check->delay;
  return *check->refusal;
}

// The value of the last non-empty "tarnwick_session" cookie, or "".
std::string sessionCookie(const http::Request& r) {
  std::string value;
  for (std::string& v : http::ReadCookieValues(r.Header, session::kCookieName))
    if (!v.empty()) value = std::move(v);
  return value;
}

// Credentials of an "Authorization" header: the user name and the password or token secret, views of
// the decoded header. Credentials of the usual size are decoded on the stack: no allocation.
class BasicCredentials {
 public:
  BasicCredentials() = default;
  BasicCredentials(const BasicCredentials&) = delete;
  BasicCredentials& operator=(const BasicCredentials&) = delete;

  Status Parse(std::string_view header) {
    constexpr std::string_view kPrefix = "Basic ";
    if (!header.starts_with(kPrefix)) return kMalformedHeader;
    const std::string_view text = header.substr(kPrefix.size());
    std::span<char> into(inline_);
    if (Base64DecodedSizeLimit(text.size()) > inline_.size()) {
      large_.resize(Base64DecodedSizeLimit(text.size()));
      into = large_;
    }
    Result<std::string_view> decoded = Base64DecodeTo(text, into);
    if (!decoded) {
      // The decoder names only an offset, never the text.
      log::Error(decoded.error().Wrap("Error decoding base64 auth header: "));
      return kMalformedHeader;
    }
    size_t colon = decoded->find(':');
    if (colon == std::string_view::npos) return kMalformedHeader;
    name = decoded->substr(0, colon);
    secret = decoded->substr(colon + 1);
    return Ok();
  }

  std::string_view name;
  std::string_view secret;

 private:
  std::array<char, 192> inline_;
  std::string large_;
};

// What a password check needs beside the credentials: the caller's address and limit, the place it
// holds while its bcrypt comparison runs (until its failure is recorded), and the hold of a refusal.
struct PasswordCheck {
  const std::string& address;
  double logonLimit;
  ratelimit::CheckPlace& place;
  std::chrono::milliseconds& hold;
};

// A password comparison takes long enough for many concurrent logons from one address to pass the
// limit before the first failure is recorded: each first waits for a place and checks again.
Status takeLogonPlace(const PasswordCheck& check) {
  check.place = ratelimit::CheckPlace::Take(check.address, ratelimit::kAuthentication, check.logonLimit);
  return refused(ratelimit::OverLimit(check.address, ratelimit::kAuthentication, check.logonLimit),
                 check.hold);
}

// The fillers below complete `auth` in place: an Auth holds several records, and every move of it
// along the way costs the moves of all of them.
Status byCredentials(Auth& auth, std::string_view name, std::string_view secret, const PasswordCheck& check) {
  // Read into its place: the record is the request's if it signs in.
  std::optional<user::User>& found = auth.User;
  if (Status got = user::GetInto(name, found); !got) {
    // An unknown name costs what a wrong password costs.
    if (IsEqual(got.error(), user::ErrLogon)) {
      TW_TRY(takeLogonPlace(check));
      return user::LoginUnknown(name, secret);
    }
    return got;
  }
  user::User& u = *found;
  if (Status tried = token::LoginShared({u.Username(), u.Admin}, secret, auth.Token); !tried) {
    found.reset();
    return tried;
  }
  if (auth.Token) {
    auth.Type = "token";
    if (auth.Token->IsExpired()) {
      auth.Token.reset();
      found.reset();
      return Fail("Your token has expired");
    }
    if (auth.Token->StandsForUser()) {
      auth.UserName = u.Username();
    } else {
      found.reset();
    }
    return Ok();
  }
  auth.Type = "basic";
  Status loggedIn = takeLogonPlace(check);
  if (loggedIn) loggedIn = u.Login(secret);
  if (!loggedIn) {
    found.reset();
    return loggedIn;
  }
  auth.UserName = u.Username();
  return Ok();
}

Status bySession(Auth& auth, http::ResponseWriter& w, http::Request& r, std::chrono::milliseconds& hold,
                 bool& isPublic) {
  std::optional<session::Session>& found = auth.Session;  // read into its place: a Session is costly to move
  TW_TRY_ASSIGN(found, session::Get(sessionCookie(r)));
  if (!found || found->IsExpired()) {
    found.reset();
    isPublic = true;
    return attemptWrite(auth, r, hold);
  }
  if (r.Method == "GET") {
    w.Header().Set(session::kCSRFHeader, found->ClearCSRFToken());
  } else if (Status checked = found->CheckCSRF(r.Header.Get(session::kCSRFHeader)); !checked) {
    found.reset();
    return checked;
  }
  auth.Type = "session";
  auth.User = found->TakeUser();
  if (!auth.User) {
    found.reset();
    return Error("Invalid Session");
  }
  auth.UserName = auth.User->Username();
  return Ok();
}

// Authentication without the bookkeeping of failed logons. `isPublic` is set once the request is
// known to be the public's: a refusal after that point (the public-write limit) is no failed logon.
Status identify(http::ResponseWriter& w, http::Request& r, const std::string& address, double logonLimit,
                ratelimit::CheckPlace& place, std::chrono::milliseconds& hold, bool& isPublic, Auth& auth) {
  TW_TRY(refused(ratelimit::OverLimit(address, ratelimit::kAuthentication, logonLimit), hold));
  std::string_view header = r.Header.Get("Authorization");
  if (header.empty()) return bySession(auth, w, r, hold, isPublic);
  BasicCredentials credentials;
  TW_TRY(credentials.Parse(header));
  if (credentials.name.empty()) {
    isPublic = true;
    return attemptWrite(auth, r, hold);
  }
  return byCredentials(auth, credentials.name, credentials.secret,
                       PasswordCheck{address, logonLimit, place, hold});
}

// The URL a refusal names: a resource path's, else "".
std::string urlOf(const permission::Permitter& res) {
  const auto* file = dynamic_cast<const resource::File*>(&res);
  return file != nullptr ? file->URL() : std::string();
}

Result<permission::Permission> permissionFor(const Auth& auth, permission::Permitter& res) {
  if (auth.Type == "token" && auth.Token) return auth.Token->GetPermission(res);
  return res.Permission();
}

}  // namespace

std::optional<permission::Requester> Auth::Requester() const {
  if (!User) return std::nullopt;
  return permission::Requester{User->Username(), User->Admin};
}

std::string AuthJson(const Auth& auth) {
  std::string out;
  out.reserve(256);  // a user and a token record without regrowing
  json_detail::Writer w(out);
  w.Punct('{');
  w.String("type");
  w.Punct(':');
  w.String(auth.Type);
  if (!auth.UserName.empty()) {
    w.Punct(',');
    w.String("user");
    w.Punct(':');
    w.String(auth.UserName);
  }
  // "name" is defined by both records, so neither writes it; no other member is in both.
  bool first = false;
  if (auth.User) json_detail::WriteMembers(w, *auth.User, first, "name");
  if (auth.Token) json_detail::WriteMembers(w, *auth.Token, first, "name");
  w.Punct('}');
  return out;
}

Status authenticate(http::ResponseWriter& w, http::Request& r, Auth& auth, std::chrono::milliseconds& hold) {
  const std::string address = ipAddress(r);
  const double logonLimit = setting::Float("LogonAttemptRateLimit");
  bool isPublic = false;
  ratelimit::CheckPlace place;  // given back once a failure is recorded
  Status known = identify(w, r, address, logonLimit, place, hold, isPublic, auth);
  if (!known && !isPublic) {
    // Every rejected logon counts, the refusals of the limit itself included.
    Status counted = ratelimit::InsertAttempt(address, ratelimit::kAuthentication, logonLimit);
    if (!counted) log::Error(counted.error());
  }
  return known;
}

Authenticated authenticate(http::ResponseWriter& w, http::Request& r) {
  Authenticated out;
  Auth auth;
  if (Status known = authenticate(w, r, auth, out.hold); known) {
    out.auth = std::move(auth);
  } else {
    out.auth = known.error();
  }
  return out;
}

Status attemptWrite(const Auth& auth, http::Request& r, std::chrono::milliseconds& hold) {
  if (r.Method == "GET" || auth.User) return Ok();
  return refused(ratelimit::AttemptRequest(ipAddress(r), ratelimit::kPublicWrite,
                                           setting::Float("PublicWriteRateLimit")),
                 hold);
}

// Both read the record where the result holds it: every request checks one, and a move of it moves
// all its strings.
Status tryRead(const Auth& auth, permission::Permitter& res) {
  const Result<permission::Permission> prm = permissionFor(auth, res);
  if (!prm) return prm.error();
  if (prm->CanRead(auth.Requester())) return Ok();
  return four04Fail(urlOf(res));
}

Status tryWrite(const Auth& auth, permission::Permitter& res) {
  const Result<permission::Permission> prm = permissionFor(auth, res);
  if (!prm) return prm.error();
  std::optional<permission::Requester> who = auth.Requester();
  if (prm->CanWrite(who)) return Ok();
  if (prm->CanRead(who)) {
    const auto* file = dynamic_cast<const resource::File*>(&res);
    return NewFromErr(ErrNoWritePermission,
                      file != nullptr ? boost::json::value(file->URL()) : boost::json::value(nullptr));
  }
  return four04Fail(urlOf(res));
}

}  // namespace tarnwick::server
