#include "session/session.h"

#include "base/encoding.h"
#include "data/core_cache.h"
#include "data/datastore.h"
#include "log/log.h"
#include "setting/setting.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <utility>

namespace tarnwick::session {

namespace {

data::CoreFileWatch& sessionsWatch() {
  static data::CoreFileWatch watch(data::kSessionDS);
  return watch;
}
// Every request with a session cookie reads its session: each thread keeps the records it read, by
// stored key, exact until a write here (a login, a logout, a listing that removes expired sessions)
// or a new file (data/core_cache.h). An ended session is therefore never served from a copy. The copy
// also keeps the clear CSRF token, which every GET hands out: one stored key comes from one clear id
// only, so the token it derives is that key's for good, and reaching it takes the clear id.
struct KnownSession {
  Session record;
  std::string clearCSRF;
};
thread_local data::ThreadCopies<KnownSession> sessionCopies;

// Deletes the record under `storedKey`; every deletion goes through here.
Status deleteStored(data::CoreDS& ds, const std::string& storedKey) {
  return sessionsWatch().Noted([&] { return ds.Delete(storedKey); });
}

constexpr std::size_t kRandomBytes = 32;
constexpr auto kDefaultLifetime = std::chrono::hours(12);
// The message of the MAC that turns a clear session id into its CSRF token.
constexpr std::string_view kCSRFLabel = "tarnwick CSRF token";

std::string openSSLErrorText() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

Result<std::string> random() {
  std::array<std::uint8_t, kRandomBytes> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return Error("Error generating random values: " + openSSLErrorText());
  return Base64Encode(bytes);
}

// SHA-256 and HMAC-SHA256 through implementations fetched once and a context kept per thread: a
// fetch by name on every call takes the provider store's lock, which every request thread shares.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct DigestContexts {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac = [] {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);  // the context keeps its own reference
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_END};
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  ~DigestContexts() {
    EVP_MD_CTX_free(digest);
    EVP_MAC_CTX_free(mac);
  }
};
thread_local DigestContexts digestContexts;

// The stored form of a secret: SHA-256, padded base64 (44 characters, like the secret itself).
std::string hashed(std::string_view secret) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_MD_CTX* ctx = digestContexts.digest;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1)
    EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return Base64Encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::string csrfTokenOf(std::string_view clearID) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac;
  std::size_t length = 0;
  EVP_MAC_CTX* ctx = digestContexts.mac;
  if (ctx == nullptr ||
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(clearID.data()), clearID.size(), nullptr) !=
          1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kCSRFLabel.data()), kCSRFLabel.size()) !=
          1 ||
      EVP_MAC_final(ctx, mac.data(), &length, mac.size()) != 1) {
    unsigned int oneShot = 0;
    HMAC(EVP_sha256(), clearID.data(), static_cast<int>(clearID.size()),
         reinterpret_cast<const unsigned char*>(kCSRFLabel.data()), kCSRFLabel.size(), mac.data(), &oneShot);
    length = oneShot;
  }
  return Base64Encode(std::span<const std::uint8_t>(mac.data(), length));
}

// Equal texts, in time that depends only on their lengths.
bool equalSecrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A stored time; a text that cannot be read is logged and stands for 1970.
TimePoint readTime(const std::string& text, std::string_view what) {
  auto t = ParseRFC3339(text);
  if (t) return *t;
  log::Error(Error("Error parsing session " + std::string(what) + ": " + t.error().Text()));
  return TimePoint{};
}

// `now` plus `days` calendar days in local time.
TimePoint addDays(TimePoint now, int days) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_mday += days;
  local.tm_isdst = -1;
  const auto whole = std::chrono::system_clock::from_time_t(std::mktime(&local));
  return whole + (now - std::chrono::system_clock::from_time_t(seconds));
}

// The user-name part of a key: before its last "_" (ids never hold one). False when there is none.
bool splitKey(std::string_view key, std::string_view& username, std::string_view& id) {
  const auto cut = key.rfind('_');
  if (cut == std::string_view::npos) return false;
  username = key.substr(0, cut);
  id = key.substr(cut + 1);
  return true;
}

std::string storedKeyOf(std::string_view username, std::string_view id) {
  return std::string(username) + "_" + std::string(id);
}

}  // namespace

