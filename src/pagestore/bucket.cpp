// Buckets: named key spaces with their own B+tree, nested and inline.
#include "base/encoding.h"
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace tarnwick::pagestore {

// Implements buckets as key spaces stored in pages, either in a tree of their own or, when small,
// inside the leaf value of the parent bucket. Lookups read pages directly while a bucket has no
// loaded nodes, and otherwise go through a cursor. Writes seek with a cursor, load the leaf as a
// node and change that node in memory. Spilling then works from the innermost opened bucket
// outwards, writing each changed child's header into its parent before the parent writes its own
// nodes. A root of 0 marks an inline bucket throughout.
void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  // Stats() has already added the levels above a nested bucket to its depth, so the deepest value
  // is the total and a sum would count levels twice.
  Depth = std::max(Depth, o.Depth);
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

Bucket::Bucket(pagestore::Tx* tx, BucketRecord record) : bucket_(record), tx_(tx) {}
Bucket::~Bucket() = default;

bool Bucket::Writable() const {
  return tx_->writable_;
}

Cursor Bucket::Cursor() {
  tx_->stats_.CursorCount++;
  return pagestore::Cursor(this);
}

// Builds a bucket from the value stored under its name. The result is not cached here:
// nestedBucket() does that for writable transactions, while Stats() opens its own instances.
Bucket* Bucket::openBucket(std::string_view value) {
  if (value.size() < kBucketHeaderSize)
    Invariant(fmt::format("bucket value too short: {} bytes", value.size()));
  // A writable transaction keeps its own copy, so an inline page survives a remap of the file.
  if (tx_->writable_) value = tx_->copyBytes(value);
  pagestore::Bucket* child;
  // A read-only transaction keeps the first bucket it opens in a slot of its own; later ones go to
  // the arena, which also owns every bucket of a writable transaction.
  if (!tx_->writable_ && !tx_->firstBucket_) {
    child = &tx_->firstBucket_.emplace(tx_, DecodeBucketRecord(value.data()));  // no allocation
  } else {
    auto& arena = *tx_->arena();
    arena.buckets.push_back(std::make_unique<pagestore::Bucket>(tx_, DecodeBucketRecord(value.data())));
    child = arena.buckets.back().get();
  }
  // Root 0 means the bucket's single page follows the header in the same value, so page_ is a view
  // into that value and is valid only as long as its bytes are.
  if (child->bucket_.root == 0) {
    if (value.size() < kBucketHeaderSize + kPageHeaderSize) {
      Invariant(fmt::format("inline bucket value too short: {} bytes", value.size()));
    }
    child->page_ = PageRef{reinterpret_cast<const std::uint8_t*>(value.data()) + kBucketHeaderSize,
                           value.size() - kBucketHeaderSize};
  }
  return child;
}

Bucket* Bucket::NestedBucket(std::string_view name) {
  return nestedBucket(name, nullptr);
}

// `at` is filled only when find() descends through pages. It stays untouched when the bucket comes
// from the cache or is found through a cursor, so the caller must give it a recognisable starting
// value.
Bucket* Bucket::nestedBucket(std::string_view name, Place* at) {
  if (!tx_->db_) return nullptr;
  if (!buckets_.empty()) {
    if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
  }
  const PageRef::LeafElem e = find(name, at);
  if (e.key.data() == nullptr || (e.flags & kBucketLeafFlag) == 0) return nullptr;
  pagestore::Bucket* child = openBucket(e.value);
  // Changes made through the child live in this one object, and spill() visits only buckets_. A
  // second instance for the same name would split the changes between the two.
  if (tx_->writable_) buckets_.emplace(std::string(name), child);
  return child;
}

Result<Bucket*> Bucket::CreateBucket(std::string_view key) {
  if (!tx_->db_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  if (key.empty()) return ErrBucketNameRequired;
  auto c = Cursor();
  KeyValue kv = c.seek(key);
  if (kv.key == key) {
    if (kv.flags & kBucketLeafFlag) return ErrBucketExists;
    return ErrIncompatibleValue;
  }
  // A new bucket starts inline: the zeroed header gives root 0 and sequence 0, and the page header
  // after it needs only its leaf flag to be an empty leaf.
  std::uint8_t value[kBucketHeaderSize + kPageHeaderSize] = {};
  StoreLE<std::uint16_t>(value + kBucketHeaderSize + 8, kLeafPageFlag);
  std::string_view k = tx_->copyBytes(key);
  std::string_view v = tx_->copyBytes(std::string_view(reinterpret_cast<const char*>(value), sizeof value));
  c.node()->put(k, k, v, 0, kBucketLeafFlag);
  // c.node() has loaded the inline page into nodes by now. The page walks prefer page_ when it is
  // set, so keeping it would show them the contents without the new bucket.
  page_ = {};
  return NestedBucket(key);
}

// Only an existing bucket counts as success. A plain value under the name still gives
// ErrIncompatibleValue.
Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view key) {
  auto created = CreateBucket(key);
  if (!created && IsEqual(created.error(), ErrBucketExists)) return NestedBucket(key);
  return created;
}

Status Bucket::DeleteBucket(std::string_view key) {
  if (!tx_->db_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  auto c = Cursor();
  KeyValue kv = c.seek(key);
  if (kv.key != key) return ErrBucketNotFound;
  if ((kv.flags & kBucketLeafFlag) == 0) return ErrIncompatibleValue;

  pagestore::Bucket* child = NestedBucket(key);
  // Names first, then deletions: deleting while a cursor walks the same node would skip elements.
  std::vector<std::string> nested;
  auto listed = child->ForEach([&](std::string_view k, std::string_view v) -> Status {
    // A null value pointer marks a nested bucket; a plain empty value has to be told apart by its
    // pointer, not its length.
    if (v.data() == nullptr) nested.emplace_back(k);
    return Ok();
  });
  if (!listed) return listed;
  for (const std::string& name : nested) {
    // A failure here stops the deletion part way: nested buckets already removed stay removed in
    // this transaction.
    if (auto st = child->DeleteBucket(name); !st) return Error("delete bucket: " + st.error().Text());
  }
  // The entry must go before the commit: spill() looks up every name in buckets_ and raises an
  // invariant failure when the parent no longer holds it.
  if (auto it = buckets_.find(key); it != buckets_.end()) buckets_.erase(it);
  // With the loaded nodes dropped, free() walks the bucket's stored pages and releases those. An
  // inline bucket has none, so free() returns at once.
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  child->free();
  c.node()->del(key);
  return Ok();
}

std::string_view Bucket::Get(std::string_view key) {
  if (!tx_->db_) return {};
  const PageRef::LeafElem e = find(key);
  // A nested bucket looks like a missing key here: both give a view with a null pointer.
  if (e.key.data() == nullptr || (e.flags & kBucketLeafFlag) != 0) return {};
  return e.value;
}

// Returns an element with a null key when the key is absent. The direct descent is allowed only
// while nodes_ is empty, because a loaded node may hold changes its page lacks; inline buckets
// also take the cursor path.
PageRef::LeafElem Bucket::find(std::string_view key, Place* at) {
  if (bucket_.root != 0 && nodes_.empty()) {
    // Nothing of this bucket changed in the transaction: descend through its pages without a cursor.
    tx_->stats_.CursorCount++;
    tx_->prefetch(bucket_.root, kSearchPrefetchBytes);
    PageRef p = tx_->page(bucket_.root);
    for (int depth = 0;; ++depth) {
      if (depth >= kMaxTreeDepth) [[unlikely]]
        Invariant(fmt::format("page {}: tree too deep", p.Id()));
      if (p.IsLeaf()) {
        const std::size_t i = p.LowerBound(key).first;
        // The lower bound lies past the last element when every key in the leaf is smaller.
        if (i >= p.Count()) return {};
        const PageRef::LeafElem e = p.Leaf(i);
        if (e.key != key) return {};
        if (at != nullptr) *at = {p.Id(), static_cast<std::uint32_t>(i), true};
        return e;
      }
      if (!p.IsBranch() || p.Count() == 0) [[unlikely]]
        return findThroughCursor(key);  // raises the walk's own invariant failure
      auto [i, exact] = p.LowerBound(key);
      // A branch key is the lowest key of its child, so an inexact match belongs to the child
      // before it. With keys a, m, t, a search for p finds index 2 and steps back to 1 (m); a
      // search below a stays at 0.
      if (!exact && i > 0) i--;
      const Pgid child = p.Branch(i).pgid;
      tx_->prefetch(child, kSearchPrefetchBytes);
      p = tx_->page(child);
    }
  }
  return findThroughCursor(key);
}

PageRef::LeafElem Bucket::findThroughCursor(std::string_view key) {
  auto c = Cursor();
  const KeyValue kv = c.seek(key);
  // The seek stops at the next key when the wanted one is absent, so the keys must be compared.
  if (kv.key != key) return {};
  return {kv.flags, kv.key, kv.value};
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->db_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge;
  if (value.size() > kMaxValueSize) return ErrValueTooLarge;
  auto c = Cursor();
  KeyValue kv = c.seek(key);
  // Overwriting a nested bucket's header with a plain value would lose the only reference to its
  // pages.
  if (kv.key == key && (kv.flags & kBucketLeafFlag) != 0) return ErrIncompatibleValue;
  // The node keeps views, not strings, so key and value are copied into the transaction and the
  // caller may reuse its buffers after the return.
  std::string_view k = tx_->copyBytes(key);
  std::string_view v = tx_->copyBytes(value);
  c.node()->put(k, k, v, 0, 0);
  return Ok();
}

Status Bucket::Delete(std::string_view key) {
  if (!tx_->db_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  auto c = Cursor();
  KeyValue kv = c.seek(key);
  if (kv.flags & kBucketLeafFlag) return ErrIncompatibleValue;
  c.node()->del(key);
  return Ok();
}

Result<std::uint64_t> Bucket::NextSequence() {
  if (!tx_->db_) return ErrTxClosed;
  if (!tx_->writable_) return ErrTxNotWritable;
  // Loading the root node marks the bucket as changed. Without it spill() would skip the header,
  // and the new sequence would never be stored.
  if (!rootNode_) node(bucket_.root, nullptr);
  bucket_.sequence++;
  return bucket_.sequence;
}

Status Bucket::ForEach(const std::function<Status(std::string_view, std::string_view)>& fn) {
  if (!tx_->db_) return ErrTxClosed;
  auto c = Cursor();
  // The end is a null key pointer. Nested buckets are passed to `fn` as well, and an error from
  // `fn` ends the walk and is returned.
  for (KeyValue kv = c.First(); kv.key.data() != nullptr; kv = c.Next()) {
    if (auto st = fn(kv.key, kv.value); !st) return st;
  }
  return Ok();
}

BucketStats Bucket::Stats() {
  // Nested buckets are walked from an explicit list, and every page is walked once in all: a damaged
  // file whose bucket points back at a page already seen stops with an invariant failure instead of
  // recursing until the stack runs out.
  BucketStats total;
  const std::int64_t pageSize = tx_->db_ ? tx_->db_->impl_->pageSize : 0;
  std::unordered_set<Pgid> seen;
  struct Pending {
    pagestore::Bucket* bucket;
    std::int64_t depthAbove;  // levels of the buckets it is nested in
  };
  std::vector<Pending> todo{{this, 0}};
  while (!todo.empty()) {
    const Pending at = todo.back();
    todo.pop_back();
    pagestore::Bucket& b = *at.bucket;
    BucketStats s;
    s.BucketN = 1;
    if (b.bucket_.root == 0) s.InlineBucketN = 1;
    std::vector<pagestore::Bucket*> nested;
    b.forEachPage(seen, [&](PageRef p, int depth) {
      if (p.IsLeaf()) {
        s.KeyN += p.Count();
        const auto used = static_cast<std::int64_t>(p.Used());
        // An inline page occupies space in its parent's leaf, so it adds no page and no allocation
        // of its own. It is not searched for nested buckets, since inlineable() refuses a bucket
        // that has them.
        if (b.bucket_.root == 0) {
          s.InlineBucketInuse += used;
        } else {
          s.LeafPageN++;
          s.LeafInuse += used;
          s.LeafOverflowN += p.Overflow();
          for (std::size_t i = 0; i < p.Count(); ++i) {
            auto e = p.Leaf(i);
            if (e.flags & kBucketLeafFlag) nested.push_back(b.openBucket(e.value));
          }
        }
      } else if (p.IsBranch()) {
        s.BranchPageN++;
        s.BranchInuse += static_cast<std::int64_t>(p.Used());
        s.BranchOverflowN += p.Overflow();
      }
      s.Depth = std::max<std::int64_t>(s.Depth, depth + 1);
    });
    s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * pageSize;
    s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * pageSize;
    // Depth counts down through the nesting: a bucket's own levels plus its deepest nested bucket's.
    s.Depth += at.depthAbove;
    for (pagestore::Bucket* child : nested) todo.push_back({child, s.Depth});
    total.Add(s);
  }
  return total;
}

// Loads a page as a node once per transaction; later calls return the same node and ignore
// `parent`. A null parent makes it the bucket's root node, and an inline root is read from page_
// rather than the file.
Node* Bucket::node(Pgid pgid, Node* parent) {
  if (!tx_->writable_) AssertFailed("nodes map expected");
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  Node* n = tx_->arena()->NewNode();
  n->bucket = this;
  n->parent = parent;
  if (!parent) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  n->read(page_ ? page_ : tx_->page(pgid));
  nodes_[pgid] = n;
  tx_->stats_.NodeCount++;
  return n;
}

void Bucket::rebalance() {
  // Works from a copy of the list, because rebalancing one node can remove others from nodes_ and
  // upset an iteration over it.
  std::vector<Node*> nodes;
  nodes.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) nodes.push_back(n);
  for (Node* n : nodes) {
    // Nodes merged away by an earlier step are no longer in the map.
    auto it = nodes_.find(n->pgid);
    if (it != nodes_.end() && it->second == n) n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

std::size_t Bucket::maxInlineBucketSize() const {
  return tx_->db_->impl_->pageSize / 4;
}

// A loaded root node counts as a change even if its contents are the same, and so does one in any
// opened bucket below.
bool Bucket::changed() const {
  if (rootNode_) return true;
  for (const auto& [name, child] : buckets_)
    if (child->changed()) return true;
  return false;
}

// Needs a loaded root that is a leaf without nested buckets and fits in a quarter page, 1024 bytes
// for pages of 4096. An untouched bucket has no root node and gives false.
bool Bucket::inlineable() const {
  const Node* n = rootNode_;
  if (!n || !n->isLeaf) return false;
  std::size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    size += elementSize(in);
    if (in.flags & kBucketLeafFlag) return false;
    if (size > maxInlineBucketSize()) return false;
  }
  return true;
}

// Gives the header followed by the root leaf as one value. The caller runs free() first, so that
// the header carries root 0 and openBucket() reads it as inline.
std::string_view Bucket::write(Arena& arena) {
  const std::size_t size = kBucketHeaderSize + rootNode_->size();
  char* buf = arena.Alloc(size);
  std::memset(buf, 0, size);
  auto* p = reinterpret_cast<std::uint8_t*>(buf);
  EncodeBucketRecord(p, bucket_);
  rootNode_->write(p + kBucketHeaderSize, size - kBucketHeaderSize);
  return std::string_view(buf, size);
}

Status Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      child->free();
      value = child->write(*tx_->arena());
    } else {
      // The child spills first because that settles its root page, which the header encoded next
      // must name.
      if (auto st = child->spill(); !st) return st;
      char* buf = tx_->arena()->Alloc(kBucketHeaderSize);
      EncodeBucketRecord(buf, child->bucket_);
      value = std::string_view(buf, kBucketHeaderSize);
    }
    // An untouched child keeps its stored header. A change deeper down still gets through: writing
    // a grandchild's header loads the child's root node during the child's own spill.
    if (!child->rootNode_) continue;
    auto c = Cursor();
    KeyValue kv = c.seek(name);
    if (kv.key != name)
      Invariant(fmt::format("misplaced bucket header: {} -> {}", HexEncode(name), HexEncode(kv.key)));
    if ((kv.flags & kBucketLeafFlag) == 0)
      Invariant(fmt::format("unexpected bucket header flag: {:x}", kv.flags));
    c.node()->put(name, name, value, 0, kBucketLeafFlag);
  }
  if (!rootNode_) return Ok();
  if (auto st = rootNode_->spill(); !st) return st;
  // Spilling can split the root and put a new node above it, so the topmost node is looked up
  // again before its page id is stored.
  rootNode_ = rootNode_->root();
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    Invariant(fmt::format("pgid ({}) above high water mark ({})", rootNode_->pgid, tx_->meta_.pgid));
  }
  bucket_.root = rootNode_->pgid;
  return Ok();
}

