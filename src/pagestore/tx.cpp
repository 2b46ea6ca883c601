// Transactions: snapshots, their memory, the copy-on-write commit, rollback and page inspection.
#include "base/panic.h"
#include "pagestore/internal.h"

#include <fmt/format.h>

namespace tarnwick::pagestore {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// close() uses this to add a finished transaction's figures to the totals of the database or of a
// reader stripe. A field added to TxStats must be added here too, or it is lost there.
TxStats& TxStats::operator+=(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
  return *this;
}

// A writer works under the next transaction ID: begun on a record with txid 41, it runs as 42.
// `beginMeta_` keeps the record as it was at the start, which Page() relies on.
Tx::Tx(pagestore::DB* db, bool writable, const Meta& meta)
    : db_(db), writable_(writable), meta_(meta), beginMeta_(meta), root_(this, meta.root) {
  if (writable_) meta_.txid += 1;
}

// Ends a transaction that was neither committed nor rolled back; `db_` is null once either has
// happened.
Tx::~Tx() {
  if (!db_) return;
  try {
    rollback();
  } catch (const std::exception&) {
    // A damaged freelist cannot be reloaded; the transaction still ends.
    if (db_) close();
  }
}

std::int64_t Tx::Size() const {
  return static_cast<std::int64_t>(meta_.pgid * meta_.pageSize);
}

Cursor Tx::Cursor() {
  return root_.Cursor();
}
Bucket* Tx::Bucket(std::string_view name) {
  return root_.NestedBucket(name);
}
// Finds a bucket through a remembered leaf position. The hint applies to one committed snapshot,
// so a writer, whose tree may differ from it, takes the ordinary lookup. The index, key and bucket
// flag are checked again before the entry is used, so a hint that does not fit costs only the
// normal search.
Bucket* Tx::Bucket(std::string_view name, BucketHint& hint) {
  if (!db_ || writable_) return Bucket(name);
  pagestore::Bucket::Place at;
  if (hint.Find(meta_.txid, at.page, at.index)) {
    const PageRef p = page(at.page);
    if (p.IsLeaf() && at.index < p.Count()) {
      const PageRef::LeafElem e = p.Leaf(at.index);
      if (e.key == name && (e.flags & kBucketLeafFlag) != 0) return root_.openBucket(e.value);
    }
  }
  pagestore::Bucket* found = root_.nestedBucket(name, &at);
  if (found != nullptr && at.known) hint.Keep(meta_.txid, at.page, at.index);
  return found;
}

// Reads the hint without a lock. Version 0 means it was never filled and an odd version that a
// write is under way; the second load of the version shows whether a write came in between. The
// output arguments may have been changed even when the result is false.
bool BucketHint::Find(Txid txid, Pgid& page, std::uint32_t& index) const {
  const std::uint64_t version = version_.load();
  if (version == 0 || (version & 1) != 0 || txid_.load() != txid) return false;
  page = page_.load();
  index = index_.load();
  return version_.load() == version;
}

// Takes the version from even to odd to claim the slot and to the next even number when done, so
// the first write goes 0, 1, 2. A thread that loses the exchange drops its hint instead of
// waiting.
void BucketHint::Keep(Txid txid, Pgid page, std::uint32_t index) {
  std::uint64_t version = version_.load();
  // Another thread writing it keeps its own snapshot's place, as good as this one.
  if ((version & 1) != 0 || !version_.compare_exchange_strong(version, version + 1)) return;
  txid_.store(txid);
  page_.store(page);
  index_.store(index);
  version_.store(version + 2);
}

Result<Bucket*> Tx::CreateBucket(std::string_view name) {
  return root_.CreateBucket(name);
}
Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_.CreateBucketIfNotExists(name);
}
Status Tx::DeleteBucket(std::string_view name) {
  return root_.DeleteBucket(name);
}

Status Tx::ForEach(const std::function<Status(std::string_view, pagestore::Bucket*)>& fn) {
  if (!db_) return ErrTxClosed;
  return root_.ForEach([&](std::string_view k, std::string_view v) -> Status {
    // A null value pointer marks a nested bucket. An empty value has a non-null pointer, so the
    // pointer is what must be tested, not the length.
    return fn(k, v.data() == nullptr ? root_.NestedBucket(k) : nullptr);
  });
}

