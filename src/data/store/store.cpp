#include "data/store/store.h"

#include "data/store/timer_queue.h"
#include "pagestore/db.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::data::store {
namespace {

namespace ps = tarnwick::pagestore;

std::atomic<std::int64_t> timeoutNanos{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

class DS;
// Removes a file just marked closed from the cache and ends it.
void shutClosed(DS& ds);

// Keeps one count of a file's in-use counter; the file cannot be closed while a lease on it lives.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<DS> ds) : ds_(std::move(ds)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      Release();
      ds_ = std::move(other.ds_);
    }
    return *this;
  }
  ~Lease() { Release(); }
  void Release();
  DS& operator*() const { return *ds_; }
  DS* operator->() const { return ds_.get(); }
  const std::shared_ptr<DS>& Get() const { return ds_; }

 private:
  std::shared_ptr<DS> ds_;
};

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
    if (v & kWaiting) word_.notify_all();
    return (v & kExpired) != 0;
  }
  // Marks the file closed when nothing is in progress and `onlyExpired` allows it. True when this
  // call closed it; false when it is in use (or, with `onlyExpired`, no longer expired) or closed.
  bool TryClose(bool onlyExpired) {
    std::uint32_t v = word_.load();
    while (!(v & kClosed) && (v & kCount) == 0 && (!onlyExpired || (v & kExpired))) {
      if (word_.compare_exchange_weak(v, kClosed)) {
        if (v & kWaiting) word_.notify_all();
        return true;
      }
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
  void ClearExpired() { word_.fetch_and(~kExpired); }
  bool Closed() const { return (word_.load() & kClosed) != 0; }
  // Waits until the file is closed, closing it at the first moment nothing is in progress. True when
  // this call closed it.
  bool CloseWhenIdle() {
    for (;;) {
      std::uint32_t v = word_.load();
      if (v & kClosed) return false;
      if ((v & kCount) == 0) {
        if (word_.compare_exchange_weak(v, kClosed)) return true;
        continue;
      }
      if (!(v & kWaiting)) {
        if (!word_.compare_exchange_weak(v, v | kWaiting)) continue;
        v |= kWaiting;
      }
      word_.wait(v);
    }
  }

 private:
  std::atomic<std::uint32_t> word_;
};

class Cache;
Cache& files();

// The page-store handle of one file on disk. Paths written in other forms name other buckets of the
// same file; they share this one handle, as two handles writing one file would corrupt it.
struct Handle {
  std::unique_ptr<ps::DB> db;
  int users = 0;  // open `DS` entries using it; guarded by the cache's write lock
  std::optional<std::pair<dev_t, ino_t>> id;
};

// One open datastore file. Callers keep it as their `Storer`; once it has been closed, its operations
// run on the file the cache holds (or reopens) under the same path.
class DS final : public Storer, public std::enable_shared_from_this<DS> {
 public:
  DS(std::string path, std::shared_ptr<Handle> handle)
      : path_(std::move(path)), handle_(std::move(handle)), use_(1) {}

  const std::string& Path() const { return path_; }
  ps::DB& db() { return *handle_->db; }
  UseState& use() { return use_; }
  Timer& timer() { return *timer_; }
  void SetTimer(std::shared_ptr<Timer> timer) { timer_ = std::move(timer); }

  // Ends the file: stops its timer and gives up its handle (null when already done). Runs under the
  // cache's write lock, once the file is marked closed.
  std::shared_ptr<Handle> Shut() {
    if (timer_) timer_->Stop();
    return std::move(handle_);
  }

  // Re-arms the idle timer for a lease just taken.
  void KeepAlive() {
    if (!timer_->Reset(Timeout())) use_.ClearExpired();
  }

  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<std::unique_ptr<Iterator>> Iter(std::string_view from, std::string_view to) override;
  Result<std::string> Max() override;
  Result<std::string> Min() override;
  Status Put(std::string_view key, std::string_view value) override;

 private:
  // A lease on this file, or on the file now held under its path when this one has been closed.
  Result<Lease> Start();
  // The bucket of this file in `tx`, or "Bucket not found for <path>".
  Result<ps::Bucket*> bucket(ps::Tx& tx) const;
  Result<std::string> edgeKey(bool last);

  const std::string path_;
  std::shared_ptr<Handle> handle_;
  UseState use_;
  std::shared_ptr<Timer> timer_;
};

void Lease::Release() {
  if (!ds_) return;
  std::shared_ptr<DS> ds = std::move(ds_);
  ds_.reset();
  if (ds->use().Finish() && ds->use().TryClose(true)) shutClosed(*ds);
}

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Cache {
 public:
  Result<Lease> Acquire(std::string_view name);
  std::shared_ptr<DS> Find(std::string_view name);
  void Close(std::string_view name);
  void Halt();
  // Removes a closed file from the map (if it is still there) and ends it.
  void Shut(DS& ds) {
    std::unique_lock lock(mutex_);
    shutLocked(ds);
  }

 private:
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
  Result<std::shared_ptr<DS>> openLocked(std::string_view name);
  void closeNow(const std::shared_ptr<DS>& ds) {
    ds->use().CloseWhenIdle();
    // Whoever marked it closed, make sure it is out of the map and ended before returning.
    Shut(*ds);
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<DS>, PathHash, std::equal_to<>> files_;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Handle>> handles_;
};

Cache& files() {
  // Never destroyed: idle timers may fire while the process exits.
  static Cache* const cache = new Cache();
  return *cache;
}

void shutClosed(DS& ds) {
  files().Shut(ds);
}

Result<Lease> Cache::Acquire(std::string_view name) {
  {
    std::shared_lock lock(mutex_);
    auto it = files_.find(name);
    if (it != files_.end() && it->second->use().TryStart()) {
      Lease lease(it->second);
      lock.unlock();
      lease->KeepAlive();
      return lease;
    }
  }
  std::unique_lock lock(mutex_);
  auto it = files_.find(name);
  if (it != files_.end()) {
    if (it->second->use().TryStart()) {
      Lease lease(it->second);
      lock.unlock();
      lease->KeepAlive();
      return lease;
    }
    shutLocked(*it->second);  // closed, not yet removed by its closer
  }
  auto opened = openLocked(name);
  if (!opened) return opened.error();
  return Lease(std::move(*opened));  // made with a count of one, timer armed
}

Result<std::shared_ptr<DS>> Cache::openLocked(std::string_view name) {
  ps::Options options;
  options.Timeout = std::chrono::seconds(30);
  const std::string path(name);
  auto fileId = [&]() -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair(info.st_dev, info.st_ino);
  };
  std::shared_ptr<Handle> handle;
  if (auto id = fileId()) {
    if (auto it = handles_.find(*id); it != handles_.end()) handle = it->second;
  }
  if (!handle) {
    auto db = ps::DB::Open(path, 0666, options);
    if (!db) db = ps::DB::Open(path, 0666, options);
    if (!db) return db.error();
    handle = std::make_shared<Handle>();
    handle->db = std::move(*db);
    handle->id = fileId();
    if (handle->id) handles_[*handle->id] = handle;
  }
  ++handle->users;
  auto created = handle->db->Update([&](ps::Tx& tx) -> Status {
    auto bucket = tx.CreateBucketIfNotExists(path);
    if (!bucket) return bucket.error();
    return Ok();
  });
  if (!created) {
    release(handle);
    return created.error();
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
  files_.emplace(path, ds);
  return ds;
}

std::shared_ptr<DS> Cache::Find(std::string_view name) {
  std::shared_lock lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end() || it->second->use().Closed()) return nullptr;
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
  closeNow(ds);
}

void Cache::Halt() {
  std::vector<std::shared_ptr<DS>> open;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [name, ds] : files_) open.push_back(ds);
  }
  for (const auto& ds : open) closeNow(ds);
}

