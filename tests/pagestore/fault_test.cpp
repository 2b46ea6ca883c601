// Fault injection: a failing write or flush at every write of a commit leaves the previous commit
// intact and the handle usable.
#include "pagestore/db.h"
#include "testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::pagestore {
namespace {

using testing::CheckTexts;
using testing::MustOpen;
using testing::TempDir;

// Passes calls through to the system until the `failAt`-th, which fails (-1: never).
class FailingOps : public FileOps {
 public:
  Status WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) override {
    // next() stands first in the condition so every write is counted, torn or not; failed_now_
    // then still holds its answer for the plain failure below.
    if (next() && tearWrites) {
      // A torn write: half the bytes reach the file before the error.
      (void)SystemFileOps()->WriteAt(fd, data, size / 2, offset);
      return Error("write: injected");
    }
    if (failed_now_) return Error("write: injected");
    return SystemFileOps()->WriteAt(fd, data, size, offset);
  }
  Status Sync(int fd) override {
    if (next()) return Error("fdatasync: injected");
    return SystemFileOps()->Sync(fd);
  }
  int calls = 0;
  int failAt = -1;
  bool tearWrites = false;

 private:
  // Compares the count before raising it, so failAt 0 fails the first call after a reset. The
  // count then moves past failAt, so just that one call fails and later ones go through.
  bool next() {
    failed_now_ = calls++ == failAt;
    return failed_now_;
  }
  bool failed_now_ = false;
};

void fill(Bucket& b, int from, int n, const std::string& v) {
  for (int i = from; i < from + n; ++i) ASSERT_TRUE(b.Put(fmt::format("k{:05d}", i), v));
}

TEST(Fault, EveryWriteAndFlushOfACommit) {
  for (bool tear : {false, true}) {
    // There is no fixed end: the fault moves one call further, on a new file each time, until the
    // commit finishes before reaching it.
    for (int failAt = 0;; ++failAt) {
      TempDir dir;
      auto ops = std::make_shared<FailingOps>();
      Options options = testing::Strict();
      options.Ops = ops;
      const auto path = dir.Path("f.db");
      auto db = MustOpen(path, options);
      ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
        auto b = tx.CreateBucket("b");
        if (!b) return b.error();
        fill(**b, 0, 300, "before");
        return Ok();
      }));
      // Creating the file and the first commit used the counter too; from zero, failAt counts the
      // second commit's calls alone.
      ops->calls = 0;
      ops->failAt = failAt;
      ops->tearWrites = tear;
      auto st = db->Update([](Tx& tx) -> Status {
        fill(*tx.Bucket("b"), 0, 600, "after");
        return Ok();
      });
      // After 6 calls the indexes 0 to 5 were used: failAt 5 was hit, failAt 6 was not.
      const bool reached = ops->calls > failAt;
      ops->failAt = -1;
      if (!reached) {
        ASSERT_TRUE(st);
        EXPECT_GT(failAt, 3);  // pages, flush, meta, flush at least
        break;
      }
      ASSERT_FALSE(st) << "fail at " << failAt;
      EXPECT_NE(st.error().Text().find("injected"), std::string::npos);
      auto expectBefore = [&](DB& d) {
        ASSERT_TRUE(d.View([](Tx& tx) -> Status {
          Bucket* b = tx.Bucket("b");
          EXPECT_EQ(b->Get("k00000"), "before");
          // The first commit wrote k00000 to k00299, so k00400 can come only from the failed one;
          // a null data() means the key is absent.
          EXPECT_EQ(b->Get("k00400").data(), nullptr);
          return Ok();
        }));
        EXPECT_TRUE(CheckTexts(d).empty());
      };
      expectBefore(*db);
      // The handle is still usable: the next commit lands.
      ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
        fill(*tx.Bucket("b"), 0, 1, "later");
        return Ok();
      }));
      ASSERT_TRUE(db->Close());
      auto reopened = MustOpen(path);
      ASSERT_TRUE(reopened->View([](Tx& tx) -> Status {
        EXPECT_EQ(tx.Bucket("b")->Get("k00000"), "later");
        // Only k00000 was rewritten after the failure, so "after" here would be a leftover of the
        // failed commit.
        EXPECT_EQ(tx.Bucket("b")->Get("k00001"), "before");
        return Ok();
      }));
      EXPECT_TRUE(CheckTexts(*reopened).empty());
    }
  }
}

TEST(Fault, FailedNewFileWriteIsReported) {
  TempDir dir;
  auto ops = std::make_shared<FailingOps>();
  // The very first call made for the new file is a write; its error must come back from Open
  // unchanged.
  ops->failAt = 0;
  Options options;
  options.Ops = ops;
  auto db = DB::Open(dir.Path("n.db"), 0600, options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "write: injected");
}

}  // namespace
}  // namespace tarnwick::pagestore