// Handlers run in the order added, after a successful commit has closed the transaction; a
// rollback does not run them.
void Tx::OnCommit(std::function<void()> fn) {
  commitHandlers_.push_back(std::move(fn));
}

// Cuts small requests from 64 KiB blocks. A request above 16 KiB, say 20000 bytes, gets a block of
// its own, so the rest of the current block stays usable. Sizes are not rounded up, so the result
// has no particular alignment and suits plain bytes only.
char* Arena::Alloc(std::size_t size) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (size > kBlock / 4) {
    blocks.emplace_back(new char[size]);
    return blocks.back().get();
  }
  if (size > left) {
    blocks.emplace_back(new char[kBlock]);
    cur = blocks.back().get();
    left = kBlock;
  }
  char* p = cur;
  cur += size;
  left -= size;
  return p;
}

std::string_view Arena::Copy(std::string_view bytes) {
  static const char kEmpty[1] = {0};
  if (bytes.empty()) return std::string_view(kEmpty, 0);  // non-null: an empty value is still a value
  char* p = Alloc(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return std::string_view(p, bytes.size());
}

Arena* Tx::arena() {
  if (!arena_) arena_ = std::make_unique<Arena>();
  return arena_.get();
}

std::string_view Tx::copyBytes(std::string_view bytes) {
  return arena()->Copy(bytes);
}

// Provides `count` adjacent pages in a zeroed buffer, which `pages_` holds until writePages(). The
// freelist is tried first; an ID of 0 means it had no fitting run, and the file then grows at the
// high water mark.
Result<PageRef> Tx::allocate(std::size_t count) {
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  const std::size_t bytes = count * ps;
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[bytes]());
  Pgid id = d.freelist.Allocate(count);
  if (id == 0) {
    id = meta_.pgid;
    // One page more than the run needs: with ID 100, three pages and 4096-byte pages this is 104 *
    // 4096 = 425984. The mapping is enlarged before the mark moves, so a failure leaves the mark
    // as it was.
    const std::uint64_t minsz = (id + count + 1) * ps;
    if (minsz >= d.datasz) {
      if (auto st = d.mmap(minsz, true); !st) return st.error().Wrap("mmap allocate error: ");
    }
    meta_.pgid += count;
  }
  StoreLE<std::uint64_t>(buf.get(), id);
  // Holds the number of pages after the first, so a run of three stores 2; writePages() adds the
  // one back.
  StoreLE<std::uint32_t>(buf.get() + 12, static_cast<std::uint32_t>(count - 1));
  PageRef ref{buf.get(), bytes};
  pages_[id] = std::move(buf);
  stats_.PageCount++;
  stats_.PageAlloc += static_cast<std::int64_t>(bytes);
  return ref;
}

// Frees the whole run, using the overflow count in its header. It is filed under this
// transaction's ID, the same one rollback() uses to undo it.
void Tx::freePage(Pgid id) {
  PageRef p = page(id);
  db_->impl_->freelist.Free(meta_.txid, id, p.Overflow());
}

// Guards the inner commit(). If that throws, the transaction is rolled back unless it has already
// closed, as it has when a commit handler throws, and the exception goes on to the caller.
Status Tx::Commit() {
  if (managed_) AssertFailed("managed tx commit not allowed");
  if (!db_) return ErrTxClosed;
  if (!writable_) return ErrTxNotWritable;
  try {
    return commit();
  } catch (...) {
    if (db_) rollback();
    throw;
  }
}

