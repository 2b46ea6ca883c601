// The application API and application serving through the root handler: who may list, install,
// upgrade and uninstall, the failures, and the start page under /<id>/.
#include "account_api_fixture.h"
#include "app/app.h"
#include "app/zip_builder.h"
#include "server/seams.h"

#include <gmock/gmock.h>

namespace tarnwick::server {
namespace {

using ::testing::HasSubstr;

// Sends requests through the root handler to manage and open applications, and checks the status
// code and body of the replies. SetUp runs before each test and puts archives into
// application/available, from which the tests install them by POST, with app::Install or as the
// home application. One test walks a table of permissions and failures whose rows build on each
// other. The others open start pages under an application's id and at the root. AccountAPITest
// supplies the requesters, and its call turns a Who into the matching headers.
constexpr const char* kApps = "/v1/application/";
constexpr const char* kAvailable = "/v1/application/available/";

class ApplicationAPITest : public AccountAPITest {
 protected:
  // The base SetUp comes first, because it makes the users, session, tokens and routes that call
  // relies on. Error logging is on because the start page test reads back a logged error.
  void SetUp() override {
    AccountAPITest::SetUp();
    set("LogErrors", true);
    std::filesystem::create_directories("application/available");
    // `extra` is a raw JSON fragment for app.json and brings its own leading comma, as in
    // ,"version":"2"; an empty one adds nothing.
    auto blog = [](const std::string& page, const std::string& extra) {
      return std::vector<testing::ZipEntry>{
          testing::AppJson("blog", extra), {"file/index.html", page}, {"file/js/a.js", "let a;"}};
    };
    testing::WriteZip("application/available/blog.zip", blog("hello", ""));
    // It has the same id as blog.zip but another page and version, which makes it the upgrade in
    // the PUT rows.
    testing::WriteZip("application/available/blog2.zip", blog("hello again", R"(,"version":"2")"));
    // This archive names no root. It still installs, and the lack shows only when its start page
    // is opened.
    testing::WriteZip("application/available/noroot.zip", {{"app.json", R"({"id":"noroot"})"}});
  }
};

// Within this namespace it hides the function of the same name from the fixture header. `data` is
// spliced in unquoted and so must already be JSON text: "{}" gives {"status":"success","data":{}},
// while "" leaves the member out.
std::string successReply(const std::string& data = "") {
  return R"({"status":"success")" + (data.empty() ? "" : R"(,"data":)" + data) + "}";
}
// The rows run in order, each on the state the earlier ones left.
TEST_F(ApplicationAPITest, WhoMayDoWhatAndTheFailures) {
  // Bodies are compared as text, so the order of the members counts, and so does the absence of a
  // version here.
  const std::string blog = R"({"id":"blog","name":"App blog","root":"v1/file/index.html","file":"blog.zip"})";
  const std::string blog2 =
      R"({"id":"blog","name":"App blog","root":"v1/file/index.html","version":"2","file":"blog2.zip"})";
  const std::string noWrite =
      failReply("You do not have permission to write to this resource.", R"("/v1/application/")");
  // The not found reply names the target together with its escaped query, so one string serves as
  // both request and expectation.
  const std::string missingID = withQuery(kApps, R"({"id":"nothing"})");
  struct Case {
    const char* method;
    std::string target;
    Who who;
    std::string body;
    int code;
    std::string reply;  // the whole body, or with `partly` a part of it
    bool partly = false;
  } cases[] = {
      // Listing: signed-in users; the public gets not found.
      {"GET", kApps, Who::Anonymous, "", 404, notFound(kApps)},
      {"GET", kApps, Who::Ann, "", 200, successReply("{}")},
      // Installing: administrators only.
      {"POST", kApps, Who::Anonymous, R"({"file":"blog.zip"})", 404, notFound(kApps)},
      {"POST", kApps, Who::Ann, R"({"file":"blog.zip"})", 400, noWrite},
      {"POST", kApps, Who::Admin, "{}", 400, failReply("JSON request must contain file property")},
      {"POST", kApps, Who::Admin, R"({"file":"nothing.zip"})", 400,
       failReply(std::string(app::ErrAppNotFound.Text()), R"("nothing.zip")")},
      {"POST", kApps, Who::Admin, R"({"file":"blog.zip"})", 201, successReply(blog)},
      {"POST", kApps, Who::Admin, R"({"file":"blog.zip"})", 400,
       failReply("An app with the same ID is already installed", blog)},
      {"POST", kApps, Who::Admin, R"({"file":"noroot.zip"})", 201,
       successReply(R"({"id":"noroot","file":"noroot.zip"})")},
      // Reading one or all.
      {"GET", withQuery(kApps, R"({"id":"blog"})"), Who::Bob, "", 200, successReply(blog)},
      {"GET", missingID, Who::Bob, "", 404, notFound(missingID)},
      {"GET", kApps, Who::AnnToken, "", 200,
       successReply(R"({"blog":)" + blog + R"(,"noroot":{"id":"noroot","file":"noroot.zip"}})")},
      // Upgrading.
      {"PUT", kApps, Who::Bob, R"({"file":"blog2.zip"})", 400, noWrite},
      {"PUT", kApps, Who::Admin, R"({"file":"blog2.zip"})", 200, successReply(blog2)},
      // The available archives: administrators only; others are not told they exist.
      {"GET", kAvailable, Who::Ann, "", 404, notFound(kAvailable)},
      {"GET", kAvailable, Who::Admin, "", 200, R"("blog":{"id":"blog")", true},
      {"POST", kAvailable, Who::Ann, R"({"file":"http://127.0.0.1:1/a.zip"})", 404, notFound(kAvailable)},
      {"POST", kAvailable, Who::Admin, "{}", 400, failReply("JSON request must contain file property")},
      {"POST", kAvailable, Who::Admin, R"({"file":"http://127.0.0.1:1/a.zip"})", 400,
       failReply(std::string(app::ErrNoWebInstall.Text()), R"("http://127.0.0.1:1/a.zip")")},
      // Uninstalling.
      {"DELETE", kApps, Who::Ann, R"({"id":"blog"})", 400, noWrite},
      {"DELETE", kApps, Who::Admin, "{}", 400, failReply("JSON request must contain the id property")},
      {"DELETE", kApps, Who::Admin, R"({"id":"nothing"})", 400, failReply("Invalid App ID", R"("nothing")")},
  };
  // A failed expectation does not end the loop, so one wrong install can make later rows fail as
  // well; start with the first failure. Rows cannot be reordered freely: the second POST of
  // blog.zip is refused because the first succeeded, and the listing by ann's token shows both
  // blog and noroot.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " as " + nameOf(c.who) + " " + c.body);
    Served got = call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(got.code, c.code);
    if (c.partly) {
      EXPECT_THAT(got.body, HasSubstr(c.reply));
    } else {
      EXPECT_EQ(got.body, c.reply);
    }
  }

  // A bad archive among the available ones: "fail" with the valid ones and the failure.
  std::ofstream("application/available/notes.txt") << "text";
  Served listed = call("GET", kAvailable, Who::Admin);
  EXPECT_EQ(listed.code, 400);
  EXPECT_THAT(listed.body, HasSubstr(R"("status":"fail","data":{"blog":)"));
  // The brackets on both sides make notes.txt the one failure listed; noroot.zip, though it has no
  // root, is not among them.
  EXPECT_THAT(listed.body, HasSubstr(R"("failures":[{"message":")" + app::ErrAppInvalid.Text() +
                                     R"(","data":"notes.txt"}])"));
}

TEST_F(ApplicationAPITest, StartPagesUnderTheApplicationsID) {
  ASSERT_TRUE(app::Install("blog.zip", "admin").has_value());
  ASSERT_TRUE(app::Install("noroot.zip", "admin").has_value());
  struct Case {
    std::string target;
    Who who;
    int code;
    std::string body;
  } cases[] = {
      {"/blog/", Who::Ann, 200, "hello"},
      {"/blog", Who::AnnSession, 200, "hello"},
      {"/blog/", Who::Anonymous, 404, notFound("/blog/")},
      {"/blog/js/a.js", Who::Ann, 404, notFound("/blog/js/a.js")},
      {"/nosuch/", Who::Ann, 404, notFound("/nosuch/")},
      {"/noroot/", Who::Ann, 500, R"({"status":"error","message":"An internal server error has occurred"})"},
  };
  // The blog archive does hold file/js/a.js, yet /blog/js/a.js is not found: the id leads to the
  // start page and not to the files beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " as " + nameOf(c.who));
    Served got = call("GET", c.target, c.who);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
  }
  // The row for noroot comes last, so its error is the newest entry. The client saw only the
  // general message of the 500 reply; the cause is in the log.
  EXPECT_EQ(lastEntry("error"), "App noroot has no root specified.");

