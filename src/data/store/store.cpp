#include "data/store/store.h"

#include "base/blocking.h"
#include "base/fileio.h"
#include "base/panic.h"
#include "data/store/timer_queue.h"
#include "pagestore/db.h"
#include "pagestore/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::data::store {
namespace {

namespace ps = tarnwick::pagestore;
using SteadyClock = std::chrono::steady_clock;

// How long opening a file waits while another handle (another process, the store tool) holds the
// page store's lock on it. Only callers of that file wait; every other path goes on. Not retried: a
// second wait would only double the stall of a file that stays locked.
constexpr auto kFileLockWait = std::chrono::seconds(30);
// How long `Halt` waits for operations in progress before it leaves their files open for the exit
// (nothing is lost: every commit is already durable).
constexpr auto kHaltWait = std::chrono::seconds(5);
// How long a batched put waits for companions before its commit. Short, since each waiting put holds
// a request thread; puts arriving while a commit flushes gather for the next one anyway.
constexpr auto kBatchDelay = std::chrono::milliseconds(2);

std::atomic<std::int64_t> timeoutNanos{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

struct TestHook {
  std::mutex mutex;
  std::function<void(HookPoint, std::string_view)> hook;
};
TestHook& testHook() {
  static TestHook* const hook = new TestHook();  // never destroyed: files may open while the process exits
  return *hook;
}

void runTestHook(HookPoint point, std::string_view path) {
  std::function<void(HookPoint, std::string_view)> hook;
  {
    std::lock_guard lock(testHook().mutex);
    hook = testHook().hook;
  }
  if (hook) hook(point, path);
}

// The error that a page-store invariant failure on a damaged file becomes at this boundary.
Error damaged(std::string_view path, std::string_view what) {
  return Error(fmt::format("{}: damaged datastore file: {}", path, what));
}

// Runs `fn` (giving a Result or Status) and turns a page-store invariant failure into an error value.
template <class F>
auto guarded(std::string_view path, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Panic& e) {
    return damaged(path, e.what());
  }
}

class DS;
// Removes a file just marked closed from the cache and ends it.
void shutClosed(DS& ds);

// The files this thread holds leases on (a lease is released on the thread that took it), so that
// closing a file never waits for the thread that asks for the close. Plain data, so that reaching it
// costs no initialisation check; leases beyond the first few are not recorded, and a close then waits
// for them up to its bound like for any other thread's.
struct ThreadLeases {
  static constexpr int kRecorded = 8;
  const DS* files[kRecorded];
  int recorded;
  int unrecorded;

  void Add(const DS* ds) {
    if (recorded < kRecorded) {
      files[recorded++] = ds;
    } else {
      ++unrecorded;
    }
  }
  void Remove(const DS* ds) {
    for (int i = recorded - 1; i >= 0; --i) {
      if (files[i] == ds) {
        std::copy(files + i + 1, files + recorded, files + i);
        --recorded;
        return;
      }
    }
    if (unrecorded > 0) --unrecorded;
  }
  bool Holds(const DS* ds) const { return std::find(files, files + recorded, ds) != files + recorded; }
};
thread_local ThreadLeases leasedHere{};

bool leasedByThisThread(const DS* ds) {
  return leasedHere.Holds(ds);
}

// Keeps one count of a file's in-use counter; the file cannot be closed while a lease on it lives.
// A borrowed lease relies on its caller to keep the file alive; an owned one keeps it alive itself.
class Lease {
 public:
  Lease() = default;
  // Adopts a count already taken on `ds`.
  static Lease Borrowed(DS& ds) { return Lease(&ds, nullptr); }
  static Lease Owned(std::shared_ptr<DS> ds) {
    DS* raw = ds.get();
    return Lease(raw, std::move(ds));
  }
  Lease(Lease&& other) noexcept : ds_(std::exchange(other.ds_, nullptr)), owner_(std::move(other.owner_)) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      Release();
      ds_ = std::exchange(other.ds_, nullptr);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~Lease() { Release(); }
  void Release();
  // Makes the lease keep its file alive, for leases that outlive the caller's reference.
  void Own();
  DS& operator*() const { return *ds_; }
  DS* operator->() const { return ds_; }

 private:
  Lease(DS* ds, std::shared_ptr<DS> owner) : ds_(ds), owner_(std::move(owner)) { leasedHere.Add(ds_); }

  DS* ds_ = nullptr;
  std::shared_ptr<DS> owner_;
};

// Wakes closers waiting for a file's count to reach zero (they wait with a deadline, which an atomic
// wait cannot do). Used only when a closer has announced itself, so operations never take it.
struct Closers {
  std::mutex mutex;
  std::condition_variable wake;
};
Closers& closers() {
  static Closers* const closers = new Closers();  // never destroyed, as the cache
  return *closers;
}

// The in-use counter and the close state of one file, packed in one word so that starting an
// operation is one compare-and-swap and no lock.
class UseState {
 public:
  static constexpr std::uint32_t kClosed = 1u << 31;   // closed for good: no operation may start
  static constexpr std::uint32_t kExpired = 1u << 30;  // idle timer fired while in use: close at zero
  static constexpr std::uint32_t kWaiting = 1u << 29;  // a closer waits for the count to reach zero
  static constexpr std::uint32_t kCount = kWaiting - 1;

