// The user API through the root handler: who may read, create, change and delete which user record,
// the administrator rules, and that no reply carries a password or hash.
#include "account_api_fixture.h"

#include <gmock/gmock.h>

namespace tarnwick::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sends requests to the user endpoint as the public, ann, bob and the administrator, by password,
// session or token, and compares the whole replies. The main test is one long table in which users
// are created, changed, promoted and deleted, so each row depends on the rows before it; the loop
// also searches every reply for passwords and hashes and checks the log where a row asks for it.
// Two shorter tests cover what remains of a deleted user when the name is used again, and the
// setting that turns off the log entries about administrators.
constexpr const char* kUsers = "/v1/auth/user/";

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class UserAPITest : public AccountAPITest {};

// The rows run in order, each on the state the earlier ones left.
TEST_F(UserAPITest, WhoMayDoWhatAndTheFailures) {
  // The records as the fixture leaves them. "admin" appears only where it is true, so the records
  // of ann and bob have no such member.
  const std::string admin = R"({"name":"Name of admin","homeApp":"home","admin":true})";
  const std::string ann = R"({"name":"Name of ann","homeApp":"home"})";
  const std::string bob = R"({"name":"Name of bob","homeApp":"home"})";
  // Keyed by user name. It describes the starting state only, so it fits the reading rows at the
  // top; the last row spells out ann's changed record, while `admin` still holds because the
  // attempt to change that one is refused.
  const std::string all =
      successReply(R"({"admin":)" + admin + R"(,"ann":)" + ann + R"(,"bob":)" + bob + "}");
  // Moving a row can break others. For example, dora is created as an administrator, bob is
  // promoted and steps down, and dora is deleted; only then is admin the last administrator, which
  // the two refusals to give up the rights and to delete that user rely on. ann's password changes
  // near the end, so her later rows use the session.
  struct Case {
    const char* method;
    std::string target;
    Who who;
    std::string body;
    int code;
    // Compared as text in full. Refusals that echo the input leave the password out: a POST with a
    // password and the name Carl gets back {"name":"Carl"}.
    std::string reply;
    // The row where the last administrator tries to step down repeats the entry about bob: the
    // newest entry must still be that one, so the refused change has logged nothing.
    std::string logged = "";  // the newest "authentication" entry afterwards, when given
  } cases[] = {
      // Reading: every signed-in user, the public not at all.
      {"GET", kUsers, Who::Anonymous, "", 404, notFound(kUsers)},
      {"GET", kUsers, Who::Ann, "", 200, all},
      {"GET", kUsers, Who::AnnSession, "", 200, all},
      {"GET", kUsers, Who::AnnToken, "", 200, all},
      {"GET", kUsers, Who::AnnLimitedToken, "", 404, notFound(kUsers)},
      {"GET", withQuery(kUsers, R"({"user":"bob"})"), Who::Ann, "", 200, successReply(bob)},
      {"GET", withQuery(kUsers, R"({"user":"nobody"})"), Who::Bob, "", 400,
       failReply("Invalid user and / or password", R"("nobody")")},
      {"GET", withQuery(kUsers, R"({"user":7})"), Who::Bob, "", 400,
       failReply(R"(member \"user\": expected a string, got a number)")},

      // Creating: administrators only.
      {"POST", kUsers, Who::Anonymous, R"({"user":"carl","password":"carl's password"})", 404,
       notFound(kUsers)},
      {"POST", kUsers, Who::Ann, R"({"user":"carl","password":"carl's password"})", 400,
       failReply("You do not have permissions to post a new user")},
      {"POST", kUsers, Who::Admin, R"({"password":"carl's password","name":"Carl"})", 400,
       failReply("Invalid user input. User field is required", R"({"name":"Carl"})")},
      {"POST", kUsers, Who::Admin, R"({"user":"carl"})", 400,
       failReply("Password not specified, a password is required")},
      {"POST", kUsers, Who::Admin, R"({"user":"carl","password":"short"})", 400,
       failReply("Password isn't long enough.", R"({"homeApp":"home"})")},
      {"POST", kUsers, Who::Admin, R"({"user":"ann","password":"another password"})", 400,
       failReply("User already exists", "{}")},
      {"POST", kUsers, Who::Admin, R"({"User":"carl","Password":"carl's password","name":"Carl"})", 201,
       successReply(R"({"name":"Carl","homeApp":"home"})")},
      {"POST", kUsers, Who::Admin, R"({"user":"dora","password":"dora's password","admin":true})", 201,
       successReply(R"({"homeApp":"home","admin":true})"), "User dora has been made an admin by admin"},

      // Changing: oneself, or anyone as an administrator.
      {"PUT", kUsers, Who::Anonymous, R"({"name":"Nobody"})", 404, notFound(kUsers)},
      {"PUT", kUsers, Who::Ann, R"({"name":"Ann","homeApp":"notes"})", 200,
       successReply(R"({"name":"Ann","homeApp":"notes"})")},
      {"PUT", kUsers, Who::Ann, R"({"user":"bob","name":"Bobby","password":"a new password"})", 400,
       failReply("You do not have permissions to update this user.", R"({"user":"bob","name":"Bobby"})")},
      {"PUT", kUsers, Who::AnnLimitedToken, R"({"name":"Limited"})", 404, notFound(kUsers)},
      {"PUT", kUsers, Who::Admin, R"({"user":"nobody","name":"x"})", 400,
       failReply("Invalid user", R"({"user":"nobody","name":"x"})")},
      {"PUT", kUsers, Who::Admin, R"({"user":"bob","name":"Bobby"})", 200,
       successReply(R"({"name":"Bobby","homeApp":"home"})")},

      // Administrator rights: granted by administrators, given up only by their holders.
      {"PUT", kUsers, Who::Ann, R"({"admin":true})", 400,
       failReply("Invalid permissions.  Admin is required to make a new admin user.", R"({"admin":true})")},
      {"PUT", kUsers, Who::Admin, R"({"user":"bob","admin":true})", 200,
       successReply(R"({"name":"Bobby","homeApp":"home","admin":true})"),
       "User bob has been made an admin by admin"},
      {"PUT", kUsers, Who::Admin, R"({"user":"bob","admin":false})", 400,
       failReply("You do not have permissions to remove admin rights.", R"({"user":"bob","admin":false})")},
      {"PUT", kUsers, Who::Bob, R"({"admin":false})", 200,
       successReply(R"({"name":"Bobby","homeApp":"home"})"), "User bob has removed their admin rights."},
      {"DELETE", kUsers, Who::Admin, R"({"user":"dora"})", 200, R"({"status":"success"})"},
      {"PUT", kUsers, Who::Admin, R"({"admin":false})", 400,
       failReply("The last administrator cannot give up administrator rights.",
                 R"({"name":"Name of admin","homeApp":"home"})"),
       "User bob has removed their admin rights."},

      // Passwords: never from a token.
      {"PUT", kUsers, Who::AnnToken, R"({"password":"ann's new password"})", 400,
       failReply("User Passwords cannot be set from a security Token.")},
      {"PUT", kUsers, Who::AnnSession, R"({"password":"short"})", 400,
       failReply("Password isn't long enough.", R"({"name":"Ann","homeApp":"notes"})")},
      {"PUT", kUsers, Who::AnnSessionWithoutCSRF, R"({"password":"ann's new password"})", 400,
       R"({"status":"fail","data":"","message":"Invalid CSRFToken"})"},
      {"PUT", kUsers, Who::AnnSession, R"({"password":"ann's new password"})", 200,
       successReply(R"({"name":"Ann","homeApp":"notes"})")},

      // Deleting: oneself, or anyone as an administrator; never the last administrator.
      {"DELETE", kUsers, Who::Anonymous, "{}", 400,
       failReply("Invalid user input. User field is required", "{}")},
      {"DELETE", kUsers, Who::Anonymous, R"({"user":"bob"})", 404, notFound(kUsers)},
      {"DELETE", kUsers, Who::AnnSession, R"({"user":"bob"})", 400,
       failReply("You do not have permissions to delete this user.", R"({"user":"bob"})")},
      {"DELETE", kUsers, Who::Admin, R"({"user":"admin"})", 400,
       failReply("The last administrator cannot be deleted.", R"("admin")")},
      {"DELETE", kUsers, Who::Bob, R"({"user":"bob"})", 200, R"({"status":"success"})"},
      {"DELETE", kUsers, Who::Admin, R"({"user":"carl"})", 200, R"({"status":"success"})"},
      {"GET", kUsers, Who::AnnSession, "", 200,
       successReply(R"({"admin":)" + admin + R"(,"ann":{"name":"Ann","homeApp":"notes"}})")},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the checks are the same lines for all of them.
    const std::string what = std::string(c.method) + " " + c.target + " " + c.body + " as " + nameOf(c.who);
    Served s = call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(s.code, c.code) << what;
    EXPECT_EQ(s.body, c.reply) << what;
    // Searches successes and refusals alike. "password" is looked for with its quotes, as a JSON
    // member, because messages such as "a password is required" contain the bare word. "$2a$" is
    // how a bcrypt hash begins. The rest are passwords that the rows send or the users start with;
    // a row that brings in a new password should add it here.
    for (const char* secret :
         {"\"password\"", "encPassword", "$2a$", "carl's password", "a new password", "ann's new password",
          "dora's password", kAnnPassword, kBobPassword, kAdminPassword})
      EXPECT_THAT(s.body, Not(HasSubstr(secret))) << what;
    // Rows without a text skip this check, so an unexpected entry there goes unnoticed unless a
    // later row looks at the log.
    if (!c.logged.empty()) {
      EXPECT_EQ(lastEntry(log::kTypeAuthentication), c.logged) << what;
    }
  }

  // The changed password is the one that works; bob is gone, his file's record still names him.
  EXPECT_EQ(call("GET", kUsers, Who::Ann).code, 400);
  http::Header newPassword;
  // Built by hand, since no Who value stands for ann with the new password.
  newPassword.Set("Authorization", basic("ann", "ann's new password"));
  http::Request r = http::Request::Make("GET", "/v1/auth/", std::move(newPassword));
  http::ResponseRecorder w;
  rootHandler->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  // Deleting bob in the table has not touched the record of his file.
  EXPECT_EQ(permission::Get(*resource::NewFile("/v1/file/b.txt"))->Owner, "bob");
}

