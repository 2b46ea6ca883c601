// Applications on the real binary: an administrator installs an archive, a signed-in user gets its
// start page under /<id>/ (the public does not), an upgrade replaces the page, a hostile archive is
// refused and leaves the installed folder as it was, and an uninstall removes the application.
#include "e2e/harness.h"
#include "e2e/seed.h"

#include "app/zip_builder.h"
#include "base/encoding.h"
#include "data/store/store.h"
#include "setting/setting.h"
#include "user/user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::e2e {
namespace {

namespace fs = std::filesystem;

// Runs one application through its whole life in a single test, where each step relies on the
// state the step before it left. Every user signs in afresh on each request through this helper,
// which derives the password from the name: as("ann") sends "ann's password". A user seeded with a
// password of another form could not log on through it.
RequestOptions as(const std::string& who, std::string method = "GET", std::string body = {}) {
  RequestOptions o;
  o.method = std::move(method);
  o.headers = {basicAuthHeader(who, who + "'s password")};
  o.body = std::move(body);
  return o;
}

TEST(Applications, InstallServeUpgradeUninstall) {
  Instance server;
  seed(server, [] {
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    seedUser("admin", "admin's password", true);
    seedUser("ann", "ann's password");
    fs::create_directories("application/available");
    testing::WriteZip("application/available/blog.zip",
                      {testing::AppJson("blog"), {"file/index.html", "version 1"}});
    // Carries the same id as blog.zip under another file name, so the later PUT upgrades the
    // installed "blog" instead of adding a second application.
    testing::WriteZip("application/available/blog2.zip",
                      {testing::AppJson("blog"), {"file/index.html", "version 2"}});
    // The harmless page comes before the escaping entry, so an install that unpacked entries as it
    // went would already have written "evil" over the page.
    testing::WriteZip("application/available/evil.zip",
                      {testing::AppJson("blog"), {"file/index.html", "evil"}, {"../../escaped.txt", "x"}});
  });
  server.startServing();

  Reply installed = server.request("/v1/application/", as("admin", "POST", R"({"file":"blog.zip"})"));
  ASSERT_EQ(installed.code, 201) << installed.body;
  Reply page = server.request("/blog/", as("ann"));
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, "version 1");
  // Without credentials the reply is the same 404 that a missing file gives ann below, so the code
  // does not tell the public that the application exists.
  EXPECT_EQ(server.request("/blog/").code, 404);
  EXPECT_EQ(server.request("/blog/js/a.js", as("ann")).code, 404);

  Reply refused = server.request("/v1/application/", as("admin", "PUT", R"({"file":"evil.zip"})"));
  EXPECT_EQ(refused.code, 400);
  EXPECT_NE(refused.body.find("leaves the application folder"), std::string::npos) << refused.body;
  EXPECT_EQ(server.request("/blog/", as("ann")).body, "version 1");
  EXPECT_FALSE(fs::exists(fs::path(server.data()).parent_path() / "escaped.txt"));

  Reply upgraded = server.request("/v1/application/", as("admin", "PUT", R"({"file":"blog2.zip"})"));
  ASSERT_EQ(upgraded.code, 200) << upgraded.body;
  EXPECT_EQ(server.request("/blog/", as("ann")).body, "version 2");

  Reply removed = server.request("/v1/application/", as("admin", "DELETE", R"({"id":"blog"})"));
  ASSERT_EQ(removed.code, 200) << removed.body;
  // Ann could read this page a moment ago, so the 404 comes from the removal and not from a lack
  // of permission.
  EXPECT_EQ(server.request("/blog/", as("ann")).code, 404);
  EXPECT_FALSE(fs::exists(fs::path(server.data()) / "application/blog"));
  // With nothing installed the list is still a success, with an empty object as its data.
  EXPECT_EQ(server.request("/v1/application/", as("ann")).body, R"({"status":"success","data":{}})");
}

}  // namespace
}  // namespace tarnwick::e2e
