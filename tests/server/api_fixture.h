// The requesters of the API tests on a fresh data directory, served through the root route tree
// without sockets: the public, ann (signed in, no administrator) and bob (an administrator), each by
// password or by session, and a token of bob's limited to reading one of his files.
#pragma once

#include "http/url.h"
#include "server/root_handler_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::server::testing {

using tarnwick::testing::notFound;
using tarnwick::testing::Served;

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

// "?" and the URL-escaped JSON: a GET's input in its query string.
inline std::string query(std::string_view json) {
  return "?" + http::QueryEscape(json);
}

class ApiTest : public tarnwick::testing::RootHandlerTest {
 protected:
  void SetUp() override {
    RootHandlerTest::SetUp();
    set("PasswordBcryptWorkFactor", 4);
    makeUser("bob", password("bob"), true);
    makeUser("ann", password("ann"), false);
    for (const char* user : {"ann", "bob"}) openSession(user, sessions_[user]);
    std::filesystem::create_directories("file");
    std::ofstream("file/notes.txt") << "notes";
    own("/v1/file/notes.txt", {.Owner = "bob", .Private = "rw"});
    token::Token limited;
    limited.Name = "notes";
    limited.Resource = "/v1/file/notes.txt";
    limited.Permission = "r";
    token::Token issued;
    issueToken(limited, token::Requester{"bob", true}, issued);
    readToken_ = issued.Secret;
    setupRoutes();
  }

  // `method` on `target` asked by `who`; a session write sends its CSRF token.
  Served ask(Who who, std::string_view method, std::string_view target, std::string body = {}) {
    using tarnwick::testing::basicAuth;
    http::Header header;
    auto cookie = [&](const session::Session& s) {
      header.Set("Cookie", tarnwick::testing::sessionCookie(s));
      header.Set("X-CSRFToken", s.ClearCSRFToken());
    };
    switch (who) {
      case Who::Public:
        break;
      case Who::Ann:
        header.Set("Authorization", basicAuth("ann", password("ann")));
        break;
      case Who::Bob:
        header.Set("Authorization", basicAuth("bob", password("bob")));
        break;
      case Who::AnnSession:
        cookie(sessions_.at("ann"));
        break;
      case Who::BobSession:
        cookie(sessions_.at("bob"));
        break;
      case Who::BobFileToken:
        header.Set("Authorization", basicAuth("bob", readToken_));
        break;
    }
    return serveRoot(method, target, std::move(header), std::move(body));
  }

 private:
  static std::string password(const std::string& user) { return user + "'s password"; }

  std::map<std::string, session::Session> sessions_;
  std::string readToken_;
};

}  // namespace tarnwick::server::testing
