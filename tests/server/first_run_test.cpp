// The root page and the first run through the route handlers, without sockets: the first-run form and
// its failures, the first administrator with the core files and their records, one administrator
// from two posts at once, the logon limit on the form, and the shipped files written only when missing.
#include "server/first_run.h"

#include "base/encoding.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/routes.h"
#include "server/startup.h"
#include "server/web_files.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"
#include "user/user.h"

#include <gtest/gtest.h>

#include <barrier>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Served {
  int code = 0;
  std::string body;
  std::string contentType;
  std::string location;
  std::chrono::milliseconds delay{0};
};

Served serve(std::string_view method, std::string_view target, std::string body = "",
             std::string_view authorization = "") {
  http::Header header;
  if (method == "POST") header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!authorization.empty()) header.Set("Authorization", authorization);
  http::Request r = http::Request::Make(method, target, std::move(header), std::move(body));
  http::ResponseRecorder w;
  rootHandler->ServeHTTP(w, r);
  w.Finish();
  return {w.Code(), w.Body(), std::string(w.SentHeader().Get("Content-Type")),
          std::string(w.SentHeader().Get("Location")), w.Delay()};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string embedded(std::string_view path) {
  for (const EmbeddedFile& f : CoreWebFiles())
    if (f.path == path) return std::string(f.content);
  return {};
}

permission::Permission recordOf(const std::string& url) {
  auto file = resource::NewFile(url);
  EXPECT_TRUE(file.has_value()) << url;
  auto prm = permission::Get(*file);
  EXPECT_TRUE(prm.has_value()) << url;
  return prm.value_or(permission::Permission{});
}

constexpr std::string_view kErrorLine = "An error occurred when processing your login: <b>";

class FirstRunTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_TRUE(setting::Set("PasswordBcryptWorkFactor", 4).has_value());
    setupRoutes();
    firstRun = true;
  }
  void TearDown() override {
    firstRun = false;
    DataDirTest::TearDown();
  }
};

TEST_F(FirstRunTest, TheFormAndItsFailures) {
  Served page = serve("GET", "/");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  for (std::string_view part :
       {"<title>tarnwick</title>", "<h1>Welcome to your new tarnwick instance!</h1>",
        "<h2>Choose a username and password</h2>",
        R"(<form id="login" name="login" action="/" method="post">)",
        R"(name="username" placeholder="Enter Username")", R"(type="password" id="password" name="password")",
        R"(placeholder="Enter Password")", R"(<button type="submit">Submit</button>)"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  EXPECT_EQ(page.body.find(kErrorLine), std::string::npos);

  struct Case {
    std::string form;
    std::string shown;  // as the page writes it, HTML-escaped
  };
  const Case cases[] = {
      {"username=root&password=", "Password not specified, a password is required"},
      {"username=&password=long+enough+password", "Username not specified, a username is required"},
      {"username=%3Cb%3Eroot&password=x", "Password isn&#39;t long enough."},
  };
  for (const Case& c : cases) {
    Served failed = serve("POST", "/", c.form);
    EXPECT_EQ(failed.code, 200) << c.form;
    EXPECT_NE(failed.body.find(std::string(kErrorLine) + c.shown + "</b>"), std::string::npos)
        << c.form << "\n"
        << failed.body;
  }
  // Failed attempts leave the first run open, also across a restart's check of the user store.
  EXPECT_TRUE(firstRun);
  EXPECT_EQ(noUserExists().value_or(false), true);
}

TEST_F(FirstRunTest, TheFirstAdministratorAndTheCoreFiles) {
  Served made = serve("POST", "/", "username=root&password=root%27s+password");
  EXPECT_EQ(made.code, 302);
  EXPECT_EQ(made.location, "/");
  EXPECT_FALSE(firstRun);
  auto root = user::Get("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->Admin);
  EXPECT_EQ(root->HomeApp, "home");
  EXPECT_TRUE(root->Login("root's password").has_value());
  for (const char* folder : {"application", "application/available", "file", "datastore"})
    EXPECT_TRUE(fs::is_directory(folder)) << folder;

  // Every shipped file is in place with the core record, and so is every folder under the core folder.
  const permission::Permission core = corePermission("root");
  EXPECT_EQ(core, (permission::Permission{.Owner = "root", .Public = "r", .Friend = "r", .Private = "rw"}));
  for (const EmbeddedFile& f : CoreWebFiles()) {
    EXPECT_EQ(slurp(fs::path("application/core/file") / f.path), f.content) << f.path;
    EXPECT_EQ(recordOf("/core/v1/file/" + std::string(f.path)), core) << f.path;
  }
  EXPECT_EQ(recordOf("/core/v1/file/css"), core);

  // The public start page for anyone without a home application, signed in or not.
  Served anonymous = serve("GET", "/");
  EXPECT_EQ(anonymous.code, 200);
  EXPECT_EQ(anonymous.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(anonymous.body, embedded("public.html"));
  EXPECT_EQ(serve("GET", "/", "", "Basic " + Base64Encode("root:root's password")).code, 200);

  // The form is gone: a post is not found and changes nothing.
  Served again = serve("POST", "/", "username=other&password=other%27s+password");
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.body, R"({"status":"fail","data":"/","message":"Resource not found"})");
  EXPECT_FALSE(user::Get("other").has_value());

  // A public start page that the public may not read is not found.
  ASSERT_TRUE(
      permission::Set(*resource::NewFile("/core/v1/file/public.html"), {.Owner = "root", .Private = "rw"})
          .has_value());
  EXPECT_EQ(serve("GET", "/").code, 404);

  // The layout upgrade gives every core file the record again, with the public page's owner.
  ASSERT_TRUE(resetCorePermissions().has_value());
  EXPECT_EQ(recordOf("/core/v1/file/public.html"), core);
  EXPECT_EQ(serve("GET", "/").code, 200);
  // Without a record on the public page the first administrator owns them.
  ASSERT_TRUE(permission::Delete(*resource::NewFile("/core/v1/file/public.html")).has_value());
  ASSERT_TRUE(permission::Set(*resource::NewFile("/core/v1/file/404.html"), {.Owner = "root"}).has_value());
  ASSERT_TRUE(resetCorePermissions().has_value());
  EXPECT_EQ(recordOf("/core/v1/file/public.html"), core);
  EXPECT_EQ(recordOf("/core/v1/file/404.html"), core);
}

TEST_F(FirstRunTest, TwoPostsAtOnceMakeOneAdministrator) {
  std::barrier start(2);
  Served replies[2];
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i)
    posts.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = serve("POST", "/", "username=admin" + std::to_string(i) + "&password=a+good+password");
    });
  for (auto& t : posts) t.join();

  int made = 0;
  for (const Served& s : replies) {
    if (s.code == 302) {
      ++made;
    } else {
      EXPECT_EQ(s.code, 200);
      EXPECT_NE(s.body.find("datastore has already been initiated"), std::string::npos) << s.body;
    }
  }
  EXPECT_EQ(made, 1);
  auto users = user::All();
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->size(), 1u);
}

