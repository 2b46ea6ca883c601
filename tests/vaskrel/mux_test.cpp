/*
 * Runs a Mux against in-memory requests to pin down matching, redirects, registration faults and
 * delegation to a child Mux. Requests go through get or straight to serve, which calls ServeHTTP
 * on a recorder and copies the outcome into a Served. Handlers built by named write their own
 * name, so the body shows which pattern won, while Mux::Handler is asked separately for the
 * pattern it selects. Each test builds its own Mux, so registrations do not carry over between
 * tests.
 */
#include "vaskrel/mux.h"

#include "base/panic.h"
#include "http/serve.h"

#include <gtest/gtest.h>

namespace tarnwick::vaskrel {
namespace {

// A handler that answers with its own name, so a test can see which one ran.
std::shared_ptr<http::Handler> named(std::string name) {
  // The lambda holds its own copy of name, because the handler outlives this call.
  return std::make_shared<http::HandlerFunc>(
      [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); });
}

struct Served {
  int code;
  std::string location;
  std::string body;
  std::string connection;
};

// Takes the request by value, so the mux works on serve's own object and callers may pass a
// temporary or move one in.
Served serve(Mux& mux, http::Request r) {
  http::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  w.Finish();
  // The header values become owned strings because w is destroyed on return.
  return {w.Code(), std::string(w.SentHeader().Get("Location")), w.Body(),
          std::string(w.SentHeader().Get("Connection"))};
}

Served get(Mux& mux, std::string_view target, std::string_view method = "GET") {
  return serve(mux, http::Request::Make(method, target));
}

// Turns a Panic into its message so that faults compare as strings. A call that returns normally
// yields "no fault", which fails the comparison; other exception types pass through.
std::string faultOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no fault";
}

TEST(Mux, LongestPatternWins) {
  Mux mux;
  mux.Handle("/", named("root"));
  mux.Handle("/v1/file/", named("file"));
  mux.Handle("/v1/file/deep/", named("deep"));
  mux.Handle("/exact", named("exact"));
  struct Case {
    const char* path;
    const char* body;
    const char* pattern;
  } cases[] = {
      {"/", "root", "/"},
      {"/v1/file/a/b", "file", "/v1/file/"},
      {"/v1/file/", "file", "/v1/file/"},
      {"/v1/files", "root", "/"},
      {"/v1/file/deep/x", "deep", "/v1/file/deep/"},
      {"/exact", "exact", "/exact"},
      {"/exact/more", "root", "/"},
  };
  for (const Case& c : cases) {
    http::Request r = http::Request::Make("GET", c.path);
    EXPECT_EQ(mux.Handler(r).pattern, c.pattern) << c.path;
    EXPECT_EQ(get(mux, c.path).body, c.body) << c.path;
  }
}

TEST(Mux, FolderPatternRedirectsTheBarePath) {
  Mux mux;
  mux.Handle("/v1/file/", named("file"));
  Served s = get(mux, "/v1/file");
  EXPECT_EQ(s.code, 301);
  EXPECT_EQ(s.location, "/v1/file/");
  // The pattern reported for a redirect is the folder pattern behind it, not the bare path
  // requested.
  EXPECT_EQ(mux.Handler(http::Request::Make("GET", "/v1/file")).pattern, "/v1/file/");

  // Nothing registered: the standard not-found answer and an empty pattern.
  Served none = get(mux, "/nothing");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  EXPECT_EQ(mux.Handler(http::Request::Make("GET", "/nothing")).pattern, "");
}

TEST(Mux, ExplicitRegistrationReplacesTheImplicitRedirect) {
  Mux mux;
  mux.Handle("/v1/file/", named("folder"));
  // Must not count as a duplicate, although "/v1/file" already answers with the implicit redirect.
  mux.Handle("/v1/file", named("bare"));
  EXPECT_EQ(get(mux, "/v1/file").body, "bare");
  EXPECT_EQ(get(mux, "/v1/file/x").body, "folder");

  // The other order: an explicit bare pattern is never shadowed by a redirect.
  Mux other;
  other.Handle("/log", named("bare"));
  other.Handle("/log/", named("folder"));
  EXPECT_EQ(get(other, "/log").body, "bare");
}

TEST(Mux, RegistrationFaults) {
  Mux mux;
  mux.Handle("/v1/file/", named("file"));
  EXPECT_EQ(faultOf([&] { mux.Handle("/v1/file/", named("again")); }),
            "vaskrel: multiple registrations for /v1/file/");
  // The expected message ends in a space because the empty pattern adds nothing after it.
  EXPECT_EQ(faultOf([&] { mux.Handle("", named("x")); }), "vaskrel: invalid pattern ");
  EXPECT_EQ(faultOf([&] { mux.Handle("/x", nullptr); }), "vaskrel: nil handler");
  EXPECT_EQ(faultOf([&] { mux.HandleFunc("/y", nullptr); }), "vaskrel: nil handler");
  // A failed registration leaves the tree as it was.
  EXPECT_EQ(get(mux, "/v1/file/a").body, "file");
}

