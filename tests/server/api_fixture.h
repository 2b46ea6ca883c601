// The requesters of the API tests on a fresh data directory, served through the root route tree
// without sockets: the public, ann (signed in, no administrator) and bob (an administrator), each by
// password or by session, and a token of bob's limited to reading one of his files.
#pragma once

#include "base/encoding.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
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

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::server::testing {

enum class Who { Public, Ann, Bob, AnnSession, BobSession, BobFileToken };

inline const char* name(Who who) {
  switch (who) {
    case Who::Public:
      return "the public";
    case Who::Ann:
      return "ann";
    case Who::Bob:
      return "bob";
    case Who::AnnSession:
      return "ann's session";
    case Who::BobSession:
      return "bob's session";
    case Who::BobFileToken:
      return "bob's token for reading a file";
  }
  return "?";
}

struct Served {
  int code;
  std::string body;
};

// "?" and the URL-escaped JSON: a GET's input in its query string.
inline std::string query(std::string_view json) {
  return "?" + http::QueryEscape(json);
}

inline std::string notFound(std::string_view url) {
  return R"({"status":"fail","data":")" + std::string(url) + R"(","message":"Resource not found"})";
}

class ApiTest : public tarnwick::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    makeUser("bob", true);
    makeUser("ann", false);
    for (const char* user : {"ann", "bob"}) {
      auto u = user::Get(user);
      ASSERT_TRUE(u.has_value());
      auto opened = session::New(&*u, {});
      ASSERT_TRUE(opened.has_value());
      sessions_[user] = *opened;
    }
    std::filesystem::create_directories("file");
    std::ofstream("file/notes.txt") << "notes";
    auto notes = resource::NewFile("/v1/file/notes.txt");
    ASSERT_TRUE(notes.has_value());
    ASSERT_TRUE(permission::Set(*notes, {.Owner = "bob", .Private = "rw"}).has_value());
    token::Token limited;
    limited.Name = "notes";
    limited.Resource = "/v1/file/notes.txt";
    limited.Permission = "r";
    auto made = token::New(limited, token::Requester{"bob", true});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    readToken_ = made->Secret;
    setupRoutes();
  }

  // `method` on `target` asked by `who`; a session write sends its CSRF token.
  Served ask(Who who, std::string_view method, std::string_view target, std::string body = {}) {
    http::Header header;
    auto basic = [&](const std::string& user, const std::string& secret) {
      header.Set("Authorization", "Basic " + Base64Encode(user + ":" + secret));
    };
    auto cookie = [&](const session::Session& s) {
      header.Set("Cookie", std::string(session::kCookieName) + "=" + s.Key());
      header.Set("X-CSRFToken", s.ClearCSRFToken());
    };
    switch (who) {
      case Who::Public:
        break;
      case Who::Ann:
        basic("ann", password("ann"));
        break;
      case Who::Bob:
        basic("bob", password("bob"));
        break;
      case Who::AnnSession:
        cookie(sessions_.at("ann"));
        break;
      case Who::BobSession:
        cookie(sessions_.at("bob"));
        break;
      case Who::BobFileToken:
        basic("bob", readToken_);
        break;
    }
    http::Request r = http::Request::Make(method, target, std::move(header), std::move(body));
    http::ResponseRecorder w;
    rootHandler->ServeHTTP(w, r);
    w.Finish();
    return {w.Code(), w.Body()};
  }

 private:
  static std::string password(const std::string& user) { return user + "'s password"; }
  static void makeUser(const std::string& name, bool admin) {
    user::User u;
    u.Password = password(name);
    u.Admin = admin;
    ASSERT_TRUE(user::New(name, u).has_value()) << name;
  }

  std::map<std::string, session::Session> sessions_;
  std::string readToken_;
};

}  // namespace tarnwick::server::testing
