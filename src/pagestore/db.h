// The page store: an ordered, transactional key/value store held as a copy-on-write B+tree in one file
// of fixed-size pages (format in layout.h), read through a read-only memory mapping.
//
// Threads. A `DB` is safe to use from many threads: one writable transaction at a time, any number of
// read-only ones beside it. A `Tx` and everything obtained from it (buckets, cursors, keys, values)
// belong to one thread at a time; a read-only transaction counts as held by the thread that began it.
// A thread holds one transaction at a time on a handle, because of what waits for what:
//   - A writable `Begin` (and so `Update` and `Batch`) waits while another writable transaction is
//     open; it never waits for readers.
//   - A commit that must grow the mapping waits until every open read-only transaction has ended, since
//     their views point into the old mapping; new read-only transactions wait behind it. When the
//     committing thread itself holds a read-only transaction on the handle, that wait could never end:
//     the commit fails with `ErrReaderOnThisThread` instead (rolled back, other readers undisturbed).
//   - `Batch` from a thread that holds a read-only transaction runs its function alone, as `Update`.
//   - `Close` waits for the writable transaction and for every read-only one to end; called from a
//     thread that holds a read-only transaction it fails with `ErrReaderOnThisThread`.
//
// Views. Keys and values are byte strings as `std::string_view`; views returned by `Get`, `ForEach` and
// cursors point into the mapping (or the writable transaction's own memory) and stay valid until their
// transaction ends. `Put` copies its key and value.
//
// Errors are values (errors.h); a broken invariant of the engine (a damaged file, a defect) raises a
// `tarnwick::Panic` with the invariant's text, after which Update, View and the Tx destructor roll back.
#pragma once

#include "base/error.h"
#include "pagestore/errors.h"
#include "pagestore/layout.h"

#include <sys/types.h>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick::pagestore {

class DB;
class Tx;
class Bucket;
struct Node;
struct Arena;

// The writes and flushes of the engine go through this seam (every page write of a commit, the meta
// write, the new-file write and their flushes), so tests can inject failures. Implementations must be
// thread-safe only as far as one writer at a time calls them.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Writes all `size` bytes at byte `offset` of `fd`.
  virtual Status WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) = 0;
  // Makes the written data durable (fdatasync).
  virtual Status Sync(int fd) = 0;
};
// pwrite and fdatasync, with errors "write: ..." and "fdatasync: ...".
std::shared_ptr<FileOps> SystemFileOps();

// How a handle is opened and runs; fixed for the handle's life.
struct Options {
  // How long Open waits for the file's lock while another handle (in this process or another) holds
  // it, before it fails with "timeout"; 0 tries once.
  std::chrono::nanoseconds Timeout{0};
  // Opens an existing file for reading only: never creates, grows or writes it; handles opened so may
  // share the file with each other but not with a writing handle; a writable Begin fails with
  // `ErrDatabaseReadOnly`.
  bool ReadOnly = false;
  // Checks the file at every commit; the first problem raises "check fail: ...".
  bool StrictMode = false;
  // Skips both flushes of a commit.
  bool NoSync = false;
  // A batch runs once it holds this many calls (see `DB::Batch`).
  int MaxBatchSize = 1000;
  // ... or once this long has passed since its first call.
  std::chrono::nanoseconds MaxBatchDelay = std::chrono::milliseconds(10);
  // The file-operations seam; null means `SystemFileOps()`.
  std::shared_ptr<FileOps> Ops;
};
inline const Options DefaultOptions{};

// Counters of one transaction; adding two adds every field.
struct TxStats {
  std::int64_t PageCount = 0;  // page runs allocated
  std::int64_t PageAlloc = 0;  // bytes allocated
  std::int64_t CursorCount = 0;
  std::int64_t NodeCount = 0;  // nodes read from pages
  std::int64_t NodeDeref = 0;  // nodes copied out of the mapping before a remap
  std::int64_t Rebalance = 0;
  std::chrono::nanoseconds RebalanceTime{0};
  std::int64_t Split = 0;
  std::int64_t Spill = 0;
  std::chrono::nanoseconds SpillTime{0};
  std::int64_t Write = 0;  // page runs written, meta page included
  std::chrono::nanoseconds WriteTime{0};

  TxStats& operator+=(const TxStats& other);
};

