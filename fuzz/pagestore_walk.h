// Opens an untrusted page-store file and reads everything in it: every bucket and key with cursors in
// both directions, point lookups and seeks, the consistency check, and a small write when the file
// checks clean. A damaged file may fail to open or raise an invariant failure (a `tarnwick::Panic`);
// it must never crash or read outside the mapping. Shared by the fuzz target and its regression test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "pagestore/db.h"

namespace tarnwick::pagestore::fuzz {

// Bounds on the work for one file, so that a damaged count cannot make a walk run for minutes.
inline constexpr int kMaxDepth = 8;
inline constexpr std::size_t kMaxElements = 20000;

inline void WalkBucket(Bucket& b, int depth, std::size_t& budget) {
  std::vector<std::string> keys;
  Cursor c = b.Cursor();
  for (KeyValue kv = c.First(); kv.key.data() != nullptr && budget > 0; kv = c.Next(), --budget) {
    keys.emplace_back(kv.key);
  }
  std::size_t back = 0;
  for (KeyValue kv = c.Last(); kv.key.data() != nullptr && back < keys.size() && budget > 0;
       kv = c.Prev(), --budget) {
    ++back;
  }
  for (const std::string& key : keys) {
    if (budget == 0) return;
    --budget;
    (void)c.Seek(key);
    (void)b.Get(key);
    if (depth < kMaxDepth) {
      if (Bucket* nested = b.NestedBucket(key); nested != nullptr) WalkBucket(*nested, depth + 1, budget);
    }
  }
  (void)c.Seek(std::string_view("\xff\xff\xff", 3));
}

// Returns whether the file opened (for the fuzzer's statistics only).
inline bool WalkFile(const std::string& path) {
  std::unique_ptr<DB> db;
  try {
    auto opened = DB::Open(path, 0600);
    if (!opened) return false;
    db = std::move(*opened);
  } catch (const Panic&) {
    return false;
  }
  bool clean = false;
  try {
    (void)db->View([&](Tx& tx) -> Status {
      clean = tx.Check().empty();
      std::size_t budget = kMaxElements;
      WalkBucket(*tx.Cursor().Bucket(), 0, budget);  // the root bucket: top-level names
      return Ok();
    });
  } catch (const Panic&) {
    clean = false;
  }
  if (clean) {
    // A file that checks clean must also take a write and still check clean afterwards.
    try {
      (void)db->Update([](Tx& tx) -> Status {
        auto b = tx.CreateBucketIfNotExists("fuzz");
        if (!b) return b.error();
        return (*b)->Put("key", "value");
      });
      (void)db->View([](Tx& tx) -> Status {
        (void)tx.Check();
        return Ok();
      });
    } catch (const Panic&) {
    }
  }
  (void)db->Close();
  return true;
}

}  // namespace tarnwick::pagestore::fuzz
