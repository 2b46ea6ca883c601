// Request authentication: who is asking, and whether they may read or write a resource.
//
// `authenticate` turns a request into an `Auth`: basic credentials checked as a security token or a
// password, else the session cookie with its CSRF check, else the public. It enforces the two
// per-address rate limits: failed logons (every request of an address over that limit is refused) and
// writes by the public. `tryRead` and `tryWrite` are the only permission checks handlers make.
// Secrets (passwords, token secrets, session keys, CSRF tokens) never reach a log entry or a reply
// from here. Safe from any thread; an `Auth` belongs to its request.
#pragma once

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "permission/permission.h"
#include "session/session.h"
#include "token/token.h"
#include "user/user.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::server {

struct Auth {
  std::string Type = "none";  // "none", "basic", "token" or "session"
  std::string UserName;       // the signed-in user's name; empty for the public and limited tokens
  // The signed-in user. A token limited to a resource or a level stands for no user: its requests are
  // judged on the public rights its own record grants (token::Token::GetPermission).
  std::optional<user::User> User;
  // The token used, for "token" (without its secret): read-only, and shared with the token library's
  // copy of the record where one serves.
  std::shared_ptr<const token::Token> Token;
  std::optional<session::Session> Session;  // the session used, for "session"

  // The user as permissions judge one; none for the public.
  std::optional<permission::Requester> Requester() const;
};

// The reply form, as compact JSON text: "type", "user" (left out when empty), then the members of the
// user record and of the token record, without the member both records define ("name"). The session
// is never written.
std::string AuthJson(const Auth& auth);

// The outcome of `authenticate`: the requester, or the error that ends the request. A rate-limit
// refusal is to be answered only after `hold` (see `replyAfter`).
struct Authenticated {
  Result<Auth> auth;
  std::chrono::milliseconds hold{0};
};

// Authenticates the request, in this order: an address over the logon limit is refused; an
// "Authorization" header must be "Basic " + base64 of "name:secret" ("Error, malformed basic auth
// header." otherwise); an empty name is the public; the secret is tried as one of the user's tokens
// ("Your token has expired"), then as the password; without the header, the session of the cookie
// "tarnwick_session" (an unknown or expired one is the public) with its CSRF check: a GET reply gets
// the "X-CSRFToken" header, any other method must send it back ("Invalid CSRFToken"). Credentials
// never fall back to the cookie. Every failure counts as a failed logon of the address; the public is
// never counted, but its writes count against "PublicWriteRateLimit" (`attemptWrite`).
Authenticated authenticate(http::ResponseWriter& w, http::Request& r);
// The same, filling `auth` in place (it is left in an unspecified state on a failure) and giving a
// refusal's hold through `hold`.
Status authenticate(http::ResponseWriter& w, http::Request& r, Auth& auth, std::chrono::milliseconds& hold);

// The public-write limit: a request of the public that is not a GET records an attempt of its
// address and is refused once over "PublicWriteRateLimit". Gives the refusal's hold through `hold`.
Status attemptWrite(const Auth& auth, http::Request& r, std::chrono::milliseconds& hold);

// Whether the requester may read `res` (a token is judged on the record it grants there). A resource
// that may not be read is reported as missing: `four04Fail` with its URL (a resource path) or "".
Status tryRead(const Auth& auth, permission::Permitter& res);
// Whether the requester may write `res`. One who may read but not write gets ErrNoWritePermission as a
// failure with the URL (a resource path) or no data; one who may not read, `four04Fail` as above.
Status tryWrite(const Auth& auth, permission::Permitter& res);

}  // namespace tarnwick::server
