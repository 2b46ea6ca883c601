/*
 * Checks the stored WebDAV properties of resources, which are keyed by ids that look like paths.
 * Changes are written through ApplyChanges and read back through GetProperties, then whole
 * subtrees are moved, copied and deleted to see which ids follow and which stay.
 */
#include "dav/props.h"

#include "setting/data_dir_fixture.h"

#include <gtest/gtest.h>

namespace tarnwick::dav {
namespace {

class PropsTest : public testing::DataDirTest {
 protected:
  static void set(const std::string& id, const std::string& name, const std::string& value) {
    ASSERT_TRUE(ApplyChanges(id, {{.name = {"urn:t", name}, .value = value}}).has_value());
  }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. The namespace is left out of the result, so tests that care about it read
  // the properties directly.
  static std::vector<std::string> values(const std::string& id) {
    auto props = GetProperties(id);
    EXPECT_TRUE(props.has_value());
    std::vector<std::string> out;
    if (props)
      for (auto& p : *props) out.push_back(p.name + "=" + p.value);
    return out;
  }
};

// The removal comes after x was set, so only y is left of the urn:t names. The x in urn:other is a
// different property and survives.
TEST_F(PropsTest, ChangesApplyInOrder) {
  EXPECT_TRUE(values("file/a").empty());
  std::vector<PropChange> changes = {
      {.name = {"urn:t", "x"}, .value = "1"},
      {.name = {"urn:t", "y"}, .value = "<x0:v xmlns:x0=\"urn:v\"/>", .lang = "en"},
      {.remove = true, .name = {"urn:t", "x"}},
      {.name = {"urn:other", "x"}, .value = "3"},
  };
  ASSERT_TRUE(ApplyChanges("file/a", changes).has_value());
  EXPECT_EQ(values("file/a"), (std::vector<std::string>{"y=<x0:v xmlns:x0=\"urn:v\"/>", "x=3"}));
  auto props = GetProperties("file/a");
  EXPECT_EQ((*props)[0].lang, "en");
  EXPECT_EQ((*props)[1].ns, "urn:other");
}

TEST_F(PropsTest, SubtreesMoveCopyAndGoTogether) {
  set("file/a", "p", "a");
  set("file/a/b", "p", "ab");
  set("file/a/b/c", "p", "abc");
  set("file/ab", "p", "sibling");
  set("file/z/b", "p", "replaced");
  // The old value on file/z/b gives way to the one moved from file/a/b. file/ab stays put, since
  // sharing leading text with file/a does not make it a member.
  ASSERT_TRUE(MoveProperties("file/a", "file/z").has_value());
  EXPECT_TRUE(values("file/a").empty());
  EXPECT_TRUE(values("file/a/b/c").empty());
  EXPECT_EQ(values("file/z"), (std::vector<std::string>{"p=a"}));
  EXPECT_EQ(values("file/z/b"), (std::vector<std::string>{"p=ab"}));
  EXPECT_EQ(values("file/z/b/c"), (std::vector<std::string>{"p=abc"}));
  EXPECT_EQ(values("file/ab"), (std::vector<std::string>{"p=sibling"}));

  // Copying also overwrites the target's value and brings file/z/b/c along as file/ab/c, while the
  // source keeps its own.
  ASSERT_TRUE(CopyProperties("file/z/b", "file/ab").has_value());
  EXPECT_EQ(values("file/ab"), (std::vector<std::string>{"p=ab"}));
  EXPECT_EQ(values("file/ab/c"), (std::vector<std::string>{"p=abc"}));
  EXPECT_EQ(values("file/z/b/c"), (std::vector<std::string>{"p=abc"}));

  ASSERT_TRUE(DeleteProperties("file/z").has_value());
  EXPECT_TRUE(values("file/z").empty());
  EXPECT_TRUE(values("file/z/b/c").empty());
  // The copy is independent of its source, so deleting file/z leaves it in place.
  EXPECT_EQ(values("file/ab/c"), (std::vector<std::string>{"p=abc"}));
}

}  // namespace
}  // namespace tarnwick::dav
