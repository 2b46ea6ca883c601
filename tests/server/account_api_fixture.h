// A data directory with three users and each kind of requester, for the tests of the user, session
// and token APIs through the root handler: admin (an administrator), ann and bob, with ann also asking
// through a session, a token that stands for her and a token limited to reading one of her files.
#pragma once

#include "base/json.h"
#include "http/url.h"
#include "log/log.h"
#include "server/root_handler_fixture.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace tarnwick::server {

using testing::basicAuth;
using testing::failReply;
using testing::notFound;
using testing::Served;
using testing::successReply;

enum class Who { Anonymous, Admin, Ann, Bob, AnnSession, AnnSessionWithoutCSRF, AnnToken, AnnLimitedToken };

inline const char* nameOf(Who who) {
  switch (who) {
    case Who::Anonymous:
      return "anonymous";
    case Who::Admin:
      return "admin";
    case Who::Ann:
      return "ann";
    case Who::Bob:
      return "bob";
    case Who::AnnSession:
      return "ann's session";
    case Who::AnnSessionWithoutCSRF:
      return "ann's session without the CSRF header";
    case Who::AnnToken:
      return "ann's token";
    case Who::AnnLimitedToken:
      return "ann's token limited to reading a.txt";
  }
  return "?";
}

// A GET target carrying `json` as its URL-escaped query string.
inline std::string withQuery(std::string_view path, std::string_view json) {
  return std::string(path) + "?" + http::QueryEscape(json);
}

class AccountAPITest : public testing::RootHandlerTest {
 protected:
  static constexpr const char* kAdminPassword = "admin's password";
  static constexpr const char* kAnnPassword = "ann's password";
  static constexpr const char* kBobPassword = "bob's password";

  void SetUp() override {
    RootHandlerTest::SetUp();
    set("PasswordBcryptWorkFactor", 4);
    // Entries of one type within one second replace each other: only the entries under test are on.
    set("LogFailedAuth", false);
    set("LogPasswordChange", false);
    set("MaxOpenSessions", 10);
    makeUser("admin", kAdminPassword, true);
    makeUser("ann", kAnnPassword, false);
    makeUser("bob", kBobPassword, false);

    std::filesystem::create_directories("file");
    std::ofstream("file/a.txt") << "ann's file";
    std::ofstream("file/b.txt") << "bob's file";
    own("/v1/file/a.txt", {.Owner = "ann", .Private = "rw"});
    own("/v1/file/b.txt", {.Owner = "bob", .Friend = "r", .Private = "rw"});

    openSession("ann", annSession);
    token::Token full;
    full.Name = "full";
    token::Token limited;
    limited.Name = "limited";
    limited.Resource = "/v1/file/a.txt";
    limited.Permission = "r";
    issueToken(full, token::Requester{"ann", false}, annToken);
    issueToken(limited, token::Requester{"ann", false}, annLimitedToken);
    setupRoutes();
  }

  static std::string basic(std::string_view name, std::string_view secret) { return basicAuth(name, secret); }
  std::string annCookie() const { return testing::sessionCookie(annSession); }

  http::Header headerOf(Who who) const {
    http::Header h;
    switch (who) {
      case Who::Anonymous:
        break;
      case Who::Admin:
        h.Set("Authorization", basic("admin", kAdminPassword));
        break;
      case Who::Ann:
        h.Set("Authorization", basic("ann", kAnnPassword));
        break;
      case Who::Bob:
        h.Set("Authorization", basic("bob", kBobPassword));
        break;
      case Who::AnnSession:
        h.Set("Cookie", annCookie());
        h.Set("X-CSRFToken", annSession.ClearCSRFToken());
        break;
      case Who::AnnSessionWithoutCSRF:
        h.Set("Cookie", annCookie());
        break;
      case Who::AnnToken:
        h.Set("Authorization", basic("ann", annToken.Secret));
        break;
      case Who::AnnLimitedToken:
        h.Set("Authorization", basic("ann", annLimitedToken.Secret));
        break;
    }
    return h;
  }

  // One request through the root handler, from the address 192.0.2.1.
  Served call(std::string_view method, std::string_view target, Who who, std::string body = {},
              http::Header extra = {}) const {
    http::Header header = headerOf(who);
    for (const auto& [name, value] : extra.Fields()) header.Add(name, value);
    return serveRoot(method, target, std::move(header), std::move(body));
  }

  // The newest entry of `type` in the event log, or "".
  static std::string lastEntry(std::string_view type) {
    log::Iter iter;
    iter.Type = type;
    iter.Order = "dsc";
    iter.Limit = 1;
    auto entries = log::Get(iter);
    EXPECT_TRUE(entries.has_value());
    return entries && !entries->empty() ? entries->front().Log : "";
  }

  session::Session annSession;
  token::Token annToken, annLimitedToken;
};

}  // namespace tarnwick::server
