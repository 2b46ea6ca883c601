// One writer and many readers at once, and a writer that grows the mapping while readers come and go.
#include "pagestore/db.h"
#include "testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

namespace tarnwick::pagestore {
namespace {

using testing::CheckTexts;
using testing::MustOpen;
using testing::TempDir;

// Every commit n writes key "n" and rewrites "count" = n; a reader (through View or Read, finding the
// bucket by its name or through a shared hint) must always see a snapshot in which "count" names the
// newest key present and the value of every key it reads is intact.
TEST(Concurrency, ReadersSeeWholeSnapshotsWhileTheWriterGrowsTheFile) {
  TempDir dir;
  auto db = MustOpen(dir.Path("c.db"), testing::NoSync());
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    return (*b)->Put("count", "0");
  }));
  const auto mapped = [&] {
    auto tx = db->Begin(false);
    return tx ? (*tx)->DB()->Info().Data : nullptr;
  };
  const void* firstMapping = mapped();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};

  BucketHint hint;  // shared by half the readers, rewritten after every commit
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        auto read = [&](Tx& tx) -> Status {
          Bucket* b = r < 4 ? tx.Bucket("b") : tx.Bucket("b", hint);
          int count = std::stoi(std::string(b->Get("count")));
          if (count > 0) {
            std::string_view v = b->Get(fmt::format("k{:06d}", count));
            if (v != std::string(200 + count % 300, static_cast<char>('a' + count % 26))) ++failures;
          }
          if (b->Get(fmt::format("k{:06d}", count + 1)).data() != nullptr) ++failures;
          ++reads;
          return Ok();
        };
        // Half the readers hold their transaction on the stack: the same snapshots, the same waits.
        auto st = r % 2 == 0 ? db->View(read) : db->Read(read);
        if (!st) ++failures;
      }
    });
  }
  for (int n = 1; n <= 1500; ++n) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      if (auto p =
              b->Put(fmt::format("k{:06d}", n), std::string(200 + n % 300, static_cast<char>('a' + n % 26)));
          !p) {
        return p;
      }
      return b->Put("count", std::to_string(n));
    }));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_NE(mapped(), firstMapping);  // the mapping was replaced at least once
  EXPECT_EQ(db->Stats().OpenTxN, 0);
  EXPECT_TRUE(CheckTexts(*db).empty());
}

// Concurrent Batch calls from many threads: every one is committed exactly as asked.
TEST(Concurrency, ManyBatchCallers) {
  TempDir dir;
  auto db = MustOpen(dir.Path("b.db"), testing::NoSync());
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.CreateBucket("b") ? Ok() : Error("create"); }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto st = db->Batch([&](Tx& tx) { return tx.Bucket("b")->Put(fmt::format("{}-{}", t, i), "v"); });
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    std::size_t n = 0;
    EXPECT_TRUE(tx.Bucket("b")->ForEach([&](auto, auto) {
      ++n;
      return Ok();
    }));
    EXPECT_EQ(n, 16u * 50u);
    return Ok();
  }));
  EXPECT_TRUE(CheckTexts(*db).empty());
}

// A thread that holds a read transaction and commits a write that must grow the mapping would wait for
// itself: the commit fails with an error instead, rolled back, and no other reader notices.
TEST(Concurrency, ACommitThatWouldWaitForItsOwnReaderFails) {
  TempDir dir;
  auto db = MustOpen(dir.Path("r.db"), testing::NoSync());
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    return (*b)->Put("k", "before");
  }));
  const void* mapping = db->Info().Data;
  ASSERT_EQ(std::filesystem::file_size(dir.Path("r.db")), 1u << 20);
  auto growingWrite = [&] {
    return db->Update([](Tx& tx) -> Status {
      for (int i = 0; i < 2000; ++i)
        TW_TRY(tx.Bucket("b")->Put(fmt::format("big{:04d}", i), std::string(1000, 'x')));
      return Ok();
    });
  };

  std::latch otherReading(1), ownFailed(1);
  std::atomic<int> otherProblems{0};
  std::thread other([&] {
    auto tx = db->Begin(false);
    if (!tx) {
      ++otherProblems;
      otherReading.count_down();
      return;
    }
    std::string_view seen = (*tx)->Bucket("b")->Get("k");
    otherReading.count_down();
    ownFailed.wait();
    if (seen != "before" || (*tx)->Bucket("b")->Get("k") != "before") ++otherProblems;
    if (!(*tx)->Rollback()) ++otherProblems;
  });
  otherReading.wait();

  auto own = db->Begin(false);
  ASSERT_TRUE(own);
  std::string_view ownSeen = (*own)->Bucket("b")->Get("k");
  Status grown = growingWrite();
  ASSERT_FALSE(grown);
  EXPECT_TRUE(IsEqual(grown.error(), ErrReaderOnThisThread)) << grown.error().Text();
  EXPECT_EQ(grown.error().Text(), "mmap allocate error: " + ErrReaderOnThisThread.Text());
  Status closed = db->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsEqual(closed.error(), ErrReaderOnThisThread));
  EXPECT_EQ(db->Info().Data, mapping);
  EXPECT_EQ(ownSeen, "before");

  // Readers on other threads still begin; the failed write left nothing behind.
  std::thread([&] {
    EXPECT_TRUE(db->View([](Tx& tx) -> Status {
      EXPECT_EQ(tx.Bucket("b")->Get("big0000").data(), nullptr);
      return Ok();
    }));
  }).join();
  ownFailed.count_down();
  other.join();
  EXPECT_EQ(otherProblems.load(), 0);

  // Batched, the same write never joins another thread's batch, which would wait for this reader.
  Status otherBatch;
  std::thread batcher(
      [&] { otherBatch = db->Batch([](Tx& tx) { return tx.Bucket("b")->Put("k", "batched"); }); });
  Status ownBatch = db->Batch([](Tx& tx) -> Status {
    for (int i = 0; i < 2000; ++i)
      TW_TRY(tx.Bucket("b")->Put(fmt::format("big{:04d}", i), std::string(1000, 'x')));
    return Ok();
  });
  batcher.join();
  ASSERT_FALSE(ownBatch);
  EXPECT_TRUE(IsEqual(ownBatch.error(), ErrReaderOnThisThread));
  EXPECT_TRUE(otherBatch) << otherBatch.error().Text();

  ASSERT_TRUE((*own)->Rollback());
  ASSERT_TRUE(growingWrite());
  EXPECT_GT(std::filesystem::file_size(dir.Path("r.db")), 1u << 20);  // the mapping grew this time
  EXPECT_TRUE(CheckTexts(*db).empty());
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace tarnwick::pagestore
