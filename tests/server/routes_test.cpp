#include "server/routes.h"

#include "base/panic.h"
#include "data/datastore.h"
#include "data/store/store.h"
#include "http/serve.h"
#include "server/reply.h"
#include "setting/damaged_store.h"
#include "setting/data_dir_fixture.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::server {
namespace {

struct Served {
  int code;
  std::string body;
};

Served serve(http::Handler& h, std::string_view method, std::string_view target, http::Header header = {}) {
  http::Request r = http::Request::Make(method, target, std::move(header));
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  w.Finish();
  return {w.Code(), w.Body()};
}

std::string notFoundBody(std::string_view url) {
  return R"({"status":"fail","data":")" + std::string(url) + R"(","message":"Resource not found"})";
}

TEST(MethodHandler, DispatchesExactMethodsAndAnswersTheRestNotFound) {
  methodHandler h;
  h.get = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("get"); };
  h.delete_ = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("delete"); };
  EXPECT_EQ(serve(h, "GET", "/x").body, "get");
  EXPECT_EQ(serve(h, "DELETE", "/x").body, "delete");
  for (const char* method : {"POST", "PUT", "HEAD", "get", "Get", "OPTIONS", "PATCH"}) {
    Served s = serve(h, method, "/x");
    EXPECT_EQ(s.code, 404) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(s.body, notFoundBody("/x")) << method;
    }
  }
}

TEST(PanicGuard, AnExplicitRaiseIsAnsweredAsAnErrorAndServingGoesOn) {
  methodHandler h;
  h.get = [](http::ResponseWriter&, http::Request&) { throw Panic("vaskrel: nil handler"); };
  h.post = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("still here"); };
  for (int i = 0; i < 2; ++i) {
    Served s = serve(h, "GET", "/x");
    EXPECT_EQ(s.code, 500);
    EXPECT_EQ(s.body, R"({"status":"error","message":"An internal server error has occurred"})");
  }
  EXPECT_EQ(serve(h, "POST", "/x").body, "still here");
}

// In a data directory of their own, so that no damaged file is left open, or lying in the working
// directory, for the tests that follow in the same process.
class DamagedCoreFiles : public testing::DataDirTest {};

// A handler that meets a damaged datastore, with the settings and log datastores damaged too: the
// damage is an error value, and the error path (the error log entry, the settings it reads) answers
// 500 without a throw.
TEST_F(DamagedCoreFiles, MetByAHandlerAreAnErrorEvenInTheSettingsAndLog) {
  const testing::Damage& damage = testing::DamageNamed("bucket root page with a bad element count");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 40; ++i) pairs.emplace_back(fmt::format(R"("k{:02}")", i), std::string(300, 'v'));
  data::store::Halt();  // files an earlier test of this process left open
  std::filesystem::create_directories("core");
  for (std::string_view file : {data::kSettingsDS, data::kLogDS, data::kUserDS})
    testing::WriteDamagedStore(std::string(file), file, pairs, damage);

  methodHandler h;
  h.get = [](http::ResponseWriter& w, http::Request&) {
    auto users = data::OpenCoreDS(data::kUserDS);
    std::string value;
    Status read = users ? users->Get("k01", value) : Status(users.error());
    if (!errHandled(read, w, nullptr)) (void)w.Write("read");
  };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    Served s = serve(h, "GET", "/x");
    EXPECT_EQ(s.code, 500);
    EXPECT_EQ(s.body, R"({"status":"error","message":"An internal server error has occurred"})");
  }
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("core/settings.ds"), std::string::npos) << said;
  EXPECT_NE(said.find("core/log.ds"), std::string::npos) << said;
  data::store::Halt();
}

TEST(PanicGuardDeathTest, ADefectStopsTheProcessWithARuntimeError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* fault;  // the text that ends the dump and the halt message
    HandlerFn handler;
  } cases[] = {
      {"bad optional access",
       [](http::ResponseWriter&, http::Request&) {
         std::optional<int> none;
         (void)none.value();
       }},
      {"basic_string::at", [](http::ResponseWriter&, http::Request&) { (void)std::string().at(3); }},
  };
  for (const Case& c : cases) {
    methodHandler h;
    h.get = c.handler;
    // Standard output (where the dump goes) is joined to standard error, which the test reads.
    auto run = [&] {
      ::dup2(2, 1);
      serve(h, "GET", "/x");
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), std::string("Runtime Error: .*") + c.fault) << c.fault;
  }
}

TEST(FatalSignalDeathTest, PrintsARuntimeErrorAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGSEGV, SIGFPE}) {
    auto run = [&] {
      ::dup2(2, 1);
      installFatalSignalHandlers();
      ::raise(sig);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "Runtime Error: ") << sig;
  }
}

// The routes read settings: in a data directory of their own, like every test that opens core files.
class RouteTable : public testing::DataDirTest {};

TEST_F(RouteTable, EveryPatternReachesItsTree) {
  setupRoutes();
  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/", "/"},
      {"/v1/file/a.txt", "/v1/file/"},
      {"/v1/datastore/x.ds", "/v1/datastore/"},
      {"/v1/properties/file/a", "/v1/properties/"},
      {"/docs/readme.md", "/docs/"},
      {"/v1/auth/x", "/v1/auth/"},
      {"/v1/auth/session/", "/v1/auth/session/"},
      {"/v1/application/x", "/v1/application/"},
      {"/v1/application/available/a.zip", "/v1/application/available/"},
      {"/v1/settings/LogErrors", "/v1/settings/"},
      {"/v1/auth/user/bob", "/v1/auth/user/"},
      {"/v1/auth/token/", "/v1/auth/token/"},
      {"/v1/log/", "/v1/log/"},
      {"/v1/backup/", "/v1/backup/"},
      {"/app1/v1/file/a.txt", "/app1/v1/file/"},
      {"/app1/v1/datastore/x.ds", "/app1/v1/datastore/"},
      {"/app1/v1/properties/a", "/app1/v1/properties/"},
      {"/app1/v1/settings/", "/app1/"},
      {"/app1", "/app1/"},
      {"/v1/nosuch/", "/v1/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rootHandler->Handler(http::Request::Make("GET", c.path)).pattern, c.pattern) << c.path;

  // Folder patterns of both trees redirect their bare paths.
  http::ResponseRecorder w;
  http::Request r = http::Request::Make("GET", "/app1/v1/datastore");
  rootHandler->ServeHTTP(w, r);
  w.Finish();
  EXPECT_EQ(w.Code(), 301);
  EXPECT_EQ(w.SentHeader().Get("Location"), "/app1/v1/datastore/");
  EXPECT_EQ(appHandler->Root(http::Request::Make("GET", "/app1/v1/file/")), "app1");

  // Unrouted API paths end in the not-found answer.
  EXPECT_EQ(serve(*rootHandler, "GET", "/v1/nosuch/").body, notFoundBody("/v1/nosuch/"));
}

}  // namespace
}  // namespace tarnwick::server
