// The settings and log APIs on the real binary: an administrator signed in by session cookie switches
// a setting with the CSRF header, and the next requests follow the new value without a restart.
//
// The administrator and the session are stored beforehand through their libraries, with every
// datastore file closed before the server starts.
#include "e2e/harness.h"
#include "e2e/seed.h"

#include "http/url.h"
#include "setting/setting.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class AdminApi : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [&] {
      ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
      seedUser("bob", "bob's password", true);
      seedSession("bob", bob);
    });
  }

  // A request of bob's session; writes carry the CSRF header.
  Reply asBob(const std::string& method, const std::string& target, const std::string& body = "") {
    RequestOptions o;
    o.method = method;
    o.headers = {bob.cookie};
    if (method != "GET") o.headers.push_back(bob.csrf);
    o.body = body;
    return server.request(target, o);
  }

  // The texts of the "404" entries of the log.
  std::vector<std::string> notFoundEntries() {
    Reply r = asBob("GET", "/v1/log/?" + http::QueryEscape(R"({"iter":{"type":"404"}})"));
    EXPECT_EQ(r.code, 200) << r.body;
    std::vector<std::string> texts;
    const json::value reply = json::parse(r.body);
    for (const auto& entry : reply.at("data").as_array()) texts.emplace_back(entry.at("log").as_string());
    return texts;
  }

  Instance server;
  SessionHeaders bob;
};

TEST_F(AdminApi, ASettingChangeAppliesWithoutARestart) {
  server.startServing();
  EXPECT_EQ(server.request("/v1/nosuch").code, 404);
  EXPECT_TRUE(notFoundEntries().empty());

  Reply refused = asBob("PUT", "/v1/settings/", R"({"setting":"Log404","value":"yes"})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body, R"({"status":"fail","data":"yes","message":"Invalid setting value type"})");

  Reply on = asBob("PUT", "/v1/settings/", R"({"setting":"Log404","value":true})");
  EXPECT_EQ(on.body, R"({"status":"success"})");
  EXPECT_EQ(
      asBob("GET", "/v1/settings/?" + http::QueryEscape(R"({"setting":"Log404"})")).body,
      R"({"status":"success","data":{"description":"Logs when an attempted is made to access an invalid resource.","value":true}})");
  EXPECT_EQ(server.request("/v1/nosuch").code, 404);
  EXPECT_EQ(notFoundEntries(), std::vector<std::string>{"Resource not found: /v1/nosuch"});

  EXPECT_EQ(asBob("DELETE", "/v1/settings/", R"({"setting":"Log404"})").body, R"({"status":"success"})");
  EXPECT_EQ(server.request("/v1/other").code, 404);
  EXPECT_EQ(notFoundEntries(), std::vector<std::string>{"Resource not found: /v1/nosuch"});
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace tarnwick::e2e
