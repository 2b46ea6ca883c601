/*
 * Tests serving content over HTTP, both end to end and in its separate decisions. The Serve helper
 * sends a made-up request through ServeContent into a recorder and returns the status, sent
 * headers and body, which the ServeContentTest cases check for plain, conditional and range
 * requests. The later tests call SelectRanges, MultipartRanges, EvaluatePreconditions and
 * IfRangeHolds directly, with tables that reach edge cases without a request. Both levels share
 * the same fixed modification time, so the dates in the tables are exact, one second off or far
 * from it.
 */
#include "http/serve.h"

#include "http/conditional.h"
#include "http/range.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using Clock = std::chrono::system_clock;

const Clock::time_point kModTime = Clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT
// 20 bytes, with the digits at offsets 0 to 9 and the letters at 10 to 19, so the expected text of
// a range can be read off its offsets.
const std::string kBody = "0123456789abcdefghij";

struct Reply {
  int code;
  Header header;
  std::string body;
};

// Runs one request and returns what was sent. An empty etag means that no ETag is set; the default
// modtime and name give a dated reply whose type comes from ".txt".
Reply Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
            std::string etag = "", Clock::time_point modtime = kModTime, std::string name = "a.txt") {
  Header h;
  for (auto& [k, v] : headers) h.Add(k, v);
  auto r = Request::Make(method, "/f", h);
  ResponseRecorder w;
  // Tells the recorder that it answers a HEAD request, whose reply has headers but no body.
  w.SetHead(method == "HEAD");
  // Must come before ServeContent, which gets no tag as an argument and can find it only in the
  // response headers.
  if (!etag.empty()) w.Header().Set("ETag", etag);
  auto content = StringContent(kBody);
  ServeContent(w, r, name, modtime, *content);
  // Replies such as 304 have no body, so the recorder is finished before its headers are read.
  w.Finish();
  return {w.Code(), w.SentHeader(), w.Body()};
}

TEST(ServeContentTest, PlainGetAndHead) {
  auto get = Serve("GET", {});
  EXPECT_EQ(get.code, 200);
  EXPECT_EQ(get.body, kBody);
  EXPECT_EQ(get.header.Get("Content-Length"), "20");
  EXPECT_EQ(get.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(get.header.Get("Last-Modified"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(get.header.Get("Content-Type"), "text/plain; charset=utf-8");

  auto head = Serve("HEAD", {});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length that GET would send, although its own body is empty.
  EXPECT_EQ(head.header.Get("Content-Length"), "20");

  // No extension: sniffed; no modification time: no Last-Modified.
  auto sniffed = Serve("GET", {}, "", Clock::time_point{}, "datastore/x");
  EXPECT_EQ(sniffed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(sniffed.header.Has("Last-Modified"));
}

TEST(ServeContentTest, ConditionalRequests) {
  const std::string tag = "0cc175b9c0f1b6a831c399e269772661";  // a bare digest, as file serving sets it
  // A matching If-None-Match gives 304 for GET and HEAD but 412 for PUT, where it means that the
  // write must not go ahead. Tags match in bare, quoted and weak form. A date that can't be parsed
  // is ignored, as is If-Modified-Since on a POST.
  struct Case {
    std::string method;
    std::string header;
    std::string value;
    std::string etag;
    int code;
  } cases[] = {
      {"GET", "If-None-Match", tag, tag, 304},
      {"HEAD", "If-None-Match", tag, tag, 304},
      {"GET", "If-None-Match", "*", tag, 304},
      {"GET", "If-None-Match", "other", tag, 200},
      {"GET", "If-None-Match", "\"a\", W/\"b\"", "\"b\"", 304},
      {"PUT", "If-None-Match", tag, tag, 412},
      {"GET", "If-Match", tag, tag, 200},
      {"GET", "If-Match", "other", tag, 412},
      {"GET", "If-Match", "*", tag, 200},
      {"GET", "If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", "", 304},
      {"GET", "If-Modified-Since", "Mon, 02 Jan 2006 15:04:04 GMT", "", 200},
      {"GET", "If-Modified-Since", "Tue, 03 Jan 2006 00:00:00 GMT", "", 304},
      {"GET", "If-Modified-Since", "garbage", "", 200},
      {"POST", "If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", "", 200},
      {"GET", "If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:04 GMT", "", 412},
      {"GET", "If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", "", 200},
  };
  for (const auto& c : cases) {
    // Header dates have whole seconds, so the extra 700 ms must be cut off before comparing.
    // Otherwise content changed at 15:04:05.7 would look newer than "15:04:05", giving 200 instead
    // of 304 for If-Modified-Since and 412 instead of 200 for If-Unmodified-Since.
    auto reply = Serve(c.method, {{c.header, c.value}}, c.etag, kModTime + std::chrono::milliseconds(700));
    EXPECT_EQ(reply.code, c.code) << c.method << " " << c.header << ": " << c.value;
    if (c.code == 304) {
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.header.Has("Content-Type"));
      // A 304 carries Last-Modified only when there is no ETag to identify the content.
      EXPECT_EQ(reply.header.Has("Last-Modified"), c.etag.empty());
    }
  }
}

TEST(ServeContentTest, Ranges) {
  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */20"},
      {"items=0-1", 200, kBody, ""},        // a unit we do not know: ignored
      {"bytes=0-19,0-19", 200, kBody, ""},  // more than the content: sent whole
  };
  for (const auto& c : cases) {
    auto reply = Serve("GET", {{"Range", c.range}});
    EXPECT_EQ(reply.code, c.code) << c.range;
    EXPECT_EQ(reply.body, c.body) << c.range;
    // Get returns an empty string for an absent field, so the 200 rows check that there is no
    // Content-Range.
    EXPECT_EQ(reply.header.Get("Content-Range"), c.content_range) << c.range;
    if (c.code != 416) {
      EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));
    }
  }
}

