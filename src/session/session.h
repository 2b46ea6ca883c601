// Login sessions, kept in the core datastore "core/session.ds".
//
// A session is known to its browser by its clear key, user name + "_" + a random id (32 bytes from
// the cryptographic random source, in padded base64): the cookie "tarnwick_session" carries it. The
// store never holds the clear id: the stored key is user name + "_" + `ID`, where `ID` is the SHA-256
// of the clear id in the same 44-character base64 form (the "id" a user sees in the session list and
// ends a session by). The CSRF token handed to the browser is derived from the clear id (HMAC-SHA-256),
// so only a request that carries the cookie can learn it; the record keeps its SHA-256 in `CSRFToken`.
// Secrets are compared in constant time. Every operation runs its own transactions on the core
// datastore, so all functions are safe from any thread (a `Session` value belongs to one thread at a
// time); `Get` answers from the thread's copy of the records it read, which every write here (a new
// session, an ended one) and a replaced file make stale at once (data/core_cache.h), so an ended
// session is never served. Write the file only through this library. Times that decide expiry are taken as
// `now`, the present unless given.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "user/user.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::session {

inline constexpr std::string_view kCookieName = "tarnwick_session";
// The request header that a write request of a session must carry, and the GET reply header that
// hands the token to the browser.
inline constexpr std::string_view kCSRFHeader = "X-CSRFToken";

// A cookie for the server layer to set, field by field as http::Cookie has them.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::optional<TimePoint> Expires;  // none: a browser-session cookie
  int MaxAge = 0;                    // 0: no "Max-Age"; negative: "Max-Age=0" (drop it now)
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "Lax"
};

class Session {
 public:
  std::string ID;         // SHA-256 of the clear id, base64: the stored key's id part
  std::string Expires;    // optional expiry, RFC 3339
  std::string CSRFToken;  // SHA-256 of the clear CSRF token, base64
  std::string IPAddress;  // the address the session was opened from
  std::string Created;    // RFC 3339, local time, whole seconds
  std::string UserAgent;  // the opening request's user-agent header

  // The clear key (the cookie value); empty for a session not found through its cookie.
  const std::string& Key() const noexcept { return clearKey_; }
  // The datastore key: user name + "_" + `ID`.
  const std::string& StoredKey() const noexcept { return storedKey_; }
  // The session's user; null only for a record that did not come from this library.
  const user::User* User() const noexcept { return user_ ? &*user_ : nullptr; }
  // The session's user, moved out for one who keeps it apart (User() is null afterwards).
  std::optional<user::User> TakeUser() noexcept { return std::exchange(user_, std::nullopt); }

  // The cookie that carries the clear key (Path "/", HttpOnly, SameSite "Lax", Secure under TLS, the
  // expiry when `Expires` is set); none when the clear key is not known.
  std::optional<session::Cookie> Cookie(bool isSSL) const;
  // True when `cookieValue` is this session's clear key (compared through its hash, in constant time).
  bool MatchesCookie(std::string_view cookieValue) const;

  // With `Expires`: expired once that time has passed; without it, 12 hours after `Created`. A time
  // that cannot be read is logged as an error and counts as 1970, so the session is expired.
  bool IsExpired(TimePoint now = std::chrono::system_clock::now()) const;

  // The clear CSRF token, for the "X-CSRFToken" header of a GET reply; empty when the clear key is
  // not known.
  const std::string& ClearCSRFToken() const noexcept { return clearCSRF_; }
  // The check of a write request: "Your session has expired" (no data) when expired, else
  // "Invalid CSRFToken" with `received` as data unless it is the session's CSRF token.
  Status CheckCSRF(std::string_view received, TimePoint now = std::chrono::system_clock::now()) const;

  // Deletes the session from the store.
  Status Expire() const;

 private:
  friend struct Access;  // the library's own functions, in session.cpp

  std::string storedKey_;
  std::string clearKey_;
  std::string clearCSRF_;
  std::optional<user::User> user_;
};

// "id", "expires", "CSRFToken", "ipAddress", "created", "userAgent", each left out when empty: the
// stored record, and the form of the session list.
TW_JSON_RECORD(Session, Member("id", &Session::ID, OmitEmpty),
               Member("expires", &Session::Expires, OmitEmpty),
               Member("CSRFToken", &Session::CSRFToken, OmitEmpty),
               Member("ipAddress", &Session::IPAddress, OmitEmpty),
               Member("created", &Session::Created, OmitEmpty),
               Member("userAgent", &Session::UserAgent, OmitEmpty));

// The session of a cookie value (the server passes the last non-empty "tarnwick_session" cookie).
// None for an empty or unknown value. The session's user is loaded: a deleted user's failure
// (`user::ErrLogon`) comes back. Expiry is not checked here: callers use `IsExpired`.
Result<std::optional<Session>> Get(std::string_view cookieValue);
// The session of `user` whose `ID` (the hashed form) is `id`, or none.
Result<std::optional<Session>> GetByID(std::string_view id, const user::User& user);
// The open sessions of `user`, oldest first; the expired ones found are deleted from the store.
// No user: the failure "Invalid user".
Result<std::vector<Session>> All(const user::User* user, TimePoint now = std::chrono::system_clock::now());
// Ends every session of the user named `username`, expired ones included: for a user who is deleted,
// so that no session of theirs serves a later user of the same name.
Status EndAll(std::string_view username, TimePoint now = std::chrono::system_clock::now());
// Opens a session for `user` from `base` (its `Expires`, `IPAddress` and `UserAgent` are kept, the
// rest is made afresh) and gives it with its clear key and CSRF token. Then the user's oldest open
// sessions beyond "MaxOpenSessions" are ended; the new one is never among them. Failures: no user,
// "Invalid authentication"; an `Expires` that cannot be read, "Error parsing session expiration: ..."
// (data: the session); an `Expires` more than "SessionMaxDaysTillExpire" calendar days after now,
// "Session Expiration date is set too far into the future.  See SessionMaxDaysTillExpire setting."
// (data: the session). A failure of the random source is the error "Error generating random values: ...".
Result<Session> New(const user::User* user, Session base, TimePoint now = std::chrono::system_clock::now());

// The cookie that signs a browser out: "tarnwick_session" emptied, Path "/", "Max-Age=0".
Cookie SignOutCookie(bool isSSL);

}  // namespace tarnwick::session