void Bucket::dereference() {
  if (rootNode_) rootNode_->root()->dereference();
  for (auto& [name, child] : buckets_) child->dereference();
}

void Bucket::free() {
  if (bucket_.root == 0) return;
  forEachPageNode([&](PageRef p, Node* n, int) {
    if (p) {
      tx_->freePage(p.Id());
    } else if (n) {
      n->free();
    }
  });
  // Makes a second call do nothing, and marks the bucket as inline for write().
  bucket_.root = 0;
}

void Bucket::forEachPage(std::unordered_set<Pgid>& seen, const std::function<void(PageRef, int)>& fn) {
  if (page_) {
    fn(page_, 0);
    return;
  }
  // Explicit stack: a damaged file must not overflow the call stack; `seen` stops a damaged file that
  // shares a subtree between branches (or buckets).
  std::vector<std::pair<Pgid, int>> todo{{bucket_.root, 0}};
  while (!todo.empty()) {
    auto [id, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxTreeDepth) Invariant(fmt::format("page {}: tree too deep", id));
    if (!seen.insert(id).second) Invariant(fmt::format("page {}: multiple references", id));
    PageRef p = tx_->page(id);
    fn(p, depth);
    if (p.IsBranch()) {
      // Children are pushed last to first, so the stack hands them out in key order.
      for (std::size_t i = p.Count(); i-- > 0;) todo.emplace_back(p.Branch(i).pgid, depth + 1);
    }
  }
}

