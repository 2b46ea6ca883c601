#include "data/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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
  auto it = file->Iter("", "");
  ASSERT_TRUE(it.has_value());
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    EXPECT_TRUE(Drop(name).has_value());
    dropped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(fs::exists(name));
  ASSERT_TRUE((*it)->Next());  // the walk goes on meanwhile
  ASSERT_TRUE((*it)->Close().has_value());
  dropper.join();
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(*file->Get("k"), "");  // the next access makes a new, empty file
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
        auto file = Open(name);
        if (!file) {
          fail("open: " + file.error().Text());
          continue;
        }
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(random() % 8);
        switch (random() % 3) {
          case 0: {
            const std::string value = std::to_string(i);
            if (auto put = (*file)->Put(key, value); !put) fail("put: " + put.error().Text());
            if (!toDropped) mine[name + key] = value;
            break;
          }
          case 1: {
            auto got = (*file)->Get(key);
            if (!got) {
              fail("get: " + got.error().Text());
            } else if (!toDropped && *got != mine[name + key]) {
              fail("get " + key + ": " + *got + " instead of " + mine[name + key]);
            }
            break;
          }
          default: {
            auto it = (*file)->Iter("t" + std::to_string(t), "t" + std::to_string(t) + "~");
            if (!it) {
              fail("iter: " + it.error().Text());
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
