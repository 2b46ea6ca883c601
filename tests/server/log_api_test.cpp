// The log API through the root route tree: only administrators read the log, with queries by type,
// range, skip, limit and order given in the query string or the body.
#include "data/datastore.h"
#include "log/log.h"
#include "server/api_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::server::testing {
namespace {

class LogApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Times of the past, so that no entry a request writes comes between them.
    store("2015-02-28T23:59:59Z", "error", "e1");
    store("2015-03-01T00:00:00Z", "404", "n1");
    store("2015-03-01T10:20:30Z", "error", "e2");
    store("2015-03-02T08:00:00Z", "failure", "f1");
  }
  static void store(const std::string& when, const std::string& type, const std::string& text) {
    auto ds = data::OpenCoreDS(data::kLogDS);
    ASSERT_TRUE(ds.has_value());
    ASSERT_TRUE(ds->Put(when + "_" + type, log::Log{when, type, text}).has_value());
  }
};

// The success reply holding the named entries of the fixture, in that order.
std::string entries(const std::vector<std::string>& texts) {
  const std::map<std::string, std::string> stored = {
      {"e1", R"({"when":"2015-02-28T23:59:59Z","type":"error","log":"e1"})"},
      {"n1", R"({"when":"2015-03-01T00:00:00Z","type":"404","log":"n1"})"},
      {"e2", R"({"when":"2015-03-01T10:20:30Z","type":"error","log":"e2"})"},
      {"f1", R"({"when":"2015-03-02T08:00:00Z","type":"failure","log":"f1"})"},
  };
  std::string out = R"({"status":"success","data":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? "," : "") + stored.at(texts[i]);
  return out + "]}";
}

TEST_F(LogApiTest, AdministratorsQueryTheLog) {
  const std::string newestError = "/v1/log/" + query(R"({"iter":{"type":"error","limit":1,"order":"dsc"}})");
  struct Case {
    Who who;
    std::string target;
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      // Anyone but an administrator is answered as if there were no log.
      {Who::Public, "/v1/log/", "", 404, notFound("/v1/log/")},
      {Who::Ann, "/v1/log/", "", 404, notFound("/v1/log/")},
      {Who::AnnSession, newestError, "", 404, notFound(newestError)},
      {Who::BobFileToken, "/v1/log/", "", 404, notFound("/v1/log/")},

      {Who::Bob, "/v1/log/", "", 200, entries({"e1", "n1", "e2", "f1"})},
      {Who::BobSession, newestError, "", 200, entries({"e2"})},
      {Who::Bob, "/v1/log/" + query(R"({"iter":{"type":"error","limit":1,"order":"asc"}})"), "", 200,
       entries({"e1"})},
      // The body is read before the query string; member names match without regard to case.
      {Who::Bob, "/v1/log/" + query(R"({"iter":{"type":"404"}})"), R"({"ITER":{"Type":"error"}})", 200,
       entries({"e1", "e2"})},
      // "from" and "to" compare with the stored keys as JSON text.
      {Who::Bob, "/v1/log/", R"({"iter":{"from": "2015-03-01" }})", 200, entries({"n1", "e2", "f1"})},
      {Who::Bob, "/v1/log/", R"({"iter":{"from":"2015-03-02","to":"2015-03-01"}})", 200,
       entries({"e2", "n1"})},
      {Who::Bob, "/v1/log/", R"({"iter":{"skip":1,"limit":2}})", 200, entries({"n1", "e2"})},
      {Who::Bob, "/v1/log/", R"({"iter":{"type":"error","limit":-1,"order":"dsc"}})", 200,
       entries({"e2", "e1"})},
      {Who::Bob, "/v1/log/", R"({"iter":{"type":"authentication"}})", 200, entries({})},
      {Who::Bob, "/v1/log/", R"({"other":1})", 200, entries({"e1", "n1", "e2", "f1"})},

      {Who::Bob, "/v1/log/", R"({"iter":{"type":"error","order":"up"}})", 400,
       R"({"status":"fail","data":{"type":"error","from":null,"to":null,"skip":0,"limit":0,"order":"up"},"message":"Invalid Order specified"})"},
      {Who::Bob, "/v1/log/", R"({"iter":{"limit":"2"}})", 400,
       R"({"status":"fail","message":"member \"iter.limit\": expected an integer, got a string"})"},
      {Who::Bob, "/v1/log/", R"({"iter":[]})", 400,
       R"({"status":"fail","message":"member \"iter\": expected an object (Iter), got a list"})"},
  };
  for (const Case& c : cases) {
    Served s = ask(c.who, "GET", c.target, c.body);
    EXPECT_EQ(s.code, c.code) << name(c.who) << " " << c.target << " " << c.body;
    EXPECT_EQ(s.body, c.reply) << name(c.who) << " " << c.target << " " << c.body;
  }
}

}  // namespace
}  // namespace tarnwick::server::testing
