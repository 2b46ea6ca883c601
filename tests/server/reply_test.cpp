/*
 * Drives the reply writers and the JSON input readers directly, with requests built in memory and
 * a recorder in place of a connection, and compares status codes and bodies exactly. Several tests
 * join the two halves: input that parseJSON rejects yields a Status, and errHandled turns that
 * into the answer a client would get. One test lowers the MaxFileMemory setting, which lives
 * outside the test, and puts the default back before it ends.
 */
#include "server/reply.h"

#include "http/serve.h"
#include "setting/setting.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace tarnwick::server {
namespace {

struct Input {
  std::string Name;
  int Count = 0;
};
// Ties the JSON member names to the fields; ParseJSON.IntoARecord reads through this table.
TW_JSON_RECORD(Input, Member("name", &Input::Name), Member("count", &Input::Count));

struct Recorded {
  int code;
  std::string body;
  std::string contentType;
  std::string cacheControl;
};

// Runs one reply on a fresh recorder, so nothing carries over between cases. Finish comes before
// the result is read, and the headers are taken as sent, not as last set by the handler.
Recorded record(const std::function<void(http::ResponseWriter&)>& reply) {
  http::ResponseRecorder w;
  reply(w);
  w.Finish();
  return {w.Code(), w.Body(), std::string(w.SentHeader().Get("Content-Type")),
          std::string(w.SentHeader().Get("Cache-Control"))};
}

// The status word picks the code here: "success" gives 200, "fail" 400 and "error" 500. Null data
// and an empty message are left out of the body, and a list of failures without a message gets a
// general one. The fifth member is raw JSON text that takes the place of the data: its blanks go
// and "<" is escaped, but 1.50 keeps its digits, which it would lose if read as a number and
// written again.
TEST(RespondJsend, ExactBodiesAndStatuses) {
  struct Case {
    const char* name;
    JSend reply;
    int code;
    const char* body;
  } cases[] = {
      {"success",
       {"success", boost::json::value{{"a", 1}}, "", {}},
       200,
       R"({"status":"success","data":{"a":1}})"},
      {"bare success", {"success", nullptr, "", {}}, 200, R"({"status":"success"})"},
      {"fail", {"fail", nullptr, "Bad input", {}}, 400, R"({"status":"fail","message":"Bad input"})"},
      {"error", {"error", nullptr, "boom", {}}, 500, R"({"status":"error","message":"boom"})"},
      {"failures",
       {"fail", nullptr, "", {Fail("first", "a.txt"), Fail("second")}},
       400,
       R"({"status":"fail","message":"One or more item has failed. Check the individual failures for details.",)"
       R"("failures":[{"message":"first","data":"a.txt"},{"message":"second"}]})"},
      {"raw data",
       {"success", nullptr, "", {}, "{ \"a\" : 1.50,\n \"b\":\"<\" }"},
       200,
       R"({"status":"success","data":{"a":1.50,"b":"\u003c"}})"},
      {"html-safe",
       {"success", "<a&b>", "", {}},
       200,
       R"({"status":"success","data":"\u003ca\u0026b\u003e"})"},
  };
  for (Case& c : cases) {
    Recorded got = record([&](http::ResponseWriter& w) { respondJsend(w, c.reply); });
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.contentType, "application/json") << c.name;
    EXPECT_EQ(got.cacheControl, "no-cache") << c.name;
  }
}

// The raw data breaks off after the colon, so no valid success reply can be built from it. The
// client must then get status 500 and a complete error body, not a 200 with half a JSON text.
TEST(RespondJsend, AnUnencodableReplyBecomesAnError) {
  Recorded got = record([](http::ResponseWriter& w) {
    respondJsend(w, {"success", nullptr, "", {}, "{\"a\":"});
  });
  EXPECT_EQ(got.code, 500);
  EXPECT_EQ(got.body,
            R"({"status":"error","message":"An internal error occurred, and we'll look into it."})");
}

// The handler picks 201 before respondJsend sets its headers. The status must survive, and the
// headers set after it must still be sent.
TEST(RespondJsend, KeepsTheHandlersSuccessStatusAndSetsTheJsonHeaders) {
  Recorded got = record([](http::ResponseWriter& w) {
    w.WriteHeader(201);
    respondJsend(w, {"success", "made", "", {}});
  });
  EXPECT_EQ(got.code, 201);
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.cacheControl, "no-cache");
}