struct Stats {
  std::int64_t FreePageN = 0;      // free ids after the last writable transaction
  std::int64_t PendingPageN = 0;   // pending ids then
  std::int64_t FreeAlloc = 0;      // (free + pending) * page size
  std::int64_t FreelistInuse = 0;  // 16 + 8 * (free + pending)
  std::int64_t TxN = 0;            // read-only transactions begun since open
  std::int64_t OpenTxN = 0;        // read-only transactions open now
  pagestore::TxStats TxStats;      // sum over ended transactions
};

struct BucketStats {
  std::int64_t BranchPageN = 0;
  std::int64_t BranchOverflowN = 0;
  std::int64_t LeafPageN = 0;
  std::int64_t LeafOverflowN = 0;
  std::int64_t KeyN = 0;
  std::int64_t Depth = 0;
  std::int64_t BranchAlloc = 0;
  std::int64_t BranchInuse = 0;
  std::int64_t LeafAlloc = 0;
  std::int64_t LeafInuse = 0;
  std::int64_t BucketN = 0;
  std::int64_t InlineBucketN = 0;
  std::int64_t InlineBucketInuse = 0;

  // Adds every field except Depth, which takes the larger.
  void Add(const BucketStats& other);
};

// What page inspection reports: Type is the kind name, or "free" for a page on the freelist.
struct PageInfo {
  Pgid ID = 0;
  std::string Type;
  int Count = 0;
  int OverflowCount = 0;
};

struct Info {
  const void* Data = nullptr;  // start of the mapping
  int PageSize = 0;
};

// One element seen by a cursor. The end is an empty `key` with null data; a nested bucket has a key
// and a `value` with null data. Views valid until the transaction ends.
struct KeyValue {
  std::string_view key;
  std::string_view value;
  std::uint32_t flags = 0;
};

// Walks one bucket's elements in key order. Used by one thread, within its transaction's life.
// Moving after the transaction has ended raises "assertion failed: tx closed".
class Cursor {
 public:
  explicit Cursor(pagestore::Bucket* bucket);

  pagestore::Bucket* Bucket() const { return bucket_; }
  KeyValue First();
  KeyValue Last();
  KeyValue Next();
  KeyValue Prev();
  // The first element whose key is at or after `seek`.
  KeyValue Seek(std::string_view seek);
  // Deletes the element at the cursor; the cursor does not move. Errors: tx closed, tx not writable,
  // incompatible value (a nested bucket).
  Status Delete();

 private:
  friend class pagestore::Bucket;
  struct ElemRef {
    PageRef page;
    Node* node = nullptr;
    int index = 0;
    bool IsLeaf() const;
    int Count() const;
  };

  KeyValue nextSlow();
  KeyValue prevSlow();
  bool stepToSiblingLeafPage(bool forward);
  KeyValue seek(std::string_view key);
  void search(std::string_view key, Pgid pgid);
  void push(Pgid pgid, bool atEnd);
  static Pgid childPgid(const ElemRef& ref);
  static KeyValue external(KeyValue kv);
  void first();
  void last();
  KeyValue next();
  KeyValue prevFrom();
  KeyValue keyValue() const;
  void prefetchNextLeaf() const;
  Node* node();
  void checkOpen() const;

  pagestore::Bucket* bucket_;
  boost::container::small_vector<ElemRef, 8> stack_;
};

// A named, ordered key space with its own B+tree; may hold nested buckets beside plain keys.
// Owned by its transaction; pointers to buckets stay valid until the transaction ends.
class Bucket {
 public:
  Bucket(pagestore::Tx* tx, BucketRecord record);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  pagestore::Tx* Tx() const { return tx_; }
  Pgid Root() const { return bucket_.root; }
  bool Writable() const;
  pagestore::Cursor Cursor();

  // The nested bucket, or null (also for a plain key of that name). (A C++ class cannot have a member
  // named like itself, so the lookup that Tx calls `Bucket` is `NestedBucket` here.)
  pagestore::Bucket* NestedBucket(std::string_view name);
  Result<pagestore::Bucket*> CreateBucket(std::string_view key);
  Result<pagestore::Bucket*> CreateBucketIfNotExists(std::string_view key);
  Status DeleteBucket(std::string_view key);