TEST(Mux, UncleanPathsRedirectToTheirCleanForm) {
  Mux mux;
  mux.Handle("/", named("root"));
  // Only "/" is registered here, so the redirect does not depend on the clean path having a
  // pattern of its own. The query is carried over unchanged, with "%20" still encoded.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/v1//file/x", "/v1/file/x"},
      {"/a/../v1/log/", "/v1/log/"},
      {"/v1/./file?a=1&b=%20", "/v1/file?a=1&b=%20"},
      {"/../x", "/x"},
  };
  for (const Case& c : cases) {
    Served s = get(mux, c.target);
    EXPECT_EQ(s.code, 301) << c.target;
    EXPECT_EQ(s.location, c.location) << c.target;
  }
  // The pattern reported is the one the clean path selects.
  mux.Handle("/v1/log/", named("log"));
  EXPECT_EQ(mux.Handler(http::Request::Make("GET", "/a/../v1/log/")).pattern, "/v1/log/");
  // CONNECT is never redirected for its path: the unclean path is matched as it stands.
  Served connect = get(mux, "/v1//log/", "CONNECT");
  EXPECT_EQ(connect.code, 200);
  // The double slash keeps "/v1//log/" from matching "/v1/log/", which leaves "/" as the longest
  // match.
  EXPECT_EQ(connect.body, "root");
}

TEST(Mux, AsteriskTargetIsABadRequest) {
  Mux mux;
  mux.Handle("/", named("root"));
  // The "/" pattern does not catch "*": the 400 comes back with an empty body and no handler runs.
  Served s = get(mux, "*", "OPTIONS");
  EXPECT_EQ(s.code, 400);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.connection, "close");

  // Same request as HTTP/1.0, where connections close by default, so no Connection header is
  // expected.
  http::Request old = http::Request::Make("OPTIONS", "*");
  old.Proto = "HTTP/1.0";
  old.ProtoMinor = 0;
  Served s10 = serve(mux, std::move(old));
  EXPECT_EQ(s10.code, 400);
  EXPECT_EQ(s10.connection, "");
}

TEST(Mux, HostQualifiedPatterns) {
  Mux mux;
  mux.Handle("/", named("root"));
  mux.Handle("example.com/docs/", named("host docs"));
  http::Header h;
  // The port is ignored when matching: "example.com:8080" selects the pattern for "example.com",
  // which beats the plain "/".
  h.Set("Host", "example.com:8080");
  EXPECT_EQ(serve(mux, http::Request::Make("GET", "/docs/a", h)).body, "host docs");
  h.Set("Host", "other.org");
  EXPECT_EQ(serve(mux, http::Request::Make("GET", "/docs/a", h)).body, "root");
  // The implicit redirect of a host pattern goes to its path part.
  h.Set("Host", "example.com");
  Served s = serve(mux, http::Request::Make("GET", "/docs", h));
  EXPECT_EQ(s.code, 301);
  EXPECT_EQ(s.location, "/docs/");
}

TEST(Mux, ChildTreeServesUnclaimedFirstSegments) {
  Mux parent;
  auto child = std::make_shared<Mux>();
  // The child is attached while still empty. Both sides share one object, so patterns added to it
  // later are visible through the parent.
  parent.SetChild(child);
  parent.Handle("/", named("parent root"));
  parent.Handle("/v1/log/", named("parent log"));
  child->Handle("/", named("child root"));
  child->Handle("/v1/file/", named("child file"));

  // For "/myapp/v1/file/x" the child matches "/v1/file/x", and the reported pattern gets the
  // segment back as "/myapp/v1/file/". The parent's "/" answers only the bare root here, and its
  // "/v1/log/" has no effect below "/myapp".
  struct Case {
    const char* path;
    const char* body;
    const char* pattern;
  } cases[] = {
      {"/", "parent root", "/"},
      {"/v1/log/x", "parent log", "/v1/log/"},
      {"/myapp/v1/file/x", "child file", "/myapp/v1/file/"},
      {"/myapp", "child root", "/myapp/"},
      {"/myapp/anything", "child root", "/myapp/"},
      {"/myapp/v1/log/", "child root", "/myapp/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(parent, c.path).body, c.body) << c.path;
    EXPECT_EQ(parent.Handler(http::Request::Make("GET", c.path)).pattern, c.pattern) << c.path;
  }

  // The child's folder redirect keeps the segment that selected the child.
  Served s = get(parent, "/myapp/v1/file");
  EXPECT_EQ(s.code, 301);
  EXPECT_EQ(s.location, "/myapp/v1/file/");

  EXPECT_EQ(child->Root(http::Request::Make("GET", "/app1/js/a.js")), "app1");
  EXPECT_EQ(parent.Root(http::Request::Make("GET", "/app1/js/a.js")), "");
}

TEST(Mux, ChildWithoutAMatchIsNotFound) {
  Mux parent;
  auto child = std::make_shared<Mux>();
  parent.SetChild(child);
  child->Handle("/v1/file/", named("child file"));
  Served s = get(parent, "/app/nothing");
  EXPECT_EQ(s.code, 404);
  // With a child attached, a miss still reports the selecting segment, unlike the empty pattern of
  // a Mux with no child.
  EXPECT_EQ(parent.Handler(http::Request::Make("GET", "/app/nothing")).pattern, "/app");

  // CONNECT names an authority, not a path: not found, and no fault.
  http::Request connect = http::Request::Make("CONNECT", "/");
  // splitRootAndPath faults on an empty string, so this checks that no such fault escapes Handler.
  connect.URL.Path.clear();
  EXPECT_EQ(parent.Handler(connect).pattern, "");
}

}  // namespace
}  // namespace tarnwick::vaskrel
