/*
 * Exercises the HTTP message layer: request targets and queries, header fields, cookies, form and
 * credential access on requests, type detection, redirects and the response recorder. The tests
 * build their input in memory, call the function under test and compare the outcome with literal
 * values. The redirect and recorder tests pass a ResponseRecorder as the writer and read the code,
 * sent headers and body back from it. Order matters there: the first body write fixes the sent
 * headers, and a redirect without a body is ended with Finish before it is read.
 */
#include "http/cookie.h"
#include "http/mime.h"
#include "http/request.h"
#include "http/response.h"
#include "http/serve.h"
#include "http/sniff.h"
#include "http/url.h"

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

TEST(URLTest, ParsesTargets) {
  // The decoded Path and the raw form are both kept, so String() can return the exact input. In a
  // path %20 decodes to a space while "+" stays a plus; only a query turns "+" into a space, as
  // "c=x+y" shows further down.
  auto u = ParseRequestTarget("/v1/file/a%20b+c?x=1&y=%2F");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/v1/file/a b+c");
  EXPECT_EQ(u->RawPath, "/v1/file/a%20b+c");
  EXPECT_EQ(u->RawQuery, "x=1&y=%2F");
  EXPECT_EQ(u->String(), "/v1/file/a%20b+c?x=1&y=%2F");
  EXPECT_EQ(u->Query().Get("y"), "/");

  auto star = ParseRequestTarget("*");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Path, "*");

  auto abs = ParseRequestTarget("http://example.org:8080/p?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Host, "example.org:8080");
  EXPECT_EQ(abs->Path, "/p");

  // Parsed into a URL that held another target (as a connection does), nothing of the old one stays.
  URL reused = *abs;
  // The trailing "?" with nothing after it leaves RawQuery empty, so ForceQuery is what records
  // that it was there. The next parse, of "/s", must clear the flag again.
  ASSERT_TRUE(ParseRequestTarget("/q%20r?", false, reused));
  EXPECT_EQ(reused.Scheme, "");
  EXPECT_EQ(reused.Host, "");
  EXPECT_EQ(reused.Path, "/q r");
  EXPECT_EQ(reused.RawPath, "/q%20r");
  EXPECT_EQ(reused.RawQuery, "");
  EXPECT_TRUE(reused.ForceQuery);
  ASSERT_TRUE(ParseRequestTarget("/s", false, reused));
  EXPECT_FALSE(reused.ForceQuery);
  EXPECT_FALSE(ParseRequestTarget("/a%zz", false, reused));

  // A changed path is escaped again instead of using the stale raw form.
  URL changed = *u;
  changed.Path = "/v1/file/x y/";
  // RawPath still holds "/v1/file/a%20b+c", which decodes to something other than the new Path, so
  // String() has to escape Path itself: "x y/" becomes "x%20y/". The query is untouched and comes
  // out as it was.
  EXPECT_EQ(changed.String(), "/v1/file/x%20y/?x=1&y=%2F");
}

TEST(URLTest, RejectsBadTargets) {
  // In turn: an escape that isn't hex, an escape cut short, an escaped NUL, a path without a
  // leading slash, an empty target and a raw control byte.
  for (const char* target : {"/a%zz", "/a%2", "/a%00b", "relative", "", "/a\x01"}) {
    auto u = ParseRequestTarget(target);
    EXPECT_FALSE(u) << target;
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is an
    // error to read.
    if (!u) {
      EXPECT_EQ(u.error().Kind(), ErrorKind::Protocol) << target;
    }
  }
}

// Control bytes are refused wherever they stand in a target, and only they.
TEST(URLTest, ControlBytesAtEveryPosition) {
  const std::string base = "/abcdefghijklmnopq";
  // Starts at 1 because replacing the leading slash would get the target refused for another
  // reason. The base has 18 bytes, so positions 1 to 17 are tried, the last byte included.
  for (std::size_t at = 1; at < base.size(); ++at) {
    for (int c : {0x00, 0x01, 0x1f, 0x20, 0x7f}) {
      std::string target = base;
      target[at] = static_cast<char>(c);
      EXPECT_FALSE(ParseRequestTarget(target)) << at << " " << c;
    }
    // 0x21 and 0x7e are the neighbours of the refused space and DEL. Bytes from 0x80 up are
    // negative where char is signed, so a signed "less than 0x20" comparison would wrongly refuse
    // them.
    for (int c : {0x21, 0x7e, 0x80, 0xa0, 0xff}) {
      std::string target = base;
      target[at] = static_cast<char>(c);
      EXPECT_TRUE(ParseRequestTarget(target)) << at << " " << c;
    }
  }
}

TEST(URLTest, QueryParsingKeepsGoodPairs) {
  Values v;
  // A bad pair makes the call report failure without discarding the rest: "b=%zz" is dropped,
  // while both values of "a" and the pairs after it are stored. "d" has no "=", yet counts as
  // present.
  auto s = ParseQuery("a=1&b=%zz&a=2&c=x+y&d", v);
  EXPECT_FALSE(s);
  EXPECT_EQ(v.Map().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("c"), "x y");
  EXPECT_TRUE(v.Has("d"));
  EXPECT_FALSE(v.Has("b"));
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
}