// Failures, bad JSON and protocol errors are the client's to mend, so they answer 400 with their
// own text. Any other error answers 500 with a fixed sentence: "disk on fire" must not reach the
// client. A system error for a missing file belongs there too and does not become a 404.
TEST(ErrHandled, ChoosesTheReplyByTheKindOfError) {
  struct Case {
    const char* name;
    Error err;
    int code;
    const char* body;
  } cases[] = {
      {"fail without data", Fail("Name required"), 400, R"({"status":"fail","message":"Name required"})"},
      {"fail with data", Fail("Bad key", boost::json::value{{"k", 1}}), 400,
       R"({"status":"fail","data":{"k":1},"message":"Bad key"})"},
      {"not found", four04Fail("/v1/file/x"), 404,
       R"({"status":"fail","data":"/v1/file/x","message":"Resource not found"})"},
      // The shared error is recognised by identity, also once wrapped; its text alone is a plain failure.
      {"not found, wrapped", four04Fail("/v1/file/x").Wrap(""), 404,
       R"({"status":"fail","data":"/v1/file/x","message":"Resource not found"})"},
      {"the not-found text only", Fail("Resource not found", "/v1/file/x"), 400,
       R"({"status":"fail","data":"/v1/file/x","message":"Resource not found"})"},
      {"json type", Error("json: cannot read number into text member \"name\"", ErrorKind::JsonType), 400,
       R"({"status":"fail","message":"json: cannot read number into text member \"name\""})"},
      {"json syntax", Error("bad JSON at 3", ErrorKind::JsonSyntax), 400,
       R"({"status":"fail","message":"bad JSON at 3"})"},
      {"protocol", Error("request Content-Type isn't multipart/form-data", ErrorKind::Protocol), 400,
       R"({"status":"fail","message":"request Content-Type isn't multipart/form-data"})"},
      {"other", Error("disk on fire"), 500,
       R"({"status":"error","message":"An internal server error has occurred"})"},
      {"missing file", Error::System("open", 2), 500,
       R"({"status":"error","message":"An internal server error has occurred"})"},
  };
  Auth bob{"basic", "bob"};
  for (Case& c : cases) {
    // Each error is answered the same with and without a signed-in user. The casts give both list
    // elements one type; nullptr and &bob alone would leave the loop's list without a deducible
    // type.
    for (const Auth* auth : {static_cast<const Auth*>(nullptr), static_cast<const Auth*>(&bob)}) {
      // A true result tells the caller that the reply has been written and the handler must stop.
      Recorded got = record([&](http::ResponseWriter& w) { EXPECT_TRUE(errHandled(c.err, w, auth)); });
      EXPECT_EQ(got.code, c.code) << c.name;
      EXPECT_EQ(got.body, c.body) << c.name;
      EXPECT_EQ(got.contentType, "application/json") << c.name;
    }
  }
}

// All three calls share one recorder. The first two return false, for a plain Status as well as
// for a Result that holds a value; the third has an error, and its 400 is the code that ends up
// recorded.
TEST(ErrHandled, NoErrorWritesNothing) {
  http::ResponseRecorder w;
  EXPECT_FALSE(errHandled(Status(Ok()), w, nullptr));
  EXPECT_FALSE(errHandled(Result<int>(3), w, nullptr));
  EXPECT_TRUE(errHandled(Result<int>(Fail("x")), w, nullptr));
  EXPECT_EQ(w.Code(), 400);
}

