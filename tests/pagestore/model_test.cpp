// A randomized model test: long sequences of writes on nested buckets against an in-memory model.
#include "pagestore/db.h"
#include "testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarnwick::pagestore {
namespace {

using testing::CheckTexts;
using testing::MustOpen;
using testing::TempDir;

// Bucket paths map to their plain keys; nested buckets are paths one name longer.
using Model = std::map<std::vector<std::string>, std::map<std::string, std::string>>;

// Follows the path one name at a time and gives null as soon as a name is missing. The path must
// hold at least one name.
Bucket* open(Tx& tx, const std::vector<std::string>& path) {
  Bucket* b = tx.Bucket(path[0]);
  for (std::size_t i = 1; b && i < path.size(); ++i) b = b->NestedBucket(path[i]);
  return b;
}

// Compares every bucket and key the transaction sees with the model, walking both ways. In a writable
// transaction the walks cross between changed nodes and untouched pages.
void expectSees(Tx& tx, const Model& model) {
  for (const auto& [path, keys] : model) {
    Bucket* b = open(tx, path);
    if (!b) {
      ADD_FAILURE() << "missing bucket " << fmt::format("{}", fmt::join(path, "/"));
      continue;
    }
    std::map<std::string, std::string> stored;
    EXPECT_TRUE(b->ForEach([&](std::string_view k, std::string_view v) {
      // Nested buckets come with a null value and are left out, since the model keeps them under
      // paths of their own. An empty value has a size of 0 but is not null, so the pointer is
      // tested and not the size.
      if (v.data() != nullptr) stored.emplace(k, v);
      return Ok();
    }));
    EXPECT_EQ(stored, keys) << fmt::format("{}", fmt::join(path, "/"));
    // Walking backwards sees the same keys.
    auto c = b->Cursor();
    std::size_t n = 0;
    for (KeyValue kv = c.Last(); kv.key.data(); kv = c.Prev()) n += kv.value.data() != nullptr;
    EXPECT_EQ(n, keys.size());
  }
}

void expectMatches(DB& db, const Model& model) {
  ASSERT_TRUE(db.View([&](Tx& tx) -> Status {
    expectSees(tx, model);
    return Ok();
  }));
}

TEST(Model, RandomWritesMatchAnOrderedMap) {
  TempDir dir;
  const auto path = dir.Path("model.db");
  auto db = MustOpen(path, testing::Strict());
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Model model;
  const int commits = 300;

  for (int n = 0; n < commits; ++n) {
    // The steps below change this copy along with the store; model takes it over only once the
    // commit has succeeded.
    Model next = model;
    const bool rollback = pick(8) == 0;
    auto st = db->Update([&](Tx& tx) -> Status {
      const std::size_t ops = 1 + pick(60);
      for (std::size_t i = 0; i < ops; ++i) {
        // Of 100 draws, 0 to 3 create a bucket, 4 and 5 drop one, 6 to 39 delete a key if the
        // bucket has any, and the rest put one. With no bucket left, the step always creates.
        const std::size_t r = pick(100);
        if (next.empty() || r < 4) {
          std::vector<std::string> p;
          if (!next.empty() && pick(2) == 0) {
            auto it = next.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(pick(next.size())));
            // Only paths of one or two names become parents, so nesting stops at three. If a
            // deeper path is drawn, p stays empty and the bucket is made at the top level.
            if (it->first.size() < 3) p = it->first;
          }
          p.push_back(fmt::format("b{}", pick(6)));
          if (next.count(p)) continue;
          Bucket* parent = p.size() == 1 ? nullptr : open(tx, {p.begin(), p.end() - 1});
          auto made = parent ? parent->CreateBucket(p.back()) : tx.CreateBucket(p.back());
          if (!made) return made.error();
          next[p];
          continue;
        }
        auto it = next.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(next.size())));
        // A copy, because the drop below erases the entry that it points to while still comparing
        // against this path.
        const auto bpath = it->first;
        Bucket* b = open(tx, bpath);
        if (!b) return Error("bucket vanished");
        if (r < 6) {  // drop the bucket and everything below it
          Bucket* parent = bpath.size() == 1 ? nullptr : open(tx, {bpath.begin(), bpath.end() - 1});
          auto dropped = parent ? parent->DeleteBucket(bpath.back()) : tx.DeleteBucket(bpath.back());
          if (!dropped) return dropped;
          // Paths sort with a bucket's descendants right behind it, as in b1, b1/b0, b1/b3, b2.
          // Erasing from b1 onwards can therefore stop at the first path that does not begin with
          // b1.
          for (auto below = next.lower_bound(bpath); below != next.end();) {
            if (below->first.size() < bpath.size() ||
                !std::equal(bpath.begin(), bpath.end(), below->first.begin())) {
              break;
            }
            below = next.erase(below);
          }
        } else if (r < 40 && !it->second.empty()) {
          auto k = it->second.begin();
          std::advance(k, static_cast<std::ptrdiff_t>(pick(it->second.size())));
          std::string name = k->first;
          if (auto d = b->Delete(name); !d) return d;
          it->second.erase(name);
        } else {
          std::string k = fmt::format("k{:05d}", pick(3000));
          // Two values in three are under 40 bytes and may be empty; the others reach 2999, so
          // pages fill and split unevenly.
          std::string v(pick(3) == 0 ? pick(3000) : pick(40), static_cast<char>('a' + pick(26)));
          if (auto p = b->Put(k, v); !p) return p;
          it->second[k] = v;
        }
      }
      // Checked before the commit, and also for transactions about to be rolled back, so
      // uncommitted changes are compared as well.
      expectSees(tx, next);
      if (rollback) return Error("roll back");
      return Ok();
    });
    if (rollback) {
      // The exact text shows that the transaction got to its end and no earlier step failed. model
      // is left as it was, so the comparison below catches any change that outlived the rollback.
      ASSERT_EQ(st.error().Text(), "roll back");
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      model = std::move(next);
    }
    expectMatches(*db, model);
    if (n % 25 == 0) {
      EXPECT_TRUE(CheckTexts(*db).empty());
    }
    // Reopens after commits 100, 200 and 300, so the model is also compared with what the file
    // alone holds.
    if (n % 100 == 99) {
      ASSERT_TRUE(db->Close());
      db = MustOpen(path, testing::Strict());
      expectMatches(*db, model);
    }
  }
}

}  // namespace
}  // namespace tarnwick::pagestore