  explicit UseState(std::uint32_t initial) : word_(initial) {}

  bool TryStart() {
    std::uint32_t v = word_.load();
    do {
      if (v & kClosed) return false;
    } while (!word_.compare_exchange_weak(v, v + 1));
    return true;
  }
  // True when this made the count zero with an expired timer (the caller then closes the file).
  bool Finish() {
    const std::uint32_t v = word_.fetch_sub(1) - 1;
    if ((v & kCount) != 0) return false;
    if (v & kWaiting) {
      std::lock_guard lock(closers().mutex);
      closers().wake.notify_all();
    }
    return (v & kExpired) != 0;
  }
  // Marks the file closed when nothing is in progress and `onlyExpired` allows it. True when this
  // call closed it; false when it is in use (or, with `onlyExpired`, no longer expired) or closed.
  bool TryClose(bool onlyExpired) {
    std::uint32_t v = word_.load();
    while (!(v & kClosed) && (v & kCount) == 0 && (!onlyExpired || (v & kExpired))) {
      if (word_.compare_exchange_weak(v, kClosed)) return true;
    }
    return false;
  }
  // The idle timer fired: closes at once when nothing is in progress, else marks the file expired.
  // True when this call closed it.
  bool Expire() {
    std::uint32_t v = word_.load();
    while (!(v & kClosed)) {
      const std::uint32_t next = (v & kCount) == 0 ? kClosed : (v | kExpired);
      if (word_.compare_exchange_weak(v, next)) return next == kClosed;
    }
    return false;
  }
  void ClearExpired() {
    if (word_.load() & kExpired) word_.fetch_and(~kExpired);
  }
  bool Closed() const { return (word_.load() & kClosed) != 0; }
  // Waits until the file is closed, closing it at the first moment nothing is in progress. False
  // when `deadline` passed first (the file then stays open).
  bool CloseWhenIdle(SteadyClock::time_point deadline) {
    for (;;) {
      std::uint32_t v = word_.load();
      if (v & kClosed) return true;
      if ((v & kCount) == 0) {
        if (word_.compare_exchange_weak(v, kClosed)) return true;
        continue;
      }
      if (!(v & kWaiting) && !word_.compare_exchange_weak(v, v | kWaiting)) continue;
      // A finisher lowers the count before it takes the mutex to wake us, so the test under the
      // mutex cannot miss it.
      auto idle = [&] {
        const std::uint32_t w = word_.load();
        return (w & kClosed) || (w & kCount) == 0;
      };
      std::unique_lock lock(closers().mutex);
      if (deadline == SteadyClock::time_point::max()) {
        closers().wake.wait(lock, idle);
      } else if (!closers().wake.wait_until(lock, deadline, idle)) {
        return false;
      }
    }
  }

 private:
  std::atomic<std::uint32_t> word_;
};

class Cache;
Cache& files();

// Group commit of the writes to one file: a writer that finds no commit in progress commits at once,
// together with the writes queued meanwhile; writes that arrive during a commit go in the next one,
// led by the first of them. So concurrent writers share flushes without any of them waiting for a
// timer. Each writer is answered once the commit holding its write is durable, with its own write's
// result: a write that fails is taken out and run alone.
//
// Waiters sleep on one counter of events (a commit ended, a leader named) rather than on a condition
// of the lock, so that the end of a commit wakes its writers with one call and none of them queues
// for the lock again.
class WriteGroup {
 public:
  using Fn = std::function<Status(ps::Tx&)>;

