// The session API: a user who signs on with name and password opens a session and gets its cookie,
// lists their open sessions (each shown by its stored, hashed id) and ends one of them.
#include "server/api/account_checks.h"
#include "server/api/handlers.h"

#include "http/cookie.h"
#include "server/helpers.h"
#include "server/reply.h"
#include "server/startup.h"
#include "session/session.h"

#include <optional>
#include <string>

namespace tarnwick::server {

namespace {

const user::User* userOf(const Call& c) {
  return c.auth.User ? &*c.auth.User : nullptr;
}

const Error kNotFromCredentials =
    Fail("Sessions cannot be generated from a security Token or another session.");

void setCookie(http::ResponseWriter& w, const session::Cookie& c) {
  http::SetCookie(
      w, http::Cookie{.Name = c.Name,
                      .Value = c.Value,
                      .Path = c.Path,
                      .Expires = c.Expires.value_or(std::chrono::system_clock::time_point{}),
                      .MaxAge = c.MaxAge,
                      .Secure = c.Secure,
                      .HttpOnly = c.HttpOnly,
                      .SameSite = c.SameSite == "Lax" ? http::SameSite::Lax : http::SameSite::Default});
}

// True when the request carries `s`'s cookie.
bool carriesCookieOf(const http::Request& r, const session::Session& s) {
  for (const std::string& value : http::ReadCookieValues(r.Header, session::kCookieName))
    if (s.MatchesCookie(value)) return true;
  return false;
}

// The session a DELETE ends: the caller's own, unless the "id" names another of the caller's.
Result<std::optional<session::Session>> sessionToEnd(const Call& c, const std::string& id) {
  const std::optional<session::Session>& own = c.auth.Session;
  if (own && (id.empty() || id == own->ID)) return own;
  // Without an "id" a caller who did not come by a session has none to end.
  if (id.empty() || userOf(c) == nullptr) return std::optional<session::Session>();
  return session::GetByID(id, *userOf(c));
}

}  // namespace

Status sessionGet(Call& c) {
  TW_TRY(mayRead(c, permission::SessionAPI()));
  TW_TRY_ASSIGN(auto sessions, session::All(userOf(c)));
  respondJsend(c.w, {"success", ToJsonValue(sessions)});
  return Ok();
}

Status sessionPost(Call& c) {
  if (c.auth.Type != "basic") return kNotFromCredentials;
  TW_TRY(mayWrite(c, permission::SessionAPI(), NewFromErr(ErrNoWritePermission)));
  session::Session base;
  TW_TRY(parseJSON(c.r, base));
  base.IPAddress = ipAddress(c.r);
  base.UserAgent = c.r.UserAgent();
  TW_TRY_ASSIGN(session::Session opened, session::New(userOf(c), std::move(base)));
  if (auto cookie = opened.Cookie(isSSL)) setCookie(c.w, *cookie);
  c.w.WriteHeader(201);
  respondJsend(c.w, {"success"});
  return Ok();
}

Status sessionDelete(Call& c) {
  TW_TRY(mayWrite(c, permission::SessionAPI(), NewFromErr(ErrNoWritePermission)));
  session::Session in;
  TW_TRY(parseJSON(c.r, in));
  TW_TRY_ASSIGN(std::optional<session::Session> ending, sessionToEnd(c, in.ID));
  if (!ending) return four04Fail(c.r.URL.String());
  TW_TRY(ending->Expire());
  // Path "/" and Max-Age=0, or a browser would keep the cookie it was given.
  if (carriesCookieOf(c.r, *ending)) setCookie(c.w, session::SignOutCookie(isSSL));
  respondJsend(c.w, {"success"});
  return Ok();
}

}  // namespace tarnwick::server
