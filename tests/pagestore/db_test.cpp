// Behaviour of handles, transactions, buckets and cursors.
#include "pagestore/db.h"
#include "base/panic.h"
#include "testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwick::pagestore {
namespace {

using testing::CheckTexts;
using testing::MustOpen;
using testing::TempDir;

std::string key(int i) {
  return fmt::format("key{:06d}", i);
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(dir.Path("t.db"), testing::Strict());
    ASSERT_TRUE(db);
  }
  // Runs fn in a writable transaction on bucket "b" (created if missing) and commits.
  void Write(const std::function<void(Bucket&)>& fn) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      fn(**b);
      return Ok();
    }));
  }
  void Read(const std::function<void(Bucket&)>& fn) {
    ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      EXPECT_NE(b, nullptr);
      if (b) fn(*b);
      return Ok();
    }));
  }
  TempDir dir;
  std::unique_ptr<DB> db;
};

TEST_F(DBTest, BucketOperationsAndTheirErrors) {
  Write([](Bucket& b) {
    EXPECT_TRUE(b.Put("k", "v1"));
    EXPECT_TRUE(b.Put("k", "v2"));
    EXPECT_TRUE(b.Put("empty", ""));
    EXPECT_TRUE(b.CreateBucket("nested"));
    EXPECT_EQ(b.CreateBucket("nested").error().Text(), "bucket already exists");
    EXPECT_EQ(b.CreateBucket("k").error().Text(), "incompatible value");
    EXPECT_EQ(b.CreateBucket("").error().Text(), "bucket name required");
    EXPECT_EQ(b.CreateBucketIfNotExists("k").error().Text(), "incompatible value");
    auto again = b.CreateBucketIfNotExists("nested");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b.NestedBucket("nested"));
    EXPECT_EQ(b.Put("nested", "x").error().Text(), "incompatible value");
    EXPECT_EQ(b.Delete("nested").error().Text(), "incompatible value");
    EXPECT_EQ(b.Delete("nes").error().Text(), "incompatible value");  // the seek lands on "nested"
    EXPECT_TRUE(b.Delete("absent~"));
    EXPECT_EQ(b.DeleteBucket("k").error().Text(), "incompatible value");
    EXPECT_EQ(b.DeleteBucket("zzz").error().Text(), "bucket not found");
    EXPECT_EQ(*b.NextSequence(), 1u);
    EXPECT_EQ(*b.NextSequence(), 2u);
  });
  Read([](Bucket& b) {
    EXPECT_EQ(b.Get("k"), "v2");
    EXPECT_NE(b.Get("empty").data(), nullptr);
    EXPECT_EQ(b.Get("empty").size(), 0u);
    EXPECT_EQ(b.Get("missing").data(), nullptr);
    EXPECT_EQ(b.Get("nested").data(), nullptr);
    EXPECT_NE(b.NestedBucket("nested"), nullptr);
    EXPECT_EQ(b.NestedBucket("k"), nullptr);
    EXPECT_EQ(b.Put("x", "y").error().Text(), "tx not writable");
    EXPECT_EQ(b.Delete("k").error().Text(), "tx not writable");
    EXPECT_EQ(b.CreateBucket("x").error().Text(), "tx not writable");
    EXPECT_EQ(b.NextSequence().error().Text(), "tx not writable");
    auto c = b.Cursor();
    c.First();
    EXPECT_EQ(c.Delete().error().Text(), "tx not writable");
  });
  // A bucket whose only change is its sequence is still written.
  Write([](Bucket& b) { EXPECT_EQ(*b.NextSequence(), 3u); });
  Write([](Bucket& b) { EXPECT_EQ(*b.NextSequence(), 4u); });
  Write([](Bucket& b) {
    ASSERT_TRUE(b.NestedBucket("nested")->CreateBucket("deeper"));
    ASSERT_TRUE(b.DeleteBucket("nested"));
    EXPECT_EQ(b.NestedBucket("nested"), nullptr);
  });
  EXPECT_TRUE(CheckTexts(*db).empty());
}

// A second handle on an open file would hand out pages the first still uses: Open waits for the
// file's lock up to its time-out, then fails with "timeout"; once the first handle closes it opens.
TEST_F(DBTest, ASecondHandleWaitsForTheFirstToClose) {
  const auto path = dir.Path("t.db");
  auto now = DB::Open(path, 0600);
  ASSERT_FALSE(now);
  EXPECT_TRUE(IsEqual(now.error(), ErrTimeout));
  Options waiting;
  waiting.Timeout = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  auto later = DB::Open(path, 0600, waiting);
  ASSERT_FALSE(later);
  EXPECT_TRUE(IsEqual(later.error(), ErrTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, waiting.Timeout);
  // A waiting Open gets the file as soon as the holder lets go.
  waiting.Timeout = std::chrono::seconds(30);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(db->Close());
  });
  auto second = DB::Open(path, 0600, waiting);
  closer.join();
  ASSERT_TRUE(second) << second.error().Text();
  db = std::move(*second);
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "v")); });
}