TEST_F(FirstRunTest, FailedPostsCountAsFailedLogons) {
  ASSERT_TRUE(setting::Set("LogonAttemptRateLimit", 1).has_value());
  ASSERT_TRUE(setting::Set("RateLimitWait", 2).has_value());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(serve("POST", "/", "username=root&password=").delay, 0ms);
  Served refused = serve("POST", "/", "username=root&password=a+good+password");
  EXPECT_EQ(refused.code, 200);
  EXPECT_EQ(refused.delay, 2000ms);
  EXPECT_NE(refused.body.find(std::string(kErrorLine) +
                              "Maximum request limit has been reached. Please try again later.</b>"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(user::Get("root").has_value());
  EXPECT_TRUE(firstRun);
}

TEST_F(FirstRunTest, ShippedFilesAreWrittenOnlyWhereMissing) {
  auto first = writeMissingCoreFiles();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), CoreWebFiles().size());
  EXPECT_GE(CoreWebFiles().size(), 3u);
  for (std::string_view name : {"public.html", "404.html", "css/markdown.css"})
    EXPECT_FALSE(embedded(name).empty()) << name;

  std::ofstream("application/core/file/public.html", std::ios::trunc) << "my own start page";
  fs::remove("application/core/file/css/markdown.css");
  auto second = writeMissingCoreFiles();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::vector<std::string>{"application/core/file/css/markdown.css"});
  EXPECT_EQ(slurp("application/core/file/public.html"), "my own start page");
  EXPECT_EQ(slurp("application/core/file/css/markdown.css"), embedded("css/markdown.css"));

  // After the first run a file written back gets the core record again, with the public page's owner.
  ASSERT_TRUE(makeFirstAdmin("root", "root's password").has_value());
  auto page404 = resource::NewFile("/core/v1/file/404.html");
  ASSERT_TRUE(page404.has_value());
  ASSERT_TRUE(permission::Delete(*page404).has_value());
  fs::remove("application/core/file/404.html");
  auto third = writeMissingCoreFiles();
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(setCorePermissionOnFiles(*third).has_value());
  EXPECT_EQ(recordOf("/core/v1/file/404.html"), corePermission("root"));
}

}  // namespace
}  // namespace tarnwick::server
