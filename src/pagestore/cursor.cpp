// Cursors: ordered walks over one bucket, reading pages where nothing changed and nodes where it did.
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace tarnwick::pagestore {

namespace {

constexpr std::size_t kNextLeafPrefetchBytes = 256;  // a leaf's header and first elements

}  // namespace

// An element refers to a node or to a page; where a node is set it wins, since it holds the
// transaction's changes.
bool Cursor::ElemRef::IsLeaf() const {
  return node ? node->isLeaf : page.IsLeaf();
}
int Cursor::ElemRef::Count() const {
  return node ? static_cast<int>(node->inodes.size()) : page.Count();
}

Cursor::Cursor(pagestore::Bucket* bucket) : bucket_(bucket) {}

void Cursor::checkOpen() const {
  if (!bucket_->tx_->db_) AssertFailed("tx closed");
}

// Adds one level to the stack, from the page or its node. At the end of an empty leaf the index
// becomes -1, at its start 0; keyValue() turns both into an empty result.
void Cursor::push(Pgid pgid, bool atEnd) {
  // The limit also ends a descent through a damaged file whose branches lead back to themselves.
  if (stack_.size() >= kMaxTreeDepth) Invariant(fmt::format("page {}: tree too deep", pgid));
  ElemRef ref;
  bucket_->pageNode(pgid, ref.page, ref.node);
  if (!ref.node && !ref.page.IsLeaf() && !ref.page.IsBranch()) {
    Invariant(fmt::format("invalid page type: {}: {:x}", ref.page.Id(), ref.page.Flags()));
  }
  // childPgid() reads the element at the index without a check, so an empty branch must not get
  // onto the stack.
  if (!ref.IsLeaf() && ref.Count() == 0) Invariant(fmt::format("page {}: branch without elements", pgid));
  ref.index = atEnd ? ref.Count() - 1 : 0;
  stack_.push_back(ref);
}

Pgid Cursor::childPgid(const ElemRef& ref) {
  return ref.node ? ref.node->inodes[static_cast<std::size_t>(ref.index)].pgid
                  : ref.page.Branch(static_cast<std::size_t>(ref.index)).pgid;
}

KeyValue Cursor::First() {
  checkOpen();
  stack_.clear();
  push(bucket_->bucket_.root, false);
  first();
  if (stack_.back().Count() == 0) next();  // an emptied leaf of a writable transaction
  return external(keyValue());
}

KeyValue Cursor::Last() {
  checkOpen();
  stack_.clear();
  push(bucket_->bucket_.root, true);
  last();
  if (stack_.back().Count() == 0) return prevFrom();
  return external(keyValue());
}

// Tries the cheap steps first: within a leaf node, then to the sibling leaf page, and last the
// general walk of next(). The key before the step is kept to check that the walk moved forward.
KeyValue Cursor::nextSlow() {
  checkOpen();
  if (!stack_.empty()) {
    ElemRef& top = stack_.back();
    if (top.node && top.node->isLeaf && top.index >= 0 && top.index + 1 < top.Count()) {
      top.index++;
      return external(keyValue());
    }
  }
  const KeyValue before = keyValue();
  const KeyValue kv = stepToSiblingLeafPage(true) ? keyValue() : next();
  // A damaged file can point several branches at one subtree; a walk that does not move forward
  // would otherwise repeat it without end.
  if (kv.key.data() && before.key.data() && CompareKeys(kv.key, before.key) <= 0) [[unlikely]] {
    Invariant(fmt::format("page {}: keys out of order",
                          stack_.back().node ? stack_.back().node->pgid : stack_.back().page.Id()));
  }
  return external(kv);
}

// The usual step from the end of one leaf page to the next (or from its start to the previous): when
// the top is a page at its last (first) element and the parent is a page with a next (previous) child
// that is a leaf page with elements, that child replaces the top in place. Anything else is left to the
// general walk (returns false, nothing changed).
bool Cursor::stepToSiblingLeafPage(bool forward) {
  if (stack_.size() < 2) return false;
  ElemRef& top = stack_.back();
  ElemRef& parent = stack_[stack_.size() - 2];
  if (top.node || parent.node) return false;
  // Forward needs the top at its last element and a further child in the parent; backward needs
  // the top at its first and an earlier child.
  if (forward ? top.index + 1 < top.page.Count() || parent.index + 1 >= parent.page.Count()
              : top.index > 0 || parent.index <= 0 || parent.index >= parent.page.Count()) {
    return false;
  }
  const int sibling = parent.index + (forward ? 1 : -1);
  PageRef page;
  Node* node = nullptr;
  bucket_->pageNode(parent.page.Branch(static_cast<std::size_t>(sibling)).pgid, page, node);
  if (node || !page.IsLeaf() || page.Count() == 0) return false;
  // The stack changes only from here on, after the last test that can return false, so the general
  // walk starts from an untouched position.
  parent.index = sibling;
  top.page = page;
  top.index = forward ? 0 : page.Count() - 1;
  if (forward) prefetchNextLeaf();
  return true;
}

KeyValue Cursor::prevSlow() {
  checkOpen();
  if (!stack_.empty()) {
    ElemRef& top = stack_.back();
    // An index equal to the count is allowed: a search past the last key leaves it there. With 3
    // elements and index 3, the step back lands on element 2, the last one.
    if (top.IsLeaf() && top.index > 0 && top.index <= top.Count()) {  // within one leaf
      top.index--;
      return external(keyValue());
    }
  }
  const KeyValue before = keyValue();
  const KeyValue kv = stepToSiblingLeafPage(false) ? external(keyValue()) : prevFrom();
  if (kv.key.data() && before.key.data() && CompareKeys(kv.key, before.key) >= 0) [[unlikely]] {
    Invariant(fmt::format("page {}: keys out of order",
                          stack_.back().node ? stack_.back().node->pgid : stack_.back().page.Id()));
  }
  return kv;
}

// Drops levels that have nothing before their index, steps back in the lowest one that has, and
// descends along the last children. A leaf without elements sends it round again. Running off the
// front leaves the stack empty.
KeyValue Cursor::prevFrom() {
  for (;;) {
    while (!stack_.empty()) {
      ElemRef& ref = stack_.back();
      if (ref.index > 0) {
        ref.index--;
        break;
      }
      stack_.pop_back();
    }
    if (stack_.empty()) return {};
    last();
    if (stack_.back().Count() > 0) return external(keyValue());
  }
}

KeyValue Cursor::Seek(std::string_view seek) {
  checkOpen();
  KeyValue kv = this->seek(seek);
  const ElemRef& ref = stack_.back();
  // The search may end behind the last key of a leaf although the next leaf holds the answer. With
  // leaves (a, c) and (e, g), seeking d stops at index 2 of the first leaf, and next() moves on to
  // e.
  if (ref.index >= ref.Count()) kv = next();
  if (kv.key.data() == nullptr) return {};
  return external(kv);
}

Status Cursor::Delete() {
  if (!bucket_->tx_->db_) return ErrTxClosed;
  if (!bucket_->Writable()) return ErrTxNotWritable;
  KeyValue kv = keyValue();
  // A nested bucket's entry is refused here, as deleting it as a plain key would drop only its
  // record and not deal with the bucket's pages.
  if (kv.flags & kBucketLeafFlag) return ErrIncompatibleValue;
  node()->del(kv.key);
  return Ok();
}

// Leaves the stack at the first key not below `key` within the leaf searched, or one past its end
// with an empty result. Unlike Seek(), it neither moves to the next leaf nor hides a nested
// bucket's value.
KeyValue Cursor::seek(std::string_view key) {
  checkOpen();
  stack_.clear();
  search(key, bucket_->bucket_.root);
  const ElemRef& ref = stack_.back();
  if (ref.index >= ref.Count()) return {};
  return keyValue();
}

void Cursor::search(std::string_view key, Pgid pgid) {
  for (;;) {
    // An inline bucket has root 0 and no page of its own to fetch ahead.
    if (bucket_->bucket_.root != 0) bucket_->tx_->prefetch(pgid, kSearchPrefetchBytes);
    push(pgid, false);
    ElemRef& ref = stack_.back();
    int lo;
    bool exact = false;
    if (ref.node) {
      const std::vector<Inode>& inodes = ref.node->inodes;
      auto it = std::lower_bound(inodes.begin(), inodes.end(), key, [](const Inode& in, std::string_view k) {
        return CompareKeys(in.key, k) < 0;
      });
      lo = static_cast<int>(it - inodes.begin());
      exact = it != inodes.end() && it->key == key;
    } else {
      std::tie(lo, exact) = ref.page.LowerBound(key);
    }
    if (ref.IsLeaf()) {
      ref.index = lo;
      return;
    }
    // A branch key is the lowest key of its child, so without an exact match the child before the
    // lower bound covers the key. With branch keys b, f, m, seeking h gives 2 and descends at 1
    // (f); seeking a stays at 0.
    if (!exact && lo > 0) lo--;
    ref.index = lo;
    pgid = childPgid(ref);
  }
}

void Cursor::first() {
  while (!stack_.back().IsLeaf()) push(childPgid(stack_.back()), false);
}

void Cursor::last() {
  while (!stack_.back().IsLeaf()) push(childPgid(stack_.back()), true);
}

// Climbs to the lowest level that has a further element, advances it, cuts off the levels below
// and descends along the first children. At the end of the bucket the stack is left as it is, so
// another call again returns empty.
KeyValue Cursor::next() {
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; --i) {
      ElemRef& ref = stack_[static_cast<std::size_t>(i)];
      if (ref.index < ref.Count() - 1) {
        ref.index++;
        break;
      }
    }
    if (i < 0) return {};
    stack_.resize(static_cast<std::size_t>(i) + 1);
    first();
    prefetchNextLeaf();
    if (stack_.back().Count() == 0) continue;  // skip leaves emptied in this transaction
    return keyValue();
  }
}