  Status Run(ps::DB& db, const Fn& fn) {
    // Whether it commits or waits for another's commit, this thread now waits for a flush: its
    // owner may give its other work to another thread meanwhile, so that more writers gather here.
    WillBlock();
    Pending me{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    const std::uint32_t commit = next_;  // the commit this write goes in
    bool lead = !committing_;
    committing_ = true;
    lock.unlock();
    while (!lead) {
      const std::uint32_t seen = events_.load(std::memory_order_acquire);
      const std::uint32_t done = done_.load(std::memory_order_acquire);
      if (static_cast<std::int32_t>(done - commit) >= 0) break;  // in order, wrapping
      if (me.lead.load(std::memory_order_acquire)) {
        lead = true;
        break;
      }
      events_.wait(seen, std::memory_order_acquire);
    }
    if (lead) {
      lock.lock();
      std::vector<Pending*> group;
      group.swap(queue_);
      ++next_;
      lock.unlock();
      this->commit(db, group);
      // Publishes every member's result; no member of the group is touched after. Before the next
      // leader is named, so that the numbers of finished commits only grow.
      done_.store(commit, std::memory_order_release);
      lock.lock();
      if (queue_.empty()) {
        committing_ = false;
      } else {
        queue_.front()->lead.store(true, std::memory_order_release);
      }
      lock.unlock();
      events_.fetch_add(1, std::memory_order_release);
      events_.notify_all();
    }
    if (me.raised) std::rethrow_exception(me.raised);
    if (me.solo) return db.Update(fn);
    return me.result;
  }

 private:
  struct Pending {
    const Fn* fn;
    std::atomic<bool> lead{false};  // set for the first writer queued behind a commit, to lead the next
    // Written by the leader before it publishes the commit's end.
    bool solo = false;
    Status result;
    std::exception_ptr raised;
  };

  // Runs the group's writes in one transaction and settles every member's result.
  void commit(ps::DB& db, std::vector<Pending*> group) {
    while (!group.empty()) {
      std::size_t failed = group.size();
      Status result;
      std::exception_ptr raised;
      try {
        result = db.Update([&](ps::Tx& tx) -> Status {
          for (std::size_t i = 0; i < group.size(); ++i) {
            Status r = (*group[i]->fn)(tx);
            if (!r) {
              failed = i;
              return r;
            }
          }
          return Ok();
        });
      } catch (...) {
        raised = std::current_exception();
      }
      if (raised) {
        for (Pending* p : group) p->raised = raised;
        break;
      }
      if (!result && IsEqual(result.error(), ps::ErrReaderOnThisThread)) {
        // The committing thread holds a reader: each write runs alone, on its own thread.
        for (Pending* p : group) p->solo = true;
        break;
      }
      if (failed < group.size()) {
        group[failed]->solo = true;
        group.erase(group.begin() + static_cast<std::ptrdiff_t>(failed));
        continue;
      }
      for (Pending* p : group) p->result = result;
      break;
    }
  }

  std::mutex mu_;
  bool committing_ = false;               // a leader is running or about to run a commit; guarded by mu_
  std::vector<Pending*> queue_;           // writes for the next commit; guarded by mu_
  std::uint32_t next_ = 1;                // the number of the next commit to take the queue; guarded by mu_
  std::atomic<std::uint32_t> done_{0};    // the number of the last commit whose writers are settled
  std::atomic<std::uint32_t> events_{0};  // counts commits ended and leaders named; waited on
};

// The page-store handle of one file on disk. Paths written in other forms name other buckets of the
// same file; they share this one handle, as two handles cannot hold one file.
struct Handle {
  std::unique_ptr<ps::DB> db;
  WriteGroup writes;
  int users = 0;  // open `DS` entries using it; guarded by the cache's lock
  std::optional<std::pair<dev_t, ino_t>> id;
};

// One open datastore file. Callers keep it as their `Storer`; once it has been closed, its operations
// run on the file the cache holds (or reopens) under the same path, and fail with "not exist" once
// that file has been deleted (a dropped datastore is never recreated through an old handle).
class DS final : public Storer, public std::enable_shared_from_this<DS> {
 public:
  DS(std::string path, std::shared_ptr<Handle> handle)
      : path_(std::move(path)), handle_(std::move(handle)), use_(1) {}

  const std::string& Path() const { return path_; }
  ps::DB& db() { return *handle_->db; }
  const std::shared_ptr<Handle>& handle() const { return handle_; }
  UseState& use() { return use_; }
  Timer& timer() { return *timer_; }
  void SetTimer(std::shared_ptr<Timer> timer) { timer_ = std::move(timer); }

  // Ends the file: stops its timer and gives up its handle (null when already done). Runs under the
  // cache's write lock, once the file is marked closed.
  std::shared_ptr<Handle> Shut() {
    if (timer_) timer_->Stop();
    return std::move(handle_);
  }

  // Re-arms the idle timer for a lease just taken. An expiry that came while the file was in use is
  // forgotten first: one that comes after the re-arm (a deadline may already have passed) must stay
  // marked, or the file would never close. At worst the file then closes early and reopens.
  void KeepAlive() {
    use_.ClearExpired();
    timer_->Reset(Timeout());
  }

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<std::unique_ptr<Iterator>> Iter(std::string_view from, std::string_view to) override;
  Result<std::string> Max() override;
  Result<std::string> Min() override;
  Status Put(std::string_view key, std::string_view value) override;
  Status PutBatched(std::string_view key, std::string_view value) override;
  Status PutAll(const std::vector<std::pair<std::string, std::string>>& pairs) override;
  std::vector<Status> PutEach(const std::vector<std::pair<std::string, std::string_view>>& pairs) override;

 private:
  // A lease on this file, or on the file now held under its path when this one has been closed.
  Status Start(Lease& lease);
  // Runs fn(bucket) in a read-only transaction on the bucket of this file (or of its reopened file).
  template <class F>
  Status read(F&& fn);
  // The bucket of this file in `tx`, or "Bucket not found for <path>".
  Result<ps::Bucket*> bucket(ps::Tx& tx) const;
  Result<std::string> edgeKey(bool last);

