// Copies of what a core datastore holds, kept in memory between requests by the library that owns
// the file (users, sessions, tokens, settings, rate limits), so that a request need not read them.
//
// A copy is exact for as long as its `Stamp` is current: no write of this process to the file was
// noted since the copy's read began, and the file cache still holds the same open file. An idle
// close, a drop or a replacement (a restore) ends that file, and the next access opens a new one;
// while a file stays open this process holds its exclusive lock, so no other process can have
// written it. Every writer of the file calls `NoteWrite` once its write has ended, whatever the
// outcome. Thread-safe; a `Stamp` belongs to its copy.
#pragma once

#include "data/store/store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick::data {

class CoreFileWatch {
 public:
  explicit CoreFileWatch(std::string_view path) : path_(path) {}
  CoreFileWatch(const CoreFileWatch&) = delete;
  CoreFileWatch& operator=(const CoreFileWatch&) = delete;

  struct Stamp {
    std::uint64_t writes = 0;
    // Held, so that no file opened later can take its address and pass for it.
    std::shared_ptr<store::Storer> file;
  };

  // Taken once the file is open and before the read whose result is kept. Never current when the
  // file is not open in the cache.
  Stamp Begin() const { return Stamp{writes_.load(std::memory_order_acquire), store::Find(path_)}; }

  bool Current(const Stamp& stamp) const {
    if (!stamp.file || stamp.writes != writes_.load(std::memory_order_acquire)) return false;
    return store::FindOpen(path_) == stamp.file.get();
  }

  // After every write of the file (committed, failed or unknown).
  void NoteWrite() { writes_.fetch_add(1, std::memory_order_acq_rel); }
  // Runs `write` (a write of the file) and notes it, whatever its outcome; gives what it gives.
  template <class Write>
  auto Noted(Write&& write) {
    auto written = write();
    NoteWrite();
    return written;
  }

 private:
  const std::string path_;
  std::atomic<std::uint64_t> writes_{0};
};

// One thread's copies of records of a core datastore, by stored key, all under one stamp: once it is
// no longer current every copy is dropped. Meant as a `thread_local`, so that reading a copy takes no
// lock that other threads share. Use: `Find`; on a miss read the record from the file, then `Keep`
// it, with no other call of this object between the two (the stamp `Find` took covers that read).
template <class V>
class ThreadCopies {
 public:
  // Beyond this many copies all are dropped: keys come from clients.
  static constexpr std::size_t kMaxCopies = 1024;

  const V* Find(const CoreFileWatch& watch, std::string_view key) {
    if (!watch.Current(stamp_)) {
      copies_.clear();
      stamp_ = watch.Begin();
      return nullptr;
    }
    auto it = copies_.find(key);
    return it == copies_.end() ? nullptr : &it->second;
  }

  void Keep(std::string key, V value) {
    // Without an open file at `Find` there is no stamp that the read could be kept under.
    if (!stamp_.file) return;
    if (copies_.size() >= kMaxCopies) copies_.clear();
    copies_.insert_or_assign(std::move(key), std::move(value));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  CoreFileWatch::Stamp stamp_;
  std::unordered_map<std::string, V, Hash, std::equal_to<>> copies_;
};

}  // namespace tarnwick::data
