#include "data/store/store.h"

#include "base/blocking.h"
#include "pagestore/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::data::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    SetFileTimeout(60s);
  }
  void TearDown() override {
    Halt();
    SetFileTimeout(60s);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::shared_ptr<Storer> open(const std::string& name) {
    auto file = Open(name);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().Text());
    return file ? *file : nullptr;
  }

  // The keys of a walk, each with its value checked to be the key with a "=" before it.
  static std::vector<std::string> walk(Storer& file, std::string_view from, std::string_view to) {
    auto it = file.Iter(from, to);
    EXPECT_TRUE(it.has_value());
    std::vector<std::string> keys;
    if (!it) return keys;
    while ((*it)->Next()) {
      EXPECT_EQ((*it)->Value(), "=" + (*it)->Key());
      keys.push_back((*it)->Key());
    }
    EXPECT_EQ((*it)->Err(), nullptr);
    EXPECT_TRUE((*it)->Close().has_value());
    return keys;
  }

  fs::path dir_;
};

TEST_F(StoreTest, OperationsOnOneFile) {
  auto file = open(path("a.ds"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->Get("k"), "");  // absent: empty, no error
  EXPECT_EQ(*file->Max(), "");
  EXPECT_EQ(*file->Min(), "");

  for (std::string key : {"m", "b", "x"}) ASSERT_TRUE(file->Put(key, "v" + key).has_value());
  EXPECT_EQ(*file->Get("b"), "vb");
  EXPECT_EQ(*file->Min(), "b");  // keys, not values
  EXPECT_EQ(*file->Max(), "x");
  ASSERT_TRUE(file->Delete("x").has_value());
  ASSERT_TRUE(file->Delete("absent").has_value());
  EXPECT_EQ(*file->Max(), "m");

  auto empty = file->Put("", "v");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "key required");

  // The data outlives the handle.
  Close(path("a.ds"));
  EXPECT_EQ(Find(path("a.ds")), nullptr);
  EXPECT_EQ(*open(path("a.ds"))->Get("m"), "vm");
  EXPECT_EQ(*file->Get("m"), "vm");  // an old handle reaches the reopened file
}

// Batched puts from many threads at once each land, durably (they survive a close), and a refused
// one reports its own error.
TEST_F(StoreTest, BatchedPutsFromManyThreadsEachLand) {
  auto file = open(path("batch.ds"));
  ASSERT_TRUE(file);
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string key = "k" + std::to_string(100 + i);
      failed[static_cast<std::size_t>(i)] = file->PutBatched(key, "=" + key).has_value() ? 0 : 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), 1), 0);
  Close(path("batch.ds"));
  EXPECT_EQ(walk(*open(path("batch.ds")), "", "").size(), static_cast<std::size_t>(kThreads));
  auto empty = file->PutBatched("", "v");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "key required");
}