  const std::string path_;
  std::shared_ptr<Handle> handle_;
  // Where reads of the newest snapshot find this file's bucket (its handle and name never change).
  mutable ps::BucketHint bucketHint_;
  UseState use_;
  std::shared_ptr<Timer> timer_;
};

void Lease::Release() {
  if (!ds_) return;
  DS* ds = std::exchange(ds_, nullptr);
  leasedHere.Remove(ds);
  if (ds->use().Finish() && ds->use().TryClose(true)) shutClosed(*ds);
  owner_.reset();
}

void Lease::Own() {
  if (!owner_) owner_ = ds_->shared_from_this();
}

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Makes sure the file's bucket exists, writing only when it is missing (reading leaves the file as
// it is, so read-only traffic never rewrites it).
Status ensureBucket(ps::DB& db, const std::string& name) {
  bool exists = false;
  TW_TRY(guarded(name, [&] {
    return db.View([&](ps::Tx& tx) -> Status {
      exists = tx.Bucket(name) != nullptr;
      return Ok();
    });
  }));
  if (exists) return Ok();
  return guarded(name, [&] {
    return db.Update([&](ps::Tx& tx) -> Status {
      TW_TRY(tx.CreateBucketIfNotExists(name));
      return Ok();
    });
  });
}

class Cache {
 public:
  // A lease on the open file of `name`, opening it first; `mayCreate` false fails with "not exist"
  // instead of creating a file that is absent.
  Result<Lease> Acquire(std::string_view name, bool mayCreate);
  std::shared_ptr<DS> Find(std::string_view name);
  // The file Find gives, without taking a share of it.
  const DS* FindOpen(std::string_view name);
  void Close(std::string_view name);
  Status Drop(std::string_view name);
  Status Replace(std::string_view name, const std::string& replacement);
  void Halt(Duration bound);
  // Takes one more user of the handle of `ds`, on which the caller holds a lease; `Unshare` gives it
  // back (the last user closes the handle).
  std::shared_ptr<Handle> Share(const DS& ds) {
    std::unique_lock lock(mutex_);
    ++ds.handle()->users;
    return ds.handle();
  }
  void Unshare(const std::shared_ptr<Handle>& handle) {
    std::unique_lock lock(mutex_);
    release(handle);
  }
  // Removes a closed file from the map (if it is still there) and ends it.
  void Shut(DS& ds) {
    std::unique_lock lock(mutex_);
    shutLocked(ds);
  }

 private:
  // Marks a path as being opened or dropped: other callers of that path wait until it is settled.
  class PathClaim;
  // Holds a file (by its canonical path, so across written forms) while the page store opens or the
  // cache deletes it.
  class FileClaim;

  void shutLocked(DS& ds) {
    std::shared_ptr<DS> keep;  // the map's reference may be the last one
    auto it = files_.find(ds.Path());
    if (it != files_.end() && it->second.get() == &ds) {
      keep = std::move(it->second);
      files_.erase(it);
    }
    if (auto handle = ds.Shut()) release(handle);
  }
  // Drops one user of a handle; the last one closes it (a failure is reported on standard output).
  void release(const std::shared_ptr<Handle>& handle) {
    if (--handle->users > 0) return;
    if (handle->id) {
      auto it = handles_.find(*handle->id);
      if (it != handles_.end() && it->second == handle) handles_.erase(it);
    }
    if (auto closed = handle->db->Close(); !closed)
      std::fprintf(stdout, "%s\n", closed.error().Text().c_str());
    handle->db.reset();
  }
  // Opens the file without holding the cache's lock; the caller holds the path's claim.
  Result<std::shared_ptr<DS>> openFile(const std::string& path, bool mayCreate);
  // Waits until nothing is in progress on the file (up to `deadline`), then ends it. False when the
  // file stays open: the deadline passed, or the calling thread itself holds a lease on it.
  bool closeNow(const std::shared_ptr<DS>& ds, SteadyClock::time_point deadline) {
    if (leasedByThisThread(ds.get())) return false;
    if (!ds->use().CloseWhenIdle(deadline)) return false;
    // Whoever marked it closed, make sure it is out of the map and ended before returning.
    Shut(*ds);
    return true;
  }

  std::shared_mutex mutex_;
  std::condition_variable_any settled_;  // a claim on a path or a file was given up
  std::unordered_map<std::string, std::shared_ptr<DS>, PathHash, std::equal_to<>> files_;
  std::set<std::string, std::less<>> claimedPaths_;
  std::set<std::string, std::less<>> claimedFiles_;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Handle>> handles_;
};

class Cache::PathClaim {
 public:
  // Takes the claim once no one else holds it; `lock` is the cache's lock, held.
  PathClaim(Cache& cache, std::unique_lock<std::shared_mutex>& lock, std::string_view path)
      : cache_(cache), path_(path) {
    cache_.settled_.wait(lock, [&] { return !cache_.claimedPaths_.contains(path_); });
    cache_.claimedPaths_.insert(path_);
  }
  ~PathClaim() {
    {
      std::unique_lock lock(cache_.mutex_);
      cache_.claimedPaths_.erase(path_);
    }
    cache_.settled_.notify_all();
  }

 private:
  Cache& cache_;
  const std::string path_;
};

class Cache::FileClaim {
 public:
  FileClaim(Cache& cache, const std::string& path) : cache_(cache) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(path, ec);
    file_ = ec ? path : canonical.string();
    std::unique_lock lock(cache_.mutex_);
    cache_.settled_.wait(lock, [&] { return !cache_.claimedFiles_.contains(file_); });
    cache_.claimedFiles_.insert(file_);
  }
  ~FileClaim() {
    {
      std::unique_lock lock(cache_.mutex_);
      cache_.claimedFiles_.erase(file_);
    }
    cache_.settled_.notify_all();
  }