  // The value, or a view with null data when the key is absent or names a nested bucket.
  std::string_view Get(std::string_view key);
  // Errors, in the order tested: tx closed, tx not writable, key required, key too large, value too
  // large, incompatible value (the key names a nested bucket).
  Status Put(std::string_view key, std::string_view value);
  // An absent key is no error; incompatible value when the seek lands on a nested bucket.
  Status Delete(std::string_view key);
  Result<std::uint64_t> NextSequence();
  // Calls fn(key, value) in key order (value with null data for a nested bucket); stops at its first
  // error, which it returns.
  Status ForEach(const std::function<Status(std::string_view, std::string_view)>& fn);
  BucketStats Stats();

  // How full a page is filled when a node is split (clamped to 0.1..1.0). 0.5 for every new object.
  double FillPercent = 0.5;

 private:
  friend class pagestore::Cursor;
  friend class pagestore::Tx;
  friend class pagestore::DB;
  friend struct Node;
  friend class Checker;

  pagestore::Bucket* openBucket(std::string_view value);
  // The leaf element of exactly `key` (a nested bucket's has the bucket flag and its record as value),
  // or one with null key data when there is none; `at`, when given, is set to the element's leaf page
  // and index when it was found through the pages.
  struct Place {
    Pgid page = 0;
    std::uint32_t index = 0;
    bool known = false;
  };
  PageRef::LeafElem find(std::string_view key, Place* at = nullptr);
  pagestore::Bucket* nestedBucket(std::string_view name, Place* at);
  PageRef::LeafElem findThroughCursor(std::string_view key);
  Node* node(Pgid pgid, Node* parent);
  void pageNode(Pgid id, PageRef& page, Node*& node);
  void rebalance();
  Status spill();
  bool inlineable() const;
  // Whether this bucket or one below it has anything to write at commit.
  bool changed() const;
  std::size_t maxInlineBucketSize() const;
  std::string_view write(Arena& arena);
  void dereference();
  void free();
  void forEachPage(std::unordered_set<Pgid>& seen, const std::function<void(PageRef, int)>& fn);
  void forEachPageNode(const std::function<void(PageRef, Node*, int)>& fn);
  void forEachPageNodeAt(Pgid pgid, int depth, std::unordered_set<Pgid>& seen,
                         const std::function<void(PageRef, Node*, int)>& fn);

  BucketRecord bucket_;
  pagestore::Tx* tx_;
  std::map<std::string, pagestore::Bucket*, std::less<>> buckets_;  // writable only
  PageRef page_;                                                    // inline page, if inline
  Node* rootNode_ = nullptr;
  std::unordered_map<Pgid, Node*> nodes_;  // writable only
};

// Where one top-level bucket's record was found in one snapshot (its leaf page and place there), for
// later read-only transactions of the same snapshot (the same ID on the same handle): a snapshot never
// changes, so they find it there too without a search, and check its name there before taking it.
// One hint serves one bucket name of one handle; safe to share between threads (readers load it, the
// first reader of a newer snapshot rewrites it).
class BucketHint {
 public:
  BucketHint() = default;
  BucketHint(const BucketHint&) = delete;
  BucketHint& operator=(const BucketHint&) = delete;

 private:
  friend class Tx;
  bool Find(Txid txid, Pgid& page, std::uint32_t& index) const;
  void Keep(Txid txid, Pgid page, std::uint32_t index);

  // Even when settled, odd while a thread writes the fields; 0 until the first Keep. Every access is
  // sequentially consistent, so a reader that saw a field being written also sees the count change.
  std::atomic<std::uint64_t> version_{0};
  std::atomic<Txid> txid_{0};
  std::atomic<Pgid> page_{0};
  std::atomic<std::uint32_t> index_{0};
};

