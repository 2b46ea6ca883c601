// Nodes: the in-memory form of pages changed by a writable transaction, rebalanced and spilled at
// commit.
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::pagestore {

namespace {

// Binary search for the first inode whose key is not below `key`; the result is inodes.size() when
// all keys are smaller. Among b, d and f, looking for d gives 1, e gives 2 and g gives 3. It works
// only while the inodes stay in CompareKeys order, and callers must test the key found, since the
// index alone does not mean a match.
std::size_t lowerBound(const std::vector<Inode>& inodes, std::string_view key) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return CompareKeys(in.key, k) < 0; });
  return static_cast<std::size_t>(it - inodes.begin());
}

}  // namespace

// The transaction is reached through the bucket, so `bucket` must be set before a method that
// needs pages, statistics or the arena runs; split() sets it right after making a node.
Tx& Node::tx() const {
  return *bucket->tx_;
}

Node* Node::root() {
  Node* n = this;
  while (n->parent) n = n->parent;
  return n;
}

// Summed afresh from the inodes on every call, so it cannot go stale after an edit, but a call
// costs a pass over the node. split() keeps a running remainder for that reason.
std::size_t Node::size() const {
  std::size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += elementSize(in);
  return sz;
}

// Looks the child up by child->key, not by its present first inode. That key has to stay the one
// the parent files the child under, which is why spill() and rebalance() change the parent's entry
// and the node's key together.
std::size_t Node::childIndex(const Node* child) const {
  return lowerBound(inodes, child->key);
}

// The bucket is asked for the node of the page at that index, with this node passed as its parent.
// A leaf has no child pages, so the call throws there.
Node* Node::childAt(std::size_t index) {
  if (isLeaf) Invariant(fmt::format("invalid childAt({}) on a leaf node", index));
  return bucket->node(inodes[index].pgid, this);
}

Node* Node::nextSibling() {
  if (!parent) return nullptr;
  std::size_t index = parent->childIndex(this);
  // Written as an addition on the left so that no unsigned subtraction is needed: with three
  // inodes in the parent and this node at index 2, 3 >= 3 ends the search.
  if (index + 1 >= parent->inodes.size()) return nullptr;
  return parent->childAt(index + 1);
}

Node* Node::prevSibling() {
  if (!parent) return nullptr;
  std::size_t index = parent->childIndex(this);
  // Must come before the subtraction below: the index is unsigned and 0 - 1 would wrap to a huge
  // value.
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

// Inserts or replaces one entry. `oldKey` finds the entry and `newKey` is what it holds
// afterwards, so a parent can refile a child whose first key has changed in one step. The caller
// must pick a `newKey` that sorts into the same place, since the entry is not moved. Key and value
// are kept as views, so their bytes must live as long as the node uses them.
void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
               std::uint32_t flags) {
  // Page IDs from the high water mark upward have not been handed out yet, so an entry naming one
  // would point at no page.
  if (pgid >= tx().meta_.pgid) {
    Invariant(fmt::format("pgid ({}) above high water mark ({})", pgid, tx().meta_.pgid));
  }
  if (oldKey.empty()) AssertFailed("put: zero-length old key");
  if (newKey.empty()) AssertFailed("put: zero-length new key");
  std::size_t index = lowerBound(inodes, oldKey);
  if (index == inodes.size() || inodes[index].key != oldKey) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), Inode{});
  }
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pgid;
}

void Node::del(std::string_view k) {
  std::size_t index = lowerBound(inodes, k);
  // An absent key leaves the node as it was, including `unbalanced`, so a deletion that found
  // nothing causes no rebalancing.
  if (index == inodes.size() || inodes[index].key != k) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  unbalanced = true;
}

// Fills the node from a page. Leaf entries carry flags and a value, branch entries a child page
// ID. The first key becomes the node's own key, because that is how childIndex() finds the node in
// its parent.
void Node::read(PageRef page) {
  pgid = page.Id();
  if (!page.IsLeaf() && !page.IsBranch()) {
    Invariant(fmt::format("invalid page type: {}: {:x}", page.Id(), page.Flags()));
  }
  isLeaf = page.IsLeaf();
  const std::size_t count = page.Count();
  inodes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Inode& in = inodes[i];
    if (isLeaf) {
      auto e = page.Leaf(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      auto e = page.Branch(i);
      in.pgid = e.pgid;
      in.key = e.key;
    }
    if (in.key.empty()) AssertFailed("read: zero-length inode key");
  }
  if (!inodes.empty()) {
    key = inodes[0].key;
    if (key.empty()) AssertFailed("read: zero-length node key");
  } else {
    key = {};
  }
}

