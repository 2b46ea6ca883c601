// Copies of a transaction's snapshot to a stream or a new file.
#include "pagestore/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::pagestore {
namespace {

// The first two pages of a copy of the snapshot `meta`. Both meta pages carry the snapshot's own
// record, so a commit made meanwhile cannot tear the copy.
std::string copyHead(const Meta& meta, std::size_t ps) {
  std::string metas(2 * ps, '\0');
  for (Pgid i = 0; i < 2; ++i) {
    auto* p = reinterpret_cast<std::uint8_t*>(metas.data() + i * ps);
    StoreLE<std::uint64_t>(p, i);
    StoreLE<std::uint16_t>(p + 8, kMetaPageFlag);
    Meta m = meta;
    m.checksum = m.Sum();
    m.Encode(p + kMetaOffset);
  }
  return metas;
}

}  // namespace

Result<std::uint64_t> Tx::WriteTo(const Writer& w) {
  if (!db_) return ErrTxClosed;
  auto& d = *db_->impl_;
  const std::size_t ps = d.pageSize;
  const Meta& meta = beginMeta_;
  std::uint64_t written = 0;

  const std::string metas = copyHead(meta, ps);
  if (auto st = w(metas.data(), metas.size()); !st) return Error("meta copy: " + st.error().Text());
  written += metas.size();

  // Pages 2 up to the snapshot's high-water mark: no commit rewrites them while this snapshot is open,
  // and the mapping stays while it is (a remap waits for open readers). Handed to `w` straight from
  // the mapping, which spares a copy through a buffer.
  const std::uint64_t end = meta.pgid * ps;
  constexpr std::size_t kChunk = 1 << 20;
  if (end <= d.datasz) {
    for (std::uint64_t off = 2 * ps; off < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - off));
      if (auto st = w(d.data + off, n); !st) return st.error();
      off += n;
      written += n;
    }
    return written;
  }
  std::vector<std::uint8_t> buf(kChunk);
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

Result<std::unique_ptr<PinnedSnapshot>> DB::Pin() {
  Impl& d = *impl_;
  std::unique_ptr<PinnedSnapshot> pin(new PinnedSnapshot());
  Meta meta;
  {
    // The close runs under metalock: the descriptor is not closed (nor reused) while it is copied.
    std::lock_guard metaLock(d.metalock);
    std::lock_guard lock(d.pinMu);
    if (!d.opened.load()) return ErrDatabaseNotOpen;
    pin->fd_ = ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
    if (pin->fd_ < 0) return Error::System("dup", errno);
    // Registered, then checked against a commit published meanwhile, as a reader is (see Begin).
    for (;;) {
      std::uint64_t seq;
      meta = d.currentMeta(&seq);
      d.pinned.push_back(meta.txid);
      d.minPinned.store(std::min(meta.txid, d.minPinned.load(std::memory_order_relaxed)),
                        std::memory_order_seq_cst);
      if (d.metaSeq.load(std::memory_order_seq_cst) == seq) break;
      d.pinned.pop_back();
      d.refreshMinPinned();
    }
    pin->db_ = this;
  }
  pin->txid_ = meta.txid;
  pin->head_ = copyHead(meta, d.pageSize);
  pin->size_ = meta.pgid * d.pageSize;
  return pin;
}

PinnedSnapshot::~PinnedSnapshot() {
  if (fd_ >= 0) ::close(fd_);
  if (!db_) return;
  DB::Impl& d = *db_->impl_;
  std::lock_guard lock(d.pinMu);
  auto it = std::find(d.pinned.begin(), d.pinned.end(), txid_);
  if (it != d.pinned.end()) d.pinned.erase(it);
  d.refreshMinPinned();
}

}  // namespace tarnwick::pagestore
