// The account APIs on the real binary, for what needs the wire: a browser-like client that signs in
// through the session API, writes with its cookie and CSRF header and signs out, after which its
// cookie is dropped and signs nobody on; the cookie is Secure under TLS; and a token URL that downloads
// the token's file.
//
// The users, a file and its permission record are stored beforehand through their libraries, with
// every datastore file closed before the server starts.
#include "e2e/harness.h"
#include "e2e/seed.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "setting/setting.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kAnnPassword = "ann's password";

RequestOptions withHeaders(std::string method, std::vector<std::string> headers, std::string body = {}) {
  RequestOptions o;
  o.method = std::move(method);
  o.headers = std::move(headers);
  o.body = std::move(body);
  return o;
}

std::string basicAnn() {
  return basicAuthHeader("ann", kAnnPassword);
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(server, [] {
      ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
      user::User ann;
      ann.Password = kAnnPassword;
      ann.Name = "Ann";
      ASSERT_TRUE(user::New("ann", ann).has_value());
      fs::create_directories("file");
      std::ofstream("file/report.txt") << "the report";
      ASSERT_TRUE(
          permission::Set(*resource::NewFile("/v1/file/report.txt"), {.Owner = "ann", .Private = "rw"})
              .has_value());
    });
  }

  Instance server;
};

TEST_F(Accounts, SignInWriteWithTheCSRFHeaderAndSignOut) {
  server.startServing();
  Reply opened = server.request("/v1/auth/session/", withHeaders("POST", {basicAnn()}));
  ASSERT_EQ(opened.code, 201) << opened.body;
  const std::string setCookie = opened.headers["set-cookie"];
  ASSERT_EQ(setCookie.rfind("tarnwick_session=ann_", 0), 0u) << setCookie;
  EXPECT_NE(setCookie.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos) << setCookie;
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  // A GET hands out the CSRF token; a write needs it.
  Reply read = server.request("/v1/auth/", withHeaders("GET", {cookie}));
  EXPECT_EQ(read.body, R"({"status":"success","data":{"type":"session","user":"ann","homeApp":"home"}})");
  const std::string csrf = read.headers["x-csrftoken"];
  ASSERT_FALSE(csrf.empty());
  Reply refused = server.request("/v1/auth/user/", withHeaders("PUT", {cookie}, R"({"name":"Ann B."})"));
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body, R"({"status":"fail","data":"","message":"Invalid CSRFToken"})");
  Reply written = server.request(
      "/v1/auth/user/", withHeaders("PUT", {cookie, "X-CSRFToken: " + csrf}, R"({"name":"Ann B."})"));
  EXPECT_EQ(written.code, 200);
  EXPECT_EQ(written.body, R"({"status":"success","data":{"name":"Ann B.","homeApp":"home"}})");

  Reply signedOut =
      server.request("/v1/auth/session/", withHeaders("DELETE", {cookie, "X-CSRFToken: " + csrf}));
  EXPECT_EQ(signedOut.code, 200);
  EXPECT_EQ(signedOut.body, R"({"status":"success"})");
  EXPECT_EQ(signedOut.headers["set-cookie"], "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Kept anyway, the cookie signs nobody on.
  EXPECT_EQ(server.request("/v1/auth/", withHeaders("GET", {cookie})).body,
            R"({"status":"success","data":{"type":"none"}})");
}

TEST_F(Accounts, ATokenURLDownloadsTheTokensFile) {
  server.startServing();
  Reply issued =
      server.request("/v1/auth/token/",
                     withHeaders("POST", {basicAnn()},
                                 R"({"name":"share","resource":"/v1/file/report.txt","permission":"r"})"));
  ASSERT_EQ(issued.code, 201) << issued.body;
  const std::string secret(json::parse(issued.body).at("data").at("token").as_string());

  Reply download = server.request("/v1/auth/token/?user=ann&token=" + secret);
  EXPECT_EQ(download.code, 200);
  EXPECT_EQ(download.body, "the report");
  EXPECT_EQ(download.headers["content-disposition"], R"(attachment; filename="report.txt")");
  EXPECT_EQ(download.headers["content-type"], "text/plain; charset=utf-8");

  // Revoked, it downloads nothing.
  Reply list = server.request("/v1/auth/token/", withHeaders("GET", {basicAnn()}));
  const std::string id(json::parse(list.body).at("data").at(0).at("id").as_string());
  Reply revoked =
      server.request("/v1/auth/token/", withHeaders("DELETE", {basicAnn()}, R"({"id":")" + id + R"("})"));
  EXPECT_EQ(revoked.body, R"({"status":"success"})");
  Reply after = server.request("/v1/auth/token/?user=ann&token=" + secret);
  EXPECT_NE(after.code, 200);
  EXPECT_EQ(after.body.find("the report"), std::string::npos);
}

TEST_F(Accounts, UnderTLSTheSessionCookieIsSecure) {
  const std::string cert = server.root() + "/cert.pem", key = server.root() + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                           key + "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  server.startServing(R"("certificateFile": ")" + cert + R"(", "keyFile": ")" + key + R"(")");
  RequestOptions tls = withHeaders("POST", {basicAnn()});
  tls.https = true;
  Reply opened = server.request("/v1/auth/session/", tls);
  ASSERT_EQ(opened.code, 201) << opened.error << opened.body;
  EXPECT_NE(opened.headers["set-cookie"].find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos)
      << opened.headers["set-cookie"];
}

}  // namespace
}  // namespace tarnwick::e2e
