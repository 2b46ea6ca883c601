/*
 * Exercises WebDAV locking at two levels: a table of held locks, and the If request header that
 * clients use to name them. The lock tests acquire locks and check what the table reports as
 * conflicting with, covering or meeting a path, with a hand-moved clock where expiry matters. The
 * header tests parse a header into lists of conditions, then evaluate such lists against resource
 * states supplied by a callback.
 */
#include "dav/locks.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::dav {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
};

// The fixed 100s timeout is what the expiry steps in the timeout test count on.
Lock lockOf(std::string root, bool infinite, bool exclusive, std::string token) {
  return Lock{.token = std::move(token),
              .root = std::move(root),
              .infinite = infinite,
              .exclusive = exclusive,
              .principal = "bob",
              .timeout = 100s};
}

// A conflict needs both overlapping areas and at least one exclusive lock. Overlap works both
// ways: an infinite lock on /a blocks a later one on /a/b/c, and a lock held on /a/b blocks a
// later infinite one on /a.
TEST(LockTable, ConflictsFollowScopeAndDepth) {
  struct Case {
    Lock held;
    Lock asked;
    bool conflict;
  } cases[] = {
      {lockOf("/a", false, true, "t1"), lockOf("/a", false, true, "t2"), true},
      {lockOf("/a", false, false, "t1"), lockOf("/a", false, false, "t2"), false},
      {lockOf("/a", false, false, "t1"), lockOf("/a", false, true, "t2"), true},
      {lockOf("/a", true, true, "t1"), lockOf("/a/b/c", false, true, "t2"), true},
      {lockOf("/a", false, true, "t1"), lockOf("/a/b", false, true, "t2"),
       false},  // depth 0: the folder only
      {lockOf("/a/b", false, true, "t1"), lockOf("/a", true, true, "t2"), true},
      {lockOf("/a/b", false, true, "t1"), lockOf("/a", false, true, "t2"), false},
      {lockOf("/ab", false, true, "t1"), lockOf("/a", true, true, "t2"), false},  // a sibling, not a member
      {lockOf("", true, false, "t1"), lockOf("/x", false, true, "t2"), true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh table, so t1 is the only lock the second request can meet.
    LockTable table;
    Lock made;
    ASSERT_TRUE(table.Acquire(c.held, made).empty());
    auto conflicts = table.Acquire(c.asked, made);
    EXPECT_EQ(!conflicts.empty(), c.conflict) << c.held.root << " then " << c.asked.root;
    if (c.conflict) {
      EXPECT_EQ(conflicts[0].token, "t1");
    }
  }
}

TEST(LockTable, TimeoutsRefreshAndRelease) {
  FakeClock clock;
  // The clock is captured by reference, so moving clock.now lets time pass for the table without
  // sleeping.
  LockTable table([&] { return clock.now; });
  Lock made;
  ASSERT_TRUE(table.Acquire(lockOf("/a", true, true, "t1"), made).empty());
  EXPECT_EQ(table.Covering("/a/b").size(), 1u);
  EXPECT_EQ(table.Covering("/ab").size(), 0u);
  EXPECT_EQ(table.Meeting("").size(), 1u);
  // The lock taken at 0s would end at 100s. Refreshing it at 90s moves the end to 190s, so it
  // still covers /a at 180s and is gone at 200s.
  clock.now += 90s;
  EXPECT_FALSE(table.Refresh("/a/b", "other", 100s).has_value());
  EXPECT_TRUE(table.Refresh("/a/b", "t1", 100s).has_value());  // through the member it covers
  clock.now += 90s;
  EXPECT_EQ(table.Covering("/a").size(), 1u);  // kept alive by the refresh
  clock.now += 20s;
  EXPECT_TRUE(table.Covering("/a").empty());  // expired
  ASSERT_TRUE(table.Acquire(lockOf("/a", false, true, "t3"), made).empty());
  // The right token is not enough: the path must also belong to the lock, and /b lies outside /a.
  EXPECT_FALSE(table.Release("/b", "t3"));
  EXPECT_TRUE(table.Release("/a", "t3"));
  EXPECT_FALSE(table.Release("/a", "t3"));
  ASSERT_TRUE(table.Acquire(lockOf("/a/b", false, true, "t4"), made).empty());
  table.RemoveBelow("/a");
  EXPECT_TRUE(table.Meeting("").empty());
}

TEST(LockTable, TokensAreUniqueUuids) {
  std::string a = NewLockToken(), b = NewLockToken();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("opaquelocktoken:"));
  // The prefix takes 16 characters and a UUID in text form 36, which is 32 hex digits and 4
  // hyphens.
  EXPECT_EQ(a.size(), 16u + 36u);
}

TEST(IfHeader, Grammar) {
  auto tagged = ParseIf(
      "<http://h/v1/dav/a> (<opaquelocktoken:1> [\"e1\"]) (Not <DAV:no-lock>) <http://h/b> ([W/\"e2\"])");
  ASSERT_TRUE(tagged.has_value()) << tagged.error().Text();
  ASSERT_EQ(tagged->size(), 3u);
  EXPECT_EQ((*tagged)[0].tag, "http://h/v1/dav/a");
  // A tag stays in force for the lists after it until another tag appears, so the second list
  // inherits the first one's.
  EXPECT_EQ((*tagged)[1].tag, "http://h/v1/dav/a");
  EXPECT_TRUE((*tagged)[1].conditions[0].negated);
  EXPECT_EQ((*tagged)[2].tag, "http://h/b");
  EXPECT_TRUE((*tagged)[2].conditions[0].isEtag);
  // The negated DAV:no-lock condition does not count as a submitted token.
  EXPECT_EQ(SubmittedTokens(*tagged), (std::vector<std::string>{"opaquelocktoken:1"}));
  for (const char* bad : {"", "(", "()", "(<a>", "<x>", "(<a>) <http://h/x> (<b>)", "([])", "(Nat <a>)", "x"})
    EXPECT_FALSE(ParseIf(bad).has_value()) << bad;
}

// A header holds if any one of its lists holds, and a list holds only if all its conditions do.
// That is why a true "Not <DAV:no-lock>" rescues a wrong token in a separate list, but not a
// failing etag in its own list.
TEST(IfHeader, Evaluation) {
  ResourceState locked{true, "abc", {"opaquelocktoken:1"}};
  ResourceState other{true, "zzz", {}};
  auto state = [&](std::string_view tag) { return tag == "/other" ? other : locked; };
  struct Case {
    const char* header;
    bool holds;
  } cases[] = {
      {"(<opaquelocktoken:1>)", true},
      {"(<opaquelocktoken:2>)", false},
      {"(<opaquelocktoken:1> [\"abc\"])", true},
      {"(<opaquelocktoken:1> [abc])", true},  // the bare form the server sends
      {"(<opaquelocktoken:1> [\"nope\"])", false},
      {"(<opaquelocktoken:2>) (Not <DAV:no-lock>)", true},
      {"(<DAV:no-lock>)", false},
      {"(Not <opaquelocktoken:1>)", false},
      {"(<opaquelocktoken:1> [W/\"x\"]) (Not <DAV:no-lock> [W/\"x\"])", false},
      {"</other> ([\"zzz\"])", true},
      {"</other> (<opaquelocktoken:1>)", false},
  };
  for (const Case& c : cases) {
    auto lists = ParseIf(c.header);
    ASSERT_TRUE(lists.has_value()) << c.header;
    EXPECT_EQ(EvaluateIf(*lists, state), c.holds) << c.header;
  }
}

}  // namespace
}  // namespace tarnwick::dav