struct Access {
  static Session& fill(Session& s, std::string storedKey, user::User u) {
    s.storedKey_ = std::move(storedKey);
    s.user_ = std::move(u);
    return s;
  }
  static void setClear(Session& s, std::string clearKey, std::string clearCSRF) {
    s.clearKey_ = std::move(clearKey);
    s.clearCSRF_ = std::move(clearCSRF);
  }
  static void setStoredKey(Session& s, std::string storedKey) { s.storedKey_ = std::move(storedKey); }
};

namespace {

// The open sessions of `username` in the store, oldest first; the expired ones found are deleted.
Result<std::vector<Session>> userSessions(const std::string& username, TimePoint now) {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kSessionDS));
  // Every key that begins with the user name lies in this range; keys of other users in it (a user
  // named "a_b" beside "a") are told apart by their user-name part.
  TW_TRY_ASSIGN(auto it, ds.Iter(WriteJson(username), WriteJson(username + "\U0010FFFF")));
  std::vector<Session> open;
  std::vector<std::string> expired;
  auto walked = [&]() -> Status {
    while (it->Next()) {
      std::string key;
      TW_TRY(ReadJson(it->KeyView(), key));
      std::string_view owner, id;
      if (!splitKey(key, owner, id) || owner != username) continue;
      Session s;
      TW_TRY(ReadJson(it->ValueView(), s));
      if (s.IsExpired(now)) {
        expired.push_back(std::move(key));
      } else {
        Access::setStoredKey(s, std::move(key));
        open.push_back(std::move(s));
      }
    }
    if (const Error* err = it->Err()) return *err;
    return Ok();
  }();
  auto closed = it->Close();
  TW_TRY(walked);
  TW_TRY(closed);
  for (const auto& key : expired) TW_TRY(deleteStored(ds, key));
  // Parsed once each: sessions created in the same second keep the store's order.
  std::vector<std::pair<TimePoint, Session>> byCreated;
  for (auto& s : open) byCreated.emplace_back(readTime(s.Created, "creation time"), std::move(s));
  std::stable_sort(byCreated.begin(), byCreated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Session> oldestFirst;
  for (auto& [created, s] : byCreated) oldestFirst.push_back(std::move(s));
  return oldestFirst;
}

// Ends the oldest open sessions of the user beyond "MaxOpenSessions"; `keep` (the session just
// opened) counts but is never ended, so a login always gives a usable session.
Status enforceSessionLimit(const std::string& username, const std::string& keep, TimePoint now) {
  TW_TRY_ASSIGN(auto sessions, userSessions(username, now));
  std::erase_if(sessions, [&](const Session& s) { return s.StoredKey() == keep; });
  const auto total = static_cast<std::int64_t>(sessions.size()) + 1;
  const auto excess = std::min(total - setting::Int64("MaxOpenSessions"), total - 1);
  for (std::int64_t i = 0; i < excess; ++i) TW_TRY(sessions[static_cast<std::size_t>(i)].Expire());
  return Ok();
}

}  // namespace

std::optional<Cookie> Session::Cookie(bool isSSL) const {
  if (clearKey_.empty()) return std::nullopt;
  session::Cookie cookie{.Name = std::string(kCookieName),
                         .Value = clearKey_,
                         .Path = "/",
                         .Secure = isSSL,
                         .HttpOnly = true,
                         .SameSite = "Lax"};
  if (!Expires.empty()) {
    if (auto expires = ParseRFC3339(Expires)) cookie.Expires = *expires;
  }
  return cookie;
}

bool Session::MatchesCookie(std::string_view cookieValue) const {
  std::string_view username, id;
  if (storedKey_.empty() || !splitKey(cookieValue, username, id)) return false;
  return equalSecrets(storedKeyOf(username, hashed(id)), storedKey_);
}

bool Session::IsExpired(TimePoint now) const {
  if (!Expires.empty()) return readTime(Expires, "expiration") < now;
  return readTime(Created, "creation time") + kDefaultLifetime < now;
}

Status Session::CheckCSRF(std::string_view received, TimePoint now) const {
  if (IsExpired(now)) return Fail("Your session has expired");
  // Compared through its hash, so the time taken says nothing about the stored token.
  if (!equalSecrets(hashed(received), CSRFToken))
    return Fail("Invalid CSRFToken", boost::json::string(received));
  return Ok();
}

