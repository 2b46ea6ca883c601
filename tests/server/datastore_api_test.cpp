// The datastore API through the root handler, without sockets: each operation's replies and
// failures, who may read and write (owner, friend, public, a limited token), uploads and downloads.
#include "base/encoding.h"
#include "data/datastore.h"
#include "http/url.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/root_handler_fixture.h"
#include "server/routes.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;

enum class Who { Public, Owner, Friend, ReadToken };

struct Reply {
  int code;
  std::string body;
  std::string contentType;
};

using testing::Served;

std::string basic(std::string_view credentials) {
  return "Basic " + Base64Encode(credentials);
}

// A GET target carrying JSON input in its query string.
std::string query(std::string_view path, std::string_view json) {
  return std::string(path) + "?" + http::QueryEscape(json);
}

const std::string kNotes = "/v1/datastore/notes.ds";

using testing::notFound;

class DatastoreApiTest : public testing::RootHandlerTest {
 protected:
  void SetUp() override {
    RootHandlerTest::SetUp();
    set("PasswordBcryptWorkFactor", 4);
    makeUser("bob", "bob password", true);
    makeUser("ann", "ann password", false);
    setupRoutes();

    ASSERT_EQ(ask("POST", kNotes, Who::Owner).code, 201);
    ASSERT_EQ(ask("PUT", kNotes, Who::Owner, R"({"a": { "x" : 1 }, "b": 2})").code, 200);
    own(kNotes, {.Owner = "bob", .Public = "r", .Friend = "rw", .Private = "rw"});
    token::Token t;
    t.Name = "read notes";
    t.Resource = kNotes;
    t.Permission = "r";
    token::Token issued;
    issueToken(t, token::Requester{"bob", true}, issued);
    tokenSecret = issued.Secret;
  }

  Reply ask(const std::string& method, const std::string& target, Who who, std::string body = "",
            std::string contentType = "") {
    http::Header header;
    if (who == Who::Owner) header.Set("Authorization", basic("bob:bob password"));
    if (who == Who::Friend) header.Set("Authorization", basic("ann:ann password"));
    if (who == Who::ReadToken) header.Set("Authorization", basic("bob:" + tokenSecret));
    if (!contentType.empty()) header.Set("Content-Type", contentType);
    Served s = serveRoot(method, target, std::move(header), std::move(body));
    return {s.code, std::move(s.body), std::string(s.header.Get("Content-Type"))};
  }

  std::string tokenSecret;
};

