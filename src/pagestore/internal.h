// Engine internals shared by the page store's source files: nodes, the freelist, the handle's state.
#pragma once

#include "pagestore/db.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace tarnwick::pagestore {

// A search fetches this much of a page at once, before it reads the header: the probes of its binary
// search then find their elements and keys in flight instead of missing the cache one after another.
inline constexpr std::size_t kSearchPrefetchBytes = 2048;

// Deeper than any healthy tree: walks that get this deep have met a cycle in a damaged file and stop
// with an invariant failure instead of recursing or looping on.
inline constexpr int kMaxTreeDepth = 256;

// One element of a node. Views point into the mapping, a dirty page or the transaction's arena.
struct Inode {
  std::uint32_t flags = 0;
  Pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};

// Bytes an inode takes in a page: its element plus key and value.
inline std::size_t elementSize(const Inode& in) {
  return kElementSize + in.key.size() + in.value.size();
}

// The changeable in-memory form of one page, owned by its transaction's arena.
struct Node {
  pagestore::Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string_view key;
  Pgid pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  Node* root();
  std::size_t minKeys() const { return isLeaf ? 1 : 2; }
  std::size_t size() const;
  std::size_t childIndex(const Node* child) const;
  Node* childAt(std::size_t index);
  Node* nextSibling();
  Node* prevSibling();
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
           std::uint32_t flags);
  void del(std::string_view key);
  void read(PageRef page);
  // Writes the node into a zero-filled page buffer of `size` bytes whose id is already set.
  void write(std::uint8_t* page, std::size_t size) const;
  std::vector<Node*> split(std::size_t pageSize);
  std::size_t splitIndex(std::size_t from, std::size_t threshold) const;
  Status spill();
  void rebalance();
  void removeChild(Node* child);
  void dereference();
  void free();
  Tx& tx() const;
};

// Memory owned by one transaction: nodes, buckets and copied bytes, released when the Tx is destroyed.
struct Arena {
  std::vector<std::unique_ptr<Node>> nodes;  // no allocation until a node is made
  std::vector<std::unique_ptr<Bucket>> buckets;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cur = nullptr;
  std::size_t left = 0;

  std::string_view Copy(std::string_view bytes);
  char* Alloc(std::size_t size);
  Node* NewNode() { return nodes.emplace_back(std::make_unique<Node>()).get(); }
};

// The page allocator: free ids, ids pending release per freeing transaction, and a set of both.
class Freelist {
 public:
  std::vector<Pgid> ids;
  std::map<Txid, std::vector<Pgid>> pending;
  std::unordered_set<Pgid> cache;

  std::size_t FreeCount() const { return ids.size(); }
  std::size_t PendingCount() const;
  std::size_t Count() const { return FreeCount() + PendingCount(); }
  std::size_t Size() const { return kPageHeaderSize + 8 * Count(); }
  // First id of a run of n consecutive free ids (removed from the list), or 0.
  Pgid Allocate(std::size_t n);
  void Free(Txid txid, Pgid id, std::uint32_t overflow);
  void Release(Txid txid);
  void Rollback(Txid txid);
  void Read(PageRef page);
  void Reload(PageRef page);
  bool Freed(Pgid id) const { return cache.count(id) != 0; }
  // Free and pending ids merged, ascending.
  std::vector<Pgid> All() const;
};

// An open read-only transaction as the registry knows it: its snapshot and the thread that began it.
struct ReaderEntry {
  Txid txid = 0;
  std::thread::id thread;
};

// One stripe of the reader registry: readers register their snapshot's txid in the stripe of their
// thread, so beginning and ending read transactions on different threads rarely share a lock.
struct alignas(64) ReaderStripe {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;  // a remap or close waits for this stripe's readers to end
  std::vector<ReaderEntry> readers;
  // The smallest txid of `readers` (max when empty), written under `mu` and read by the writer without
  // it, so that a writer's Begin never waits for readers. Registration stores it before checking the
  // meta sequence; the writer publishes the sequence before reading it (both sequentially consistent).
  std::atomic<Txid> minTxid{std::numeric_limits<Txid>::max()};
  std::int64_t begun = 0;

  void refreshMin() {
    Txid min = std::numeric_limits<Txid>::max();
    for (const ReaderEntry& r : readers) min = std::min(min, r.txid);
    minTxid.store(min, std::memory_order_seq_cst);
  }
  TxStats stats;
};

inline constexpr std::size_t kReaderStripes = 64;

struct BatchRun;