Status Session::Expire() const {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kSessionDS));
  return deleteStored(ds, storedKey_);
}

Result<std::optional<Session>> Get(std::string_view cookieValue) {
  std::string_view username, clearID;
  if (cookieValue.empty() || !splitKey(cookieValue, username, clearID)) return std::optional<Session>();
  std::string storedKey = storedKeyOf(username, hashed(clearID));
  std::optional<Session> s(std::in_place);
  std::string clearCSRF;
  if (const KnownSession* copy = sessionCopies.Find(sessionsWatch(), storedKey)) {
    *s = copy->record;
    clearCSRF = copy->clearCSRF;
  } else {
    TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kSessionDS));
    if (auto read = ds.Get(storedKey, *s); !read) {
      if (IsEqual(read.error(), data::ErrNotFound)) return std::optional<Session>();
      return read.error();
    }
    clearCSRF = csrfTokenOf(clearID);
    sessionCopies.Keep(storedKey, KnownSession{*s, clearCSRF});
  }
  if (username.empty()) return Error("Invalid Session");
  TW_TRY_ASSIGN(auto u, user::Get(username));
  Access::fill(*s, std::move(storedKey), std::move(u));
  Access::setClear(*s, std::string(cookieValue), std::move(clearCSRF));
  return s;
}

Result<std::optional<Session>> GetByID(std::string_view id, const user::User& user) {
  // An id holding "_" would reach the sessions of another user ("a" + "_b_..." is a key of "a_b").
  if (id.empty() || id.find('_') != std::string_view::npos) return std::optional<Session>();
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kSessionDS));
  std::string storedKey = storedKeyOf(user.Username(), id);
  Session s;
  if (auto read = ds.Get(storedKey, s); !read) {
    if (IsEqual(read.error(), data::ErrNotFound)) return std::optional<Session>();
    return read.error();
  }
  Access::fill(s, std::move(storedKey), user);
  return std::optional<Session>(std::move(s));
}

Result<std::vector<Session>> All(const user::User* user, TimePoint now) {
  if (user == nullptr) return Fail("Invalid user");
  TW_TRY_ASSIGN(auto sessions, userSessions(user->Username(), now));
  for (auto& s : sessions) Access::fill(s, std::string(s.StoredKey()), *user);
  return sessions;
}

Status EndAll(std::string_view username, TimePoint now) {
  // Listing deletes the expired sessions; the open ones are ended here.
  TW_TRY_ASSIGN(auto sessions, userSessions(std::string(username), now));
  for (const Session& s : sessions) TW_TRY(s.Expire());
  return Ok();
}

Result<Session> New(const user::User* user, Session base, TimePoint now) {
  if (user == nullptr) return Fail("Invalid authentication");
  Session s;
  s.Expires = std::move(base.Expires);
  s.IPAddress = std::move(base.IPAddress);
  s.UserAgent = std::move(base.UserAgent);
  if (!s.Expires.empty()) {
    auto expires = ParseRFC3339(s.Expires);
    if (!expires) return Fail("Error parsing session expiration: " + expires.error().Text(), ToJsonValue(s));
    if (*expires > addDays(now, setting::Int("SessionMaxDaysTillExpire")))
      return Fail(
          "Session Expiration date is set too far into the future.  See SessionMaxDaysTillExpire setting.",
          ToJsonValue(s));
  }
  TW_TRY_ASSIGN(const std::string clearID, random());
  const std::string clearCSRF = csrfTokenOf(clearID);
  s.ID = hashed(clearID);
  s.CSRFToken = hashed(clearCSRF);
  s.Created = FormatRFC3339(now);
  const std::string& username = user->Username();
  std::string storedKey = storedKeyOf(username, s.ID);

  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kSessionDS));
  TW_TRY(sessionsWatch().Noted([&] { return ds.Put(storedKey, s); }));
  TW_TRY(enforceSessionLimit(username, storedKey, now));
  Access::fill(s, std::move(storedKey), *user);
  Access::setClear(s, storedKeyOf(username, clearID), clearCSRF);
  return s;
}

Cookie SignOutCookie(bool isSSL) {
  return Cookie{.Name = std::string(kCookieName),
                .Value = "",
                .Path = "/",
                .MaxAge = -1,
                .Secure = isSSL,
                .HttpOnly = true,
                .SameSite = "Lax"};
}

}  // namespace tarnwick::session