  // A root that already begins with the id is used as it stands, and a folder serves its index.
  ASSERT_TRUE(app::Uninstall("blog").has_value());
  // The old blog had to go first, since a second application with the same id is refused. The new
  // page's text differs from "hello", so a page left from the old one would be noticed.
  testing::WriteZip(
      "application/available/blog3.zip",
      {{"app.json", R"({"id":"blog","root":"/blog/v1/file/start/"})"}, {"file/start/index.html", "started"}});
  ASSERT_TRUE(app::Install("blog3.zip", "admin").has_value());
  Served started = call("GET", "/blog/", Who::Bob);
  EXPECT_EQ(started.code, 200);
  EXPECT_EQ(started.body, "started");
}

// The root page serves a signed-in user's home application ("home" by default) once it is installed.
TEST_F(ApplicationAPITest, TheRootServesTheHomeApplication) {
  testing::WriteZip("application/available/home.zip",
                    {testing::AppJson("home"), {"file/index.html", "welcome home"}});
  // Asserted, because the requests below mean nothing without the installed application.
  ASSERT_TRUE(seams::InstallHomeApp("admin").has_value());
  Served home = call("GET", "/", Who::Ann);
  EXPECT_EQ(home.code, 200);
  EXPECT_EQ(home.body, "welcome home");
  // This checks only that the public does not get the page, not what it gets instead.
  EXPECT_NE(call("GET", "/", Who::Anonymous).body, "welcome home");
}

}  // namespace
}  // namespace tarnwick::server