// A read-only handle never creates, grows or writes its file, shares it with other read-only handles
// only, and refuses writable transactions.
TEST_F(DBTest, ReadOnlyHandles) {
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "v")); });
  const auto copy = dir.Path("copy.db");  // exactly as long as its pages in use
  ASSERT_TRUE(db->View([&](Tx& tx) { return tx.CopyFile(copy, 0600); }));
  ASSERT_TRUE(db->Close());
  const auto bytes = testing::ReadFile(copy);
  ASSERT_LT(bytes.size(), 1u << 20);

  Options readOnly;
  readOnly.ReadOnly = true;
  auto missing = DB::Open(dir.Path("missing.db"), 0600, readOnly);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.db")));

  auto first = MustOpen(copy, readOnly);
  auto second = MustOpen(copy, readOnly);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b")->Get("k"), "v");
    return Ok();
  }));
  EXPECT_TRUE(IsEqual(first->Begin(true).error(), ErrDatabaseReadOnly));
  EXPECT_TRUE(IsEqual(first->Update([](Tx&) { return Ok(); }).error(), ErrDatabaseReadOnly));
  EXPECT_TRUE(IsEqual(DB::Open(copy, 0600).error(), ErrTimeout));  // no writer beside readers
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(second->Close());
  EXPECT_EQ(testing::ReadFile(copy), bytes);

  auto writer = MustOpen(copy);  // a writing handle keeps the file as long as its mapping
  ASSERT_TRUE(writer);
  EXPECT_EQ(std::filesystem::file_size(copy), 1u << 20);
  EXPECT_TRUE(IsEqual(DB::Open(copy, 0600, readOnly).error(), ErrTimeout));
}