// Byte-wise order of two keys (as unsigned bytes, a prefix first). Most keys differ from the bound in
// their first 8 bytes, so those are compared as one word before the general comparison.
int compareKeys(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      x = __builtin_bswap64(x);  // big-endian order is byte order
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  return a.compare(b);
}

// The walk of a key range; holds a lease on its file from creation until `Close`.
class KvIterator final : public Iterator {
 public:
  // `bucket` belongs to `tx`; the cursor is made in place (cursors are not meant to be moved).
  KvIterator(Lease lease, std::unique_ptr<ps::Tx> tx, ps::Bucket* bucket, std::string from, std::string to)
      : lease_(std::move(lease)),
        tx_(std::move(tx)),
        cursor_(bucket->Cursor()),
        reverse_(!to.empty() && from > to),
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
    ps::KeyValue kv;
    if (!seeked_) {
      seeked_ = true;
      kv = first();
    } else {
      kv = reverse_ ? cursor_.Prev() : cursor_.Next();
    }
    if (kv.key.data() == nullptr) return false;
    if (!to_.empty()) {
      const int order = compareKeys(kv.key, to_);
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
};

Result<Lease> DS::Start() {
  if (use_.TryStart()) {
    Lease lease(shared_from_this());
    KeepAlive();
    return lease;
  }
  return files().Acquire(path_);
}

Result<ps::Bucket*> DS::bucket(ps::Tx& tx) const {
  ps::Bucket* bucket = tx.Bucket(path_);
  if (bucket == nullptr) return Error(fmt::format("Bucket not found for {}", path_));
  return bucket;
}

Status DS::Delete(std::string_view key) {
  auto lease = Start();
  if (!lease) return lease.error();
  DS& ds = **lease;
  return ds.db().Update([&](ps::Tx& tx) -> Status {
    auto bucket = ds.bucket(tx);
    if (!bucket) return bucket.error();
    return (*bucket)->Delete(key);
  });
}

Status DS::Put(std::string_view key, std::string_view value) {
  auto lease = Start();
  if (!lease) return lease.error();
  DS& ds = **lease;
  return ds.db().Update([&](ps::Tx& tx) -> Status {
    auto bucket = ds.bucket(tx);
    if (!bucket) return bucket.error();
    return (*bucket)->Put(key, value);
  });
}

Result<std::string> DS::Get(std::string_view key) {
  auto lease = Start();
  if (!lease) return lease.error();
  DS& ds = **lease;
  std::string value;
  auto viewed = ds.db().View([&](ps::Tx& tx) -> Status {
    auto bucket = ds.bucket(tx);
    if (!bucket) return bucket.error();
    if (auto found = (*bucket)->Get(key); found.data() != nullptr) value.assign(found);
    return Ok();
  });
  if (!viewed) return viewed.error();
  return Result<std::string>(boost::system::in_place_value, std::move(value));
}

Result<std::string> DS::edgeKey(bool last) {
  auto lease = Start();
  if (!lease) return lease.error();
  DS& ds = **lease;
  std::string key;
  auto viewed = ds.db().View([&](ps::Tx& tx) -> Status {
    auto bucket = ds.bucket(tx);
    if (!bucket) return bucket.error();
    ps::Cursor cursor = (*bucket)->Cursor();
    ps::KeyValue kv = last ? cursor.Last() : cursor.First();
    key.assign(kv.key);
    return Ok();
  });
  if (!viewed) return viewed.error();
  return Result<std::string>(boost::system::in_place_value, std::move(key));
}

Result<std::string> DS::Max() {
  return edgeKey(true);
}
Result<std::string> DS::Min() {
  return edgeKey(false);
}

Result<std::unique_ptr<Iterator>> DS::Iter(std::string_view from, std::string_view to) {
  auto lease = Start();
  if (!lease) return lease.error();
  DS& ds = **lease;
  auto tx = ds.db().Begin(false);
  if (!tx) return tx.error();
  auto bucket = ds.bucket(**tx);
  if (!bucket) {
    (void)(*tx)->Rollback();
    return bucket.error();
  }
  return std::unique_ptr<Iterator>(
      new KvIterator(std::move(*lease), std::move(*tx), *bucket, std::string(from), std::string(to)));
}

}  // namespace

