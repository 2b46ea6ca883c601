/*
 * Checks the small helpers for checksums, file queries, client addresses and log-safe URLs against
 * fixed inputs and paths that a Linux system provides.
 */
#include "server/helpers.h"

#include "base/panic.h"
#include "http/request.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick::server {
namespace {

// The digests are MD5 in lowercase hex; the first is the well-known one of empty input.
TEST(Helpers, Checksum) {
  std::istringstream empty("");
  EXPECT_EQ(checksum(empty), "d41d8cd98f00b204e9800998ecf8427e");
  std::istringstream in("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(checksum(in), "9e107d9d372bb6826bd81d3542a419d6");
  std::istringstream big(std::string(200000, 'x'));  // more than one read block
  EXPECT_EQ(checksum(big), "4b98146705d4b0b98b758a78ff6fb73f");
}

TEST(Helpers, FileQueries) {
  EXPECT_TRUE(fileExists("/"));
  EXPECT_TRUE(isDir("/"));
  EXPECT_FALSE(fileExists("/no/such/file"));
  EXPECT_FALSE(isDir("/no/such/file"));
  // A link to the running test program, so it exists and is no directory without any set-up.
  EXPECT_TRUE(fileExists("/proc/self/exe"));
  EXPECT_FALSE(isDir("/proc/self/exe"));
}

// Only the port is cut off: an IPv6 address keeps its brackets, and text without a port comes back
// unchanged.
TEST(Helpers, IpAddress) {
  struct Case {
    const char* remote;
    const char* ip;
  } cases[] = {{"192.0.2.1:1234", "192.0.2.1"}, {"[::1]:5000", "[::1]"}, {"unix", "unix"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(ipAddress(c.remote), c.ip) << c.remote;
  EXPECT_EQ(ipAddress(http::Request::Make("GET", "/")), "192.0.2.1");
}

// The name must be exactly "token" and be followed by "=", so "tokens", "atoken" and a bare
// "token" stay as they are.
TEST(WithoutSecrets, RedactsTokenQueryValuesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/file/a.txt", "/v1/file/a.txt"},
      {"/?user=ann&token=s3cr_t-", "/?user=ann&token=REDACTED"},
      {"/?token=a&x=1&token=b", "/?token=REDACTED&x=1&token=REDACTED"},
      {"/?tokens=a&atoken=b&token", "/?tokens=a&atoken=b&token"},
      {"/x?", "/x?"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(withoutSecrets(url), logged) << url;
}

}  // namespace
}  // namespace tarnwick::server