TEST_F(DBTest, ClosedTransactionsAndManagedAssertions) {
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  auto b = (*tx)->CreateBucket("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ((*tx)->Commit().error().Text(), "tx closed");
  EXPECT_EQ((*tx)->Rollback().error().Text(), "tx closed");
  EXPECT_EQ((*b)->Put("k", "v").error().Text(), "tx closed");
  EXPECT_EQ((*b)->ForEach([](auto, auto) { return Ok(); }).error().Text(), "tx closed");
  auto c = (*b)->Cursor();
  EXPECT_THROW(
      {
        try {
          c.First();
        } catch (const Panic& p) {
          EXPECT_STREQ(p.what(), "assertion failed: tx closed");
          throw;
        }
      },
      Panic);
  EXPECT_THROW((void)db->Update([](Tx& t) { return t.Commit(); }), Panic);
  EXPECT_THROW((void)db->View([](Tx& t) { return t.Rollback(); }), Panic);

  // fn's error comes back unchanged and nothing is stored; a raise leaves the writer lock free.
  Error mine("mine");
  auto st = db->Update([&](Tx& t) -> Status {
    EXPECT_TRUE(t.Bucket("b")->Put("x", "1"));
    return mine;
  });
  EXPECT_TRUE(IsEqual(st.error(), mine));
  EXPECT_THROW((void)db->Update([](Tx&) -> Status { throw Panic("boom"); }), Panic);
  EXPECT_TRUE(db->View([](Tx& t) -> Status {
    EXPECT_EQ(t.Bucket("b")->Get("x").data(), nullptr);
    EXPECT_EQ(t.Bucket("b")->Put("x", "1").error().Text(), "tx not writable");
    return Ok();
  }));
  EXPECT_TRUE(db->Update([](Tx&) { return Ok(); }));
  EXPECT_TRUE(db->Close());
  EXPECT_EQ(db->Begin(false).error().Text(), "database not open");
  EXPECT_EQ(db->Begin(true).error().Text(), "database not open");
}

TEST_F(DBTest, CursorEdges) {
  Write([](Bucket&) {});
  Read([](Bucket& b) {
    auto c = b.Cursor();
    EXPECT_EQ(c.First().key.data(), nullptr);
    EXPECT_EQ(c.Last().key.data(), nullptr);
    EXPECT_EQ(c.Seek("a").key.data(), nullptr);
    EXPECT_EQ(c.Next().key.data(), nullptr);
  });
  const int n = 2000;  // many leaves
  Write([&](Bucket& b) {
    for (int i = 0; i < n; i += 2) ASSERT_TRUE(b.Put(key(i), std::string(40, 'v')));
    ASSERT_TRUE(b.CreateBucket("zz-bucket"));
  });
  Read([&](Bucket& b) {
    auto c = b.Cursor();
    int count = 0;
    std::string prev;
    for (KeyValue kv = c.First(); kv.key.data(); kv = c.Next(), ++count) {
      EXPECT_LT(prev, kv.key);
      prev = kv.key;
    }
    EXPECT_EQ(count, n / 2 + 1);
    // After the end, Prev gives the element before the last one.
    EXPECT_EQ(c.Prev().key, key(n - 2));
    count = 0;
    for (KeyValue kv = c.Last(); kv.key.data(); kv = c.Prev()) ++count;
    EXPECT_EQ(count, n / 2 + 1);
    EXPECT_EQ(c.Next().key.data(), nullptr);  // on nothing after Prev ran off the start
    EXPECT_EQ(c.First().key, key(0));

    struct SeekCase {
      std::string seek, want;
    } cases[] = {{"", key(0)},           {"a", key(0)},       {key(1), key(2)},  {key(2), key(2)},
                 {key(1001), key(1002)}, {"zz", "zz-bucket"}, {"zz-bucket~", ""}};
    for (const auto& sc : cases) {
      KeyValue kv = c.Seek(sc.seek);
      EXPECT_EQ(std::string(kv.key), sc.want) << sc.seek;
    }
    EXPECT_EQ(c.Seek("zz-bucket").value.data(), nullptr);
    EXPECT_EQ(c.Seek("~").key.data(), nullptr);
    EXPECT_EQ(c.Prev().key, "zz-bucket");  // after a Seek past the end
  });
}

TEST_F(DBTest, BytewiseOrder) {
  Write([](Bucket& b) {
    for (std::string k : {std::string("\xff"), std::string("a"), std::string("ab"), std::string("\x00", 1),
                          std::string("\x7f")}) {
      ASSERT_TRUE(b.Put(k, "v"));
    }
  });
  Read([](Bucket& b) {
    std::vector<std::string> keys;
    ASSERT_TRUE(b.ForEach([&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return Ok();
    }));
    std::vector<std::string> want = {std::string("\x00", 1), "a", "ab", "\x7f", "\xff"};
    EXPECT_EQ(keys, want);
  });
}

TEST_F(DBTest, SplitsMergesAndOverflowRuns) {
  const int n = 5000;
  Write([&](Bucket& b) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(b.Put(key(i), std::string(100, 'a' + i % 26)));
  });
  Read([&](Bucket& b) {
    auto s = b.Stats();
    EXPECT_EQ(s.KeyN, n);
    EXPECT_GT(s.LeafPageN, 100);
    EXPECT_GE(s.BranchPageN, 1);
    EXPECT_GE(s.Depth, 2);
  });
  // Large values take page runs; a leaf of four elements is never split.
  const std::size_t ps = static_cast<std::size_t>(db->Info().PageSize);
  Write([&](Bucket& b) {
    ASSERT_TRUE(b.CreateBucket("big"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.NestedBucket("big")->Put(key(i), std::string(3 * ps, 'x')));
  });
  Read([&](Bucket& b) {
    auto s = b.NestedBucket("big")->Stats();
    EXPECT_EQ(s.LeafPageN, 1);
    EXPECT_GE(s.LeafOverflowN, 11);
    EXPECT_EQ(b.NestedBucket("big")->Get(key(3)), std::string(3 * ps, 'x'));
  });
  // Deleting in halves merges; deleting everything leaves one empty leaf.
  Write([&](Bucket& b) {
    for (int i = 0; i < n; i += 2) ASSERT_TRUE(b.Delete(key(i)));
  });
  Write([&](Bucket& b) {
    for (int i = 1; i < n; i += 2) ASSERT_TRUE(b.Delete(key(i)));
  });
  Read([&](Bucket& b) {
    auto s = b.Stats();
    // Statistics include the nested bucket: its name and its four keys, one leaf each.
    EXPECT_EQ(s.KeyN, 5);
    EXPECT_EQ(s.LeafPageN, 2);
    EXPECT_EQ(s.BranchPageN, 0);
  });
  EXPECT_TRUE(CheckTexts(*db).empty());
}

TEST_F(DBTest, FillPercentShapesPages) {
  auto leaves = [&](double fill) {
    std::int64_t pages = 0;
    std::string name = fmt::format("f{}", fill);
    EXPECT_TRUE(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket(name);
      if (!b) return b.error();
      (*b)->FillPercent = fill;
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE((*b)->Put(key(i), std::string(50, 'v')));
      return Ok();
    }));
    EXPECT_TRUE(db->View([&](Tx& tx) -> Status {
      pages = tx.Bucket(name)->Stats().LeafPageN;
      return Ok();
    }));
    return pages;
  };
  const auto full = leaves(1.0), half = leaves(0.5), tiny = leaves(0.05), tenth = leaves(0.1);
  EXPECT_LT(full, half);
  EXPECT_EQ(tiny, tenth);  // clamped to 0.1
  EXPECT_LT(half, tenth);
}

