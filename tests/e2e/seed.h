// Writing records into an instance's data directory before its server starts, as the server would.
#pragma once

#include "base/encoding.h"
#include "data/store/store.h"
#include "e2e/harness.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "session/session.h"
#include "user/user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::e2e {

// Runs `fill` inside the instance's data directory, then closes every datastore file so that the
// server can take them.
inline void seed(const Instance& server, const std::function<void()>& fill) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(server.data());
  fill();
  data::store::Halt();
  std::filesystem::current_path(previous);
}

// The header line that signs in with `user` and `secret` as basic credentials.
inline std::string basicAuthHeader(std::string_view user, std::string_view secret) {
  return "Authorization: Basic " + Base64Encode(std::string(user) + ":" + std::string(secret));
}

// The helpers below store records in the current directory: call them inside seed().

inline void seedUser(const std::string& name, const std::string& password, bool admin = false) {
  user::User u;
  u.Password = password;
  u.Admin = admin;
  auto made = user::New(name, u);
  ASSERT_TRUE(made.has_value()) << name << ": " << made.error().Text();
}

// The folder file/NAME, which only `owner` may read and write.
inline void seedPrivateFolder(const std::string& name, const std::string& owner) {
  std::filesystem::create_directories("file/" + name);
  auto folder = resource::NewFile("/v1/file/" + name);
  ASSERT_TRUE(folder.has_value()) << name;
  ASSERT_TRUE(permission::Set(*folder, {.Owner = owner, .Private = "rw"}).has_value()) << name;
}

// The header lines a browser signed in as a new session sends with a write.
struct SessionHeaders {
  std::string cookie;  // "Cookie: ..."
  std::string csrf;    // "X-CSRFToken: ..."
};
inline void seedSession(const std::string& user, SessionHeaders& into) {
  auto u = user::Get(user);
  ASSERT_TRUE(u.has_value()) << user;
  auto opened = session::New(&*u, {});
  ASSERT_TRUE(opened.has_value()) << user;
  into.cookie = "Cookie: " + std::string(session::kCookieName) + "=" + opened->Key();
  into.csrf = "X-CSRFToken: " + opened->ClearCSRFToken();
}

}  // namespace tarnwick::e2e