TEST_F(StoreTest, IteratorBoundsAreInclusiveInBothDirections) {
  auto file = open(path("walk.ds"));
  for (std::string key : {"b", "d", "f", "h"}) ASSERT_TRUE(file->Put(key, "=" + key).has_value());
  using Keys = std::vector<std::string>;
  struct Case {
    std::string from, to;
    Keys want;
  } cases[] = {
      {"", "", {"b", "d", "f", "h"}},
      {"d", "f", {"d", "f"}},
      {"c", "g", {"d", "f"}},
      {"", "d", {"b", "d"}},
      {"e", "", {"f", "h"}},  // empty `to`: no upper bound, forward from `from`
      {"d", "d", {"d"}},
      {"e", "e", {}},
      {"c", "c", {}},  // nothing in range: not the next key beyond it
      {"i", "z", {}},
      {"f", "b", {"f", "d", "b"}},
      {"g", "c", {"f", "d"}},  // from a key that is not stored: the next smaller one first
      {"z", "d", {"h", "f", "d"}},
      {"z", "a", {"h", "f", "d", "b"}},
      {"a", "", {"b", "d", "f", "h"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(*file, c.from, c.to), c.want) << c.from << ".." << c.to;
}

TEST_F(StoreTest, EveryWrittenFormOfAPathIsItsOwnBucket) {
  fs::create_directories(dir_ / "sub");
  const std::string plain = path("sub/same.ds");
  const std::string other = (dir_ / "sub" / "." / "same.ds").string();
  ASSERT_TRUE(open(plain)->Put("k", "plain").has_value());
  ASSERT_TRUE(Create(other).has_value());
  EXPECT_EQ(*open(other)->Get("k"), "");
  ASSERT_TRUE(open(other)->Put("k", "other").has_value());
  EXPECT_EQ(*open(plain)->Get("k"), "plain");

  // Both forms write one file: interleaved writes must not damage each other.
  const std::string value(500, 'v');
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(open(i % 2 ? plain : other)->Put("n" + std::to_string(i), value).has_value());
  }
  Close(plain);
  ASSERT_TRUE(open(other)->Put("after", "close").has_value());
  Halt();
  EXPECT_EQ(*open(plain)->Get("k"), "plain");
  EXPECT_EQ(*open(other)->Get("k"), "other");
  EXPECT_EQ(*open(other)->Get("after"), "close");
  for (int i = 0; i < 200; ++i) EXPECT_EQ(*open(i % 2 ? plain : other)->Get("n" + std::to_string(i)), value);
}

TEST_F(StoreTest, IdleFilesCloseAndReopenButNotUnderALiveIterator) {
  const std::string name = path("idle.ds");
  auto file = open(name);
  ASSERT_TRUE(file->Put("k", "=k").has_value());
  SetFileTimeout(2ms);
  EXPECT_EQ(Timeout(), Duration(2ms));
  ASSERT_TRUE(file->Get("k").has_value());  // re-arms with the new time-out
  ASSERT_TRUE(eventually([&] { return Find(name) == nullptr; }));
  EXPECT_EQ(*file->Get("k"), "=k");  // reopened without the caller noticing

  auto it = file->Iter("", "");
  ASSERT_TRUE(it.has_value());
  std::this_thread::sleep_for(20ms);  // many time-outs pass
  EXPECT_NE(Find(name), nullptr);
  ASSERT_TRUE((*it)->Next());
  EXPECT_EQ((*it)->Key(), "k");
  ASSERT_TRUE((*it)->Close().has_value());
  ASSERT_TRUE(eventually([&] { return Find(name) == nullptr; }));
}

TEST_F(StoreTest, DropWaitsForTheWalkInProgressThenDeletes) {
  auto absent = Drop(path("absent.ds"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Kind(), ErrorKind::NotExist);

  const std::string name = path("drop.ds");
  auto file = open(name);
  ASSERT_TRUE(file->Put("k", "=k").has_value());
  std::latch walking(1);
  std::latch walkMayEnd(1);
  std::thread walker([&] {
    auto it = file->Iter("", "");
    ASSERT_TRUE(it.has_value());
    walking.count_down();
    walkMayEnd.wait();
    EXPECT_TRUE((*it)->Next());  // the walk goes on while the drop waits
    EXPECT_TRUE((*it)->Close().has_value());
  });
  walking.wait();
  std::thread dropper([&] { EXPECT_TRUE(Drop(name).has_value()); });
  EXPECT_TRUE(fs::exists(name));
  walkMayEnd.count_down();
  walker.join();
  dropper.join();
  EXPECT_FALSE(fs::exists(name));
}

// The race of a write with a drop: the drop is held between the file's close and its deletion while
// a write through an old handle starts. The write must not reopen the file (it would land in the
// deleted file and be lost) nor make a new one afterwards.
TEST_F(StoreTest, AWriteRacingADropFindsTheFileGone) {
  const std::string name = path("race.ds");
  auto stale = open(name);
  ASSERT_TRUE(stale->Put("k", "v").has_value());

  std::latch betweenCloseAndUnlink(1);
  std::latch writeStarting(1);
  SetTestHook([&](HookPoint point, std::string_view p) {
    if (point != HookPoint::Unlinking || p != name) return;
    betweenCloseAndUnlink.count_down();
    writeStarting.wait();
  });
  std::thread dropper([&] { EXPECT_TRUE(Drop(name).has_value()); });
  betweenCloseAndUnlink.wait();
  writeStarting.count_down();
  auto late = stale->Put("late", "v");  // waits for the drop, then finds no file
  dropper.join();
  SetTestHook(nullptr);

  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Kind(), ErrorKind::NotExist);
  EXPECT_FALSE(fs::exists(name));
  auto get = stale->Get("k");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Kind(), ErrorKind::NotExist);
  EXPECT_FALSE(fs::exists(name));  // an old handle never makes a new, empty file

  // A new open makes a new datastore, and what is written to it reaches the disk.
  ASSERT_TRUE(open(name)->Put("new", "v").has_value());
  Halt();
  EXPECT_EQ(*open(name)->Get("new"), "v");
  EXPECT_EQ(*open(name)->Get("k"), "");
}

