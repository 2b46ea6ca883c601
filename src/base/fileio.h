// Whole reads and writes on file descriptors: the loops that retry after EINTR and short transfers.
// Errors name the call and, where given, the file ("write settings.json: No space left on device").
// Safe from any thread; the descriptor stays the caller's.
#pragma once

#include "base/error.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick {

// Writes all of `data` at the file's current offset.
Status WriteAll(int fd, std::string_view data, std::string_view what = "write");
// Writes all of `data` at `offset`, leaving the file's offset alone.
Status PwriteAll(int fd, std::string_view data, std::uint64_t offset, std::string_view what = "write");
// Reads from the current offset to the end of the file.
Result<std::string> ReadAll(int fd, std::string_view what = "read");
// Opens, reads whole and closes `path`; a missing file is an error of kind NotExist.
Result<std::string> ReadWholeFile(const std::string& path);
// Flushes the folder `dir` ("" is the current folder), so that names made or renamed in it survive a
// crash. Errors: "open DIR: ..." or "fsync DIR: ...". Concurrent calls for one folder share flushes
// (see FlushGroup): it returns once a flush of the folder that began after the call has ended, with
// that flush's result.
Status SyncFolder(const std::string& dir);

// Flushes shared by concurrent callers, per key. A caller is covered by any flush of its key that
// begins after its call, so it waits for the flush running now (if any) to end, and then for one
// more that it or another caller runs; everyone who arrived meanwhile shares that flush. At most one
// flush per key runs at a time. Each caller gets the result of the flush that covered it, so an error
// reaches everyone it covered. Thread-safe; `flush` runs on a caller's thread without locks held.
class FlushGroup {
 public:
  using FlushFn = std::function<Status(const std::string& key)>;
  explicit FlushGroup(FlushFn flush) : flush_(std::move(flush)) {}
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // Returns after a flush of `key` that began after this call has ended, with its result.
  Status Flush(const std::string& key);
  // The callers inside Flush for `key` now (for tests that need everyone to have arrived).
  std::size_t Callers(const std::string& key) const;

 private:
  struct Outcome {
    std::condition_variable ended;  // wakes this flush's callers: one to run it, all when it ends
    std::size_t waiting = 0;        // callers covered by this flush that have not yet taken its result
    Status result;                  // set when the flush ends
  };
  struct Key {
    std::uint64_t started = 0;   // flushes begun; the one running now, if any, is number `started`
    std::uint64_t finished = 0;  // flushes ended: `started` or `started - 1`
    std::size_t callers = 0;
    std::map<std::uint64_t, Outcome> outcomes;  // by flush number, while someone awaits the result
  };

  FlushFn flush_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Key> keys_;  // only keys with callers inside
};

}  // namespace tarnwick
