// The consistency check of a transaction's view of the file.
#include "base/panic.h"
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::pagestore {

namespace {

// What is wrong with the inline bucket held in `value` (record, then a leaf page of its own), or empty.
std::string inlineBucketProblem(std::string_view value) {
  // Both headers must fit before the flags and the element count behind them are read.
  if (value.size() < kBucketHeaderSize + kPageHeaderSize) return "value too short";
  const PageRef page{reinterpret_cast<const std::uint8_t*>(value.data()) + kBucketHeaderSize,
                     value.size() - kBucketHeaderSize};
  // A page with both the leaf and the branch flag set is refused too, not taken for a leaf.
  if (!page.IsLeaf() || page.IsBranch()) return fmt::format("invalid type: {}", PageKindName(page.Flags()));
  for (std::size_t i = 0; i < page.Count(); ++i) {
    try {
      if (page.Leaf(i).flags & kBucketLeafFlag) return fmt::format("element {} is a nested bucket", i);
    } catch (const Panic&) {
      return fmt::format("element {} out of bounds", i);
    }
  }
  return {};
}

}  // namespace

// Each page gets a byte with two marks: kFreed from the freelist, kReachable from the walk over
// the bucket trees. A sound page ends with exactly one of them; both, none, or a second reference
// is a problem. Once `report` returns false, `going` turns off further reports and ends the loops.
void Tx::check(const Meta& meta, const std::function<bool(const Error&)>& report) {
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  const Pgid hwm = meta.pgid;
  const Pgid mapped = d.datasz / ps;
  enum : std::uint8_t { kFreed = 1, kReachable = 2 };
  // Sized by the smaller bound, so a damaged high-water mark can neither blow up the allocation
  // nor lead past the mapping. With hwm 100 and 80 mapped pages there are 80 entries, and the last
  // loop reports pages 80 to 99.
  std::vector<std::uint8_t> state(static_cast<std::size_t>(std::min(hwm, mapped)), 0);
  bool going = true;
  auto problem = [&](std::string text) {
    if (going) going = report(Error(std::move(text)));
  };
  // The header of page `id` through the mapping or this transaction's dirty pages, checked.
  auto pageAt = [&](Pgid id) -> std::optional<PageRef> {
    const Pgid saved = meta_.pgid;
    // Lowered for this one lookup only; both ways out put the saved value back, as the transaction
    // goes on using it.
    meta_.pgid = std::min(hwm, mapped);
    try {
      PageRef p = page(id);
      meta_.pgid = saved;
      return p;
    } catch (const Panic& e) {
      meta_.pgid = saved;
      problem(e.what());
      return std::nullopt;
    }
  };

  for (Pgid i = 0; i < 2 && going; ++i) {
    Meta m = Meta::Decode(d.data + i * ps + kMetaOffset);
    if (auto bad = m.Validate(); !bad.empty()) problem(fmt::format("page {}: invalid meta: {}", i, bad));
  }

  std::vector<Pgid> freed;
  if (auto fl = pageAt(meta.freelist)) {
    try {
      freed = DecodeFreelist(*fl);
    } catch (const Panic& e) {
      problem(e.what());
    }
  }
  std::sort(freed.begin(), freed.end());
  // An id listed twice is reported from its second entry on: for 5, 5 the first sets the mark and
  // the second finds it.
  for (Pgid id : freed) {
    if (!going) return;
    if (id >= state.size()) {
      problem(fmt::format("page {}: out of bounds: {}", id, hwm));
      continue;
    }
    if (state[id] & kFreed) problem(fmt::format("page {}: already freed", id));
    state[id] |= kFreed;
  }

  auto markReachable = [&](Pgid id) {
    if (id < state.size()) state[id] |= kReachable;
  };
  markReachable(0);
  markReachable(1);
  // No bucket refers to the meta pages or the freelist's own pages, so they are marked by hand or
  // they would count as unreachable.
  if (auto fl = pageAt(meta.freelist)) {
    for (Pgid i = 0; i <= fl->Overflow(); ++i) markReachable(meta.freelist + i);
  }

  // Buckets with pages of their own, walked without recursion.
  std::vector<Pgid> buckets{meta.root.root};
  while (!buckets.empty() && going) {
    std::vector<Pgid> pages{buckets.back()};
    buckets.pop_back();
    while (!pages.empty() && going) {
      const Pgid id = pages.back();
      pages.pop_back();
      // Tested before the lookup because the id comes from the file and indexes `state` below.
      if (id >= hwm || id >= state.size()) {
        problem(fmt::format("page {}: out of bounds: {}", id, hwm));
        continue;
      }
      auto p = pageAt(id);
      if (!p) continue;
      bool seen = false;
      // A page takes its overflow pages with it: page 7 with an overflow of 2 claims 7, 8 and 9,
      // and another reference to any of them is reported.
      for (Pgid i = 0; i <= p->Overflow(); ++i) {
        if (state[id + i] & kReachable) {
          problem(fmt::format("page {}: multiple references", id + i));
          seen = true;
        }
        state[id + i] |= kReachable;
      }
      if (seen) continue;  // do not walk a subtree twice (or round a cycle)
      // A freed page that is still reachable is reported yet walked on, so the pages below it are
      // not all reported as unreachable.
      if (state[id] & kFreed) {
        problem(fmt::format("page {}: reachable freed", id));
      } else if (!p->IsBranch() && !p->IsLeaf()) {
        problem(fmt::format("page {}: invalid type: {}", id, PageKindName(p->Flags())));
        continue;
      }
      try {
        if (p->IsBranch()) {
          for (std::size_t i = 0; i < p->Count(); ++i) pages.push_back(p->Branch(i).pgid);
        } else {
          for (std::size_t i = 0; i < p->Count(); ++i) {
            auto e = p->Leaf(i);
            if ((e.flags & kBucketLeafFlag) == 0) continue;
            if (e.value.size() < kBucketHeaderSize) {
              problem(fmt::format("page {}: bucket value too short", id));
              continue;
            }
            BucketRecord rec = DecodeBucketRecord(e.value.data());
            // Root 0 means the bucket lies inline in this value and has no pages to walk; any
            // other root waits for its own walk.
            if (rec.root != 0) {
              buckets.push_back(rec.root);
            } else if (auto bad = inlineBucketProblem(e.value); !bad.empty()) {
              problem(fmt::format("page {}: inline bucket at element {}: {}", id, i, bad));
            }
          }
        }
      } catch (const Panic& e) {
        problem(e.what());
      }
    }
  }

  // No mark at all means the page is lost: no tree uses it and the freelist does not offer it.
  for (Pgid id = 0; id < state.size() && going; ++id) {
    if (state[id] == 0) problem(fmt::format("page {}: unreachable unfreed", id));
  }
  for (Pgid id = state.size(); id < hwm && going; ++id) {
    problem(fmt::format("page {}: out of bounds: {}", id, mapped));
  }
}

std::vector<Error> Tx::Check() {
  std::vector<Error> problems;
  if (!db_) return {ErrTxClosed};
  // The callback always asks for more, so the result holds every problem found, not just the
  // first.
  check(beginMeta_, [&](const Error& e) {
    problems.push_back(e);
    return true;
  });
  return problems;
}

}  // namespace tarnwick::pagestore
