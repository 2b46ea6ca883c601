// A deterministic stream of write transactions over nested buckets, and the model of the store it
// leaves behind. Commit `n` of a stream depends only on the seed, `n` and the model before it, so a
// process that knows how many commits a file holds can recompute the file's exact contents.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::pagestore::crash {

// A bucket by the names from the root down ({"t1", "n0"} is bucket "n0" inside top-level "t1").
using BucketPath = std::vector<std::string>;

// Every bucket of the store with its plain keys; a bucket's nested buckets are the entries whose
// path extends it by one name. Keys start with 'k' and bucket names with 't' or 'n', so a key never
// collides with a bucket name.
using Model = std::map<BucketPath, std::map<std::string, std::string>>;

struct Op {
  enum Kind { kPut, kDelete, kCreateBucket, kDeleteBucket } kind;
  BucketPath bucket;  // the bucket written to; for kCreateBucket and kDeleteBucket, the bucket itself
  std::string key;
  std::string value;
};

// Makes the operations of commit `n` of stream `seed` and applies them to `model` as it goes.
inline std::vector<Op> NextCommit(std::uint64_t seed, std::uint64_t n, Model& model) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + n);
  auto pick = [&](std::size_t size) { return static_cast<std::size_t>(rng() % size); };
  std::size_t total_keys = 0;
  for (const auto& [path, keys] : model) total_keys += keys.size();

  std::vector<Op> ops;
  std::size_t count = 1 + pick(40);
  for (std::size_t i = 0; i < count; ++i) {
    if (model.empty()) {
      Op op{Op::kCreateBucket, {"t0"}, {}, {}};
      model[op.bucket];
      ops.push_back(std::move(op));
      continue;
    }
    auto it = model.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(model.size())));
    const BucketPath path = it->first;  // a copy: dropping the bucket erases the key
    auto& keys = it->second;
    std::size_t r = pick(1000);
    std::size_t delete_share = total_keys > 2500 ? 600 : 250;

    if (r < 15) {  // drop a bucket with everything below it
      Op op{Op::kDeleteBucket, path, {}, {}};
      for (auto below = model.lower_bound(path); below != model.end();) {
        bool inside =
            below->first.size() >= path.size() && std::equal(path.begin(), path.end(), below->first.begin());
        if (!inside) break;
        total_keys -= below->second.size();
        below = model.erase(below);
      }
      ops.push_back(std::move(op));
    } else if (r < 80) {  // a new top-level or nested bucket (names repeat: it may exist already)
      BucketPath created;
      if (pick(3) == 0 || path.size() >= 3) {
        created = {"t" + std::to_string(pick(4))};
      } else {
        created = path;
        created.push_back("n" + std::to_string(pick(3)));
      }
      model[created];
      ops.push_back(Op{Op::kCreateBucket, std::move(created), {}, {}});
    } else if (r < 80 + delete_share && !keys.empty()) {
      auto victim = keys.begin();
      std::advance(victim, static_cast<std::ptrdiff_t>(pick(keys.size())));
      ops.push_back(Op{Op::kDelete, path, victim->first, {}});
      keys.erase(victim);
      --total_keys;
    } else {
      std::size_t size_class = pick(100);
      std::size_t length = size_class < 90   ? pick(200)
                           : size_class < 98 ? 200 + pick(1800)
                                             : 2000 + pick(10000);
      std::string value(length, '\0');
      for (auto& c : value) c = static_cast<char>(rng());
      std::string key = "k" + std::to_string(pick(4000));
      if (pick(8) == 0) key += std::string(pick(300), 'x');  // long keys make deep branches
      total_keys += keys.count(key) ? 0 : 1;
      keys[key] = value;
      ops.push_back(Op{Op::kPut, path, std::move(key), std::move(value)});
    }
  }
  return ops;
}

}  // namespace tarnwick::pagestore::crash
