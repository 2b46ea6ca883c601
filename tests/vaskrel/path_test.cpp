/*
 * Checks the path helpers directly on literal strings, without a Mux: cleaning a path, splitting
 * off its first segment and picking a segment by depth.
 */
#include "vaskrel/path.h"

#include "base/panic.h"

#include <gtest/gtest.h>

namespace tarnwick::vaskrel {
namespace {

TEST(CleanPath, Table) {
  // A trailing slash survives cleaning, but a final dot segment leaves none: "/a/b/../" gives
  // "/a/" and "/a/b/.." gives "/a". Climbing above the root stops at "/", and "..." is an ordinary
  // name.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/v1//file/x", "/v1/file/x"},
      {"/a/../v1/log/", "/v1/log/"},
      {"/../..", "/"},
      {"/../x/", "/x/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/...", "/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(SplitRootAndPath, DropsOneLeadingSlashAndSplitsAtTheNext) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitRootAndPath("/app1/js/a.js"), (P{"app1", "/js/a.js"}));
  EXPECT_EQ(splitRootAndPath("/app1"), (P{"app1", "/"}));
  EXPECT_EQ(splitRootAndPath("/"), (P{"", "/"}));
  EXPECT_EQ(splitRootAndPath("/app1/"), (P{"app1", "/"}));
  EXPECT_EQ(splitRootAndPath("app1/x"), (P{"app1", "/x"}));  // only a leading "/" is dropped
  EXPECT_EQ(splitRootAndPath("//x"), (P{"", "/x"}));
  try {
    splitRootAndPath("");
    FAIL() << "no fault";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid pattern");
  }
}

// Depth counts from 1; depth 0 and a depth past the last segment both give an empty string, not a
// fault.
TEST(Root, BySegmentDepth) {
  EXPECT_EQ(root("/app1/js/a.js", 0), "");
  EXPECT_EQ(root("/app1/js/a.js", 1), "app1");
  EXPECT_EQ(root("/app1/js/a.js", 2), "js");
  EXPECT_EQ(root("/app1", 2), "");
}

}  // namespace
}  // namespace tarnwick::vaskrel