// A transaction: a snapshot named by the meta record current when it began. Read-only transactions
// run beside each other and beside the one writable transaction. Destroying an open transaction rolls
// it back. Everything obtained from it is valid until it ends; afterwards operations give "tx closed".
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Txid ID() const { return meta_.txid; }
  pagestore::DB* DB() const { return db_; }
  // Bytes of the snapshot: high-water mark * page size.
  std::int64_t Size() const;
  bool Writable() const { return writable_; }
  TxStats Stats() const { return stats_; }

  // A cursor over the root bucket, whose keys are the top-level bucket names.
  pagestore::Cursor Cursor();
  pagestore::Bucket* Bucket(std::string_view name);
  // As `Bucket(name)`; a read-only transaction first takes the bucket from `hint` when the hint is of
  // this snapshot, and else leaves it there for the next transaction. `hint` must only ever be used
  // with `name` on this handle.
  pagestore::Bucket* Bucket(std::string_view name, BucketHint& hint);
  Result<pagestore::Bucket*> CreateBucket(std::string_view name);
  Result<pagestore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  // Calls fn(name, bucket) for every top-level key in order (bucket null for a plain key).
  Status ForEach(const std::function<Status(std::string_view, pagestore::Bucket*)>& fn);
  // Called in order on the committing thread after a successful commit (writer lock released).
  void OnCommit(std::function<void()> fn);

  // Errors: tx closed, tx not writable, or a write, flush or allocation error after which the
  // transaction has been rolled back and the file still holds the previous commit.
  Status Commit();
  // Error: tx closed.
  Status Rollback();

  // Every problem of this transaction's view of the file, one error each; empty when healthy.
  std::vector<Error> Check();
  using Writer = std::function<Status(const void* data, std::size_t size)>;
  // Writes a consistent copy of this transaction's snapshot (both meta pages hold its own meta record);
  // gives the bytes written, or the error (with the bytes written so far lost to the caller).
  Result<std::uint64_t> WriteTo(const Writer& w);
  Status Copy(const Writer& w);
  // Writes the copy to a new file at `path` (created or truncated with `mode`), flushed to disk.
  Status CopyFile(const std::string& path, mode_t mode);
  // The page's information; nothing at or above the high-water mark; error: tx closed.
  Result<std::optional<PageInfo>> Page(Pgid id);

 private:
  friend class pagestore::DB;
  friend class pagestore::Bucket;
  friend class pagestore::Cursor;
  friend struct Node;
  friend class Checker;
  Tx(pagestore::DB* db, bool writable, const Meta& meta);

  PageRef page(Pgid id) const;
  // Hints the processor to fetch the start of page `id` (ignored outside the snapshot).
  void prefetch(Pgid id, std::size_t bytes) const;
  Result<PageRef> allocate(std::size_t count);
  void freePage(Pgid id);
  Status commit();
  Status writePages();
  Status writeMeta();
  void rollback();
  void close();
  void check(const Meta& meta, const std::function<bool(const Error&)>& report);
  std::string_view copyBytes(std::string_view bytes);
  Arena* arena();

  pagestore::DB* db_;
  bool writable_;
  bool managed_ = false;
  Meta meta_;
  Meta beginMeta_;  // the snapshot's own record, for copies
  int readerSlot_ = -1;
  std::thread::id readerThread_;  // read-only: the thread that began it
  pagestore::Bucket root_;
  std::optional<pagestore::Bucket> firstBucket_;           // a read-only transaction's first opened bucket
  std::map<Pgid, std::unique_ptr<std::uint8_t[]>> pages_;  // dirty page runs, writable only
  TxStats stats_;
  std::vector<std::function<void()>> commitHandlers_;
  std::unique_ptr<Arena> arena_;  // nodes, buckets and copied bytes owned by this transaction
  std::unique_ptr<std::vector<Pgid>> snapshotFree_;  // the snapshot's free and pending ids, for Page
};

// A snapshot pinned for a copy read from the file itself (sent to a client, say) rather than through
// the mapping. While it lives, no commit rewrites a page of the snapshot: commits free its pages for
// reuse only once it ends. Neither commits nor remaps wait for it, so it may be held for as long as a
// slow client takes; meanwhile writes take new pages instead of reusing freed ones. It must end before
// its DB is destroyed. A closed DB is fine, but the pin's descriptor shares the file's lock, so the
// file cannot be opened again until the pin ends.
class PinnedSnapshot {
 public:
  ~PinnedSnapshot();
  PinnedSnapshot(const PinnedSnapshot&) = delete;
  PinnedSnapshot& operator=(const PinnedSnapshot&) = delete;

  // The copy's first two pages: meta pages that both carry this snapshot's record (as `Tx::WriteTo`).
  std::string_view Head() const { return head_; }
  // Bytes of the copy: the snapshot's high-water mark * page size. From Head().size() on, the copy's
  // bytes are the file's bytes at the same offsets.
  std::uint64_t Size() const { return size_; }
  // The file, open for reading; owned by the pin.
  int Descriptor() const { return fd_; }

 private:
  friend class pagestore::DB;
  PinnedSnapshot() = default;