TEST(NotFound, ScriptsGetJsonAndBrowsersThePlainAnswerWithoutAPublicPage) {
  // No Accept header is set, which selects the JSON answer. Its data repeats the target as it was
  // sent, with "%20" still escaped and the query included.
  http::Request script = http::Request::Make("GET", "/v1/nosuch/a%20b?x=1");
  Recorded json = record([&](http::ResponseWriter& w) { four04(w, script); });
  EXPECT_EQ(json.code, 404);
  EXPECT_EQ(json.body, R"({"status":"fail","data":"/v1/nosuch/a%20b?x=1","message":"Resource not found"})");
  EXPECT_EQ(json.contentType, "application/json");

  // Asking for text/html marks the client as a browser.
  http::Header accept;
  accept.Set("Accept", "text/html,application/xhtml+xml;q=0.9");
  http::Request browser = http::Request::Make("GET", "/v1/nosuch/", accept);
  Recorded page = record([&](http::ResponseWriter& w) { four04(w, browser); });
  EXPECT_EQ(page.code, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  EXPECT_EQ(page.contentType, "text/plain; charset=utf-8");

  // A datastore key is written as the JSON text it came as.
  Recorded ds = record([](http::ResponseWriter& w) { ds404(w, data::Key("{ \"id\": 7.0 }")); });
  EXPECT_EQ(ds.code, 404);
  EXPECT_EQ(ds.body, R"({"status":"fail","data":{"id":7.0},"message":"Value not found for key"})");
  EXPECT_EQ(ds.cacheControl, "no-cache");
  // A key that isn't valid JSON can't be put into the reply, so the 404 goes out with an empty
  // body.
  Recorded broken = record([](http::ResponseWriter& w) { ds404(w, data::Key("{nope")); });
  EXPECT_EQ(broken.code, 404);
  EXPECT_EQ(broken.body, "");
}

// The query string counts only for a GET with an empty body. In "get body wins" the query holds {}
// and the body [1], and [1] is read; a POST or PUT without a body ignores its query.
TEST(ParseJSON, BodyOrTheQueryStringOfAGet) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    const char* want;  // the value read; "" when the target stays untouched
  } cases[] = {
      {"post body", "POST", "/x?ignored={}", R"({"a":1})", R"({"a":1})"},
      {"get query", "GET", "/x?%7B%22name%22%3A%22a%20b%22%7D", "", R"({"name":"a b"})"},
      {"get body wins", "GET", "/x?%7B%7D", "[1]", "[1]"},
      {"empty post", "POST", "/x?%7B%7D", "", ""},
      {"empty get", "GET", "/x", "", ""},
      {"put with query only", "PUT", "/x?%7B%7D", "", ""},
  };
  for (const Case& c : cases) {
    http::Request r = http::Request::Make(c.method, c.target, {}, c.body);
    // Empty input is no error and must leave the target alone. This marker shows it, as none of
    // the inputs would produce it.
    boost::json::value target = "untouched";
    Status st = parseJSON(r, target);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    // An empty want stands for the marker, which serializes with its quotes.
    EXPECT_EQ(boost::json::serialize(target), *c.want ? c.want : "\"untouched\"") << c.name;
  }
}