// Serialises the node into a page run: the element table follows the header, and the keys and
// values follow the table in the same order. The run must come from Tx::allocate(), which has
// already stored the page ID in the first eight bytes and zeroed the flags that are ORed below.
void Node::write(std::uint8_t* page, std::size_t size) const {
  const Pgid id = LoadLE<std::uint64_t>(page);
  StoreLE<std::uint16_t>(page + 8,
                         LoadLE<std::uint16_t>(page + 8) | (isLeaf ? kLeafPageFlag : kBranchPageFlag));
  if (inodes.size() >= kMaxElements)
    Invariant(fmt::format("inode overflow: {} (pgid={})", inodes.size(), id));
  StoreLE<std::uint16_t>(page + 10, static_cast<std::uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  std::size_t off = kPageHeaderSize + kElementSize * inodes.size();
  // Checked before the first element is written, so a buffer that is too small is refused rather
  // than overrun.
  if (this->size() > size) Invariant(fmt::format("node of {} bytes overflows its page run", this->size()));
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    if (in.key.empty()) AssertFailed("write: zero-length inode key");
    const std::size_t at = kPageHeaderSize + kElementSize * i;
    std::uint8_t* e = page + at;
    // The position counts from the element's own header, not from the page start. With two
    // elements the first one gets 2 * kElementSize, and the second gets kElementSize plus the
    // length of the first key and value.
    const auto pos = static_cast<std::uint32_t>(off - at);
    if (isLeaf) {
      StoreLE<std::uint32_t>(e, in.flags);
      StoreLE<std::uint32_t>(e + 4, pos);
      StoreLE<std::uint32_t>(e + 8, static_cast<std::uint32_t>(in.key.size()));
      StoreLE<std::uint32_t>(e + 12, static_cast<std::uint32_t>(in.value.size()));
    } else {
      // A branch entry that names the page being written would make the tree loop back on itself.
      if (in.pgid == id) AssertFailed("write: circular dependency occurred");
      StoreLE<std::uint32_t>(e, pos);
      StoreLE<std::uint32_t>(e + 4, static_cast<std::uint32_t>(in.key.size()));
      StoreLE<std::uint64_t>(e + 8, in.pgid);
    }
    std::memcpy(page + off, in.key.data(), in.key.size());
    off += in.key.size();
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!in.value.empty()) std::memcpy(page + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

// Splits the node into the pieces that splitting the last piece in two, again and again, would give:
// a piece of more than four elements whose size reaches the page size keeps the elements before its
// split index and hands the rest on. Done in one pass, so that each element is sized and copied once
// (a node that took a long run of appended keys has a thousand elements or more).
std::vector<Node*> Node::split(std::size_t pageSize) {
  const double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  // The clamp keeps extreme settings usable: with 4096-byte pages a FillPercent of 0.5 gives 2048,
  // and 0.01 is raised to 0.1 and gives 409.
  const auto threshold = static_cast<std::size_t>(static_cast<double>(pageSize) * fill);
  std::vector<std::size_t> cuts;  // where each further piece starts
  std::size_t from = 0, rest = size();
  // `rest` is what the remaining elements would take as a node of their own: only element sizes
  // are subtracted, so the header stays counted. Each round has at least five elements, for which
  // splitIndex() returns at least 2, so `from` advances and the loop ends.
  while (inodes.size() - from > 2 * 2 && rest >= pageSize) {
    const std::size_t cut = from + splitIndex(from, threshold);
    for (; from < cut; ++from) rest -= elementSize(inodes[from]);
    cuts.push_back(cut);
  }
  std::vector<Node*> nodes{this};
  if (cuts.empty()) return nodes;
  Arena& arena = *tx().arena_;
  // A root that splits needs a new parent to hold the pieces. That parent has page ID 0 and no
  // entries yet; spill() adds the entries and recognises it by the zero.
  if (!parent) {
    parent = arena.NewNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    Node* next = arena.NewNode();
    next->bucket = bucket;
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : inodes.size();
    next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                        inodes.begin() + static_cast<std::ptrdiff_t>(end));
    nodes.push_back(next);
    tx().stats_.Split++;
  }
  // Shortened last, because the further pieces are copied out of this node's inodes above.
  inodes.resize(cuts[0]);
  return nodes;
}

// The split index of the piece that starts at element `from`, counted from there: the piece keeps at
// least two elements, then more while its size stays within the threshold, but never all of its last
// three.
std::size_t Node::splitIndex(std::size_t from, std::size_t threshold) const {
  std::size_t sz = kPageHeaderSize, index = 0;
  for (std::size_t i = 0; from + i + 2 < inodes.size(); ++i) {
    // Set before the size test, so on a break it names the element that did not fit, which then
    // starts the next piece. With six elements that all fit, i runs from 0 to 3 and the result is
    // 3, leaving three for the rest.
    index = i;
    const std::size_t elsize = elementSize(inodes[from + i]);
    if (i >= 2 && sz + elsize > threshold) break;
    sz += elsize;
  }
  return index;
}

// Writes this subtree to newly allocated pages, children first: each child puts its new page ID
// and first key into this node, which can change its size and must be finished before it is split
// and written. An allocation error is returned at once and leaves the cleanup to the transaction's
// rollback.
Status Node::spill() {
  if (spilled) return Ok();
  Tx& t = tx();
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? std::string_view() : b->inodes[0].key;
    return ka < kb;
  });
  // Goes by index because a child that splits appends its new pieces to this very vector, which
  // would invalidate iterators. Those pieces are already marked spilled when the loop gets to them
  // and return immediately.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (auto st = children[i]->spill(); !st) return st;
  }
  children.clear();

  const std::size_t pageSize = t.db_->impl_->pageSize;
  for (Node* n : split(pageSize)) {
    // The old page is given to the freelist and not overwritten, as the copy-on-write scheme
    // demands. The ID is zeroed at once, so a failing allocation below cannot lead to the page
    // being freed twice.
    if (n->pgid > 0) {
      t.freePage(n->pgid);
      n->pgid = 0;
    }
    // With 4096-byte pages, 4095 bytes take one page and 5000 take two; exactly 4096 also take
    // two, one more than needed.
    auto run = t.allocate(n->size() / pageSize + 1);
    if (!run) return run.error();
    const Pgid id = run->Id();
    if (id >= t.meta_.pgid) Invariant(fmt::format("pgid ({}) above high water mark ({})", id, t.meta_.pgid));
    n->pgid = id;
    n->write(const_cast<std::uint8_t*>(run->data), run->size);
    n->spilled = true;
    if (n->parent) {
      if (n->inodes.empty()) AssertFailed("spill: zero-length node key");
      // The parent knows an existing node by its old key. A piece made by split() has no key yet,
      // so its first inode's key is used and put() inserts a new entry.
      std::string_view k = n->key.empty() ? n->inodes[0].key : n->key;
      n->parent->put(k, n->inodes[0].key, {}, n->pgid, 0);
      n->key = n->inodes[0].key;
      if (n->key.empty()) AssertFailed("spill: zero-length node key");
    }
    t.stats_.Spill++;
  }
  // A parent with page ID 0 may have been made by split() just now, in which case no caller higher
  // up will spill it, so the child does.
  if (parent && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return Ok();
}