Status Tx::commit() {
  auto& d = *db_->impl_;
  if (!root_.changed()) {
    // Nothing to write: the commit ends as a rollback would, without a write or a flush, so a store
    // that is only read keeps its bytes and its modification time.
    auto handlers = std::move(commitHandlers_);
    // Closing first releases the writer lock, so a handler can begin a write transaction itself;
    // the handlers were moved out beforehand to be at hand afterwards.
    close();
    for (auto& handler : handlers) handler();
    return Ok();
  }
  auto start = Clock::now();
  // Comes before the spill, so that underfilled nodes are merged before pages are allocated and
  // written for them.
  root_.rebalance();
  if (stats_.Rebalance > 0) stats_.RebalanceTime += Clock::now() - start;

  start = Clock::now();
  if (auto st = root_.spill(); !st) {
    rollback();
    return st;
  }
  stats_.SpillTime += Clock::now() - start;
  // Spilling gives the root node a new page, so the record must take over the new root ID before
  // it is written.
  meta_.root.root = root_.bucket_.root;

  // The old freelist page is released before the new list is counted and encoded, so it is itself
  // among the entries written.
  freePage(meta_.freelist);
  auto run = allocate((kPageHeaderSize + 8 * d.freelist.Count()) / d.pageSize + 1);
  if (!run) {
    rollback();
    return run.error();
  }
  EncodeFreelist(const_cast<std::uint8_t*>(run->data), run->size, d.freelist.All());
  meta_.freelist = run->Id();

  start = Clock::now();
  // The pages go out before the meta record that points to them; the other way round, a crash in
  // between could leave a record naming pages that were not written.
  if (auto st = writePages(); !st) {
    rollback();
    return st;
  }
  if (d.options.StrictMode) {
    // Runs before the meta page is written. A failure throws out of here, and Commit() rolls the
    // transaction back.
    check(meta_, [](const Error& e) -> bool { Invariant("check fail: " + e.Text()); });
  }
  if (auto st = writeMeta(); !st) {
    rollback();
    return st;
  }
  stats_.WriteTime += Clock::now() - start;

  auto handlers = std::move(commitHandlers_);
  close();
  for (auto& handler : handlers) handler();
  return Ok();
}

// Writes the buffered runs and flushes them. Joining neighbours relies on `pages_` being walked in
// ascending page order.
Status Tx::writePages() {
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  auto runSize = [&](const std::uint8_t* p) {
    return (static_cast<std::uint64_t>(LoadLE<std::uint32_t>(p + 12)) + 1) * ps;
  };
  // Runs that lie side by side in the file go out in one write.
  constexpr std::uint64_t kMaxJoined = 4 << 20;
  std::vector<std::uint8_t> joined;
  for (auto it = pages_.begin(); it != pages_.end();) {
    const Pgid start = it->first;
    std::uint64_t bytes = 0;
    auto end = it;
    for (; end != pages_.end(); ++end) {
      const std::uint64_t size = runSize(end->second.get());
      if (size > kMaxAllocSize) {
        Invariant(fmt::format("page run of {} bytes at page {} is too large to write", size, end->first));
      }
      // A run at page 10 of two pages is joined by one at page 12, but not by one at 13. The first
      // run is exempt from the test, so a run above 4 MiB is still written, by itself.
      if (end != it && (end->first != start + bytes / ps || bytes + size > kMaxJoined)) break;
      bytes += size;
    }
    Status st;
    // A single run is written straight from its buffer, which saves the copy into `joined`.
    if (std::next(it) == end) {
      st = d.ops->WriteAt(d.fd, it->second.get(), bytes, start * ps);
    } else {
      joined.resize(bytes);
      std::uint64_t at = 0;
      for (auto run = it; run != end; ++run) {
        const std::uint64_t size = runSize(run->second.get());
        std::memcpy(joined.data() + at, run->second.get(), size);
        at += size;
      }
      st = d.ops->WriteAt(d.fd, joined.data(), bytes, start * ps);
    }
    if (!st) return st;
    for (; it != end; ++it) stats_.Write++;
  }
  if (!d.options.NoSync) {
    if (auto st = d.ops->Sync(d.fd); !st) return st;
  }
  pages_.clear();
  return Ok();
}

Status Tx::writeMeta() {
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  std::vector<std::uint8_t> buf(ps, 0);
  WriteMetaPage(buf.data(), meta_);
  // Successive commits alternate between the first two pages: txid 42 writes page 0 and 43 writes
  // page 1, so the previous record stays in place.
  const std::uint64_t offset = (meta_.txid % 2) * ps;

  std::lock_guard lock(d.metalock);
  // The page overwritten holds the older record; put it back if the write or its flush fails, so a
  // half-written record never survives beside a freelist that has been rolled back.
  std::vector<std::uint8_t> old(d.data + offset, d.data + offset + ps);
  Status st = d.ops->WriteAt(d.fd, buf.data(), ps, offset);
  if (st && !d.options.NoSync) st = d.ops->Sync(d.fd);
  if (!st) {
    if (d.ops->WriteAt(d.fd, old.data(), ps, offset) && !d.options.NoSync) (void)d.ops->Sync(d.fd);
    return st;
  }
  // Published only after the write, and the flush if enabled, have succeeded.
  d.publishMeta(Meta::Decode(buf.data() + kMetaOffset));
  stats_.Write++;
  return Ok();
}

