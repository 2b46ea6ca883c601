// The page allocator: free ids, ids pending release, and their encoding into the freelist page.
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::pagestore {

std::size_t Freelist::PendingCount() const {
  std::size_t n = 0;
  for (const auto& [txid, list] : pending) n += list.size();
  return n;
}

// First fit over the ascending ids: `initial` marks where the current run of consecutive ids began
// and moves whenever a gap appears. With ids {3, 5, 6, 9} and n = 2, the run restarts at 5,
// reaches length 2 at 6, and 5 is returned, leaving {3, 9}.
Pgid Freelist::Allocate(std::size_t n) {
  if (ids.empty() || n == 0) return 0;
  Pgid initial = 0, previd = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Pgid id = ids[i];
    if (id <= 1) Invariant(fmt::format("invalid page allocation: {}", id));
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == n) {
      const std::size_t start = i + 1 - n;
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(start),
                ids.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // Ids handed out must leave the set too, or a later Free of them would raise "already
      // freed".
      for (Pgid j = 0; j < n; ++j) cache.erase(initial + j);
      return initial;
    }
    previd = id;
  }
  return 0;
}

// Freed pages go to `pending` and the set but not to `ids`, so Allocate cannot reuse them until
// Release moves them over.
void Freelist::Free(Txid txid, Pgid id, std::uint32_t overflow) {
  if (id <= 1) Invariant(fmt::format("cannot free page 0 or 1: {}", id));
  auto& list = pending[txid];
  for (Pgid i = id; i <= id + overflow; ++i) {
    if (!cache.insert(i).second) Invariant(fmt::format("page {} already freed", i));
    list.push_back(i);
  }
}

void Freelist::Release(Txid txid) {
  bool changed = false;
  // The map is ordered by txid, so the walk can stop at the first later transaction. The set stays
  // as it is, since the ids remain freed.
  for (auto it = pending.begin(); it != pending.end() && it->first <= txid;) {
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    it = pending.erase(it);
    changed = true;
  }
  // Allocate finds runs only in ascending ids.
  if (changed) std::sort(ids.begin(), ids.end());
}

void Freelist::Rollback(Txid txid) {
  auto it = pending.find(txid);
  if (it == pending.end()) return;
  for (Pgid id : it->second) cache.erase(id);
  pending.erase(it);
}

void Freelist::Read(PageRef page) {
  ids = DecodeFreelist(page);
  std::sort(ids.begin(), ids.end());
  cache.clear();
  cache.insert(ids.begin(), ids.end());
}

// A stored list may name ids that are still pending here, as All merges both kinds. They are taken
// out of `ids` again so that Allocate cannot hand them out before their Release.
void Freelist::Reload(PageRef page) {
  Read(page);
  std::unordered_set<Pgid> pendingIds;
  for (const auto& [txid, list] : pending) pendingIds.insert(list.begin(), list.end());
  std::erase_if(ids, [&](Pgid id) { return pendingIds.count(id) != 0; });
  cache.clear();
  cache.insert(ids.begin(), ids.end());
  cache.insert(pendingIds.begin(), pendingIds.end());
}

std::vector<Pgid> Freelist::All() const {
  std::vector<Pgid> all(ids);
  for (const auto& [txid, list] : pending) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace tarnwick::pagestore