  DB* db_ = nullptr;
  Txid txid_ = 0;
  std::string head_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// An open page-store file.
class DB {
 public:
  // Opens the store in the file at `path`, or makes a new store there (with `mode`) when no file exists
  // (never with `ReadOnly`). Both meta records and the freelist are checked before anything is mapped
  // past the end of the file or written, so a file that fails to open keeps its exact bytes; a file of
  // 0 bytes is damaged, not new. Errors: the open's system error, "stat error: %s", "meta0 error: %s",
  // "meta1 error: %s", "file size too small", "timeout" (the file stays locked), mapping errors.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode,
                                          const Options& options = DefaultOptions);
  // Closes the handle if it is still open.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const;
  // "DB<%q>".
  std::string String() const;
  pagestore::Info Info() const;

  // Waits for open transactions to end, then unmaps and closes the file. Errors: "db file close: %s",
  // `ErrReaderOnThisThread` (nothing closed).
  Status Close();
  // A writable Begin waits while another writable transaction is open. Errors: database not open,
  // database is read-only (writable, on a handle opened `ReadOnly`).
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Pins the current snapshot for a copy read from the file. Errors: database not open, the
  // descriptor's duplication.
  Result<std::unique_ptr<PinnedSnapshot>> Pin();

  using TxFunc = std::function<Status(Tx&)>;
  // Runs fn in a writable transaction, committed when fn returns no error (else rolled back, fn's error
  // returned). Raises pass through after the rollback.
  Status Update(const TxFunc& fn);
  // Runs fn in a read-only transaction.
  Status View(const TxFunc& fn);
  // As `View`, with the transaction on the caller's stack and fn called directly: a read that
  // allocates nothing to begin and end. fn(Tx&) gives a Status; it must not commit or roll back.
  template <class F>
  Status Read(F&& fn);
  // Runs fn with those of other concurrent callers in one writable transaction (up to MaxBatchSize
  // calls arriving within MaxBatchDelay). fn may run more than once and must give the same result when
  // repeated; a failing fn is re-run alone and its own error (or raise) reaches its caller.
  Status Batch(TxFunc fn);

  pagestore::Stats Stats() const;

  struct Impl;

 private:
  friend class Tx;
  friend class PinnedSnapshot;
  friend class pagestore::Bucket;
  friend class pagestore::Cursor;
  friend struct Node;
  friend class Checker;
  DB();
  Status runManaged(bool writable, const TxFunc& fn);
  // Registers a new reader of the current snapshot on this thread; `tx` is then made on that record.
  struct ReaderStart {
    Meta meta;
    int slot = -1;
    std::thread::id thread;
  };
  Result<ReaderStart> beginReader();
  std::unique_ptr<Impl> impl_;
};

template <class F>
Status DB::Read(F&& fn) {
  TW_TRY_ASSIGN(const ReaderStart start, beginReader());
  Tx tx(this, false, start.meta);  // its destructor ends it on every way out
  tx.readerSlot_ = start.slot;
  tx.readerThread_ = start.thread;
  tx.managed_ = true;
  Status st = fn(tx);
  tx.managed_ = false;
  return st;
}

// The common steps of a walk, inline so that the caller keeps the element in registers: the next or
// previous element of the same leaf page. Nodes, the step to another leaf and the ends take the slow
// paths.
inline KeyValue Cursor::Next() {
  if (!stack_.empty() && bucket_->tx_->db_) [[likely]] {
    ElemRef& top = stack_.back();
    if (!top.node && top.index >= 0 && top.index + 1 < top.page.Count() && top.page.IsLeaf()) {
      ++top.index;
      const auto e = top.page.Leaf(static_cast<std::size_t>(top.index));
      return {e.key, (e.flags & kBucketLeafFlag) ? std::string_view() : e.value, e.flags};
    }
  }
  return nextSlow();
}

inline KeyValue Cursor::Prev() {
  if (!stack_.empty() && bucket_->tx_->db_) [[likely]] {
    ElemRef& top = stack_.back();
    if (!top.node && top.index > 0 && top.index <= top.page.Count() && top.page.IsLeaf()) {
      --top.index;
      const auto e = top.page.Leaf(static_cast<std::size_t>(top.index));
      return {e.key, (e.flags & kBucketLeafFlag) ? std::string_view() : e.value, e.flags};
    }
  }
  return prevSlow();
}

}  // namespace tarnwick::pagestore
