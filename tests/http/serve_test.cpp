#include "http/serve.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using Clock = std::chrono::system_clock;

const Clock::time_point kModTime = Clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT
const std::string kBody = "0123456789abcdefghij";

struct Reply {
  int code;
  Header header;
  std::string body;
};

Reply Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
            std::string etag = "", Clock::time_point modtime = kModTime, std::string name = "a.txt") {
  Header h;
  for (auto& [k, v] : headers) h.Add(k, v);
  auto r = Request::Make(method, "/f", h);
  ResponseRecorder w;
  w.SetHead(method == "HEAD");
  if (!etag.empty()) w.Header().Set("ETag", etag);
  auto content = StringContent(kBody);
  ServeContent(w, r, name, modtime, *content);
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
  EXPECT_EQ(head.header.Get("Content-Length"), "20");

  // No extension: sniffed; no modification time: no Last-Modified.
  auto sniffed = Serve("GET", {}, "", Clock::time_point{}, "datastore/x");
  EXPECT_EQ(sniffed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(sniffed.header.Has("Last-Modified"));
}

TEST(ServeContentTest, ConditionalRequests) {
  const std::string tag = "0cc175b9c0f1b6a831c399e269772661";  // a bare digest, as file serving sets it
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
    auto reply = Serve(c.method, {{c.header, c.value}}, c.etag, kModTime + std::chrono::milliseconds(700));
    EXPECT_EQ(reply.code, c.code) << c.method << " " << c.header << ": " << c.value;
    if (c.code == 304) {
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.header.Has("Content-Type"));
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
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-19,0-19", 200, kBody, ""},  // more than the content: sent whole
  };
  for (const auto& c : cases) {
    auto reply = Serve("GET", {{"Range", c.range}});
    EXPECT_EQ(reply.code, c.code) << c.range;
    EXPECT_EQ(reply.body, c.body) << c.range;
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
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(reply.body,
            "--" + b +
                "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                "\r\n--" + b +
                "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                "\r\n--" + b + "--\r\n");
  EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));

  const std::string tag = "abc123";
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", tag}}, tag).code, 206);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "stale"}}, tag).code, 200);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}).code, 206);
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:06 GMT"}}).code, 200);
}

}  // namespace
}  // namespace tarnwick::http