 private:
  Cache& cache_;
  std::string file_;
};

Cache& files() {
  // Never destroyed: idle timers may fire while the process exits.
  static Cache* const cache = new Cache();
  return *cache;
}

void shutClosed(DS& ds) {
  files().Shut(ds);
}

Result<Lease> Cache::Acquire(std::string_view name, bool mayCreate) {
  {
    std::shared_lock lock(mutex_);
    auto it = files_.find(name);
    if (it != files_.end() && it->second->use().TryStart()) {
      Lease lease = Lease::Owned(it->second);
      lock.unlock();
      lease->KeepAlive();
      return lease;
    }
  }
  std::optional<PathClaim> claim;  // given up after the lock (its release takes the lock)
  std::unique_lock lock(mutex_);
  claim.emplace(*this, lock, name);  // waits while the path is being opened or dropped
  auto it = files_.find(name);
  if (it != files_.end()) {
    if (it->second->use().TryStart()) {
      Lease lease = Lease::Owned(it->second);
      lock.unlock();
      lease->KeepAlive();
      return lease;
    }
    shutLocked(*it->second);  // closed, not yet removed by its closer
  }
  lock.unlock();
  const std::string path(name);
  TW_TRY_ASSIGN(std::shared_ptr<DS> ds, openFile(path, mayCreate));
  lock.lock();
  files_.emplace(path, ds);
  lock.unlock();
  return Lease::Owned(std::move(ds));  // made with a count of one, timer armed
}

Result<std::shared_ptr<DS>> Cache::openFile(const std::string& path, bool mayCreate) {
  FileClaim claim(*this, path);
  auto fileId = [&]() -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair(info.st_dev, info.st_ino);
  };
  const auto id = fileId();
  if (!id && !mayCreate) return Error::System("open " + path, ENOENT);

  std::shared_ptr<Handle> handle;
  if (id) {
    std::unique_lock lock(mutex_);
    if (auto it = handles_.find(*id); it != handles_.end()) {
      handle = it->second;
      ++handle->users;
    }
  }
  if (!handle) {
    runTestHook(HookPoint::Opening, path);
    ps::Options options;
    options.Timeout = kFileLockWait;
    options.MaxBatchDelay = kBatchDelay;
    TW_TRY_ASSIGN(auto db, guarded(path, [&] { return ps::DB::Open(path, 0666, options); }));
    handle = std::make_shared<Handle>();
    handle->db = std::move(db);
    handle->id = fileId();
    handle->users = 1;
    std::unique_lock lock(mutex_);
    if (handle->id) handles_[*handle->id] = handle;
  }
  if (auto ensured = ensureBucket(*handle->db, path); !ensured) {
    std::unique_lock lock(mutex_);
    release(handle);
    return ensured.error();
  }
  auto ds = std::make_shared<DS>(path, std::move(handle));
  std::weak_ptr<DS> weak = ds;
  ds->SetTimer(TimerQueue::Shared().NewTimer([weak] {
    auto file = weak.lock();
    if (!file || file->timer().Pending()) return;  // gone, or used again since the timer fired
    if (file->use().Expire()) {
      files().Shut(*file);
    } else if (file->timer().Pending()) {
      file->use().ClearExpired();  // re-armed while the mark was being set
    }
  }));
  ds->timer().Reset(Timeout());
  return ds;
}

// The files this thread found last: a request looks the same few files up again and again (the
// rate limits, sessions, users, tokens, settings), so each thread keeps them and takes no shared
// lock for them. A file that is not closed is the cache's entry for its path (a file leaves the map
// only once marked closed), so a remembered one is right for as long as it stays open.
struct RecentFiles {
  static constexpr std::size_t kKept = 8;
  struct Entry {
    std::string name;
    std::shared_ptr<DS> ds;
  };
  std::array<Entry, kKept> entries;
  std::size_t next = 0;  // the entry replaced next, round robin
};
thread_local RecentFiles recentFiles;

const DS* Cache::FindOpen(std::string_view name) {
  for (auto& entry : recentFiles.entries) {
    if (entry.ds && entry.name == name && !entry.ds->use().Closed()) return entry.ds.get();
  }
  return Find(name).get();  // remembers it for the next call; the map keeps it while it is open
}

std::shared_ptr<DS> Cache::Find(std::string_view name) {
  RecentFiles& recent = recentFiles;
  for (auto& entry : recent.entries) {
    if (!entry.ds || entry.name != name) continue;
    if (!entry.ds->use().Closed()) return entry.ds;
    entry.ds.reset();  // closed: its entry is found again below, or the path is gone
    break;
  }
  std::shared_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end() || it->second->use().Closed()) return nullptr;
  RecentFiles::Entry* slot = nullptr;
  for (auto& entry : recent.entries)
    if (entry.ds && entry.name == name) slot = &entry;
  if (slot == nullptr) {
    for (auto& entry : recent.entries)
      if (!entry.ds && slot == nullptr) slot = &entry;
  }
  if (slot == nullptr) {
    slot = &recent.entries[recent.next];
    recent.next = (recent.next + 1) % RecentFiles::kKept;
  }
  slot->name.assign(name);
  slot->ds = it->second;
  return it->second;
}

