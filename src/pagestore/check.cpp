// Consistency check, snapshot copies and page inspection of a transaction.
#include "base/panic.h"
#include "pagestore/internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::pagestore {

void Tx::check(const Meta& meta, const std::function<bool(const Error&)>& report) {
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  const Pgid hwm = meta.pgid;
  const Pgid mapped = d.datasz / ps;
  enum : std::uint8_t { kFreed = 1, kReachable = 2 };
  std::vector<std::uint8_t> state(static_cast<std::size_t>(std::min(hwm, mapped)), 0);
  bool going = true;
  auto problem = [&](std::string text) {
    if (going) going = report(Error(std::move(text)));
  };
  // The header of page `id` through the mapping or this transaction's dirty pages, checked.
  auto pageAt = [&](Pgid id) -> std::optional<PageRef> {
    const Pgid saved = meta_.pgid;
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
      if (id >= hwm || id >= state.size()) {
        problem(fmt::format("page {}: out of bounds: {}", id, hwm));
        continue;
      }
      auto p = pageAt(id);
      if (!p) continue;
      bool seen = false;
      for (Pgid i = 0; i <= p->Overflow(); ++i) {
        if (state[id + i] & kReachable) {
          problem(fmt::format("page {}: multiple references", id + i));
          seen = true;
        }
        state[id + i] |= kReachable;
      }
      if (seen) continue;  // do not walk a subtree twice (or round a cycle)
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
            if (rec.root != 0) buckets.push_back(rec.root);
          }
        }
      } catch (const Panic& e) {
        problem(e.what());
      }
    }
  }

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
  check(beginMeta_, [&](const Error& e) {
    problems.push_back(e);
    return true;
  });
  return problems;
}

Result<std::uint64_t> Tx::WriteTo(const Writer& w) {
  if (!db_) return ErrTxClosed;
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  const Meta& meta = beginMeta_;
  std::uint64_t written = 0;

  // Both meta pages carry this snapshot's own record, so a commit made meanwhile cannot tear the copy.
  std::vector<std::uint8_t> metas(2 * ps, 0);
  for (Pgid i = 0; i < 2; ++i) {
    std::uint8_t* p = metas.data() + i * ps;
    StoreLE<std::uint64_t>(p, i);
    StoreLE<std::uint16_t>(p + 8, kMetaPageFlag);
    Meta m = meta;
    m.checksum = m.Sum();
    m.Encode(p + kMetaOffset);
  }
  if (auto st = w(metas.data(), metas.size()); !st) return Error("meta copy: " + st.error().Text());
  written += metas.size();

  // Pages 2 up to the snapshot's high-water mark: no commit rewrites them while this snapshot is open.
  const std::uint64_t end = meta.pgid * ps;
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t off = 2 * ps; off < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - off));
    ssize_t got = ::pread(d.fd, buf.data(), n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::System("read", errno);
    }
    if (got == 0) return Error("read: unexpected end of file");
    if (auto st = w(buf.data(), static_cast<std::size_t>(got)); !st) return st.error();
    off += static_cast<std::uint64_t>(got);
    written += static_cast<std::uint64_t>(got);
  }
  return written;
}

Status Tx::Copy(const Writer& w) {
  auto written = WriteTo(w);
  if (!written) return written.error();
  return Ok();
}

Status Tx::CopyFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::System("open " + path, errno);
  auto ops = SystemFileOps();
  std::uint64_t offset = 0;
  Status copied = Copy([&](const void* data, std::size_t size) -> Status {
    auto st = ops->WriteAt(fd, data, size, offset);
    offset += size;
    return st;
  });
  if (copied) copied = ops->Sync(fd);
  if (!copied) {
    ::close(fd);
    return copied;
  }
  if (::close(fd) != 0) return Error::System("close", errno);
  return Ok();
}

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
  info.Type = free ? "free" : PageKindName(LoadLE<std::uint16_t>(p + 8));
  return std::optional<PageInfo>(std::move(info));
}

}  // namespace tarnwick::pagestore
