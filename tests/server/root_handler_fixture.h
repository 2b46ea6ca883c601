// The ground every test of requests through the root route tree stands on: a fresh data directory
// with the routes set up, the helpers that put users, permission records, sessions and tokens in
// it, and one request served without sockets.
#pragma once

#include "base/encoding.h"
#include "http/request.h"
#include "http/response.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/routes.h"
#include "session/session.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::testing {

// What the root handler answered.
struct Served {
  int code = 0;
  std::string body;
  http::Header header;
};

// The text of a JSend not-found reply for `url`.
inline std::string notFound(std::string_view url) {
  return R"({"status":"fail","data":")" + std::string(url) + R"(","message":"Resource not found"})";
}

// The text of a JSend fail reply with `message`, and `data` (JSON text) when given.
inline std::string failReply(std::string_view message, std::string_view data = "") {
  return R"({"status":"fail",)" + (data.empty() ? "" : R"("data":)" + std::string(data) + ",") +
         R"("message":")" + std::string(message) + R"("})";
}

// The text of a JSend success reply carrying `data` (JSON text).
inline std::string successReply(std::string_view data) {
  return R"({"status":"success","data":)" + std::string(data) + "}";
}

// The value of an "Authorization" header carrying `name` and `secret` as basic credentials.
inline std::string basicAuth(std::string_view name, std::string_view secret) {
  return "Basic " + Base64Encode(std::string(name) + ":" + std::string(secret));
}

// The value of a "Cookie" header carrying the session `s`.
inline std::string sessionCookie(const session::Session& s) {
  return std::string(session::kCookieName) + "=" + s.Key();
}

class RootHandlerTest : public DataDirTest {
 protected:
  static void set(const char* name, const boost::json::value& value) {
    ASSERT_TRUE(setting::Set(name, value).has_value()) << name;
  }
  static void makeUser(const std::string& name, const std::string& password, bool admin) {
    user::User u;
    u.Password = password;
    u.Name = "Name of " + name;
    u.Admin = admin;
    ASSERT_TRUE(user::New(name, u).has_value()) << name;
  }
  static void own(std::string_view url, const permission::Permission& prm) {
    auto file = resource::NewFile(url);
    ASSERT_TRUE(file.has_value()) << url;
    ASSERT_TRUE(permission::Set(*file, prm).has_value()) << url;
  }
  // A new session of the existing `user`, kept in `into`.
  static void openSession(const std::string& user, session::Session& into) {
    auto u = user::Get(user);
    ASSERT_TRUE(u.has_value()) << user;
    auto opened = session::New(&*u, {});
    ASSERT_TRUE(opened.has_value()) << user;
    into = *opened;
  }
  // `wanted` issued for `by`, kept (with its secret) in `into`.
  static void issueToken(const token::Token& wanted, const token::Requester& by, token::Token& into) {
    auto issued = token::New(wanted, by);
    ASSERT_TRUE(issued.has_value()) << wanted.Name << ": " << issued.error().Text();
    into = *issued;
  }

  // One request through the root handler (setupRoutes must have run).
  static Served serveRoot(std::string_view method, std::string_view target, http::Header header,
                          std::string body = {}) {
    http::Request r = http::Request::Make(method, target, std::move(header), std::move(body));
    http::ResponseRecorder w;
    server::rootHandler->ServeHTTP(w, r);
    w.Finish();
    return {w.Code(), w.Body(), w.SentHeader()};
  }
};

}  // namespace tarnwick::testing
