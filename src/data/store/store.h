// The datastore file cache: the one place where datastore files are opened and closed.
//
// Every datastore file is a page-store file with one bucket, named by the bytes of the path the file
// was opened with. The cache keeps one page-store handle per path for the whole process, counts the
// operations and iterators in progress on each file, closes a file once it has been idle for
// `Timeout()` (and only when nothing is in progress on it), and reopens it on the next access without
// the caller noticing. All functions and all `Storer` operations are thread-safe; an `Iterator`
// belongs to the thread that made it. Keys and values are byte strings, handed out as copies owned by
// the caller. Opening a file takes no lock that other paths wait for: only callers of the same file
// wait while it opens (the page store may wait for another process's lock on it).
//
// A damaged file (the page store's invariant failures while reading or writing it) gives the plain
// error "<path>: damaged datastore file: <what>"; nothing escapes as an exception.
#pragma once

#include "base/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::data::store {

// A walk over a key range, inside one read-only transaction that the iterator owns. It keeps its file
// open (and its snapshot alive) until `Close`, which must be called; destroying it also closes it.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Ends the walk: rolls back its transaction and releases the file; gives the roll-back's error.
  virtual Status Close() = 0;
  // The error that stopped the walk (the file could not be reopened), or null.
  virtual const Error* Err() const = 0;
  // The current pair; valid after `Next` returned true, until the next call of `Next`.
  virtual const std::string& Key() const = 0;
  // Moves to the next pair of the range; false at the end or on an error (see `Err`).
  virtual bool Next() = 0;
  virtual const std::string& Value() const = 0;
  // The current pair as views into the walk's transaction, valid until the next `Next` or `Close`
  // (spares the copy that `Key` and `Value` make).
  virtual std::string_view KeyView() const = 0;
  virtual std::string_view ValueView() const = 0;
};

// An open datastore file. An empty key or value in a result means that there is none.
class Storer {
 public:
  virtual ~Storer() = default;
  virtual Status Delete(std::string_view key) = 0;
  virtual Result<std::string> Get(std::string_view key) = 0;
  // The pairs from `from` to `to`, both included; an empty `from` starts at the first key, an empty
  // `to` has no upper bound. Walks towards smaller keys when `to` is not empty and less than `from`.
  virtual Result<std::unique_ptr<Iterator>> Iter(std::string_view from, std::string_view to) = 0;
  // The greatest and least stored keys (keys, not values).
  virtual Result<std::string> Max() = 0;
  virtual Result<std::string> Min() = 0;
  // The page store's errors come back unchanged ("key required", "key too large", "value too large").
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // As `Put`, in one commit shared with the batched puts that other threads make on the same file at
  // about the same time (the page store's `Batch`), so that a stream of small writes is not one
  // durable commit each. Waits up to the page store's batch delay (milliseconds) for companions.
  virtual Status PutBatched(std::string_view key, std::string_view value) = 0;
  // Every pair in one write transaction: all are stored or none (one commit for many small records).
  virtual Status PutAll(const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
  // Every pair in one durable commit, shared as `Put`'s are; gives each pair's result in order. A pair
  // the page store refuses (as `Put` would) keeps its error and the others are stored; an error of
  // the commit itself is every pair's.
  virtual std::vector<Status> PutEach(const std::vector<std::pair<std::string, std::string_view>>& pairs) = 0;
};

using Duration = std::chrono::steady_clock::duration;

// The file of `name`, opened (and created empty when absent) if it is not in the cache. The result is
// a light handle meant for the operations the caller performs at once.
Result<std::shared_ptr<Storer>> Open(std::string_view name);
// The file of `name` when it is open in the cache, else null.
std::shared_ptr<Storer> Find(std::string_view name);
// As `Find`, without a share of the file: for telling whether a file is still the one held elsewhere
// (a shared count taken by every request on every thread would make them contend for its line).
const Storer* FindOpen(std::string_view name);
// As `Open`, and makes sure that the file's bucket exists; an existing datastore is not an error.
Status Create(std::string_view name);
// Closes the file if it is open, once the operations and iterators in progress on it have ended; a
// file the calling thread itself holds (an open iterator) is left open.
void Close(std::string_view name);
// `Close`, then deletes the file; gives the deletion's error (an absent file is ErrorKind::NotExist).
// Nobody opens the path meanwhile; afterwards a `Storer` of the old file fails with NotExist (a new
// `Open` makes a new file). A file the calling thread holds is not deleted: an error.
Status Drop(std::string_view name);
// Writes a consistent copy of the file of `name` to a new file at `dest` (created or truncated with
// `mode`; not flushed, which is the caller's to do where the copy must be durable): the file as it
// stands in one read transaction, so writes meanwhile neither wait for the copy nor tear it. An absent
// file is not created: ErrorKind::NotExist.
Status CopySnapshot(std::string_view name, const std::string& dest, unsigned mode);
// A consistent copy of a file, read from the file itself rather than written out: its first bytes
// (`Head`) in memory, the rest the bytes of `Descriptor` at the same offsets. While it lives, writes
// go on and cannot change those bytes (they take other pages), and closing, dropping or replacing the
// file does not wait for it; the file's page-store handle stays open until it ends. For sending a
// copy from the file to a client that may be slow.
class PinnedCopy {
 public:
  virtual ~PinnedCopy() = default;
  virtual std::string_view Head() const = 0;
  virtual std::uint64_t Size() const = 0;
  virtual int Descriptor() const = 0;
};
// An absent file is not created: ErrorKind::NotExist.
Result<std::shared_ptr<const PinnedCopy>> PinCopy(std::string_view name);
// Checks the page-store file at `path` without changing a byte of it (opened read-only, outside the
// cache; the file must not be open in it): the first problems found, joined in one error. A file that
// is no page-store file fails to open, which is an error too; so is one without the bucket `bucket`
// when that is not empty.
Status CheckFile(const std::string& path, std::string_view bucket = {});
// Puts the file at `replacement` in the place of the file of `name` by a rename, with the old file
// closed and no one opening the path meanwhile; the next access opens the new file. `replacement`
// must be on the same file system. A file the calling thread holds is not replaced: an error.
Status Replace(std::string_view name, const std::string& replacement);
// Closes every open file, waiting up to `bound` (a few seconds without one) for operations in
// progress; files still in use then, and those the calling thread holds, are left open.
void Halt();
void Halt(Duration bound);
// The inactivity time-out (60 seconds until it is set); a new value applies to timers armed afterwards.
void SetFileTimeout(Duration timeout);
Duration Timeout();

// Test seam: called with no lock of the cache held, just before the page store opens a file and, in
// `Drop`, between the file's close and its deletion. Null removes it.
enum class HookPoint { Opening, Unlinking };
void SetTestHook(std::function<void(HookPoint point, std::string_view path)> hook);

}  // namespace tarnwick::data::store