TEST(ServeContentTest, MultipleRangesAndIfRange) {
  auto reply = Serve("GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(reply.code, 206);
  std::string type(reply.header.Get("Content-Type"));
  // rfind with position 0 can match only at the start, so this is a prefix test. ASSERT is used
  // because the boundary is cut out of this string next.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string b = type.substr(type.find('=') + 1);
  // The boundary isn't known in advance, so the expected body is built from the one in
  // Content-Type. The first delimiter has no CRLF before it, while the later ones do, and every
  // part repeats the content's own type.
  EXPECT_EQ(reply.body,
            "--" + b +
                "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                "\r\n--" + b +
                "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                "\r\n--" + b + "--\r\n");
  EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));

  const std::string tag = "abc123";
  // If-Range keeps the range only while the client's copy is current; otherwise the whole content
  // is sent with 200. A date has to equal the modification time: one second later, as in the last
  // line, already fails.
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", tag}}, tag).code, 206);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "stale"}}, tag).code, 200);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}).code, 206);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:06 GMT"}}).code, 200);
}

TEST(ServeContentTest, RangesOnlyForGetAndHead) {
  // A Range on a POST is ignored. HEAD honours it, so the length is that of the two-byte range.
  EXPECT_EQ(Serve("POST", {{"Range", "bytes=0-1"}}).code, 200);
  auto head = Serve("HEAD", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.header.Get("Content-Length"), "2");
  EXPECT_EQ(head.body, "");
}

TEST(RangeTest, SelectsSatisfiableRanges) {
  using O = RangeOutcome;
  // Each result is a pair of offset and length, not first and last: "2-3" gives {2, 2}. Whole
  // means that the field is ignored, Unsatisfiable that it is well formed but nothing overlaps,
  // Invalid that it can't be parsed. In the row with the largest size, adding the two lengths in
  // 64 bits would wrap to one less than the size and seem to fit.
  struct Case {
    std::string field;
    std::uint64_t size;
    O outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-0", 10, O::Ranges, {{0, 1}}},
      {"BYTES = 2-3", 10, O::Ranges, {{2, 2}}},
      {"bytes=9-", 10, O::Ranges, {{9, 1}}},
      {"bytes=-20", 10, O::Ranges, {{0, 10}}},
      {"bytes=0-99999999999999999999999", 10, O::Ranges, {{0, 10}}},  // saturates, then clipped
      {"bytes= 0-1 , ,8-", 10, O::Ranges, {{0, 2}, {8, 2}}},
      {"bytes=5-6,0-1", 10, O::Ranges, {{5, 2}, {0, 2}}},  // in the order asked
      {"bytes=10-,0-1", 10, O::Ranges, {{0, 2}}},          // the one that overlaps
      {"bytes=0-9,0-0", 10, O::Whole, {}},                 // more than the content
      {"bytes=0-,0-", ~std::uint64_t{0}, O::Whole, {}},    // a sum that would wrap
      {"bytes=0-1", 0, O::Whole, {}},
      {"bytes=-1", 0, O::Whole, {}},
      {"lines=0-1", 10, O::Whole, {}},
      {"bytes0-1", 10, O::Whole, {}},
      {"bytes=10-", 10, O::Unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 10, O::Unsatisfiable, {}},
      {"bytes=-0", 10, O::Unsatisfiable, {}},
      {"bytes=", 10, O::Invalid, {}},
      {"bytes=,", 10, O::Invalid, {}},
      {"bytes=1", 10, O::Invalid, {}},
      {"bytes=3-2", 10, O::Invalid, {}},
      {"bytes=-", 10, O::Invalid, {}},
      {"bytes=+1-2", 10, O::Invalid, {}},
      {"bytes=1--2", 10, O::Invalid, {}},
      {"bytes=0-1,x", 10, O::Invalid, {}},
  };
  for (const auto& c : cases) {
    auto got = SelectRanges(c.field, c.size);
    EXPECT_EQ(got.outcome, c.outcome) << c.field << " of " << c.size;
    EXPECT_EQ(got.ranges, c.ranges) << c.field << " of " << c.size;
  }
}