void Bucket::forEachPageNode(const std::function<void(PageRef, Node*, int)>& fn) {
  if (page_) {
    fn(page_, nullptr, 0);
    return;
  }
  std::unordered_set<Pgid> seen;
  forEachPageNodeAt(bucket_.root, 0, seen, fn);
}

void Bucket::forEachPageNodeAt(Pgid pgid, int depth, std::unordered_set<Pgid>& seen,
                               const std::function<void(PageRef, Node*, int)>& fn) {
  if (depth > kMaxTreeDepth) Invariant(fmt::format("page {}: tree too deep", pgid));
  if (!seen.insert(pgid).second) Invariant(fmt::format("page {}: multiple references", pgid));
  PageRef p;
  Node* n = nullptr;
  pageNode(pgid, p, n);
  // The callback runs before the descent, so it must leave the page or the node's child list
  // readable: free() releases each one here, and its children are read just after.
  fn(p, n, depth);
  if (p) {
    if (p.IsBranch()) {
      for (std::size_t i = 0; i < p.Count(); ++i) forEachPageNodeAt(p.Branch(i).pgid, depth + 1, seen, fn);
    }
  } else if (!n->isLeaf) {
    for (const Inode& in : n->inodes) forEachPageNodeAt(in.pgid, depth + 1, seen, fn);
  }
}

}  // namespace tarnwick::pagestore
