// The user API: signed-in users list and read user records, administrators create users, users
// change or delete their own record (administrators any record). Only administrators grant
// administrator rights, and only users themselves give them up. No reply carries a password or hash.
// Deleting a user ends their sessions and revokes their tokens.
#include "server/api/account_checks.h"
#include "server/api/handlers.h"

#include "log/log.h"
#include "server/reply.h"
#include "session/session.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <optional>
#include <string>

namespace tarnwick::server {

namespace {

// The input of every method; a member that is present replaces the record's value.
struct userInput {
  std::optional<std::string> User;
  std::optional<std::string> Name;
  std::optional<std::string> Password;
  std::optional<std::string> HomeApp;
  std::optional<bool> Admin;

  std::string target() const { return User.value_or(""); }
  bool isPasswordChange() const { return Password.has_value(); }
  bool isMakeAdmin() const { return Admin == true; }
  bool isRemoveAdmin() const { return Admin == false; }
  // The input as failures echo it: without the password.
  boost::json::value echo() const;
};

TW_JSON_RECORD(userInput, Member("user", &userInput::User, OmitEmpty),
               Member("name", &userInput::Name, OmitEmpty),
               Member("password", &userInput::Password, OmitEmpty),
               Member("homeApp", &userInput::HomeApp, OmitEmpty),
               Member("admin", &userInput::Admin, OmitEmpty));

boost::json::value userInput::echo() const {
  userInput shown = *this;
  shown.Password.reset();
  return ToJsonValue(shown);
}

// Applies the present members of the input to `u`.
void makeUser(const userInput& in, user::User& u) {
  if (in.Name) u.Name = *in.Name;
  if (in.HomeApp) u.HomeApp = *in.HomeApp;
  if (in.Admin) u.Admin = *in.Admin;
  if (in.Password) u.Password = *in.Password;
}

// The record of the user API: users read, the owner (the target user) and administrators write.
permission::Permission usersAPI(std::string_view target = {}) {
  permission::Permission prm = permission::UsersAPI();
  prm.Owner = target;
  return prm;
}

void logAdminChange(const std::string& text) {
  if (setting::Bool("LogAdminChange")) log::NewEntry(log::kTypeAuthentication, text);
}

}  // namespace

Status userGet(Call& c) {
  TW_TRY(mayRead(c, usersAPI()));
  userInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.target().empty()) {
    TW_TRY_ASSIGN(auto users, user::All());
    respondJsend(c.w, {"success", ToJsonValue(users)});
    return Ok();
  }
  TW_TRY_ASSIGN(user::User u, user::Get(in.target()));
  respondJsend(c.w, {"success", ToJsonValue(u)});
  return Ok();
}

Status userPost(Call& c) {
  TW_TRY(mayWrite(c, usersAPI(), Fail("You do not have permissions to post a new user")));
  userInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.target().empty()) return Fail("Invalid user input. User field is required", in.echo());
  user::User u;
  makeUser(in, u);
  TW_TRY(user::New(in.target(), u));
  // A user created as an administrator is made one as surely as by a change.
  if (u.Admin) logAdminChange("User " + in.target() + " has been made an admin by " + c.auth.UserName);
  c.w.WriteHeader(201);
  respondJsend(c.w, {"success", ToJsonValue(u)});
  return Ok();
}

Status userPut(Call& c) {
  userInput in;
  TW_TRY(parseJSON(c.r, in));
  const std::string target = in.target().empty() ? c.auth.UserName : in.target();
  if (target.empty()) return four04Fail(c.r.URL.String());
  TW_TRY(mayWrite(c, usersAPI(target), Fail("You do not have permissions to update this user.", in.echo())));
  Result<user::User> found = user::Get(target);
  if (!found && IsEqual(found.error(), user::ErrLogon)) return Fail("Invalid user", in.echo());
  TW_TRY_ASSIGN(user::User u, std::move(found));

  if (in.isMakeAdmin()) {
    permission::Permission administrators{.admin = "rw"};
    TW_TRY(
        mayWriteOrFail(c, administrators,
                       Fail("Invalid permissions.  Admin is required to make a new admin user.", in.echo())));
  }
  if (in.isRemoveAdmin()) {
    // Only users themselves give up administrator rights; no administrator removes another's.
    permission::Permission self{.Owner = target, .Private = "rw"};
    TW_TRY(mayWriteOrFail(c, self, Fail("You do not have permissions to remove admin rights.", in.echo())));
  }
  makeUser(in, u);
  if (in.isPasswordChange()) {
    if (c.auth.Type == "token") return Fail("User Passwords cannot be set from a security Token.");
    TW_TRY(u.UpdatePassword(*in.Password));
  }
  TW_TRY(u.Update());

  // Logged once the change is stored, so a refused change (the last administrator) leaves no entry.
  if (in.isMakeAdmin()) logAdminChange("User " + target + " has been made an admin by " + c.auth.UserName);
  if (in.isRemoveAdmin()) logAdminChange("User " + target + " has removed their admin rights.");
  respondJsend(c.w, {"success", ToJsonValue(u)});
  return Ok();
}

Status userDelete(Call& c) {
  userInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.target().empty()) return Fail("Invalid user input. User field is required", in.echo());
  TW_TRY(mayWrite(c, usersAPI(in.target()),
                  Fail("You do not have permissions to delete this user.", in.echo())));
  TW_TRY(user::Delete(in.target()));
  // Credentials go with the account, or they would serve a later user of the same name. Permission
  // records stay: the files keep their owner.
  TW_TRY(session::EndAll(in.target()));
  TW_TRY(token::DeleteAll({in.target(), false}));
  respondJsend(c.w, {"success"});
  return Ok();
}

}  // namespace tarnwick::server