TEST(HeaderTest, CaseInsensitiveMultiValued) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("X-CSRFToken", "t");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("x-csrftoken"), "t");
  // Set replaces every value stored under the name, whatever its case, so both earlier cookies
  // give way to "c=3".
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
}

// A header emptied by Truncate reuses the strings of its old fields for new ones.
TEST(HeaderTest, RefilledAfterTruncateLikeANewOne) {
  Header h;
  h.Add("Authorization", std::string(100, 'a'));
  h.Add("Content-Type", "application/json");
  h.Add("X-Big", std::string(1000, 'b'));  // too large to be kept
  // Truncate(n) keeps the first n fields: here only Authorization is left, and Truncate(0) then
  // leaves none.
  h.Truncate(1);
  EXPECT_EQ(h.Values("authorization"), (std::vector<std::string>{std::string(100, 'a')}));
  h.Truncate(0);
  EXPECT_TRUE(h.Empty());
  h.Set("Content-Type", "text/plain");
  h.Add("Copy", h.Get("content-type"));  // a value that lives in the header itself
  h.Add("Third", "3");
  h.Add("Fourth", h.Get("Copy"));
  h.Add("Fifth", h.Get("Third"));  // the fields move to make room
  // Expected in insertion order. A leftover byte from a reused string, or a value read after its
  // storage had moved, would show up here.
  const std::vector<Header::Field> want = {{"Content-Type", "text/plain"},
                                           {"Copy", "text/plain"},
                                           {"Third", "3"},
                                           {"Fourth", "text/plain"},
                                           {"Fifth", "3"}};
  EXPECT_EQ(h.Fields(), want);
  Header copy = h;
  EXPECT_EQ(copy.Fields(), want);

  h.Add("copy", "again");
  h.Set("COPY", "x");  // the first keeps its place, the later one goes
  h.Del("third");
  // Del took out "Third" from the middle, so the later fields have shifted; the lookup must find
  // "Fifth" at its new place before its value is appended.
  h.Add("Sixth", h.Get("Fifth"));
  const std::vector<Header::Field> changed = {{"Content-Type", "text/plain"},
                                              {"Copy", "x"},
                                              {"Fourth", "text/plain"},
                                              {"Fifth", "3"},
                                              {"Sixth", "3"}};
  Header moved = std::move(h);
  EXPECT_EQ(moved.Fields(), changed);
  EXPECT_TRUE(h.Empty());  // NOLINT(bugprone-use-after-move): a moved-from header is empty and usable
  h.Add("A", "1");
  EXPECT_EQ(h.Get("a"), "1");
  // The copy shares nothing with the original: editing, moving from and refilling h leave it as it
  // was.
  EXPECT_EQ(copy.Fields(), want);
}

TEST(CookieTest, ReadsAndWrites) {
  Header h;
  h.Add("Cookie", "tarnwick_session=abc; bad name=x; empty=; q=\"quoted\"");
  h.Add("Cookie", "tarnwick_session=second");
  auto cookies = ReadCookies(h);
  // The first line gives three cookies, because "bad name" contains a space and its pair is
  // skipped, and the second line adds one. A repeated name is kept, and an empty value is still a
  // cookie.
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0].Value, "abc");
  EXPECT_EQ(cookies[1].Name, "empty");
  EXPECT_EQ(cookies[2].Value, "quoted");
  EXPECT_EQ(cookies[3].Value, "second");
  // By name: the same pairs, in order; a malformed value (a bare quote) is skipped as above.
  h.Add("Cookie", "tarnwick_session=a\"b; tarnwick_sessionx=y");
  // "tarnwick_sessionx" shows that the whole name has to match, not just a prefix.
  EXPECT_EQ(ReadCookieValues(h, "tarnwick_session"), (std::vector<std::string>{"abc", "second"}));
  EXPECT_EQ(ReadCookieValues(h, "q"), (std::vector<std::string>{"quoted"}));
  EXPECT_TRUE(ReadCookieValues(h, "").empty());

  // The space in the value is why the output puts it in quotes.
  Cookie c{.Name = "tarnwick_session", .Value = "k v", .Path = "/"};
  c.HttpOnly = true;
  c.Secure = true;
  c.Expires = std::chrono::system_clock::from_time_t(1425205230);
  EXPECT_EQ(c.String(),
            "tarnwick_session=\"k v\"; Path=/; Expires=Sun, 01 Mar 2015 10:20:30 GMT; HttpOnly; Secure");
  // An invalid name makes the whole cookie an empty string, while forbidden bytes in a value are
  // only dropped: ";", CR and LF vanish from "x;\r\ny" and leave "xy". Line breaks that got
  // through would end the header field early.
  EXPECT_EQ((Cookie{.Name = "a;b", .Value = "x"}).String(), "");
  EXPECT_EQ((Cookie{.Name = "a", .Value = "x;\r\ny"}).String(), "a=xy");
}