// Repairs a node that lost entries, by collapsing a root, dropping an empty node, borrowing one
// entry from a sibling or merging with it. Clearing the flag first makes repeated calls cheap, and
// the calls on the parent do work only if its own entries were deleted.
void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx& t = tx();
  t.stats_.Rebalance++;
  const std::size_t threshold = t.db_->impl_->pageSize / 4;
  // Both conditions must hold for the node to be left alone. With 4096-byte pages the limit is
  // 1024 bytes, so a node of 2000 bytes with too few keys is still repaired.
  if (size() > threshold && inodes.size() > minKeys()) return;

  if (!parent) {
    // A root branch with one child collapses into that child.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      // Children already loaded as nodes must point to this node now that it has taken over their
      // entries.
      for (const Inode& in : inodes) {
        if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) it->second->parent = this;
      }
      child->parent = nullptr;
      // Removed from the map before free(), which zeroes the page ID that serves as the map's key.
      // The other removals below keep the same order.
      bucket->nodes_.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  if (parent->inodes.size() <= 1) AssertFailed("parent must have at least 2 children");

  // The first child has no left neighbour and uses the next one; the others use the previous one.
  const bool useNextSibling = parent->childIndex(this) == 0;
  Node* target = useNextSibling ? nextSibling() : prevSibling();
  if (!target) AssertFailed("parent must have at least 2 children");

  // Moves a child to another parent, but only if it has been loaded as a node. A child that is
  // still just a page has no parent pointer to correct.
  auto adopt = [&](Pgid childPgid, Node* to) {
    if (auto it = bucket->nodes_.find(childPgid); it != bucket->nodes_.end()) {
      Node* child = it->second;
      if (child->parent) child->parent->removeChild(child);
      child->parent = to;
      to->children.push_back(child);
    }
  };

  if (target->inodes.size() > target->minKeys()) {
    if (useNextSibling) {
      adopt(target->inodes.front().pgid, this);
      inodes.push_back(target->inodes.front());
      target->inodes.erase(target->inodes.begin());
      // The sibling gave away its first entry, so its entry in the parent must move on as well: if
      // it held e, f and g, the parent's key e becomes f. Taking the last entry of the previous
      // sibling needs no such step.
      target->parent->put(target->key, target->inodes[0].key, {}, target->pgid, 0);
      target->key = target->inodes[0].key;
      if (target->key.empty()) AssertFailed("rebalance(1): zero-length node key");
    } else {
      adopt(target->inodes.back().pgid, this);
      inodes.insert(inodes.begin(), target->inodes.back());
      target->inodes.pop_back();
    }
    parent->put(key, inodes[0].key, {}, pgid, 0);
    key = inodes[0].key;
    if (key.empty()) AssertFailed("rebalance(2): zero-length node key");
    return;
  }

  if (useNextSibling) {
    for (const Inode& in : target->inodes) adopt(in.pgid, this);
    inodes.insert(inodes.end(), target->inodes.begin(), target->inodes.end());
    parent->del(target->key);
    parent->removeChild(target);
    bucket->nodes_.erase(target->pgid);
    target->free();
  } else {
    // Merging to the left keeps the order, since this node's keys are greater than the sibling's.
    // This node is the one that disappears, so it is this node's entry that leaves the parent.
    for (const Inode& in : inodes) adopt(in.pgid, target);
    target->inodes.insert(target->inodes.end(), inodes.begin(), inodes.end());
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
  }
  // The parent lost an entry through del(), so the repair may continue upward as far as the root.
  parent->rebalance();
}