Status Tx::Rollback() {
  if (managed_) AssertFailed("managed tx rollback not allowed");
  if (!db_) return ErrTxClosed;
  rollback();
  return Ok();
}

// Undoes the transaction's freelist changes and rereads the committed list, then closes. `meta_`
// is swapped only for the read and restored, so it again holds this transaction's ID. If the
// reload fails the transaction is still closed, which releases the writer lock, before the
// exception continues.
void Tx::rollback() {
  if (!db_) return;
  if (writable_) {
    auto& d = *db_->impl_;
    d.freelist.Rollback(meta_.txid);
    pages_.clear();
    Meta current = d.currentMeta();
    Meta saved = meta_;
    meta_ = current;  // read the committed freelist page from the mapping
    try {
      d.freelist.Reload(page(current.freelist));
    } catch (...) {
      meta_ = saved;
      close();
      throw;
    }
    meta_ = saved;
  }
  close();
}

void Tx::close() {
  auto& d = *db_->impl_;
  if (writable_) {
    // The figures are read before the lock is released, since the next writer may then change the
    // freelist.
    const auto freeN = static_cast<std::int64_t>(d.freelist.FreeCount());
    const auto pendingN = static_cast<std::int64_t>(d.freelist.PendingCount());
    const auto inuse = static_cast<std::int64_t>(d.freelist.Size());
    pages_.clear();
    d.rwtx = nullptr;
    d.unlockWriter();
    std::lock_guard lock(d.statlock);
    d.stats.FreePageN = freeN;
    d.stats.PendingPageN = pendingN;
    d.stats.FreeAlloc = (freeN + pendingN) * d.pageSize;
    d.stats.FreelistInuse = inuse;
    d.stats.TxStats += stats_;
  } else {
    ReaderStripe& s = d.stripes[static_cast<std::size_t>(readerSlot_)];
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.readers.begin(), s.readers.end(), [&](const ReaderEntry& r) {
      return r.txid == meta_.txid && r.thread == readerThread_;
    });
    // Order among the readers does not matter, so the last entry fills the gap and no others have
    // to shift.
    if (it != s.readers.end()) {
      *it = s.readers.back();
      s.readers.pop_back();
      s.refreshMin();
    }
    s.stats += stats_;
    // Wakes threads waiting for a blocked stripe once its last reader has gone.
    if (s.blocked && s.readers.empty()) s.cv.notify_all();
  }
  // A null `db_` is the mark of an ended transaction that the other methods test.
  db_ = nullptr;
}

// Describes a page as of the transaction's start. A page beyond that high water mark gives an
// empty optional, while one beyond the mapping is an error. The snapshot's freelist is decoded on
// the first call and kept sorted for the binary search.
Result<std::optional<PageInfo>> Tx::Page(Pgid id) {
  if (!db_) return ErrTxClosed;
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  if (id >= beginMeta_.pgid) return std::optional<PageInfo>();
  if (id >= d.datasz / ps) return Error(fmt::format("page {}: out of bounds: {}", id, d.datasz / ps));
  if (!snapshotFree_) {
    snapshotFree_ = std::make_unique<std::vector<Pgid>>();
    try {
      *snapshotFree_ = DecodeFreelist(page(beginMeta_.freelist));
    } catch (const Panic& e) {
      // Dropped again so that a later call retries the decoding instead of searching an empty
      // list.
      snapshotFree_.reset();
      return Error(e.what());
    }
    std::sort(snapshotFree_->begin(), snapshotFree_->end());
  }
  const std::uint8_t* p = d.data + id * ps;
  PageInfo info;
  info.ID = id;
  info.Count = LoadLE<std::uint16_t>(p + 10);
  info.OverflowCount = static_cast<int>(LoadLE<std::uint32_t>(p + 12));
  const bool free = std::binary_search(snapshotFree_->begin(), snapshotFree_->end(), id);
  // The freelist decides first, because a freed page can still carry the type flag of its former
  // use.
  info.Type = free ? "free" : PageKindName(LoadLE<std::uint16_t>(p + 8));
  return std::optional<PageInfo>(std::move(info));
}

}  // namespace tarnwick::pagestore