void Cache::Close(std::string_view name) {
  std::shared_ptr<DS> ds;
  {
    std::shared_lock lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return;
    ds = it->second;
  }
  (void)closeNow(ds, SteadyClock::time_point::max());
}

Status Cache::Drop(std::string_view name) {
  const std::string path(name);
  std::optional<PathClaim> claim;
  std::unique_lock lock(mutex_);
  // While the claim is held no one opens the path: an old handle then finds the file gone, and no
  // write can reach the file between its close and its deletion.
  claim.emplace(*this, lock, path);
  std::shared_ptr<DS> ds;
  if (auto it = files_.find(path); it != files_.end()) ds = it->second;
  lock.unlock();
  if (ds && !closeNow(ds, SteadyClock::time_point::max()))
    return Error(fmt::format("remove {}: in use by the caller", path));
  // Nor under another written form of the path while it is being deleted.
  FileClaim file(*this, path);
  runTestHook(HookPoint::Unlinking, path);
  if (::unlink(path.c_str()) != 0) return Error::System(fmt::format("remove {}", path), errno);
  return Ok();
}

Status Cache::Replace(std::string_view name, const std::string& replacement) {
  const std::string path(name);
  std::optional<PathClaim> claim;
  std::unique_lock lock(mutex_);
  // As in Drop: no one opens the path between the close and the rename, so no write reaches the old
  // file after it has been replaced.
  claim.emplace(*this, lock, path);
  std::shared_ptr<DS> ds;
  if (auto it = files_.find(path); it != files_.end()) ds = it->second;
  lock.unlock();
  if (ds && !closeNow(ds, SteadyClock::time_point::max()))
    return Error(fmt::format("replace {}: in use by the caller", path));
  FileClaim file(*this, path);
  if (::rename(replacement.c_str(), path.c_str()) != 0)
    return Error::System(fmt::format("rename {} to {}", replacement, path), errno);
  return Ok();
}

void Cache::Halt(Duration bound) {
  std::vector<std::shared_ptr<DS>> open;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [name, ds] : files_) open.push_back(ds);
  }
  const auto deadline = SteadyClock::now() + bound;
  for (const auto& ds : open) (void)closeNow(ds, deadline);
}

// The walk of a key range; holds a lease on its file from creation until `Close`.
class KvIterator final : public Iterator {
 public:
  // `bucket` belongs to `tx`; the cursor is made in place (cursors are not meant to be moved).
  KvIterator(Lease lease, std::unique_ptr<ps::Tx> tx, ps::Bucket* bucket, std::string from, std::string to)
      : lease_(std::move(lease)),
        tx_(std::move(tx)),
        cursor_(bucket->Cursor()),
        reverse_(!to.empty() && ps::CompareKeys(from, to) > 0),
        from_(std::move(from)),
        to_(std::move(to)) {}
  ~KvIterator() override { (void)Close(); }

  Status Close() override {
    if (!tx_) return Ok();
    (void)Key();  // the current pair stays readable after the transaction ends
    (void)Value();
    auto rolledBack = tx_->Rollback();
    tx_.reset();
    // The idle time runs from the walk's end: while the iterator lives its file cannot close anyway,
    // so re-arming here instead of at every step keeps the same file open for the same time.
    lease_->KeepAlive();
    lease_.Release();
    return rolledBack;
  }
  const Error* Err() const override { return err_ ? &*err_ : nullptr; }
  // Copied out of the transaction on first use after each step (a count needs neither).
  const std::string& Key() const override {
    if (!keyCopied_) key_.assign(current_.key), keyCopied_ = true;
    return key_;
  }
  const std::string& Value() const override {
    if (!valueCopied_) value_.assign(current_.value), valueCopied_ = true;
    return value_;
  }
  std::string_view KeyView() const override { return tx_ ? current_.key : std::string_view(Key()); }
  std::string_view ValueView() const override { return tx_ ? current_.value : std::string_view(Value()); }

  bool Next() override {
    if (!tx_) {
      err_ = Error("iterator closed");
      return false;
    }
    if (broken_) return false;
    ps::KeyValue kv;
    try {
      if (!seeked_) {
        seeked_ = true;
        kv = first();
      } else {
        kv = reverse_ ? cursor_.Prev() : cursor_.Next();
      }
    } catch (const Panic& e) {
      broken_ = true;  // the cursor's position is unknown: the walk ends here
      current_ = {};
      keyCopied_ = valueCopied_ = false;
      err_ = damaged(lease_->Path(), e.what());
      return false;
    }
    if (kv.key.data() == nullptr) return false;
    if (!to_.empty()) {
      const int order = ps::CompareKeys(kv.key, to_);
      if (reverse_ ? order < 0 : order > 0) return false;
    }
    current_ = kv;  // views valid while the transaction lives
    keyCopied_ = valueCopied_ = false;
    err_.reset();
    return true;
  }

 private:
  ps::KeyValue first() {
    if (!reverse_) return from_.empty() ? cursor_.First() : cursor_.Seek(from_);
    // The greatest key not greater than `from`.
    ps::KeyValue kv = cursor_.Seek(from_);
    if (kv.key.data() == nullptr) return cursor_.Last();
    if (kv.key == from_) return kv;
    return cursor_.Prev();
  }

