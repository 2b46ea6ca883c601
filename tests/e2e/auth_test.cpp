// Logons on the real binary: each kind of requester of GET /v1/auth/, the rejected logons, the
// lock-out of an address and its release, the first administrator made by -admin, and that no
// secret reaches the event log, a core file or a reply.
//
// Users, tokens, sessions and settings are stored beforehand through their libraries (the APIs that
// make them are not part of this test), with every datastore file closed before the server starts.
#include "e2e/harness.h"
#include "e2e/seed.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "ratelimit/ratelimit.h"
#include "session/session.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kBobPassword = "bob:s secret password";
constexpr const char* kWrongPassword = "a wrong guess at it";

void set(const char* name, const json::value& value) {
  ASSERT_TRUE(setting::Set(name, value).has_value()) << name;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RequestOptions basic(const std::string& credentials) {
  RequestOptions o;
  o.headers = {"Authorization: Basic " + Base64Encode(credentials)};
  return o;
}

RequestOptions withCookie(const std::string& key) {
  RequestOptions o;
  o.headers = {"Cookie: tarnwick_session=" + key};
  return o;
}

class Logons : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [&] {
      set("PasswordBcryptWorkFactor", 4);
      set("LogSuccessAuth", true);
      set("LogFailures", true);
      user::User bob;
      bob.Password = kBobPassword;
      bob.Admin = true;
      ASSERT_TRUE(user::New("bob", bob).has_value());
      auto full = token::New(named("full"), token::Requester{"bob", true});
      token::Token old = named("old");
      old.Expires = "2001-01-01T00:00:00Z";
      auto expired = token::New(old, token::Requester{"bob", true});
      ASSERT_TRUE(full && expired);
      fullToken = full->Secret;
      expiredToken = expired->Secret;
      auto u = user::Get("bob");
      auto open = session::New(&*u, {});
      auto stale = session::New(&*u, {}, std::chrono::system_clock::now() - 13h);
      ASSERT_TRUE(open && stale);
      sessionKey = open->Key();
      csrfToken = open->ClearCSRFToken();
      staleKey = stale->Key();
    });
  }

  static token::Token named(std::string name) {
    token::Token t;
    t.Name = std::move(name);
    return t;
  }

  // Every reply seen, for the secrets check.
  Reply ask(const std::string& target, const RequestOptions& options = {}) {
    Reply r = server.request(target, options);
    replies.push_back(r);
    return r;
  }

  Instance server;
  std::string fullToken, expiredToken, sessionKey, csrfToken, staleKey;
  std::vector<Reply> replies;
};

TEST_F(Logons, EachKindOfRequesterAndEachRejection) {
  server.startServing();
  EXPECT_EQ(ask("/v1/auth/").body, R"({"status":"success","data":{"type":"none"}})");
  EXPECT_EQ(ask("/v1/auth/", basic(std::string("bob:") + kBobPassword)).body,
            R"({"status":"success","data":{"type":"basic","user":"bob","homeApp":"home","admin":true}})");

  json::value token = json::parse(ask("/v1/auth/", basic("bob:" + fullToken)).body);
  EXPECT_EQ(token.at("data").at("type"), "token");
  EXPECT_EQ(token.at("data").at("user"), "bob");
  EXPECT_FALSE(token.at("data").as_object().contains("name"));

  Reply session = ask("/v1/auth/", withCookie(sessionKey));
  EXPECT_EQ(session.body,
            R"({"status":"success","data":{"type":"session","user":"bob","homeApp":"home","admin":true}})");
  EXPECT_EQ(session.headers["x-csrftoken"], csrfToken);
  // An expired session is the public.
  EXPECT_EQ(ask("/v1/auth/", withCookie(staleKey)).body, R"({"status":"success","data":{"type":"none"}})");

  const std::string logonFailure =
      R"({"status":"fail","data":"bob","message":"Invalid user and / or password"})";
  struct Case {
    const char* what;
    RequestOptions options;
    std::string body;
  } cases[] = {
      {"wrong password", basic(std::string("bob:") + kWrongPassword), logonFailure},
      {"unknown user", basic(std::string("nobody:") + kBobPassword),
       R"({"status":"fail","data":"nobody","message":"Invalid user and / or password"})"},
      {"expired token", basic("bob:" + expiredToken),
       R"({"status":"fail","message":"Your token has expired"})"},
      {"lower-case scheme",
       {.headers = {"Authorization: basic " + Base64Encode(std::string("bob:") + kBobPassword)}},
       R"({"status":"fail","message":"Error, malformed basic auth header."})"},
      {"bad base64",
       {.headers = {"Authorization: Basic " + std::string(kBobPassword)}},
       R"({"status":"fail","message":"Error, malformed basic auth header."})"},
  };
  for (const Case& c : cases) {
    Reply r = ask("/v1/auth/", c.options);
    EXPECT_EQ(r.code, 400) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }

  // No secret in any reply (the CSRF header of a session's GET is how the browser gets its token),
  // in the event log or in another core file.
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 1);
  std::string log = slurp(fs::path(server.data()) / "core/log.ds");
  EXPECT_NE(log.find("Error decoding base64 auth header"), std::string::npos);
  std::vector<std::string> secrets = {kBobPassword, kWrongPassword, fullToken, expiredToken,
                                      sessionKey,   csrfToken,      staleKey};
  for (const std::string& secret : std::vector<std::string>(secrets)) secrets.push_back(Base64Encode(secret));
  for (const Reply& r : replies) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
      for (const auto& [name, value] : r.headers)
        if (name != "x-csrftoken") {
          EXPECT_EQ(value.find(secret), std::string::npos) << name << ": " << value;
        }
    }
  }
  for (const auto& entry : fs::directory_iterator(fs::path(server.data()) / "core")) {
    std::string bytes = slurp(entry.path());
    for (const std::string& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
  }
}

