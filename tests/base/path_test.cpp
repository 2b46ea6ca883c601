#include "base/path.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Path, CleanPathGivesCanonicalUrlPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a///b//", "/a/b/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/a/../", "/"},
      {"/v1//file/x", "/v1/file/x"},
      {"/a/../v1/log/", "/v1/log/"},
      {"./", "/"},
      {"/v1/datastore/", "/v1/datastore/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(IsCleanPath(c.in), std::string_view(c.out) == c.in) << c.in;
    EXPECT_TRUE(IsCleanPath(c.out)) << c.out;
  }
}

TEST(Path, CleanJoinBaseAndDirOfFilePaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case clean[] = {
      {"", "."},
      {"a/b/../c", "a/c"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./a//", "a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"//", "/"},
      // Clean already, given back as they are; and near misses that are not.
      {"/", "/"},
      {".", "."},
      {"/a/b.c", "/a/b.c"},
      {"a/..b/c.", "a/..b/c."},
      {"..", ".."},
      {"a/", "a"},
      {"/a/.", "/a"},
      {"/a/./b", "/a/b"},
      {"a/b/..", "a"},
      {"/.a/", "/.a"},
  };
  for (const auto& c : clean) EXPECT_EQ(Clean(c.in), c.out) << c.in;

  EXPECT_EQ(JoinPath("/home/u/.config", "tarnwick/settings.json"), "/home/u/.config/tarnwick/settings.json");
  EXPECT_EQ(JoinPath("dir/", "../x"), "x");
  EXPECT_EQ(JoinPath("datastore", "/one.ds"), "datastore/one.ds");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "/x/"), "/x");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(BaseName("tarnwick/settings.json"), "settings.json");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace tarnwick