struct DB::Impl {
  pagestore::DB* db = nullptr;
  std::string path;
  int fd = -1;
  const std::uint8_t* data = nullptr;
  std::size_t datasz = 0;
  std::uint64_t mappedPages = 0;  // datasz / pageSize
  std::uint32_t pageSize = 0;
  std::atomic<bool> opened{false};
  Tx* rwtx = nullptr;
  Freelist freelist;
  pagestore::Options options;  // as opened, with `Ops` set
  FileOps* ops = nullptr;      // options.Ops

  // The current meta record, published with a sequence lock so that Begin copies it without a mutex.
  std::atomic<std::uint64_t> metaSeq{0};
  std::array<std::atomic<std::uint64_t>, 8> metaWords{};

  std::mutex metalock;
  // The writer lock; a flag and condition so that it may be released on another thread.
  std::mutex rwmu;
  std::condition_variable rwcv;
  bool writerActive = false;

  mutable std::mutex statlock;
  pagestore::Stats stats;  // writer-side statistics; readers' are summed from the stripes
  std::array<ReaderStripe, kReaderStripes> stripes;
  std::atomic<unsigned> nextStripe{0};

  // The txids of pinned snapshots (`PinnedSnapshot`): counted with the readers when freed pages are
  // released for reuse, never waited for by a remap or a close. The smallest is kept as a stripe's.
  std::mutex pinMu;
  std::vector<Txid> pinned;
  std::atomic<Txid> minPinned{std::numeric_limits<Txid>::max()};
  void refreshMinPinned() {  // under pinMu
    Txid min = std::numeric_limits<Txid>::max();
    for (Txid t : pinned) min = std::min(min, t);
    minPinned.store(min, std::memory_order_seq_cst);
  }

  std::mutex batchMu;
  std::condition_variable batchFull;
  std::shared_ptr<BatchRun> batch;

  Meta currentMeta(std::uint64_t* seq = nullptr) const;
  void publishMeta(const Meta& meta);
  void lockWriter();
  void unlockWriter();
  int readerStripe();
  // Whether the calling thread holds a read-only transaction on this handle.
  bool holdsReader();
  // Holds back new readers and waits until every open one has ended; fails at once, blocking nothing,
  // when the calling thread holds one of them.
  Status blockReaders();
  void unblockReaders();
  // The oldest snapshot still open, read or pinned.
  Txid minReaderTxid();
  // Maps at least `minsz` bytes (rounded by the mapping size rule), waiting for readers; `grow` extends
  // the file to the mapping's size first.
  Status mmap(std::uint64_t minsz, bool grow);
  Status munmap();
  Status close();
};

// Page reads. Every walk (cursors, Get, nodes, checks) comes through these, so they are inline here for
// all the engine's files to share.

// The page run `id` of this transaction: its own dirty run, else the one in the mapping, checked
// against the snapshot's high-water mark and the mapping.
inline PageRef Tx::page(Pgid id) const {
  const auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  if (writable_ && !pages_.empty()) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      const std::uint8_t* p = it->second.get();
      return {p, (static_cast<std::size_t>(LoadLE<std::uint32_t>(p + 12)) + 1) * ps};
    }
  }
  const std::uint64_t npages = std::min<std::uint64_t>(d.mappedPages, meta_.pgid);
  if (id >= npages) Invariant(fmt::format("page {}: out of bounds: {}", id, npages));
  const std::uint8_t* p = d.data + id * ps;
  const std::uint32_t overflow = LoadLE<std::uint32_t>(p + 12);
  if (overflow >= npages - id)
    Invariant(fmt::format("page {}: overflow {} out of bounds: {}", id, overflow, npages));
  if (LoadLE<std::uint64_t>(p) != id) {
    Invariant(fmt::format("page {}: header holds page id {}", id, LoadLE<std::uint64_t>(p)));
  }
  return {p, (static_cast<std::size_t>(overflow) + 1) * ps};
}

// Always inlined: a separate function that only prefetches has no visible effect, so GCC marks it const
// and drops every call to it that it can see.
[[gnu::always_inline]] inline void Tx::prefetch(Pgid id, std::size_t bytes) const {
  const auto& d = *db_->impl_;
  if (id >= std::min<std::uint64_t>(d.mappedPages, meta_.pgid)) return;
  const std::uint8_t* p = d.data + id * d.pageSize;
  bytes = std::min<std::size_t>(bytes, d.pageSize);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

inline void Bucket::pageNode(Pgid id, PageRef& page, Node*& node) {
  page = {};
  node = nullptr;
  if (bucket_.root == 0) {
    if (id != 0) Invariant(fmt::format("inline bucket non-zero page access(2): {} != 0", id));
    if (rootNode_) {
      node = rootNode_;
    } else {
      page = page_;
    }
    return;
  }
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      node = it->second;
      return;
    }
  }
  page = tx_->page(id);
}

}  // namespace tarnwick::pagestore
