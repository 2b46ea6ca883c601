// User accounts, kept in the core datastore "core/user.ds" keyed by the user name (a JSON string).
//
// Passwords are kept only as bcrypt hashes. Every record this library hands out has `Password` and
// `EncPassword` empty (the hash is held privately for `Login`), so its JSON form shows at most "name",
// "homeApp" and "admin"; no failure's data and no log entry carries a password or a hash.
// Every operation runs its own transactions on the core datastore, so all functions are safe from
// any thread (a `User` value belongs to one thread at a time); `Get` answers from the thread's copy
// of the records it read, which a write here or a replaced file makes stale at once, so write the
// file only through this library (data/core_cache.h). Hashing
// and comparing run bcrypt at the configured work factor: CPU work that the caller must keep off the
// threads that serve other connections.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::user {

// "Invalid user and / or password": both an unknown user name and a wrong password are reported as a
// failure made from it (`NewFromErr`) with the user name as data; recognise it with `IsEqual`.
extern const Error ErrLogon;

// Failures that keep the server with at least one administrator: nobody could manage it without one.
inline constexpr std::string_view kLastAdminKeepsRights =
    "The last administrator cannot give up administrator rights.";
inline constexpr std::string_view kLastAdminStays = "The last administrator cannot be deleted.";

class User {
 public:
  std::string Name;      // display name
  std::string Password;  // a clear password given for creation; emptied before storing or handing out
  Bytes EncPassword;     // the bcrypt hash, set only while the record is being written
  std::string HomeApp;   // id of the user's home application
  bool Admin = false;

  // The user name: the record's key.
  const std::string& Username() const noexcept { return username_; }
  // `Admin` as it was when the record was read from the store (false for a new record).
  bool AdminFromDS() const noexcept { return adminFromDS_; }

  // Writes the whole record as it now stands, with its hash. Without a user name: the failure
  // "Invalid username" with the (empty) name as data. Clearing `Admin` of the only stored
  // administrator is the failure kLastAdminKeepsRights with the user as data; the check and the write
  // are one step against other such changes and deletions. A failed write leaves the stored record as
  // it was.
  Status Update();
  // Hashes `password` and writes the record; logs the change when "LogPasswordChange" is true.
  // A password shorter than "MinPasswordLength" bytes is the failure "Password isn't long enough."
  // with the user as data, checked before any hashing; so is a password holding a NUL byte ("Password
  // must not contain a NUL character."), which bcrypt would cut short there.
  Status UpdatePassword(std::string_view password);
  // Succeeds when `password` is the user's. A wrong password, an empty user name or a password
  // shorter than "MinPasswordLength" or holding a NUL byte (both turned away without hashing) gives the
  // `ErrLogon` failure and is logged when "LogFailedAuth" is true; a success is logged when
  // "LogSuccessAuth" is true.
  // A stored record without a usable hash is a plain (server) error.
  Status Login(std::string_view password);

 private:
  friend Result<User> Get(std::string_view username);
  friend Status GetInto(std::string_view username, std::optional<User>& out);
  friend Result<std::map<std::string, User>> All();
  friend Status New(std::string_view username, User& u);

  // Reads the record of `username` from the store into `u` and keeps it as this thread's copy: after
  // a miss of the copies.
  static Status readStored(std::string_view username, User& u);
  void prep(std::string_view username);
  void clearPassword();
  const std::string& storedHash() const;  // the hash text, or "" when there is none
  Status setPassword(std::string_view password);
  Status validate();
  Error loginFailure();

  std::string username_;
  // The hash text as read from the store or as just computed; never changed in place, so copies of the
  // record (one per request signed in) share it.
  std::shared_ptr<const std::string> passFromDs_;
  bool adminFromDS_ = false;
};

// "name", "password", "encPassword", "homeApp", "admin", each left out when empty or false.
TW_JSON_RECORD(User, Member("name", &User::Name, OmitEmpty), Member("password", &User::Password, OmitEmpty),
               Member("encPassword", &User::EncPassword, OmitEmpty),
               Member("homeApp", &User::HomeApp, OmitEmpty), Member("admin", &User::Admin, OmitEmpty));

// The user of `username`; an unknown name is the `ErrLogon` failure with the name as data.
Result<User> Get(std::string_view username);
// The same, read into `out` (left empty on a failure): a request keeps its user, and every move of the
// record moves its strings.
Status GetInto(std::string_view username, std::optional<User>& out);
// For a logon with an unknown user name: does the work of a `Login` with a wrong password (the same
// length checks, then a bcrypt comparison at the configured work factor against a fixed hash) and gives
// the `ErrLogon` failure with `username` as data, so the answer's timing does not tell an unknown name
// from a known one. Logs nothing.
Error LoginUnknown(std::string_view username, std::string_view password);
// Every user, by user name.
Result<std::map<std::string, User>> All();
// Creates the user `username` from `u` (its `Password` required; `Name`, `HomeApp`, `Admin`
// optional; an empty `HomeApp` becomes the "DefaultHomeApp" setting). On success `u` is the stored
// record as `Get` would give it. Failures, checked in this order and before any hashing:
// "Username not specified, a username is required", "Password not specified, a password is
// required", "User already exists", "Password isn't long enough.", "Password must not contain a NUL
// character." (the last three with `u` as data). A failed `New` stores nothing.
Status New(std::string_view username, User& u);
// Deletes the record of `username`; an absent user is not an error. The only stored administrator is
// kept: the failure kLastAdminStays with the name as data. Sessions, tokens and permission records
// naming the user are left alone.
Status Delete(std::string_view username);

}  // namespace tarnwick::user