// One transaction puts many elements into one leaf; the pages it is split into hold exactly the pieces
// of the rule: a piece of more than four elements whose size reaches the page size keeps its first two
// elements, then more while it stays within page size x fill, never its last three; the rest splits on.
TEST_F(DBTest, SplitPiecesFollowTheRule) {
  const auto ps = static_cast<std::size_t>(db->Info().PageSize);
  auto valueSize = [](int i) { return static_cast<std::size_t>(i * 37 % 300); };
  auto expected = [&](int n, double fill) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < n; ++i) sizes.push_back(16 + key(i).size() + valueSize(i));
    const auto threshold = static_cast<std::size_t>(static_cast<double>(ps) * fill);
    std::vector<int> counts;
    for (;;) {  // split the last piece in two until it no longer splits
      std::size_t total = 16;
      for (std::size_t s : sizes) total += s;
      if (sizes.size() <= 4 || total < ps) break;
      std::size_t sz = 16, index = 0;
      for (std::size_t i = 0; i + 2 < sizes.size(); ++i) {
        index = i;
        if (i >= 2 && sz + sizes[i] > threshold) break;
        sz += sizes[i];
      }
      counts.push_back(static_cast<int>(index));
      sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(index));
    }
    counts.push_back(static_cast<int>(sizes.size()));
    counts.push_back(1);  // the top-level leaf that names the bucket
    std::sort(counts.begin(), counts.end());
    return counts;
  };
  for (auto [n, fill] : {std::pair{1000, 0.5}, {1000, 1.0}, {700, 0.1}, {40, 0.5}}) {
    SCOPED_TRACE(fmt::format("{} elements, fill {}", n, fill));
    TempDir fresh;
    auto store = MustOpen(fresh.Path("split.db"));
    ASSERT_TRUE(store->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      (*b)->FillPercent = fill;
      for (int i = 0; i < n; ++i) {
        if (auto st = (*b)->Put(key(i), std::string(valueSize(i), 'v')); !st) return st;
      }
      return Ok();
    }));
    std::vector<int> leaves;
    ASSERT_TRUE(store->View([&](Tx& tx) -> Status {
      for (Pgid id = 0;; ++id) {
        auto info = tx.Page(id);
        if (!info) return info.error();
        if (!*info) return Ok();  // the high-water mark
        if ((*info)->Type == "leaf") leaves.push_back((*info)->Count);
      }
    }));
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, expected(n, fill));
  }
}

TEST_F(DBTest, NestedBucketsMoveBetweenInlineAndPages) {
  auto root = [&]() {
    Pgid r = 99;
    EXPECT_TRUE(db->View([&](Tx& tx) -> Status {
      r = tx.Bucket("b")->NestedBucket("n")->Root();
      return Ok();
    }));
    return r;
  };
  Write([](Bucket& b) {
    auto n = b.CreateBucket("n");
    ASSERT_TRUE(n);
    ASSERT_TRUE((*n)->Put("a", "1"));
  });
  EXPECT_EQ(root(), 0u);
  Write([](Bucket& b) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.NestedBucket("n")->Put(key(i), "0123456789"));
  });
  EXPECT_NE(root(), 0u);
  Write([](Bucket& b) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.NestedBucket("n")->Delete(key(i)));
  });
  EXPECT_EQ(root(), 0u);
  Read([](Bucket& b) { EXPECT_EQ(b.NestedBucket("n")->Get("a"), "1"); });
  EXPECT_TRUE(CheckTexts(*db).empty());
}

TEST_F(DBTest, FreedPagesWaitForOlderReaders) {
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "old")); });
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  Bucket* rb = (*reader)->Bucket("b");
  std::string_view seen = rb->Get("k");
  // Many commits that free and allocate pages; the reader's pages must stay untouched.
  for (int i = 0; i < 50; ++i) {
    Write([&](Bucket& b) { ASSERT_TRUE(b.Put("k", fmt::format("new{}", i))); });
  }
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(rb->Get("k"), "old");
  EXPECT_EQ(db->Stats().OpenTxN, 1);
  ASSERT_TRUE((*reader)->Rollback());
  Write([](Bucket&) {});
  EXPECT_GT(db->Stats().FreePageN, 0);  // released once no reader can see them
}

// Read holds its transaction on the caller's stack; it is a reader like any other while fn runs (counted,
// its snapshot kept through a commit, a commit on its own thread that must remap refused) and it ends on
// every way out of fn.
TEST_F(DBTest, ReadIsAReaderUntilItsFunctionEnds) {
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "old")); });
  auto growingWrite = [&] {
    return db->Update([](Tx& t) -> Status {
      for (int i = 0; i < 2000; ++i) TW_TRY(t.Bucket("b")->Put(key(i), std::string(1000, 'x')));
      return Ok();
    });
  };
  Status read = db->Read([&](Tx& tx) -> Status {
    EXPECT_FALSE(tx.Writable());
    EXPECT_EQ(db->Stats().OpenTxN, 1);
    Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "new")); });
    EXPECT_EQ(tx.Bucket("b")->Get("k"), "old");
    Status grown = growingWrite();
    EXPECT_TRUE(!grown && IsEqual(grown.error(), ErrReaderOnThisThread));
    return Error("given back");
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "given back");
  EXPECT_EQ(db->Stats().OpenTxN, 0);
  EXPECT_THROW((void)db->Read([](Tx&) -> Status { throw Panic("raised"); }), Panic);
  EXPECT_EQ(db->Stats().OpenTxN, 0);
  EXPECT_TRUE(growingWrite());
  Read([](Bucket& b) { EXPECT_EQ(b.Get("k"), "new"); });
}