TEST_F(StoreTest, AFileLockedElsewhereStallsOnlyItsOwnCallers) {
  const std::string locked = path("locked.ds");
  const std::string other = path("other.ds");
  // Another handle holds the file, as another process or the store tool would.
  auto holder = pagestore::DB::Open(locked, 0666);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)
                  ->Update([&](pagestore::Tx& tx) -> Status {
                    auto bucket = tx.CreateBucketIfNotExists(locked);
                    if (!bucket) return bucket.error();
                    return (*bucket)->Put("k", "held");
                  })
                  .has_value());

  std::latch opening(1);
  std::atomic<bool> signalled{false};
  SetTestHook([&](HookPoint point, std::string_view p) {
    if (point == HookPoint::Opening && p == locked && !signalled.exchange(true)) opening.count_down();
  });
  std::atomic<bool> lockedOpened{false};
  std::thread waiter([&] {
    auto file = Open(locked);
    lockedOpened = true;
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    EXPECT_EQ(*(*file)->Get("k"), "held");
  });
  opening.wait();  // the waiter is inside the page store's open of the locked file

  // Every other path goes on meanwhile: opening, writing, reading, closing, creating.
  auto file = open(other);
  ASSERT_TRUE(file->Put("k", "v").has_value());
  EXPECT_EQ(*file->Get("k"), "v");
  Close(other);
  EXPECT_EQ(*open(other)->Get("k"), "v");
  ASSERT_TRUE(Create(path("third.ds")).has_value());
  EXPECT_FALSE(lockedOpened);

  (void)(*holder)->Close();
  waiter.join();
  SetTestHook(nullptr);
  EXPECT_TRUE(lockedOpened);
}