TEST(RangeTest, MultipartLengthIsTheFramedBody) {
  MultipartRanges m{.boundary = "B", .content_type = "text/plain", .size = 12345};
  std::vector<ByteRange> ranges = {{0, 1}, {100, 50}, {12000, 345}};
  // The length computed by BodyLength is checked against a body really put together from heads,
  // content and closing, since a Content-Length that differs from the bytes sent would break the
  // reply.
  std::string framed;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    framed += m.PartHead(i, ranges[i]) + std::string(ranges[i].length, 'x');
  framed += m.Closing();
  EXPECT_EQ(m.BodyLength(ranges), framed.size());
  // The last offset is start plus length minus one: 100 + 50 - 1 = 149. Part 1 isn't the first, so
  // its head starts with the CRLF that ends the part before it.
  EXPECT_EQ(m.PartHead(1, ranges[1]),
            "\r\n--B\r\nContent-Range: bytes 100-149/12345\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(ConditionalTest, EvaluatesInOrder) {
  using P = Precondition;
  const std::string bare = "0cc175b9c0f1b6a831c399e269772661";
  const std::int64_t mod = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
  const std::string at = "Mon, 02 Jan 2006 15:04:05 GMT", before = "Mon, 02 Jan 2006 15:04:04 GMT";
  // Owns the field texts that a Preconditions views.
  struct Fields {
    std::string method, if_match, if_none_match, if_modified_since, if_unmodified_since;
  };
  // An empty etag means that the content has no tag, and dated false that it has no modification
  // time. The last three rows set two fields at once to fix the precedence; in the final one
  // If-Match fails, so the outcome is Failed although If-None-Match alone would give NotModified.
  struct Case {
    Fields p;
    std::string etag;
    bool dated;
    P want;
  } cases[] = {
      {{.method = "GET"}, bare, true, P::Proceed},
      // If-None-Match: the bare value exactly, its quoted or weak form, a list, "*"
      {{.method = "GET", .if_none_match = bare}, bare, false, P::NotModified},
      {{.method = "GET", .if_none_match = "\"" + bare + "\""}, bare, false, P::NotModified},
      {{.method = "GET", .if_none_match = "W/\"" + bare + "\""}, bare, false, P::NotModified},
      {{.method = "HEAD", .if_none_match = "\"x\", \"" + bare + "\""}, bare, false, P::NotModified},
      {{.method = "GET", .if_none_match = "*"}, bare, false, P::NotModified},
      {{.method = "GET", .if_none_match = "\"x\", *"}, bare, false, P::NotModified},
      {{.method = "GET", .if_none_match = "\"other\""}, bare, false, P::Proceed},
      {{.method = "GET", .if_none_match = "\"" + bare}, bare, false, P::Proceed},  // unterminated
      {{.method = "GET", .if_none_match = "\"a\""}, "W/\"a\"", false, P::NotModified},
      {{.method = "PUT", .if_none_match = bare}, bare, false, P::Failed},
      {{.method = "GET", .if_none_match = "\"x\""}, "", false, P::Proceed},
      // If-Match compares strongly
      {{.method = "PUT", .if_match = "\"" + bare + "\""}, bare, false, P::Proceed},
      {{.method = "PUT", .if_match = "W/\"" + bare + "\""}, bare, false, P::Failed},
      {{.method = "PUT", .if_match = "\"a\""}, "W/\"a\"", false, P::Failed},
      {{.method = "PUT", .if_match = "\"x\""}, "", false, P::Failed},
      {{.method = "PUT", .if_match = "*"}, "", false, P::Proceed},
      // dates to the whole second; bad dates and missing times are ignored
      {{.method = "GET", .if_modified_since = at}, "", true, P::NotModified},
      {{.method = "GET", .if_modified_since = before}, "", true, P::Proceed},
      {{.method = "GET", .if_modified_since = "Fri, 31 Dec 9999 23:59:59 GMT"}, "", true, P::NotModified},
      {{.method = "GET", .if_modified_since = "Mon, 02 Jan 2006 15:04:-5 GMT"}, "", true, P::Proceed},
      {{.method = "GET", .if_modified_since = at}, "", false, P::Proceed},
      {{.method = "POST", .if_modified_since = at}, "", true, P::Proceed},
      {{.method = "GET", .if_unmodified_since = before}, "", true, P::Failed},
      {{.method = "GET", .if_unmodified_since = at}, "", true, P::Proceed},
      {{.method = "GET", .if_unmodified_since = "garbage"}, "", true, P::Proceed},
      // If-Match decides over If-Unmodified-Since, If-None-Match over If-Modified-Since
      {{.method = "GET", .if_match = bare, .if_unmodified_since = before}, bare, true, P::Proceed},
      {{.method = "GET", .if_none_match = "\"x\"", .if_modified_since = at}, bare, true, P::Proceed},
      {{.method = "GET", .if_match = "\"x\"", .if_none_match = bare}, bare, true, P::Failed},
  };
  for (const auto& c : cases) {
    Validators v{.etag = c.etag, .modified = c.dated ? std::optional<std::int64_t>(mod) : std::nullopt};
    // Holds views into c, which outlives p in each turn of the loop.
    Preconditions p{.method = c.p.method,
                    .if_match = c.p.if_match,
                    .if_none_match = c.p.if_none_match,
                    .if_modified_since = c.p.if_modified_since,
                    .if_unmodified_since = c.p.if_unmodified_since};
    EXPECT_EQ(EvaluatePreconditions(p, v), c.want)
        << c.p.method << " etag " << c.etag << " IM " << c.p.if_match << " INM " << c.p.if_none_match
        << " IMS " << c.p.if_modified_since << " IUS " << c.p.if_unmodified_since;
  }
}

TEST(ConditionalTest, IfRange) {
  const std::int64_t mod = 1136214245;
  // An empty field holds, as there is no condition to fail. The comparison is strong: a weak tag
  // on either side fails, even against an identical one. Text after the closing quote also makes
  // the field fail, and so does text that is neither a matching tag nor a date.
  struct Case {
    std::string if_range;
    std::string etag;
    bool holds;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"\"abc\"", "abc", true},
      {"\"abc\"", "\"abc\"", true},
      {"W/\"abc\"", "W/\"abc\"", false},  // weak tags never match strongly
      {"W/\"abc\"", "abc", false},        // weak tags never match strongly
      {"\"abc\"", "W/\"abc\"", false},
      {"\"abc\" junk", "abc", false},
      {"\"stale\"", "abc", false},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "", true},
      {"Mon, 02 Jan 2006 15:04:06 GMT", "", false},
      {"garbage", "", false},
  };
  for (const auto& c : cases) {
    Preconditions p{.method = "GET", .if_range = c.if_range};
    EXPECT_EQ(IfRangeHolds(p, {.etag = c.etag, .modified = mod}), c.holds) << c.if_range << " vs " << c.etag;
  }
  // Without a modification time there is nothing to compare the date with, so the condition fails
  // and the whole content would be sent.
  EXPECT_FALSE(IfRangeHolds({.method = "GET", .if_range = "Mon, 02 Jan 2006 15:04:05 GMT"}, {}));
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(206), "Partial Content");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  // 299 and 419 lie inside the usual classes but have no text of their own; they give an empty
  // string, just like numbers outside the status range.
  for (int unknown : {0, -1, 99, 299, 419, 600}) EXPECT_EQ(StatusText(unknown), "") << unknown;
}

}  // namespace
}  // namespace tarnwick::http