  Lease lease_;
  std::unique_ptr<ps::Tx> tx_;
  ps::Cursor cursor_;
  const bool reverse_;
  const std::string from_;
  const std::string to_;
  ps::KeyValue current_;
  mutable std::string key_;
  mutable std::string value_;
  mutable bool keyCopied_ = false;
  mutable bool valueCopied_ = false;
  std::optional<Error> err_;
  bool seeked_ = false;
  bool broken_ = false;
};

Status DS::Start(Lease& lease) {
  if (use_.TryStart()) {
    // The caller holds a reference to this file for the whole operation.
    lease = Lease::Borrowed(*this);
    KeepAlive();
    return Ok();
  }
  // Closed: reopen the file under the same path, but never create it anew (it has been dropped).
  TW_TRY_ASSIGN(lease, files().Acquire(path_, false));
  return Ok();
}

template <class F>
Status DS::read(F&& fn) {
  Lease lease;
  TW_TRY(Start(lease));
  DS& ds = *lease;
  // The transaction lives on this stack and ends on every way out, also when the engine raises.
  return guarded(path_, [&]() -> Status {
    return ds.db().Read([&](ps::Tx& tx) -> Status {
      TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
      fn(*bucket);
      return Ok();
    });
  });
}

Result<ps::Bucket*> DS::bucket(ps::Tx& tx) const {
  ps::Bucket* bucket = tx.Bucket(path_, bucketHint_);
  if (bucket == nullptr) return Error(fmt::format("Bucket not found for {}", path_));
  return bucket;
}

Status DS::Delete(std::string_view key) {
  Lease lease;
  TW_TRY(Start(lease));
  DS& ds = *lease;
  return guarded(path_, [&] {
    return ds.handle_->writes.Run(ds.db(), [&](ps::Tx& tx) -> Status {
      TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
      return bucket->Delete(key);
    });
  });
}

Status DS::Put(std::string_view key, std::string_view value) {
  Lease lease;
  TW_TRY(Start(lease));
  DS& ds = *lease;
  return guarded(path_, [&] {
    return ds.handle_->writes.Run(ds.db(), [&](ps::Tx& tx) -> Status {
      TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
      return bucket->Put(key, value);
    });
  });
}

Status DS::PutBatched(std::string_view key, std::string_view value) {
  Lease lease;
  TW_TRY(Start(lease));
  DS& ds = *lease;
  return guarded(path_, [&] {
    // Repeatable, as a batch asks: the same put again gives the same file.
    return ds.db().Batch([&](ps::Tx& tx) -> Status {
      TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
      return bucket->Put(key, value);
    });
  });
}

Status DS::PutAll(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Lease lease;
  TW_TRY(Start(lease));
  DS& ds = *lease;
  return guarded(path_, [&] {
    return ds.db().Update([&](ps::Tx& tx) -> Status {
      TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
      for (const auto& [key, value] : pairs) TW_TRY(bucket->Put(key, value));
      return Ok();
    });
  });
}

std::vector<Status> DS::PutEach(const std::vector<std::pair<std::string, std::string_view>>& pairs) {
  std::vector<Status> results(pairs.size());
  Lease lease;
  Status committed = Start(lease);
  if (committed) {
    DS& ds = *lease;
    committed = guarded(path_, [&] {
      return ds.handle_->writes.Run(ds.db(), [&](ps::Tx& tx) -> Status {
        TW_TRY_ASSIGN(ps::Bucket * bucket, ds.bucket(tx));
        // A pair the bucket refuses leaves the transaction as it was: its error is kept, the rest go on.
        // Run again (when another write of the group fails), every result is made anew.
        for (std::size_t i = 0; i < pairs.size(); ++i)
          results[i] = bucket->Put(pairs[i].first, pairs[i].second);
        return Ok();
      });
    });
  }
  if (!committed) std::fill(results.begin(), results.end(), committed);
  return results;
}

Result<std::string> DS::Get(std::string_view key) {
  std::string value;
  TW_TRY(read([&](ps::Bucket& bucket) {
    if (auto found = bucket.Get(key); found.data() != nullptr) value.assign(found);
  }));
  return value;
}

Result<std::string> DS::edgeKey(bool last) {
  std::string key;
  TW_TRY(read([&](ps::Bucket& bucket) {
    ps::Cursor cursor = bucket.Cursor();
    key.assign((last ? cursor.Last() : cursor.First()).key);
  }));
  return key;
}

Result<std::string> DS::Max() {
  return edgeKey(true);
}
Result<std::string> DS::Min() {
  return edgeKey(false);
}

Result<std::unique_ptr<Iterator>> DS::Iter(std::string_view from, std::string_view to) {
  Lease lease;
  TW_TRY(Start(lease));
  lease.Own();  // the iterator may outlive the caller's reference to this file
  DS& ds = *lease;
  TW_TRY_ASSIGN(std::unique_ptr<ps::Tx> tx, ds.db().Begin(false));
  auto bucket = guarded(path_, [&] { return ds.bucket(*tx); });
  if (!bucket) {
    (void)tx->Rollback();
    return bucket.error();
  }
  return std::unique_ptr<Iterator>(
      new KvIterator(std::move(lease), std::move(tx), *bucket, std::string(from), std::string(to)));
}

}  // namespace

