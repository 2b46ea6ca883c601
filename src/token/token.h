// Security tokens: random secrets that stand in for a user's password, each with a name and an
// expiry, and optionally limited to one resource and to a level on it ("r", "w" or "rw").
//
// Tokens live in the core datastore "core/token.ds" under the key <user name> + "_" + <secret>, written
// as a JSON string. The secret is never stored: the key and the record hold its SHA-256 in the secret's
// own 44-character form, so only `New`'s result carries the clear value, and a presented secret is found
// by hashing it. The user name of a key is the key without its last 45 characters.
// Every function is safe from any thread; each runs its own datastore transactions. `Login` answers
// from the thread's copy of the records it read, which every write here (a new token, a deleted one)
// and a replaced file make stale at once (data/core_cache.h), so a revoked token is never served;
// write the file only through this library. A token's rights are
// checked again at every use against the requester's current rights on the resource.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "permission/permission.h"
#include "resource/resource.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::token {

// The user who issues or presents a token (name and administrator flag).
using Requester = permission::Requester;

// "Token grants permissions that the requester does not currently have."; recognise it with `IsEqual`.
extern const Error ErrTokenLevel;

struct Token {
  std::string Secret;      // "token": the secret, in the clear only in `New`'s result; else empty
  std::string ID;          // public identifier: 32 lower-case hex digits
  std::string Name;        // the user's label
  std::string Expires;     // RFC 3339
  std::string Resource;    // URL path the token is limited to, or empty
  std::string Permission;  // level on that resource: "", "r", "w" or "rw"
  std::string Created;     // RFC 3339, local time

  std::optional<Requester> requester;                // who issued it
  std::optional<tarnwick::resource::File> resource;  // `Resource` resolved, when set

  // True without an expiry or once it has passed; an expiry that cannot be read is logged as an error
  // ("Error parsing token expiration: ...") and counts as expired.
  bool IsExpired() const;
  // The requester, when the token stands for them at large: no resource, no level, not expired.
  std::optional<Requester> User() const;
  // True when User() gives the requester (no copy of it made).
  bool StandsForUser() const;
  // The record under which a request made with this token is judged. A token standing for its user
  // gives `res`'s own record. A limited token gives nothing on any other resource; on its own resource
  // the public rights become the token's level (when the requester still holds it, else the
  // ErrTokenLevel failure) or, without a level, the requester's own rights (owner's or friends').
  Result<permission::Permission> GetPermission(permission::Permitter& res) const;
};

// "token", "id", "name", "expires", "resource", "permission", "created", each left out when empty.
TW_JSON_RECORD(Token, Member("token", &Token::Secret, OmitEmpty), Member("id", &Token::ID, OmitEmpty),
               Member("name", &Token::Name, OmitEmpty), Member("expires", &Token::Expires, OmitEmpty),
               Member("resource", &Token::Resource, OmitEmpty),
               Member("permission", &Token::Permission, OmitEmpty),
               Member("created", &Token::Created, OmitEmpty));

// Checks and stores a new token made from the client's name, expiry, resource and level, issued by
// `requester` (none: "You must log in before requesting a security token"). Failures, with the token as
// data: "You must specify a name for the token", "Invalid permission value", "Token Expiration date is
// set too far into the future.  See TokenMaxDaysTillExpire setting.", "You must specify a resource when
// generating a token with permissions.", and ErrTokenLevel for a level beyond the requester's rights. An
// absent or unreadable expiry becomes now plus "TokenMaxDaysTillExpire" days. Gives the token with its
// clear value.
Result<Token> New(Token t, const std::optional<Requester>& requester);

// The user's tokens without their values (expired ones included unless "RemoveExpiredTokens" is true,
// in which case they are deleted).
Result<std::vector<Token>> All(const Requester& user);
// One of the user's tokens without its value; an unknown id is the failure "Value not found" with the
// id as data.
Result<Token> Get(const Requester& user, std::string_view id);
// Revokes one of the user's tokens; an unknown id as `Get`.
Status Delete(const Requester& user, std::string_view id);

// Revokes every token of the user, expired ones included: for a user who is deleted, so that no
// token of theirs serves a later user of the same name.
Status DeleteAll(const Requester& user);

// The user's token whose secret is `secret`, without its value, or none. An expired token is given too
// (deleted first when "RemoveExpiredTokens" is true): callers refuse it by `IsExpired`.
Result<std::optional<Token>> Login(const Requester& user, std::string_view secret);
// The same, as a record shared read-only with the thread's copy when one serves (a token limited to a
// resource is resolved afresh, so its record is the logon's own): a request reads its token without
// copying it. `found` is left empty when no token matches.
Status LoginShared(const Requester& user, std::string_view secret, std::shared_ptr<const Token>& found);

}  // namespace tarnwick::token