// A nested bucket is found by descending through the pages of an unchanged bucket and through a cursor
// once the bucket has changed in the transaction: both find the same buckets, and neither takes a plain
// key or an absent name for one.
TEST_F(DBTest, NestedBucketsAreFoundAlikeInPagesAndInChangedNodes) {
  constexpr int kNames = 300;  // enough for the parent to span branch pages
  Write([](Bucket& b) {
    for (int i = 0; i < kNames; ++i) {
      auto nested = b.CreateBucket(fmt::format("n{:03d}", i));
      ASSERT_TRUE(nested);
      ASSERT_TRUE((*nested)->Put("k", std::to_string(i)));
      ASSERT_TRUE(b.Put(fmt::format("p{:03d}", i), "plain"));
    }
  });
  auto expectFound = [](Bucket& b) {
    for (int i = 0; i < kNames; ++i) {
      Bucket* nested = b.NestedBucket(fmt::format("n{:03d}", i));
      ASSERT_NE(nested, nullptr) << i;
      EXPECT_EQ(nested->Get("k"), std::to_string(i));
      EXPECT_EQ(b.NestedBucket(fmt::format("p{:03d}", i)), nullptr) << i;
      EXPECT_EQ(b.NestedBucket(fmt::format("n{:03d}x", i)), nullptr) << i;
    }
    EXPECT_EQ(b.NestedBucket(""), nullptr);
  };
  Read([&](Bucket& b) {
    EXPECT_GT(b.Stats().BranchPageN, 0);
    expectFound(b);
  });
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
                  Bucket& b = *tx.Bucket("b");
                  TW_TRY(b.Put("changed", "yes"));
                  expectFound(b);
                  return Error("rolled back");
                })
                  .error()
                  .Text() == "rolled back");
}

// A hint gives the bucket of the snapshot at hand as the lookup does: after commits that move the
// bucket's record, for a bucket with pages of its own and an inline one, and in a writable
// transaction (which does not use it).
TEST_F(DBTest, BucketHintsFollowTheSnapshot) {
  BucketHint hint, inlineHint;
  auto seen = [&](Tx& tx, BucketHint& h, std::string_view name) -> std::string {
    Bucket* b = tx.Bucket(name, h);
    if (b == nullptr) return "none";
    return std::string(b->Get("k"));
  };
  for (int round = 0; round < 3; ++round) {
    const std::string value = fmt::format("v{}", round);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      TW_TRY_ASSIGN(Bucket * big, tx.CreateBucketIfNotExists("big"));
      for (int i = 0; i < 200; ++i) TW_TRY(big->Put(key(i), std::string(100, 'x')));  // pages of its own
      TW_TRY(big->Put("k", value));
      TW_TRY_ASSIGN(Bucket * small, tx.CreateBucketIfNotExists("small"));
      TW_TRY(small->Put("k", value));
      EXPECT_EQ(seen(tx, hint, "big"), value);
      return Ok();
    }));
    for (int again = 0; again < 2; ++again) {  // the first read keeps the hint, the second takes it
      ASSERT_TRUE(db->Read([&](Tx& tx) -> Status {
        EXPECT_EQ(seen(tx, hint, "big"), value);
        return Ok();
      }));
      ASSERT_TRUE(db->Read([&](Tx& tx) -> Status {
        EXPECT_EQ(seen(tx, inlineHint, "small"), value);
        EXPECT_EQ(tx.Bucket("small")->Root(), 0u);  // inline
        return Ok();
      }));
    }
  }
  ASSERT_TRUE(db->Read([&](Tx& tx) -> Status {
    BucketHint none;
    EXPECT_EQ(seen(tx, none, "absent"), "none");
    EXPECT_EQ(seen(tx, none, "absent"), "none");
    return Ok();
  }));
}

// Counts the writes and flushes that reach the file.
class CountingOps : public FileOps {
 public:
  Status WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) override {
    ++writes;
    return SystemFileOps()->WriteAt(fd, data, size, offset);
  }
  Status Sync(int fd) override {
    ++syncs;
    return SystemFileOps()->Sync(fd);
  }
  std::atomic<int> writes{0}, syncs{0};
};

