// Routing through the real listener: redirects, the "*" target, methods and not-found answers.
#include "e2e/harness.h"

#include <gtest/gtest.h>

namespace tarnwick::e2e {
namespace {

// Each test has its own Instance, already serving when the test body runs, so no test sees records
// or settings left by another.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { server.startServing(); }
  Instance server;
};

// Each reply must be the 301 itself, not the page it leads to. Doubled slashes and dot segments
// are removed, a folder gains its final slash, and the query string is carried over:
// "/v1/./datastore?x=1" goes to "/v1/datastore?x=1".
TEST_F(Routes, RedirectsToFolderAndCleanPaths) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/v1/log", "/v1/log/"},
      {"/v1//file/x", "/v1/file/x"},
      {"/a/../v1/log/", "/v1/log/"},
      {"/app1/v1/file", "/app1/v1/file/"},
      {"/v1/./datastore?x=1", "/v1/datastore?x=1"},
  };
  for (const Case& c : cases) {
    Reply r = server.request(c.target);
    EXPECT_EQ(r.code, 301) << c.target;
    EXPECT_EQ(r.headers["location"], c.location) << c.target;
  }
}

// "*" is not a path, so it is passed as requestTarget while the path argument stays empty. The
// refusal has an empty body, unlike the JSON answers for unknown paths.
TEST_F(Routes, AsteriskTargetIsABadRequestAndClosesTheConnection) {
  RequestOptions options;
  options.method = "OPTIONS";
  options.requestTarget = "*";
  Reply r = server.request("", options);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.body, "");
}

TEST_F(Routes, NotFoundAnswers) {
  const std::string jsonNotFound =
      R"({"status":"fail","data":"/v1/nosuch/?q=1","message":"Resource not found"})";
  // No HTML is asked for here, so the answer is JSON, and its data field repeats the target as
  // sent, query included.
  Reply script = server.request("/v1/nosuch/?q=1");
  EXPECT_EQ(script.code, 404);
  EXPECT_EQ(script.headers["content-type"], "application/json");
  EXPECT_EQ(script.headers["cache-control"], "no-cache");
  EXPECT_EQ(script.body, jsonNotFound);

  // A browser gets the 404 page; a data directory without one gives the plain answer.
  RequestOptions browser;
  browser.headers = {"Accept: text/html,application/xhtml+xml"};
  Reply page = server.request("/v1/nosuch/?q=1", browser);
  EXPECT_EQ(page.code, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(page.headers["content-type"], "text/plain; charset=utf-8");

  // Methods outside the table, lower-case spellings and methods a pattern lacks are not found.
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"HEAD", "/v1/settings/"},
               {"get", "/v1/log/"},
               {"POST", "/v1/log/"},
               {"PATCH", "/v1/file/x"},
               {"OPTIONS", "/v1/log/"}};
  for (const Case& c : cases) {
    RequestOptions options;
    options.method = c.method;
    Reply r = server.request(c.target, options);
    EXPECT_EQ(r.code, 404) << c.method << " " << c.target;
    // A HEAD reply carries no body, so only its status can be checked.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, std::string(R"({"status":"fail","data":")") + c.target +
                            R"(","message":"Resource not found"})")
          << c.method;
    }
  }
}

}  // namespace
}  // namespace tarnwick::e2e