Result<std::shared_ptr<Storer>> Open(std::string_view name) {
  // An open file is handed out as it is: its operations re-arm its timer, and reopen it should it
  // close before they start.
  if (auto open = files().Find(name)) return std::shared_ptr<Storer>(std::move(open));
  TW_TRY_ASSIGN(Lease lease, files().Acquire(name, true));
  return std::shared_ptr<Storer>(lease->shared_from_this());
}

std::shared_ptr<Storer> Find(std::string_view name) {
  return files().Find(name);
}

const Storer* FindOpen(std::string_view name) {
  return files().FindOpen(name);
}

Status Create(std::string_view name) {
  TW_TRY_ASSIGN(Lease lease, files().Acquire(name, true));
  // Opening made sure of the bucket; again in case the file was replaced on disk since (a read when
  // it is there).
  return ensureBucket(lease->db(), lease->Path());
}

void Close(std::string_view name) {
  files().Close(name);
}

Status Drop(std::string_view name) {
  return files().Drop(name);
}

Status CopySnapshot(std::string_view name, const std::string& dest, unsigned mode) {
  TW_TRY_ASSIGN(Lease lease, files().Acquire(name, false));
  DS& ds = *lease;
  return guarded(ds.Path(), [&]() -> Status {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Error::System("open " + dest, errno);
    Status copied = [&]() -> Status {
      TW_TRY_ASSIGN(std::unique_ptr<ps::Tx> tx, ds.db().Begin(false));
#if defined(__linux__)
      // Reserving the blocks at once spares the file system a reservation per page of the copy (and
      // a full disk shows before anything is written); where it cannot, the writes reserve them.
      if (::fallocate(fd, 0, 0, static_cast<off_t>(tx->Size())) != 0 && errno != EOPNOTSUPP &&
          errno != ENOSYS) {
        const int err = errno;
        (void)tx->Rollback();
        return Error::System("fallocate " + dest, err);
      }
#endif
      Status written = tx->Copy([fd](const void* data, std::size_t size) {
        return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
      });
      (void)tx->Rollback();
      return written;
    }();
    if (::close(fd) != 0 && copied) return Error::System("close " + dest, errno);
    return copied;
  });
}

namespace {

// Holds a user of the file's handle, so that a reopen of the same file shares the handle and its pin
// (a second handle would know nothing of the pin and reuse its pages), and the pin, which must end
// before the handle closes.
class HandlePin final : public PinnedCopy {
 public:
  HandlePin(std::shared_ptr<Handle> handle, std::unique_ptr<ps::PinnedSnapshot> pin)
      : handle_(std::move(handle)), pin_(std::move(pin)) {}
  ~HandlePin() override {
    pin_.reset();
    files().Unshare(handle_);
  }
  std::string_view Head() const override { return pin_->Head(); }
  std::uint64_t Size() const override { return pin_->Size(); }
  int Descriptor() const override { return pin_->Descriptor(); }

 private:
  std::shared_ptr<Handle> handle_;
  std::unique_ptr<ps::PinnedSnapshot> pin_;
};

}  // namespace

Result<std::shared_ptr<const PinnedCopy>> PinCopy(std::string_view name) {
  TW_TRY_ASSIGN(Lease lease, files().Acquire(name, false));
  std::shared_ptr<Handle> handle = files().Share(*lease);
  auto pin = handle->db->Pin();
  if (!pin) {
    files().Unshare(handle);
    return pin.error();
  }
  return std::shared_ptr<const PinnedCopy>(std::make_shared<HandlePin>(std::move(handle), std::move(*pin)));
}

Status CheckFile(const std::string& path, std::string_view bucket) {
  ps::Options options;
  options.ReadOnly = true;
  return guarded(path, [&]() -> Status {
    TW_TRY_ASSIGN(std::unique_ptr<ps::DB> db, ps::DB::Open(path, 0, options));
    std::vector<Error> problems;
    Status viewed = db->View([&](ps::Tx& tx) -> Status {
      problems = tx.Check();
      if (!bucket.empty() && tx.Bucket(bucket) == nullptr)
        problems.push_back(Error(fmt::format("Bucket not found for {}", bucket)));
      return Ok();
    });
    (void)db->Close();
    TW_TRY(viewed);
    if (problems.empty()) return Ok();
    std::string text;
    constexpr std::size_t kShown = 3;
    for (std::size_t i = 0; i < problems.size() && i < kShown; ++i) {
      if (i > 0) text += "; ";
      text += problems[i].Text();
    }
    return damaged(path, text);
  });
}

Status Replace(std::string_view name, const std::string& replacement) {
  return files().Replace(name, replacement);
}

void Halt() {
  files().Halt(kHaltWait);
}

void Halt(Duration bound) {
  files().Halt(bound);
}

void SetFileTimeout(Duration timeout) {
  timeoutNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}

Duration Timeout() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(timeoutNanos.load()));
}

void SetTestHook(std::function<void(HookPoint point, std::string_view path)> hook) {
  std::lock_guard lock(testHook().mutex);
  testHook().hook = std::move(hook);
}

}  // namespace tarnwick::data::store