// A writable transaction that changed nothing commits as a rollback: a store that is only opened, made
// sure of and read keeps its bytes and its modification time, and its transaction id stays.
TEST_F(DBTest, CommitWithNothingChangedWritesNothing) {
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "v")); });
  db.reset();
  const auto path = dir.Path("t.db");
  const auto bytes = testing::ReadFile(path);
  const auto mtime = std::filesystem::last_write_time(path);

  auto ops = std::make_shared<CountingOps>();
  Options counted = testing::Strict();
  counted.Ops = ops;
  db = MustOpen(path, counted);
  ASSERT_TRUE(db);
  int committed = 0;
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    tx.OnCommit([&] { ++committed; });
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    EXPECT_EQ((*b)->Get("k"), "v");
    EXPECT_EQ(tx.Bucket("absent"), nullptr);
    return Ok();
  }));
  ASSERT_TRUE(db->Update([](Tx&) { return Ok(); }));
  EXPECT_EQ(committed, 1);  // still a successful commit
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->ID(), 2u);  // the first commit's, unchanged
  ASSERT_TRUE((*tx)->Rollback());
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(ops->writes.load(), 0);
  EXPECT_EQ(ops->syncs.load(), 0);
  EXPECT_EQ(testing::ReadFile(path), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);

  // Any change is written as before.
  db = MustOpen(path, counted);
  Write([](Bucket& b) { ASSERT_TRUE(b.Put("k", "w")); });
  EXPECT_GT(ops->writes.load(), 0);
}

TEST_F(DBTest, RollbackReturnsAllocatedPages) {
  Write([](Bucket&) {});
  auto before = db->Begin(false);
  ASSERT_TRUE(before);
  const auto size = (*before)->Size();
  ASSERT_TRUE((*before)->Rollback());

  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE((*tx)->Bucket("b")->Put(key(i), std::string(100, 'x')));
  ASSERT_TRUE((*tx)->Rollback());
  auto again = db->Begin(false);
  EXPECT_EQ((*again)->Size(), size);
  EXPECT_EQ((*again)->Bucket("b")->Get(key(1)).data(), nullptr);
  ASSERT_TRUE((*again)->Rollback());
  EXPECT_TRUE(CheckTexts(*db).empty());
}

TEST_F(DBTest, OnCommitRunsAfterCommitOnly) {
  int calls = 0;
  ASSERT_TRUE(db->Update([&](Tx& tx) {
    tx.OnCommit([&] { ++calls; });
    return Ok();
  }));
  (void)db->Update([&](Tx& tx) -> Status {
    tx.OnCommit([&] { ++calls; });
    return Error("no");
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(DBTest, PageInspection) {
  Write([](Bucket& b) {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(b.Put(key(i), std::string(100, 'x')));
  });
  Write([](Bucket& b) { ASSERT_TRUE(b.Put(key(0), "y")); });
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  auto& t = **tx;
  EXPECT_EQ((*t.Page(0))->Type, "meta");
  EXPECT_EQ((*t.Page(1))->Type, "meta");
  EXPECT_FALSE(t.Page(t.Size() / db->Info().PageSize)->has_value());
  std::map<std::string, int> kinds;
  for (Pgid id = 0; id < static_cast<Pgid>(t.Size() / db->Info().PageSize); ++id) {
    auto info = t.Page(id);
    ASSERT_TRUE(info && *info);
    kinds[(*info)->Type]++;
  }
  EXPECT_EQ(kinds["freelist"], 1);
  EXPECT_GT(kinds["free"], 0);
  EXPECT_GT(kinds["leaf"], 1);
  EXPECT_EQ(kinds["branch"], 1);
}

TEST_F(DBTest, CopiesAreConsistentSnapshots) {
  Write([](Bucket& b) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Put(key(i), "v1"));
  });
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  // A commit after the copy's snapshot began must not show in the copy.
  Write([](Bucket& b) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Put(key(i), "v2"));
  });
  std::string bytes;
  auto written = (*tx)->WriteTo([&](const void* p, std::size_t n) {
    bytes.append(static_cast<const char*>(p), n);
    return Ok();
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, static_cast<std::uint64_t>((*tx)->Size()));
  EXPECT_EQ(bytes.size(), *written);
  auto copy = dir.Path("copy.db");
  ASSERT_TRUE((*tx)->CopyFile(copy, 0600));
  ASSERT_TRUE((*tx)->Rollback());
  auto c = MustOpen(copy);
  ASSERT_TRUE(c);
  EXPECT_TRUE(CheckTexts(*c).empty());
  ASSERT_TRUE(c->View([](Tx& t) -> Status {
    EXPECT_EQ(t.Bucket("b")->Get(key(5)), "v1");
    return Ok();
  }));
  auto failing = db->View([](Tx& t) -> Status {
    return t.Copy([](const void*, std::size_t) -> Status { return Error("disk full"); });
  });
  EXPECT_EQ(failing.error().Text(), "meta copy: disk full");
}