Result<std::shared_ptr<Storer>> Open(std::string_view name) {
  // An open file is handed out as it is: its operations re-arm its timer, and reopen it should it
  // close before they start.
  if (auto open = files().Find(name)) return std::shared_ptr<Storer>(std::move(open));
  auto lease = files().Acquire(name);
  if (!lease) return lease.error();
  return std::shared_ptr<Storer>(lease->Get());
}

std::shared_ptr<Storer> Find(std::string_view name) {
  return files().Find(name);
}

Status Create(std::string_view name) {
  auto lease = files().Acquire(name);
  if (!lease) return lease.error();
  // Opening made the bucket; make it again in case the file was replaced on disk since.
  DS& ds = **lease;
  return ds.db().Update([&](ps::Tx& tx) -> Status {
    auto bucket = tx.CreateBucketIfNotExists(ds.Path());
    if (!bucket) return bucket.error();
    return Ok();
  });
}

void Close(std::string_view name) {
  files().Close(name);
}

Status Drop(std::string_view name) {
  files().Close(name);
  const std::string path(name);
  if (::unlink(path.c_str()) != 0) return Error::System(fmt::format("remove {}", path), errno);
  return Ok();
}

void Halt() {
  files().Halt();
}

void SetFileTimeout(Duration timeout) {
  timeoutNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}

Duration Timeout() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(timeoutNanos.load()));
}

}  // namespace tarnwick::data::store