TEST_F(DatastoreApiTest, RepliesOfEachOperation) {
  ASSERT_EQ(ask("POST", "/v1/datastore/order.ds", Who::Owner).code, 201);
  ASSERT_EQ(ask("PUT", "/v1/datastore/order.ds", Who::Owner, R"({"key": {"o": 1}, "value": "object"})").code,
            200);
  for (const char* key : {"10", "-1", "2"})
    ASSERT_EQ(ask("PUT", "/v1/datastore/order.ds", Who::Owner,
                  std::string(R"({"key": )") + key + R"(, "value": )" + key + "}")
                  .code,
              200);
  ASSERT_EQ(ask("PUT", "/v1/datastore/order.ds", Who::Owner, R"({"a": "text"})").code, 200);
  const std::string order = "/v1/datastore/order.ds";

  struct Case {
    std::string method, target;
    Who who;
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      // The envelope writes the stored value compacted.
      {"GET", query(kNotes, R"({"key":"a"})"), Who::Owner, "", 200, R"({"status":"success","data":{"x":1}})"},
      {"GET", query(kNotes, R"({"key":"zz"})"), Who::Owner, "", 404,
       R"({"status":"fail","data":"zz","message":"Value not found for key"})"},
      // Names match without regard to case; a repeated name keeps its first place with its last value.
      {"GET", query(kNotes, R"({"KEY":"b","Key":"a"})"), Who::Owner, "", 200,
       R"({"status":"success","data":{"x":1}})"},
      {"GET", query(kNotes, R"({"key":"a","KEY":"b","key":"zz"})"), Who::Owner, "", 200,
       R"({"status":"success","data":2})"},
      // A query string too long to be decoded in place reads the same.
      {"GET", query(kNotes, R"({"key":")" + std::string(300, 'z') + R"("})"), Who::Owner, "", 404,
       R"({"status":"fail","data":")" + std::string(300, 'z') + R"(","message":"Value not found for key"})"},
      {"GET", query(kNotes, R"({"key":"b","count":true})"), Who::Owner, "", 200,
       R"({"status":"success","data":2})"},
      {"GET", query(kNotes, R"({"count":true})"), Who::Owner, "", 200, R"({"status":"success","data":2})"},
      {"GET", query(kNotes, R"({"count":true,"iter":{"limit":1}})"), Who::Owner, "", 200,
       R"({"status":"success","data":2})"},
      {"GET", query(kNotes, R"({"max":true})"), Who::Owner, "", 200,
       R"({"status":"success","data":{"key":"b","value":2}})"},
      {"GET", query(kNotes, R"({"MIN":1})"), Who::Owner, "", 200,
       R"({"status":"success","data":{"key":"a","value":{"x":1}}})"},
      {"GET", query(kNotes, R"({"iter":{"order":"up"}})"), Who::Owner, "", 400,
       R"({"status":"fail","data":{"from":null,"to":null,"skip":0,"limit":0,"regexp":"","order":"up"},"message":"Invalid Order specified"})"},
      // The order of keys: text, non-negative numbers, objects, then negative numbers.
      {"GET", query(order, R"({"iter":{}})"), Who::Owner, "", 200,
       R"({"status":"success","data":[{"key":"a","value":"text"},{"key":2,"value":2},{"key":10,"value":10},{"key":{"o":1},"value":"object"},{"key":-1,"value":-1}]})"},
      {"GET", query(order, R"({"iter":{"order":"dsc","skip":1,"limit":2}})"), Who::Owner, "", 200,
       R"({"status":"success","data":[{"key":{"o":1},"value":"object"},{"key":10,"value":10}]})"},
      {"GET", query(order, R"({"iter":{"regexp":"^\""}})"), Who::Owner, "", 200,
       R"({"status":"success","data":[{"key":"a","value":"text"}]})"},
      // Who may read: the public and friends here, a token limited to the datastore; nobody elsewhere.
      {"GET", query(kNotes, R"({"key":"b"})"), Who::Public, "", 200, R"({"status":"success","data":2})"},
      {"GET", query(kNotes, R"({"key":"b"})"), Who::Friend, "", 200, R"({"status":"success","data":2})"},
      {"GET", query(kNotes, R"({"key":"b"})"), Who::ReadToken, "", 200, R"({"status":"success","data":2})"},
      {"GET", query(order, R"({"key":"a"})"), Who::Friend, "", 404, notFound(order)},
      {"GET", query(order, R"({"key":"a"})"), Who::ReadToken, "", 404, notFound(order)},
      {"GET", query("/v1/datastore/none.ds", R"({"key":"a"})"), Who::Owner, "", 404,
       notFound("/v1/datastore/none.ds")},
      // A download needs a signed-in reader, never the public right alone.
      {"GET", kNotes, Who::Public, "", 404, notFound(kNotes)},
      // PUT: many pairs, one pair, and the failures of each pair.
      {"PUT", kNotes, Who::Friend, R"({"c": [1, 2]})", 200, R"({"status":"success"})"},
      {"PUT", kNotes, Who::Owner, R"({"key": 5, "value": "x"})", 200, R"({"status":"success"})"},
      {"GET", query(kNotes, R"({"key":5})"), Who::Owner, "", 200, R"({"status":"success","data":"x"})"},
      {"PUT", kNotes, Who::Owner, R"({"key": 5})", 400,
       R"({"status":"fail","message":"One or more item has failed. Check the individual failures for details.","failures":[{"message":"No value put in datastore","data":{"key":5}}]})"},
      {"PUT", kNotes, Who::Owner, R"({"n": null})", 200, R"({"status":"success"})"},
      {"GET", query(kNotes, R"({"key":"n"})"), Who::Owner, "", 200, R"({"status":"success","data":null})"},
      {"PUT", kNotes, Who::Owner, "[1]", 400, ""},
      {"PUT", kNotes, Who::Public, R"({"x": 1})", 400,
       R"({"status":"fail","data":"/v1/datastore/notes.ds","message":"You do not have permission to write to this resource."})"},
      {"PUT", kNotes, Who::ReadToken, R"({"x": 1})", 400,
       R"({"status":"fail","data":"/v1/datastore/notes.ds","message":"You do not have permission to write to this resource."})"},
      {"PUT", "/v1/datastore/none.ds", Who::Owner, R"({"x": 1})", 404, notFound("/v1/datastore/none.ds")},
      // DELETE of keys: an absent key and the key null are no errors; bad input deletes nothing.
      {"DELETE", kNotes, Who::Owner, R"({"key": "nothing"})", 200, R"({"status":"success"})"},
      {"PUT", kNotes, Who::Owner, R"({"key": null, "value": 0})", 200, R"({"status":"success"})"},
      {"DELETE", kNotes, Who::Owner, R"({"key": null})", 200, R"({"status":"success"})"},
      {"GET", query(kNotes, R"({"key":null})"), Who::Owner, "", 404,
       R"({"status":"fail","data":null,"message":"Value not found for key"})"},
      {"DELETE", kNotes, Who::Owner, "{not json", 400, ""},
      // Only the owner may drop.
      {"DELETE", kNotes, Who::Friend, "", 400,
       R"({"status":"fail","message":"You do not have permissions to drop this datastore."})"},
      {"DELETE", order, Who::Friend, "", 404, notFound(order)},
      {"GET", query(kNotes, R"({"count":1})"), Who::Owner, "", 200, R"({"status":"success","data":5})"},
  };
  for (const Case& c : cases) {
    Reply got = ask(c.method, c.target, c.who, c.body);
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.target << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(got.body, c.reply) << c.method << " " << c.target << " " << c.body;
    }
  }

  // An empty datastore has no greatest key: the JSON reader's end-of-input failure.
  ASSERT_EQ(ask("POST", "/v1/datastore/empty.ds", Who::Owner).code, 201);
  Reply emptyMax = ask("GET", query("/v1/datastore/empty.ds", R"({"max":true})"), Who::Owner);
  EXPECT_EQ(emptyMax.code, 400);
  EXPECT_NE(emptyMax.body.find(R"("status":"fail")"), std::string::npos) << emptyMax.body;
}