// A reopen for reading leaves the file exactly as it was: the bucket is only looked up.
TEST_F(StoreTest, AReadOnlyReopenWritesNothing) {
  const std::string name = path("quiet.ds");
  ASSERT_TRUE(open(name)->Put("k", "=k").has_value());
  Close(name);
  auto contents = [&] {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = contents();
  const auto modified = fs::last_write_time(name);

  auto file = open(name);
  EXPECT_EQ(*file->Get("k"), "=k");
  EXPECT_EQ(*file->Max(), "k");
  EXPECT_EQ(walk(*file, "", ""), std::vector<std::string>{"k"});
  ASSERT_TRUE(Create(name).has_value());  // an existing datastore
  Close(name);
  EXPECT_TRUE(contents() == before);
  EXPECT_EQ(fs::last_write_time(name), modified);
}

TEST_F(StoreTest, HaltNeverWaitsForItsOwnThreadAndWaitsForOthersWithABound) {
  const std::string held = path("held.ds");
  const std::string idle = path("idle.ds");
  ASSERT_TRUE(open(held)->Put("k", "v").has_value());
  ASSERT_TRUE(open(idle)->Put("k", "v").has_value());

  // This thread walks `held` and halts: the file it holds stays open, the others close.
  {
    auto it = open(held)->Iter("", "");
    ASSERT_TRUE(it.has_value());
    Halt();
    EXPECT_EQ(Find(idle), nullptr);
    EXPECT_NE(Find(held), nullptr);
    ASSERT_TRUE((*it)->Next());
    EXPECT_EQ((*it)->Value(), "v");
    ASSERT_TRUE((*it)->Close().has_value());
  }

  // Another thread's walk is waited for only up to the bound.
  ASSERT_TRUE(open(idle)->Put("k2", "v").has_value());
  std::latch walking(1);
  std::latch halted(1);
  std::thread walker([&] {
    auto it = open(held)->Iter("", "");
    ASSERT_TRUE(it.has_value());
    walking.count_down();
    halted.wait();
    EXPECT_TRUE((*it)->Next());
    EXPECT_TRUE((*it)->Close().has_value());
  });
  walking.wait();
  Halt(std::chrono::milliseconds(1));
  EXPECT_EQ(Find(idle), nullptr);
  EXPECT_NE(Find(held), nullptr);
  halted.count_down();
  walker.join();
}

// A file whose pages below the bucket's root are damaged opens, and every operation that meets the
// damage gives an error naming the file; the file keeps its bytes.
TEST_F(StoreTest, DamageFoundWhileReadingIsAnErrorNamingTheFile) {
  const std::string name = path("damaged.ds");
  {
    auto file = open(name);
    const std::string value(100, 'v');
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(file->Put("key" + std::to_string(1000 + i), value).has_value());
  }
  Close(name);
  std::string bytes;
  {
    std::ifstream in(name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto load = [&](std::size_t at, auto zero) {
    decltype(zero) v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  const std::size_t pageSize = load(16 + 8, std::uint32_t{});
  const std::size_t current =
      load(16 + 48, std::uint64_t{}) > load(pageSize + 16 + 48, std::uint64_t{}) ? 0 : 1;
  const std::uint64_t rootPage = load(current * pageSize + 16 + 16, std::uint64_t{});
  const std::uint64_t highWater = load(current * pageSize + 16 + 40, std::uint64_t{});
  int damagedPages = 0;
  for (std::uint64_t id = 2; id < highWater; ++id) {
    const std::size_t at = id * pageSize;
    if (id == rootPage || (load(at + 8, std::uint16_t{}) & 0x03) == 0) continue;  // not branch or leaf
    std::memset(bytes.data() + at, 0, 8);  // the header no longer holds the page's own id
    ++damagedPages;
  }
  ASSERT_GT(damagedPages, 1);
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto file = open(name);
  ASSERT_TRUE(file);
  auto expectDamaged = [&](std::optional<Error> err, const char* what) {
    ASSERT_TRUE(err.has_value()) << what;
    EXPECT_EQ(err->Text().rfind(name + ": damaged datastore file: ", 0), 0u) << what << ": " << err->Text();
  };
  auto errorOf = [](const auto& result) { return result ? std::optional<Error>() : result.error(); };
  expectDamaged(errorOf(file->Get("key1100")), "get");
  expectDamaged(errorOf(file->Max()), "max");
  expectDamaged(errorOf(file->Put("key1100", "w")), "put");
  auto it = file->Iter("key1100", "");
  ASSERT_TRUE(it.has_value());  // the walk meets the damage at its first step
  EXPECT_FALSE((*it)->Next());
  expectDamaged((*it)->Err() ? std::optional<Error>(*(*it)->Err()) : std::nullopt, "walk");
  EXPECT_FALSE((*it)->Next());
  EXPECT_TRUE((*it)->Close().has_value());
  Close(name);

  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
}

TEST_F(StoreTest, ConcurrentUseWithTimeoutsClosesDropsAndHalts) {
  SetFileTimeout(1ms);
  // Kept files are only ever closed, so every thread must read back exactly what it wrote; the
  // dropped file loses its data, so there only errors count.
  const std::vector<std::string> kept = {path("k0.ds"), path("k1.ds")};
  const std::string dropped = path("dropped.ds");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    if (++failures <= 10) ADD_FAILURE() << what;
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(t);
      std::map<std::string, std::string> mine;  // what this thread last wrote to each kept file
      for (int i = 0; !stop && i < 100000; ++i) {
        const bool toDropped = random() % 4 == 0;
        const std::string& name = toDropped ? dropped : kept[random() % kept.size()];
        // A dropped file's old handles find it gone until it is opened anew.
        auto expected = [&](const Error& err) { return toDropped && err.Kind() == ErrorKind::NotExist; };
        auto file = Open(name);
        if (!file) {
          fail("open: " + file.error().Text());
          continue;
        }
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(random() % 8);
        switch (random() % 3) {
          case 0: {
            const std::string value = std::to_string(i);
            if (auto put = (*file)->Put(key, value); !put && !expected(put.error()))
              fail("put: " + put.error().Text());
            if (!toDropped) mine[name + key] = value;
            break;
          }
          case 1: {
            auto got = (*file)->Get(key);
            if (!got) {
              if (!expected(got.error())) fail("get: " + got.error().Text());
            } else if (!toDropped && *got != mine[name + key]) {
              fail("get " + key + ": " + *got + " instead of " + mine[name + key]);
            }
            break;
          }
          default: {
            auto it = (*file)->Iter("t" + std::to_string(t), "t" + std::to_string(t) + "~");
            if (!it) {
              if (!expected(it.error())) fail("iter: " + it.error().Text());
              break;
            }
            int seen = 0;
            while ((*it)->Next()) {
              if (!toDropped && (*it)->Value() != mine[name + (*it)->Key()]) fail("walk: " + (*it)->Key());
              ++seen;
              if (seen % 3 == 0) std::this_thread::yield();  // let time-outs fire mid-walk
            }
            if (const Error* err = (*it)->Err()) fail("walk: " + err->Text());
            if (auto closed = (*it)->Close(); !closed) fail("close walk: " + closed.error().Text());
          }
        }
      }
    });
  }
  std::thread closer([&] {
    std::mt19937 random(99);
    while (!stop) {
      switch (random() % 3) {
        case 0:
          Close(kept[random() % kept.size()]);
          break;
        case 1:
          (void)Drop(dropped);  // may find no file: then its error is expected
          break;
        default:
          Halt();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& worker : workers) worker.join();
  closer.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tarnwick::data::store

namespace tarnwick::data::store {
namespace {

// The number of keys in the bucket `bucket` of the page-store file at `copy`, opened read-only.
std::int64_t keysIn(const std::string& copy, const std::string& bucket) {
  pagestore::Options readOnly;
  readOnly.ReadOnly = true;
  auto db = pagestore::DB::Open(copy, 0, readOnly);
  EXPECT_TRUE(db.has_value());
  if (!db) return -1;
  std::int64_t n = 0;
  EXPECT_TRUE((*db)
                  ->View([&](pagestore::Tx& tx) -> Status {
                    pagestore::Bucket* b = tx.Bucket(bucket);
                    if (b == nullptr) return Error("no bucket");
                    auto c = b->Cursor();
                    for (auto kv = c.First(); kv.key.data() != nullptr; kv = c.Next()) ++n;
                    return Ok();
                  })
                  .has_value());
  return n;
}

TEST_F(StoreTest, SnapshotCopiesStaySoundWhileWritesGoOn) {
  const std::string name = path("live.ds");
  auto file = open(name);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Put("seed", "0").has_value());
  std::latch started(1);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      EXPECT_TRUE(file->Put("k" + std::to_string(i), std::string(200, 'v')).has_value());
      if (i == 10) started.count_down();  // copies start once writes are under way
    }
  });
  started.wait();
  std::int64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string copy = path("copy" + std::to_string(i) + ".ds");
    ASSERT_TRUE(CopySnapshot(name, copy, 0600).has_value());
    EXPECT_TRUE(CheckFile(copy).has_value()) << CheckFile(copy).error().Text();
    const std::int64_t keys = keysIn(copy, name);
    EXPECT_GE(keys, previous);
    previous = keys;
  }
  stop = true;
  writer.join();
  // An absent file is not created by a copy.
  auto absent = CopySnapshot(path("absent.ds"), path("absent-copy.ds"), 0600);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Is(ErrorKind::NotExist));
  EXPECT_FALSE(fs::exists(path("absent.ds")));
}

// The copy a pinned file gives, read as a sender would: the head, then the file's bytes.
std::string readPinned(const PinnedCopy& pin) {
  std::string bytes(pin.Head());
  bytes.resize(pin.Size());
  for (std::uint64_t off = pin.Head().size(); off < pin.Size();) {
    ssize_t n = ::pread(pin.Descriptor(), bytes.data() + off, pin.Size() - off, static_cast<off_t>(off));
    if (n <= 0) return {};
    off += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

// A pin outlives the cache's close of its file: the file reopened meanwhile shares its handle, so the
// writes through it keep off the pinned pages; and a drop neither waits for it nor tears it.
TEST_F(StoreTest, PinnedCopiesOutliveCloseReopenWritesAndDrop) {
  const std::string name = path("pinned.ds");
  ASSERT_TRUE(open(name)->Put("old", std::string(100, 'o')).has_value());
  auto pinned = PinCopy(name);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  Close(name);
  for (int round = 0; round < 5; ++round) {
    auto file = open(name);
    ASSERT_TRUE(file);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 300; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(300, 'n'));
    ASSERT_TRUE(file->PutAll(pairs).has_value());
    ASSERT_TRUE(file->Delete("old").has_value());
    Close(name);
  }
  ASSERT_TRUE(Drop(name).has_value());
  EXPECT_FALSE(fs::exists(name));
  const std::string copy = path("pinned-copy.ds");
  std::ofstream(copy, std::ios::binary) << readPinned(**pinned);
  pinned->reset();
  EXPECT_TRUE(CheckFile(copy).has_value()) << CheckFile(copy).error().Text();
  EXPECT_EQ(keysIn(copy, name), 1);
  EXPECT_FALSE(PinCopy(name).has_value());  // absent: not created
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(StoreTest, CheckFileRefusesForeignFilesWithoutChangingThem) {
  const std::string foreign = path("foreign.ds");
  std::ofstream(foreign) << std::string(8192, 'x');
  EXPECT_FALSE(CheckFile(foreign).has_value());
  EXPECT_EQ(fs::file_size(foreign), 8192u);
  EXPECT_FALSE(CheckFile(path("missing.ds")).has_value());
  EXPECT_FALSE(fs::exists(path("missing.ds")));
}

TEST_F(StoreTest, ReplacePutsAnotherFileInPlaceForOldHandlesToo) {
  const std::string name = path("target.ds");
  auto file = open(name);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Put("old", "1").has_value());
  const std::string copy = path("copy.ds");
  ASSERT_TRUE(CopySnapshot(name, copy, 0600).has_value());
  ASSERT_TRUE(file->Put("later", "2").has_value());
  ASSERT_TRUE(Replace(name, copy).has_value());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(*file->Get("old"), "1");
  EXPECT_EQ(*file->Get("later"), "");  // the write after the copy is gone with the old file
  ASSERT_TRUE(file->Put("after", "3").has_value());
  EXPECT_EQ(*open(name)->Get("after"), "3");
  EXPECT_FALSE(Replace(name, path("nothing.ds")).has_value());
}

}  // namespace
}  // namespace tarnwick::data::store