// The view of the input, decoded in place when it is a short query string, is what jsonInput gives,
// errors included, on both sides of the length that decides.
TEST(JsonInputView, GivesWhatJsonInputGives) {
  // 324 characters long while still encoded, against a few dozen at most for the other queries. It
  // is used once intact and once with a stray "%" at the end, so both success and failure are
  // compared for long input.
  const std::string longQuery = "%7B%22k%22%3A%22" + std::string(300, 'a') + "+b%22%7D";
  struct Case {
    const char* method;
    std::string target;
    const char* body;
  } cases[] = {
      {"GET", "/x?%7B%22key%22%3A%22k%22%7D", ""},
      {"GET", "/x?%7b%22a+b%22:%22%2B%22%7D", ""},
      {"GET", "/x?{}", ""},
      {"GET", "/x", ""},
      {"GET", "/x?" + longQuery, ""},
      {"GET", "/x?%7B%zz", ""},
      {"GET", "/x?%7B%2", ""},
      {"GET", "/x?%", ""},
      {"GET", "/x?" + longQuery + "%", ""},
      {"GET", "/x?%7B%7D", "[1]"},
      {"POST", "/x?%7B%7D", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    // Each reader gets its own request, so whatever reading does to one can't affect the other.
    http::Request r = http::Request::Make(c.method, c.target, {}, c.body);
    http::Request again = http::Request::Make(c.method, c.target, {}, c.body);
    // Storage for the decoded text. The view may point into it or into the request, so both have
    // to outlive the view.
    JsonInputRoom room;
    Result<std::string_view> view = jsonInputView(r, room);
    Result<std::string> whole = jsonInput(again);
    // Stops here when only one of the two failed, because the checks below read the value or the
    // error of both.
    ASSERT_EQ(view.has_value(), whole.has_value()) << c.target;
    if (whole) {
      EXPECT_EQ(*view, *whole) << c.target;
    } else {
      EXPECT_EQ(view.error().Text(), whole.error().Text()) << c.target;
      EXPECT_EQ(view.error().Data(), whole.error().Data()) << c.target;
    }
  }
}

// "NAME" fills the member declared as "name", and the undeclared "other" is passed over without an
// error.
TEST(ParseJSON, IntoARecord) {
  http::Request r = http::Request::Make("POST", "/x", {}, R"({"NAME":"a","count":2,"other":true})");
  Input in;
  ASSERT_TRUE(parseJSON(r, in));
  EXPECT_EQ(in.Name, "a");
  EXPECT_EQ(in.Count, 2);

  // A number for a text member is a type mismatch, answered as a failure with the reader's text.
  http::Request wrong = http::Request::Make("POST", "/x", {}, R"({"name":5})");
  Status st = parseJSON(wrong, in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::JsonType));
  Recorded got = record([&](http::ResponseWriter& w) { errHandled(st, w, nullptr); });
  EXPECT_EQ(got.code, 400);
  // The reader's text may contain quotes, so the expected message is built with WriteJson instead
  // of being pasted between quotes.
  EXPECT_EQ(got.body, R"({"status":"fail","message":)" + WriteJson(st.error().Text()) + "}");
}

TEST(ParseJSON, ABodyOverMaxFileMemoryIsAFailure) {
  // The body below is 20 bytes long, 4 over this limit.
  ASSERT_TRUE(setting::Set("MaxFileMemory", 16));
  http::Request big = http::Request::Make("POST", "/x", {}, R"({"name":"seventeen"})");
  boost::json::value target;
  Status st = parseJSON(big, target);
  ASSERT_FALSE(st);
  Recorded got = record([&](http::ResponseWriter& w) { errHandled(st, w, nullptr); });
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.body, R"({"status":"fail","message":"http: request body too large"})");
  // The same body passes once the default is back, so the limit alone caused the failure.
  // Restoring it also keeps the low limit away from tests that run later in this process.
  ASSERT_TRUE(setting::Default("MaxFileMemory"));
  http::Request again = http::Request::Make("POST", "/x", {}, R"({"name":"seventeen"})");
  EXPECT_TRUE(parseJSON(again, target));
}

// The two kinds of bad input fail at different stages, and both end as 400. A broken URL escape is
// a failure that carries the undecoded query as data and names the escape in its message, while a
// body that breaks off is reported as a JSON syntax error.
TEST(ParseJSON, BadInputIsAFailure) {
  http::Request badEscape = http::Request::Make("GET", "/x?%7B%zz");
  boost::json::value target;
  Status st = parseJSON(badEscape, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsFail(st.error()));
  EXPECT_EQ(st.error().Data(), boost::json::value("%7B%zz"));
  Recorded got = record([&](http::ResponseWriter& w) { errHandled(st, w, nullptr); });
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.body, R"({"status":"fail","data":"%7B%zz","message":"invalid URL escape \"%zz\""})");

  http::Request malformed = http::Request::Make("POST", "/x", {}, "{\"a\":");
  Status syntax = parseJSON(malformed, target);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Is(ErrorKind::JsonSyntax));
  EXPECT_EQ(record([&](http::ResponseWriter& w) { errHandled(syntax, w, nullptr); }).code, 400);
}

}  // namespace
}  // namespace tarnwick::server
