// The backup API through the root handler: who may take, list and restore backups, the input
// failures with their exact messages, and the names a backup file is given.
#include "base/encoding.h"
#include "http/url.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/routes.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <string>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives the backup endpoint through the root handler in memory and compares status codes and
// exact reply bodies. The fixture creates an administrator, an ordinary user and a token, and its
// request helper turns a chosen caller into the matching Authorization header. A table of requests
// runs first and leaves one real backup behind; the later steps then take a backup into a folder,
// list the backups, change a password and restore the first backup. These steps share the data
// directory and user records, so their order matters.
enum class Who { Public, Admin, User, AdminToken };

struct Reply {
  int code;
  std::string body;
};

class BackupApiTest : public testing::DataDirTest {
 protected:
  // The base set-up runs first, and the work factor is set before the users are made so that their
  // passwords are hashed at bcrypt's lowest cost, 4.
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    // Each password is the name plus " password", so bob gets "bob password"; ask() spells out the
    // same strings and must change with them.
    for (auto [name, admin] : {std::pair{"bob", true}, std::pair{"ann", false}}) {
      user::User u;
      u.Password = std::string(name) + " password";
      u.Admin = admin;
      ASSERT_TRUE(user::New(name, u).has_value());
    }
    token::Token t;
    t.Name = "full";
    auto made = token::New(t, token::Requester{"bob", true});
    ASSERT_TRUE(made.has_value());
    tokenSecret = made->Secret;
    // Relative to the working directory: a backup requested as /v1/file/b is looked for under
    // file/ here.
    fs::create_directories("file");
    setupRoutes();
  }

  // Sends one request as the given caller; Public matches none of the header lines and so goes
  // without credentials.
  Reply ask(const std::string& method, std::string body, Who who = Who::Admin) {
    http::Header header;
    if (who == Who::Admin) header.Set("Authorization", "Basic " + Base64Encode("bob:bob password"));
    if (who == Who::User) header.Set("Authorization", "Basic " + Base64Encode("ann:ann password"));
    // The token's secret stands in the password's place, so this is still bob, but signed on by
    // token.
    if (who == Who::AdminToken) header.Set("Authorization", "Basic " + Base64Encode("bob:" + tokenSecret));
    std::string target = "/v1/backup/";
    // A GET carries its JSON escaped in the query string, and the body is emptied so the input is
    // not sent twice.
    if (method == "GET") {
      target += "?" + http::QueryEscape(body);
      body.clear();
    }
    http::Request r = http::Request::Make(method, target, std::move(header), std::move(body));
    http::ResponseRecorder w;
    rootHandler->ServeHTTP(w, r);
    w.Finish();
    return {w.Code(), w.Body()};
  }

  std::string tokenSecret;
};