// A pinned snapshot is read from the file itself while commits rewrite every key many times over and
// grow the file past its mapping: none of them waits for the pin, and none touches its pages.
TEST_F(DBTest, PinnedSnapshotsKeepTheirPagesThroughCommitsAndRemaps) {
  Write([](Bucket& b) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.Put(key(i), "v1"));
  });
  auto pin = db->Pin();
  ASSERT_TRUE(pin) << pin.error().Text();
  const std::uint64_t mapped = static_cast<std::uint64_t>(std::filesystem::file_size(dir.Path("t.db")));
  for (int round = 0; round < 20; ++round) {
    Write([&](Bucket& b) {
      for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(b.Put(key(i), fmt::format("v{}-{}", round, std::string(200, 'x'))));
    });
    ASSERT_TRUE(db->View([](Tx&) { return Ok(); }));
  }
  EXPECT_GT(std::filesystem::file_size(dir.Path("t.db")), mapped);  // grown: remapped meanwhile

  // The copy is the pin's head, then the file's bytes at the same offsets; read after the DB closed.
  ASSERT_TRUE(db->Close());
  const PinnedSnapshot& p = **pin;
  std::string bytes(p.Head());
  bytes.resize(p.Size());
  for (std::uint64_t off = p.Head().size(); off < p.Size();) {
    ssize_t n = ::pread(p.Descriptor(), bytes.data() + off, p.Size() - off, static_cast<off_t>(off));
    ASSERT_GT(n, 0);
    off += static_cast<std::uint64_t>(n);
  }
  auto copy = dir.Path("pinned.db");
  std::ofstream(copy, std::ios::binary) << bytes;
  auto c = MustOpen(copy);
  ASSERT_TRUE(c);
  EXPECT_TRUE(CheckTexts(*c).empty());
  ASSERT_TRUE(c->View([](Tx& t) -> Status {
    int keys = 0;
    EXPECT_TRUE(t.Bucket("b")->ForEach([&](std::string_view, std::string_view v) {
      EXPECT_EQ(v, "v1");
      ++keys;
      return Ok();
    }));
    EXPECT_EQ(keys, 1000);
    return Ok();
  }));
  EXPECT_EQ(db->Pin().error().Text(), "database not open");
}

TEST_F(DBTest, CheckReportsDamage) {
  Write([](Bucket& b) {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(b.Put(key(i), std::string(100, 'x')));
  });
  EXPECT_TRUE(CheckTexts(*db).empty());
  const auto ps = static_cast<std::size_t>(db->Info().PageSize);
  db.reset();
  auto path = dir.Path("t.db");
  auto bytes = testing::ReadFile(path);
  // Find a leaf page reachable from the tree and mark it as a meta page.
  std::size_t victim = 0;
  for (std::size_t id = 4; id * ps < bytes.size(); ++id) {
    if (LoadLE<std::uint16_t>(bytes.data() + id * ps + 8) == kLeafPageFlag &&
        LoadLE<std::uint16_t>(bytes.data() + id * ps + 10) > 10) {
      victim = id;
      break;
    }
  }
  ASSERT_NE(victim, 0u);
  StoreLE<std::uint16_t>(bytes.data() + victim * ps + 8, kMetaPageFlag);
  testing::WriteFile(path, bytes);
  db = MustOpen(path);
  ASSERT_TRUE(db);
  auto problems = CheckTexts(*db);
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0], fmt::format("page {}: invalid type: meta", victim));
  // Reading through the damaged page is an invariant failure, not a stray read.
  EXPECT_THROW((void)db->View([](Tx& t) -> Status {
    auto c = t.Bucket("b")->Cursor();
    for (KeyValue kv = c.First(); kv.key.data(); kv = c.Next()) {
    }
    return Ok();
  }),
               Panic);
  // Strict mode turns the first problem into a failed commit that keeps the file as it was.
  db.reset();
  db = MustOpen(path, testing::Strict());
  try {
    (void)db->Update([](Tx& t) -> Status {
      auto b = t.CreateBucket("other");
      return b ? Ok() : b.error();
    });
    ADD_FAILURE() << "strict commit passed";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("check fail: page ", 0), 0u) << p.what();
  }
  EXPECT_TRUE(db->View([](Tx& t) -> Status {
    EXPECT_EQ(t.Bucket("other"), nullptr);
    return Ok();
  }));
}

// Two branch elements naming one child: walks stop with an invariant failure instead of repeating it.
TEST_F(DBTest, SharedSubtreeInADamagedFileEndsWalks) {
  Write([](Bucket& b) {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(b.Put(key(i), std::string(100, 'x')));
  });
  const auto ps = static_cast<std::size_t>(db->Info().PageSize);
  db.reset();
  auto path = dir.Path("t.db");
  auto bytes = testing::ReadFile(path);
  bool damaged = false;
  for (std::size_t id = 4; id * ps < bytes.size() && !damaged; ++id) {
    std::uint8_t* p = bytes.data() + id * ps;
    if (LoadLE<std::uint16_t>(p + 8) == kBranchPageFlag && LoadLE<std::uint16_t>(p + 10) >= 2) {
      StoreLE<std::uint64_t>(p + 16 + 16 + 8, LoadLE<std::uint64_t>(p + 16 + 8));
      damaged = true;
    }
  }
  ASSERT_TRUE(damaged);
  testing::WriteFile(path, bytes);
  db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(CheckTexts(*db).empty());
  for (bool forward : {true, false}) {
    EXPECT_THROW((void)db->View([&](Tx& t) -> Status {
      auto c = t.Bucket("b")->Cursor();
      for (KeyValue kv = forward ? c.First() : c.Last(); kv.key.data(); kv = forward ? c.Next() : c.Prev()) {
      }
      return Ok();
    }),
                 Panic);
  }
  EXPECT_THROW((void)db->View([](Tx& t) -> Status {
    (void)t.Bucket("b")->Stats();
    return Ok();
  }),
               Panic);
}