// A child that is not in the list is ignored.
void Node::removeChild(Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

// Copies the keys and values of this subtree that lie in the file mapping into the arena, so that
// the mapping can be replaced without leaving views dangling. It has to run while impl.data and
// impl.datasz still describe the old mapping, for these bounds decide what is copied; bytes
// elsewhere are left in place.
void Node::dereference() {
  Tx& t = tx();
  const auto& impl = *t.db_->impl_;
  const char* lo = reinterpret_cast<const char*>(impl.data);
  const char* hi = lo + impl.datasz;
  auto inMap = [&](std::string_view s) { return s.data() >= lo && s.data() < hi; };
  // A node that never had a key (a root made by a split) has none to copy.
  if (key.data() != nullptr) {
    if (key.empty() && pgid != 0) AssertFailed("dereference: zero-length node key on existing node");
    if (inMap(key)) key = t.arena_->Copy(key);
  }
  for (Inode& in : inodes) {
    if (in.key.empty()) AssertFailed("dereference: zero-length inode key");
    if (inMap(in.key)) in.key = t.arena_->Copy(in.key);
    if (inMap(in.value)) in.value = t.arena_->Copy(in.value);
  }
  for (Node* child : children) child->dereference();
  t.stats_.NodeDeref++;
}

// Gives up the page, not the memory, so rebalance() can still use the node's fields afterwards.
// The zeroed ID makes a second call do nothing.
void Node::free() {
  if (pgid != 0) {
    tx().freePage(pgid);
    pgid = 0;
  }
}

}  // namespace tarnwick::pagestore