TEST(RequestTest, FormsAndAuth) {
  Header h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  h.Set("Authorization", "Basic dXNlcjpwYTpzcw==");
  h.Set("Cookie", "tarnwick_session=s1");
  auto r = Request::Make("POST", "/login?username=q&x=1", h, "username=body&password=p%26w");
  // "username" is in both query and body, and the body's value wins. FormValue falls back to the
  // query for "x", whereas PostForm holds body fields alone.
  EXPECT_EQ(r.FormValue("username"), "body");
  EXPECT_EQ(r.FormValue("password"), "p&w");
  EXPECT_EQ(r.FormValue("x"), "1");
  EXPECT_EQ(r.PostForm().Get("x"), "");
  auto auth = r.BasicAuth();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->first, "user");
  // The credentials are split at the first colon only, so the password may contain one.
  EXPECT_EQ(auth->second, "pa:ss");
  ASSERT_TRUE(r.Cookie("tarnwick_session"));
  EXPECT_EQ(r.Cookie("tarnwick_session")->Value, "s1");
  EXPECT_EQ(r.Host, "example.com");

  // This request is a GET and has no form Content-Type, so its body adds nothing and the query
  // value stands.
  auto get = Request::Make("GET", "/x?username=q", {}, "username=ignored");
  EXPECT_EQ(get.FormValue("username"), "q");
}

TEST(SniffTest, DetectsCommonTypes) {
  // Rows with NUL bytes mostly pass an explicit length, since a plain literal would end at the
  // first NUL. In the video row "f" is written \x66 because "\x18f" would be read as a single hex
  // escape.
  struct Case {
    std::string data;
    std::string type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hello", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1f\x8b\x08", 3), "application/x-gzip"},
      {std::string("\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(MimeTest, ByExtension) {
  // The extension is given with its dot and matched without regard to case. An unknown one, or a
  // name without the dot, yields an empty string, not a default type.
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".no-such-ext"), "");
  EXPECT_EQ(TypeByExtension("html"), "");
}

TEST(RedirectTest, MakesTargetsAbsoluteAndClean) {
  // A relative target is resolved against the directory of the request path: "d" from "/a/b/c"
  // drops "c" and gives "/a/b/d". Cleaning keeps a trailing slash and leaves the query alone. A
  // target that names a host, with or without a scheme, is passed through, ".." included.
  struct Case {
    const char* method;
    const char* path;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/v1/file", "/v1/file/", "/v1/file/"},
      {"GET", "/a/b/c", "d", "/a/b/d"},
      {"GET", "/a/b/", "../x/?q=1", "/a/x/?q=1"},
      {"GET", "/a/b", "./", "/a/"},
      {"POST", "/a", "http://other.example/z", "http://other.example/z"},
      {"GET", "/a", "//host/x/../y", "//host/x/../y"},
  };
  for (const auto& c : cases) {
    auto r = Request::Make(c.method, c.path);
    ResponseRecorder w;
    Redirect(w, r, c.target, 301);
    // The POST row gets no body, so there may be no write to fix the headers; Finish ends the
    // reply before they are read.
    w.Finish();
    EXPECT_EQ(w.Code(), 301);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.target;
  }
  auto get = Request::Make("GET", "/a");
  ResponseRecorder w;
  Redirect(w, get, "/b?x=<1>", 302);
  // The target is escaped for HTML in the link, so "<1>" can't become markup. A POST, below, gets
  // no such body.
  EXPECT_EQ(w.Body(), "<a href=\"/b?x=&lt;1&gt;\">Found</a>.\n\n");
  auto post = Request::Make("POST", "/a");
  ResponseRecorder pw;
  Redirect(pw, post, "/b", 302);
  pw.Finish();
  EXPECT_EQ(pw.Body(), "");
}

TEST(RecorderTest, StatusThenHeadersThenSniffedBody) {
  auto r = Request::Make("GET", "/");
  ResponseRecorder w;
  // WriteHeader settles the status only; the header map stays open until the first Write, which
  // also sniffs the missing Content-Type from its data.
  w.WriteHeader(201);
  w.Header().Set("Cache-Control", "no-cache");  // still sent: nothing written yet
  ASSERT_TRUE(w.Write("<html><body>hi"));
  w.Header().Set("X-Late", "1");  // after the first write: not sent
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.SentHeader().Has("X-Late"));

  ResponseRecorder nf;
  NotFound(nf, r);
  EXPECT_EQ(nf.Code(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  EXPECT_EQ(nf.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");

  ResponseRecorder nc;
  nc.WriteHeader(304);
  // A 304 reply can't carry a body, so Write reports failure.
  EXPECT_FALSE(nc.Write("x"));
}

}  // namespace
}  // namespace tarnwick::http