TEST_F(DatastoreApiTest, CreateMakesFoldersKeepsAnExistingOwnerAndDropClearsThem) {
  const std::string nested = "/v1/datastore/a/b/new.ds";
  EXPECT_EQ(ask("POST", nested, Who::Public).code, 404);
  EXPECT_FALSE(fs::exists("datastore/a"));
  Reply made = ask("POST", nested, Who::Friend);
  EXPECT_EQ(made.code, 201);
  EXPECT_EQ(made.body, R"({"status":"success","data":{"name":"new.ds","url":"/v1/datastore/a/b/new.ds"}})");
  ASSERT_EQ(ask("PUT", nested, Who::Friend, R"({"k": 1})").code, 200);
  // Again, by another user: the data and the owner stay.
  EXPECT_EQ(ask("POST", nested, Who::Owner).code, 201);
  EXPECT_EQ(permission::Get(*resource::NewFile(nested))->Owner, "ann");
  EXPECT_EQ(ask("GET", query(nested, R"({"key":"k"})"), Who::Friend).body,
            R"({"status":"success","data":1})");
  EXPECT_EQ(ask("GET", query(nested, R"({"key":"k"})"), Who::Owner).code, 404);

  Reply dropped = ask("DELETE", nested, Who::Friend);
  EXPECT_EQ(dropped.code, 200);
  EXPECT_EQ(dropped.body,
            R"({"status":"success","data":{"name":"new.ds","url":"/v1/datastore/a/b/new.ds"}})");
  EXPECT_FALSE(fs::exists("datastore/a/b"));
  EXPECT_TRUE(fs::exists("datastore/a"));  // only the dropped datastore's own folder is cleared
  EXPECT_EQ(permission::Get(*resource::NewFile(nested))->Owner, "");  // the record went with it
  // The file was open in the file cache when it was dropped: reading it now finds nothing.
  EXPECT_EQ(ask("GET", query(nested, R"({"key":"k"})"), Who::Friend).body, notFound(nested));
}