TEST_F(Logons, FailedLogonsLockTheAddressOutUntilTheyAreAMinuteOld) {
  // Three failed logons that leave the window a few seconds after the server has started (a slow start
  // skips the test rather than failing it).
  const auto seeded = std::chrono::system_clock::now() - 55s;
  seed(server, [&] {
    set("LogonAttemptRateLimit", 2);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(ratelimit::InsertAttempt("127.0.0.1", ratelimit::kAuthentication, 2,
                                           seeded + std::chrono::microseconds(i))
                      .has_value());
  });
  server.startServing();
  if (std::chrono::system_clock::now() > seeded + 58s) GTEST_SKIP() << "the server took too long to start";

  // Refused whatever it sends, the right password included.
  for (const RequestOptions& options : {RequestOptions{}, basic(std::string("bob:") + kBobPassword)}) {
    Reply refused = ask("/v1/auth/", options);
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(json::parse(refused.body).at("message"),
              "Maximum request limit has been reached. Please try again later.");
  }

  // The two refusals count as failed logons too, but the seeded three leave the window: released.
  std::this_thread::sleep_until(seeded + 60s + 200ms);
  EXPECT_EQ(ask("/v1/auth/", basic(std::string("bob:") + kBobPassword)).code, 200);

  // Live failures lock it out again.
  EXPECT_EQ(ask("/v1/auth/", basic(std::string("bob:") + kWrongPassword)).code, 400);
  Reply locked = ask("/v1/auth/", basic(std::string("bob:") + kBobPassword));
  EXPECT_EQ(json::parse(locked.body).at("message"),
            "Maximum request limit has been reached. Please try again later.");
}

TEST(FirstAdmin, TheAdminFlagMakesTheFirstAdministratorOnce) {
  Instance server;
  const std::string password = "root's first password";
  seed(server, [] { set("PasswordBcryptWorkFactor", 4); });  // settings alone leave it a first run
  server.startServing("", {"-admin", "root", "-adminPass", password});
  Reply root = server.request("/v1/auth/", basic("root:" + password));
  EXPECT_EQ(root.body,
            R"({"status":"success","data":{"type":"basic","user":"root","homeApp":"home","admin":true}})");
  for (const char* folder : {"application", "application/available", "file", "datastore"})
    EXPECT_TRUE(fs::is_directory(fs::path(server.data()) / folder)) << folder;
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 1);
  EXPECT_EQ(slurp(fs::path(server.data()) / "core/user.ds").find(password), std::string::npos);

  // A temporary file that an interrupted write left behind is gone after the next start-up.
  fs::path leftover = fs::path(server.data()) / "file/.tarnwick-tmp-interrupted";
  std::ofstream(leftover) << "half a file";
  server.start({"-admin", "other", "-adminPass", password});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_NE(server.err().find("Error creating first admin from command line: The tarnwick core/user.ds "
                              "datastore has already been initiated"),
            std::string::npos)
      << server.err();
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace tarnwick::e2e