namespace tarnwick::data::store {
namespace {

// A write waits for a flush, and says so first, so that a server can lend the waiting thread's
// other work to another thread and let more writers gather for the shared commit; a read does not.
TEST_F(StoreTest, WritesAnnounceTheirWaitForAFlushAndReadsDoNot) {
  auto file = open(path("announce.ds"));
  ASSERT_TRUE(file);
  static thread_local int announced = 0;
  t_blockingHook = [] { ++announced; };
  ASSERT_TRUE(file->Put("k", "v").has_value());
  EXPECT_EQ(announced, 1);
  ASSERT_TRUE(file->Delete("k").has_value());
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(*file->Get("k"), "");
  EXPECT_EQ(*file->Max(), "");
  EXPECT_EQ(announced, 2);
  t_blockingHook = nullptr;
}

TEST_F(StoreTest, ConcurrentWritersEachGetTheirOwnResult) {
  auto file = open(path("group.ds"));
  ASSERT_TRUE(file);
  constexpr int kThreads = 16, kEach = 40;
  std::latch start(kThreads);
  std::atomic<int> wrongResults = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Every fourth writer also sends writes that the page store refuses (an empty key).
        if (t % 4 == 0 && i % 5 == 0 && file->Put("", "refused").has_value()) ++wrongResults;
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!file->Put(key, key).has_value()) ++wrongResults;
        if (i % 3 == 0 && !file->Delete(key).has_value()) ++wrongResults;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(wrongResults, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(*file->Get(key), i % 3 == 0 ? "" : key) << key;
    }
}

}  // namespace
}  // namespace tarnwick::data::store