// Nested buckets of a damaged file: the check looks inside inline buckets, and statistics stop at a
// bucket whose root is a page already walked instead of recursing without end.
TEST_F(DBTest, DamagedNestedBucketsAreFoundByCheckAndStats) {
  Write([](Bucket& b) {
    auto n = b.CreateBucket("n");  // stays inline
    ASSERT_TRUE(n);
    ASSERT_TRUE((*n)->Put("a", "1"));
    ASSERT_TRUE((*n)->Put("b", "2"));
    auto p = b.CreateBucket("p");  // gets pages of its own
    ASSERT_TRUE(p);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*p)->Put(key(i), std::string(50, 'p')));
  });
  Pgid leaf = 0;
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    leaf = tx.Bucket("b")->Root();
    return Ok();
  }));
  const auto path = dir.Path("t.db");
  const auto ps = static_cast<std::size_t>(db->Info().PageSize);
  db.reset();
  const auto healthy = testing::ReadFile(path);
  auto valueAt = [&](std::vector<std::uint8_t>& f, std::string_view name) -> std::uint8_t* {
    PageRef page{f.data() + leaf * ps, ps};
    for (std::size_t i = 0; i < page.Count(); ++i) {
      auto e = page.Leaf(i);
      if (e.key == name)
        return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(e.value.data()));
    }
    ADD_FAILURE() << "no " << name;
    return f.data();
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string checkProblem, statsRaise;
  } cases[] = {
      {"inline bucket with an element past its value",
       [&](auto& f) { StoreLE<std::uint16_t>(valueAt(f, "n") + kBucketHeaderSize + 10, 3); },
       fmt::format("page {}: inline bucket at element 0: element 2 out of bounds", leaf),
       "page 0: element 2 out of bounds"},
      {"nested bucket whose root is its parent's page",
       [&](auto& f) { StoreLE<std::uint64_t>(valueAt(f, "p"), leaf); },
       fmt::format("page {}: multiple references", leaf), fmt::format("page {}: multiple references", leaf)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = healthy;
    c.damage(bytes);
    testing::WriteFile(path, bytes);
    db = MustOpen(path);
    ASSERT_TRUE(db);
    auto problems = CheckTexts(*db);
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.checkProblem), problems.end())
        << ::testing::PrintToString(problems);
    try {
      (void)db->View([](Tx& tx) -> Status {
        (void)tx.Bucket("b")->Stats();
        return Ok();
      });
      ADD_FAILURE() << "statistics of a damaged bucket passed";
    } catch (const Panic& p) {
      EXPECT_EQ(p.what(), c.statsRaise);
    }
    db.reset();
  }
}

TEST_F(DBTest, BatchSharesCommitsAndRetriesFailuresAlone) {
  Write([](Bucket&) {});
  Options slow = testing::Strict();
  slow.MaxBatchDelay = std::chrono::milliseconds(200);
  db.reset();
  db = MustOpen(dir.Path("t.db"), slow);
  const auto before = db->Stats().TxStats.Write;
  std::atomic<int> runsOfFailing{0};
  std::vector<std::thread> threads;
  std::vector<Status> results(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] = db->Batch([&, i](Tx& tx) -> Status {
        if (i == 2) {
          ++runsOfFailing;
          return Error("refused");
        }
        return tx.Bucket("b")->Put(key(i), "batched");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(results[2].error().Text(), "refused");
  EXPECT_GE(runsOfFailing.load(), 2);  // in the batch, then alone
  Read([](Bucket& b) {
    EXPECT_EQ(b.Get(key(0)), "batched");
    EXPECT_EQ(b.Get(key(1)), "batched");
  });
  // One commit for both good calls (data pages and meta), when they met in one batch.
  const auto writes = db->Stats().TxStats.Write - before;
  EXPECT_LE(writes, 2 * 8);

  // A raise inside a batched function reaches its caller from the solo run.
  EXPECT_THROW((void)db->Batch([](Tx&) -> Status { throw Panic("inside"); }), Panic);
  EXPECT_TRUE(db->Update([](Tx&) { return Ok(); }));
}

}  // namespace
}  // namespace tarnwick::pagestore