TEST_F(BackupApiTest, TakeListAndRestore) {
  const std::string notFound = R"({"status":"fail","data":"","message":"Resource not found"})";
  struct Case {
    std::string method;
    Who who;
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {"GET", Who::User, R"({"from":""})", 404, notFound},
      {"GET", Who::Public, R"({"from":""})", 404, notFound},
      {"GET", Who::Admin, R"({"to":""})", 400,
       R"({"status":"fail","data":{"to":""},"message":"Invalid input.  From is required to retrieve backups"})"},
      {"GET", Who::Admin, R"({"from":""})", 200, R"({"status":"success","data":[]})"},
      {"POST", Who::AdminToken, R"({"file":"/v1/file/b"})", 400,
       R"({"status":"fail","message":"Backups cannot be taken from a Session or Token."})"},
      {"POST", Who::User, R"({"file":"/v1/file/b"})", 404, notFound},
      {"POST", Who::Admin, R"({"datastores":[]})", 400,
       R"({"status":"fail","data":{"datastores":[]},"message":"Invalid input. File is required to take a new backup."})"},
      {"POST", Who::Admin, R"({"file":"/v1/datastore/b"})", 400,
       R"({"status":"fail","data":"/v1/datastore/b","message":"Invalid file path!"})"},
      {"POST", Who::Admin, R"({"file":"/v1/file/b","datastores":["nosuch"]})", 400,
       R"({"status":"fail","data":"nosuch.ds","message":"Invalid Datastore for backup."})"},
      {"POST", Who::Admin, R"({"file":"/v1/file/b","datastores":["user"]})", 201,
       R"({"status":"success","data":"/v1/file/b.zip"})"},
      {"POST", Who::Admin, R"({"file":"/v1/file/b"})", 400,
       R"({"status":"fail","data":"/v1/file/b.zip","message":"Backup file already exists!"})"},
      {"POST", Who::Admin, R"({"file":"/v1/file/nosuch.zip","restore":true})", 404,
       R"({"status":"fail","data":"/v1/file/nosuch.zip","message":"Resource not found"})"},
  };
  // The rows run in order against one data directory: the empty list must come before the 201 row,
  // whose b.zip makes the next row fail as already existing.
  for (const Case& c : cases) {
    Reply got = ask(c.method, c.body, c.who);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.body;
    EXPECT_EQ(got.body, c.reply) << c.method << " " << c.body;
  }
  // The request named b and the reply b.zip, so nothing may be left under the bare name.
  EXPECT_FALSE(fs::exists("file/b"));
  auto owner = permission::Get(*resource::NewFile("/v1/file/b.zip"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, (permission::Permission{.Owner = "bob", .Private = "rw"}));

  // A folder (made when missing) gets a zip named by the time, of every core datastore.
  Reply folder = ask("POST", R"({"file":"/v1/file/backups/"})");
  // Stops here on failure, since the lines below parse the reply and need its data to be a string.
  ASSERT_EQ(folder.code, 201) << folder.body;
  const std::string url(json::parse(folder.body).at("data").as_string());
  EXPECT_TRUE(url.starts_with("/v1/file/backups/tarnwick_backup-") && url.ends_with(".zip")) << url;
  EXPECT_EQ(permission::Get(*resource::NewFile("/v1/file/backups/"))->Owner, "bob");
  Reply list = ask("GET", R"({"from":""})");
  // Two backups of the same second keep the later record.
  EXPECT_EQ(json::parse(list.body).at("data").as_array().back().at("file"), json::value(url)) << list.body;

  // ann's password changes; the restore of the first backup brings the old one back.
  auto ann = user::Get("ann");
  ASSERT_TRUE(ann.has_value());
  ASSERT_TRUE(ann->UpdatePassword("new password").has_value());
  // Shows that the change took effect before the restore; otherwise the 404 further down would
  // prove nothing.
  EXPECT_EQ(ask("GET", R"({"from":""})", Who::User).code, 400);  // the old password is refused
  // b.zip was taken in the table above, while ann still had her first password.
  Reply restored = ask("POST", R"({"file":"/v1/file/b.zip","restore":true})");
  ASSERT_EQ(restored.code, 200) << restored.body;
  json::value data = json::parse(restored.body).at("data");
  // The table's request named the datastore "user"; the reply gives it with its extension.
  EXPECT_EQ(data.at("datastores"), (json::array{"user.ds"}));
  const std::string undo(data.at("undo").as_string());
  EXPECT_TRUE(undo.starts_with("/v1/file/tarnwick_undo-")) << undo;
  EXPECT_EQ(permission::Get(*resource::NewFile(undo))->Owner, "bob");
  // The old password signs ann on again (a non-administrator: not found, no longer a refused logon).
  EXPECT_EQ(ask("GET", R"({"from":""})", Who::User).code, 404);
  // Signed on again, ann is still no administrator, so a restore is answered as not found.
  EXPECT_EQ(ask("POST", R"({"file":"/v1/file/b.zip","restore":true})", Who::User).code, 404);
}

}  // namespace
}  // namespace tarnwick::server