// A walk reads leaves one after another: the next leaf's first lines are fetched while this one is read.
void Cursor::prefetchNextLeaf() const {
  if (stack_.size() < 2) return;
  const ElemRef& parent = stack_[stack_.size() - 2];
  // Only a parent still read as a page is used; at its last child there is no next leaf under it
  // to fetch.
  if (parent.node || parent.index + 1 >= parent.page.Count()) return;
  bucket_->tx_->prefetch(parent.page.Branch(static_cast<std::size_t>(parent.index) + 1).pgid,
                         kNextLeafPrefetchBytes);
}

// A null key pointer is how callers recognise that there is no element here.
KeyValue Cursor::keyValue() const {
  if (stack_.empty()) return {};
  const ElemRef& ref = stack_.back();
  if (ref.Count() == 0 || ref.index >= ref.Count() || ref.index < 0) return {};
  if (ref.node) {
    const Inode& in = ref.node->inodes[static_cast<std::size_t>(ref.index)];
    return {in.key, in.value, in.flags};
  }
  auto e = ref.page.Leaf(static_cast<std::size_t>(ref.index));
  return {e.key, e.value, e.flags};
}

// The value of a nested bucket is its internal record, so it is withheld; key and flags remain,
// and the flag tells the caller what the entry is.
KeyValue Cursor::external(KeyValue kv) {
  if (kv.flags & kBucketLeafFlag) kv.value = {};
  return kv;
}

// Returns the leaf as a node that can be changed. Unless the top already is one, it starts from
// the root's node and follows the indexes on the stack, so the stack must still describe a path
// from root to leaf.
Node* Cursor::node() {
  if (stack_.empty()) AssertFailed("accessing a node with a zero-length cursor stack");
  const ElemRef& top = stack_.back();
  if (top.node && top.IsLeaf()) return top.node;
  Node* n = stack_[0].node;
  if (!n) n = bucket_->node(stack_[0].page.Id(), nullptr);
  // The last level is left out, since its index names an element in the leaf and not a child.
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->isLeaf) AssertFailed("expected branch node");
    n = n->childAt(static_cast<std::size_t>(stack_[i].index));
  }
  if (!n->isLeaf) AssertFailed("expected leaf node");
  return n;
}

}  // namespace tarnwick::pagestore