// A hidden datastore would grant nothing once made: its creation is refused as not found.
TEST_F(DatastoreApiTest, AHiddenDatastoreIsNeverMade) {
  EXPECT_EQ(ask("POST", "/v1/datastore/.cache.ds", Who::Owner).body, notFound("/v1/datastore/.cache.ds"));
  EXPECT_EQ(ask("POST", "/v1/datastore/n/.cache.ds", Who::Friend).code, 404);
  EXPECT_FALSE(fs::exists("datastore/.cache.ds"));
  EXPECT_FALSE(fs::exists("datastore/n"));
}

// A multipart body of files named as given, each with its content.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, content] : files)
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  return body + "--XyZ--\r\n";
}

TEST_F(DatastoreApiTest, DownloadAndUploadOfDatastoreFiles) {
  Reply download = ask("GET", kNotes, Who::Friend);
  ASSERT_EQ(download.code, 200);
  ASSERT_GT(download.body.size(), 4096u);
  // Upload the copy, with a damaged copy, a text file and a name with a path, into another folder.
  fs::create_directories("datastore/up");
  std::string damaged = download.body;
  damaged.replace(0, 64, 64, 'x');
  Reply up = ask("POST", "/v1/datastore/up/", Who::Owner,
                 multipart({{"good.ds", download.body},
                            {"bad.ds", damaged},
                            {"text.ds", "just text"},
                            {"../x.ds", download.body}}),
                 "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(up.code, 400) << up.body;
  EXPECT_EQ(
      up.body,
      R"({"status":"fail","data":[{"name":"good.ds","url":"/v1/datastore/up/good.ds"},)"
      R"({"name":"bad.ds","url":"/v1/datastore/up/bad.ds"},{"name":"text.ds","url":"/v1/datastore/up/text.ds"}],)"
      R"("message":"One or more item has failed. Check the individual failures for details.","failures":[)"
      R"({"message":"File name must not contain a path.","data":"../x.ds"},)"
      R"({"message":"Invalid Datastore file","data":"bad.ds"},{"message":"Invalid Datastore file","data":"text.ds"}]})");
  EXPECT_TRUE(fs::exists("datastore/up/good.ds"));
  EXPECT_FALSE(fs::exists("datastore/up/bad.ds"));
  EXPECT_FALSE(fs::exists("datastore/up/text.ds"));
  EXPECT_TRUE(data::CheckFile("datastore/up/good.ds").has_value());
  // Under another path the copy is a valid, empty datastore of the uploader.
  EXPECT_EQ(ask("GET", query("/v1/datastore/up/good.ds", R"({"count":1})"), Who::Owner).body,
            R"({"status":"success","data":0})");
  EXPECT_EQ(ask("GET", query("/v1/datastore/up/good.ds", R"({"count":1})"), Who::Friend).code, 404);

  // Uploaded again, the name is taken; not a folder, nothing is written.
  Reply again = ask("POST", "/v1/datastore/up/", Who::Owner, multipart({{"good.ds", download.body}}),
                    "multipart/form-data; boundary=XyZ");
  EXPECT_NE(again.body.find(R"({"message":"File already exists","data":"/v1/datastore/up/good.ds"})"),
            std::string::npos)
      << again.body;
  EXPECT_EQ(
      ask("POST", kNotes, Who::Owner, multipart({{"n.ds", download.body}}),
          "multipart/form-data; boundary=XyZ")
          .body,
      R"({"status":"fail","data":"/v1/datastore/notes.ds","message":"Path is not a directory. A datastore cannot be uploaded here."})");

  // Dropped and uploaded back under its own path, the copy holds its pairs.
  ASSERT_EQ(ask("DELETE", kNotes, Who::Owner).code, 200);
  EXPECT_FALSE(fs::exists("datastore/notes.ds"));
  Reply back = ask("POST", "/v1/datastore/", Who::Friend, multipart({{"notes.ds", download.body}}),
                   "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(back.code, 201) << back.body;
  EXPECT_EQ(ask("GET", query(kNotes, R"({"key":"b"})"), Who::Friend).body,
            R"({"status":"success","data":2})");

  // Dropping every datastore removes the root folder; an upload into the root still works.
  ASSERT_EQ(ask("DELETE", "/v1/datastore/up/good.ds", Who::Owner).code, 200);
  ASSERT_EQ(ask("DELETE", kNotes, Who::Friend).code, 200);
  ASSERT_FALSE(fs::exists("datastore"));
  EXPECT_EQ(ask("POST", "/v1/datastore/", Who::Public, multipart({{"notes.ds", download.body}}),
                "multipart/form-data; boundary=XyZ")
                .code,
            400);  // the public makes no folder
  EXPECT_FALSE(fs::exists("datastore"));
  Reply into = ask("POST", "/v1/datastore/", Who::Friend, multipart({{"notes.ds", download.body}}),
                   "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(into.code, 201) << into.body;
  EXPECT_TRUE(fs::exists("datastore/notes.ds"));
}

// Values put in a file by other means than the API (an uploaded file may hold anything) are checked
// on the way out: a text that is not JSON is answered as an error, never sent as it stands.
TEST_F(DatastoreApiTest, StoredTextsThatAreNotJsonAreAnsweredAsErrors) {
  {
    auto file = data::store::Open("datastore/notes.ds");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Put(*data::Key(R"("broken")").Bytes(), R"({"x": )").has_value());
    // No JSON by itself, though it joins the text around it into sound JSON.
    ASSERT_TRUE((*file)->Put(*data::Key(R"("joins")").Bytes(), R"(1,"extra":2)").has_value());
  }
  const std::string error =
      R"({"status":"error","message":"An internal error occurred, and we'll look into it."})";
  struct Case {
    std::string input;
    int code;
    std::string reply;
  } cases[] = {
      {R"({"key":"broken"})", 500, error},
      {R"({"key":"joins"})", 500, error},
      {R"({"iter":{}})", 500, error},
      {R"({"iter":{"from":"c"}})", 500, error},
      {R"({"max":1})", 500, error},
      // The pairs around it are sound.
      {R"({"iter":{"to":"b"}})", 200,
       R"({"status":"success","data":[{"key":"a","value":{"x":1}},{"key":"b","value":2}]})"},
  };
  for (const Case& c : cases) {
    Reply got = ask("GET", query(kNotes, c.input), Who::Owner);
    EXPECT_EQ(got.code, c.code) << c.input;
    EXPECT_EQ(got.body, c.reply) << c.input;
  }
}

// A query's reply gives each stored pair in its compact form, whatever form it was stored in (a file
// from elsewhere may hold keys and values the server never writes).
TEST_F(DatastoreApiTest, QueriesAnswerEveryStoredFormCompact) {
  const std::string path = "/v1/datastore/forms.ds";
  const std::string nested62 = std::string(62, '[') + std::string(62, ']');
  const std::string nested63 = std::string(63, '[') + std::string(63, ']');
  struct Case {
    std::string key;  // stored bytes
    std::string value;
    std::string data;  // the reply's data
  } cases[] = {
      {*data::Key(R"("k")").Bytes(), R"({"a":[1,"x"]})", R"([{"key":"k","value":{"a":[1,"x"]}}])"},
      {*data::Key(R"("k")").Bytes(), "[1, \"a<b\"]", R"([{"key":"k","value":[1,"a\u003cb"]}])"},
      {*data::Key("7").Bytes(), "\"caf\xc3\xa9\"", "[{\"key\":7,\"value\":\"caf\xc3\xa9\"}]"},
      {*data::Key("1e100").Bytes(), "1", R"([{"key":1e100,"value":1}])"},
      {*data::Key(R"("k")").Bytes(), nested62, R"([{"key":"k","value":)" + nested62 + "}]"},
      {*data::Key(R"("k")").Bytes(), nested63, R"([{"key":"k","value":)" + nested63 + "}]"},
      // Keys the server never writes.
      {R"("a<b")", "1", R"([{"key":"a\u003cb","value":1}])"},
      {"{\"x\": [1, 2]}", "1", R"([{"key":{"x":[1,2]},"value":1}])"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ask("POST", path, Who::Owner).code, 201);
    {
      auto file = data::store::Open("datastore/forms.ds");
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE((*file)->Put(c.key, c.value).has_value());
    }
    Reply got = ask("GET", query(path, R"({"iter":{}})"), Who::Owner);
    EXPECT_EQ(got.code, 200) << c.value;
    EXPECT_EQ(got.body, R"({"status":"success","data":)" + c.data + "}") << c.value;
    ASSERT_EQ(ask("DELETE", path, Who::Owner).code, 200);
  }
}

}  // namespace
}  // namespace tarnwick::server