// Names are reused here on purpose: the old session and tokens name a user who exists again, so a
// check by name alone would let them in.
TEST_F(UserAPITest, DeletingAUserEndsTheirSessionsAndTokensEvenForALaterNamesake) {
  // Shows that the session is good beforehand; otherwise its failure below would prove nothing.
  ASSERT_EQ(call("GET", "/v1/auth/", Who::AnnSession).code, 200);
  ASSERT_EQ(call("DELETE", kUsers, Who::Admin, R"({"user":"ann"})").body, R"({"status":"success"})");
  // Creates a second ann with another password. It has to succeed, or the checks below would only
  // show that a missing user cannot sign on.
  ASSERT_EQ(call("POST", kUsers, Who::Admin, R"({"user":"ann","password":"another ann's password"})").code,
            201);
  // The old session is not an error: the requester simply counts as nobody, with the type "none".
  EXPECT_EQ(call("GET", "/v1/auth/", Who::AnnSession).body, R"({"status":"success","data":{"type":"none"}})");
  // Tokens differ from the session here: they are refused with the message for a wrong password,
  // and the data is the user name.
  for (Who token : {Who::AnnToken, Who::AnnLimitedToken})
    EXPECT_EQ(call("GET", "/v1/auth/", token).body,
              R"({"status":"fail","data":"ann","message":"Invalid user and / or password"})")
        << nameOf(token);
  // The record holds the plain name, so it reads the same after the deletion and the new creation.
  EXPECT_EQ(permission::Get(*resource::NewFile("/v1/file/a.txt"))->Owner, "ann") << "files keep their owner";
}

// Repeats the three kinds of change that the table above expects to be logged: a grant, giving up
// one's rights, and a user created as an administrator.
TEST_F(UserAPITest, AdministratorChangesAreLoggedOnlyWhenTheSettingsSaySo) {
  set("LogAdminChange", false);
  // Has to come first, as bob needs the rights before he can give them up.
  ASSERT_EQ(call("PUT", kUsers, Who::Admin, R"({"user":"bob","admin":true})").code, 200);
  // Allowed because admin is still an administrator, so bob is not the last one.
  ASSERT_EQ(call("PUT", kUsers, Who::Bob, R"({"admin":false})").code, 200);
  ASSERT_EQ(
      call("POST", kUsers, Who::Admin, R"({"user":"dora","password":"dora's password","admin":true})").code,
      201);
  // Empty means that there is no entry of this type at all, so a single check after the three
  // changes covers them together.
  EXPECT_EQ(lastEntry(log::kTypeAuthentication), "");
}

}  // namespace
}  // namespace tarnwick::server
