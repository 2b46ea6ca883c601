// The database handle: opening, mapping, the reader registry, Begin, Update, View and Close.
#include "base/fileio.h"
#include "base/panic.h"
#include "pagestore/internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace tarnwick::pagestore {

namespace {

class SystemOps final : public FileOps {
 public:
  Status WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) override {
    return PwriteAll(fd, std::string_view(static_cast<const char*>(data), size), offset);
  }
  Status Sync(int fd) override {
    if (::fdatasync(fd) != 0) return Error::System("fdatasync", errno);
    return Ok();
  }
};

// Two handles on one file would each hand out pages the other still uses and damage it, so a handle
// holds an exclusive advisory lock on its file for its whole life (released when the descriptor is
// closed, also when the process dies); read-only handles share theirs. The lock cannot wait with a
// deadline: it is polled until `timeout` has passed; a time-out of 0 tries once.
Status lockFile(int fd, bool shared, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::System("flock", errno);
    if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string errnoText(int err) {
  return std::strerror(err);
}

// The mapping size for a file of `size` bytes: powers of two from 1 MiB to 1 GiB, then 1 GiB steps.
Result<std::uint64_t> mmapSize(std::uint64_t size, std::uint32_t pageSize) {
  for (unsigned i = 20; i <= 30; ++i) {
    if (size <= (std::uint64_t{1} << i)) return std::uint64_t{1} << i;
  }
  if (size > kMaxMapSize) return Error("mmap too large");
  constexpr std::uint64_t kStep = std::uint64_t{1} << 30;
  std::uint64_t sz = (size + kStep - 1) / kStep * kStep;
  sz = (sz + pageSize - 1) / pageSize * pageSize;
  return std::min(sz, kMaxMapSize);
}

// Why the meta record cannot be used with a file of `fileSize` bytes, or empty.
std::string metaProblem(const Meta& m, std::uint32_t pageSize, std::uint64_t fileSize) {
  if (auto problem = m.Validate(); !problem.empty()) return std::string(problem);
  const bool fits = m.pageSize == pageSize && m.pgid >= 4 && m.pgid <= fileSize / pageSize &&
                    m.root.root >= 2 && m.root.root < m.pgid && m.freelist >= 2 && m.freelist < m.pgid;
  return fits ? std::string() : std::string(ErrInvalid.Text());
}

// Writes a new store under a temporary name beside `path` and links it into place, so that no opener
// ever sees a partly written (or empty) store at `path` and a crash leaves nothing there. Another
// opener that made the file first wins; the caller then opens theirs.
Status createStore(const std::string& path, mode_t mode, FileOps& ops) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  while (fd < 0) {
    tmp = fmt::format("{}.new-{}-{}", path, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Error::System("open " + path, errno);
  }
  const auto image = NewFileImage(static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)));
  Status st = ops.WriteAt(fd, image.data(), image.size(), 0);
  if (st) st = ops.Sync(fd);
  if (::close(fd) != 0 && st) st = Error::System("close " + path, errno);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    st = Error::System("link " + path, errno);
  ::unlink(tmp.c_str());
  return st;
}

// The page size of the store in `fd` (`size` bytes long), from the first meta record that validates.
Result<std::uint32_t> readPageSize(int fd, std::uint64_t size) {
  // The first page holds meta 0; a store of small pages may be shorter than 4096 bytes in all.
  std::uint8_t rec[kMetaSize];
  if (size < kMetaOffset + kMetaSize || ::pread(fd, rec, sizeof rec, kMetaOffset) != sizeof rec)
    return Error("file size too small");
  const Meta m0 = Meta::Decode(rec);
  const auto problem = m0.Validate();
  if (problem.empty()) return m0.pageSize;
  // Meta 0 is damaged: find meta 1 at the page sizes a file can have.
  for (std::uint32_t ps = kMinPageSize; ps <= 65536; ps *= 2) {
    if (::pread(fd, rec, sizeof rec, ps + kMetaOffset) != static_cast<ssize_t>(sizeof rec)) break;
    const Meta m1 = Meta::Decode(rec);
    if (m1.Validate().empty() && m1.pageSize == ps) return ps;
  }
  return Error("meta0 error: " + std::string(problem));
}

}  // namespace

std::shared_ptr<FileOps> SystemFileOps() {
  static const auto ops = std::make_shared<SystemOps>();
  return ops;
}

Meta DB::Impl::currentMeta(std::uint64_t* seq) const {
  std::uint8_t buf[kMetaSize];
  for (;;) {
    const std::uint64_t s1 = metaSeq.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t w = metaWords[i].load(std::memory_order_acquire);
      std::memcpy(buf + 8 * i, &w, 8);
    }
    // A word written by a newer publication carries its odd sequence number with it (release).
    if (metaSeq.load(std::memory_order_relaxed) == s1) {
      if (seq) *seq = s1;
      return Meta::Decode(buf);
    }
  }
}

void DB::Impl::publishMeta(const Meta& meta) {
  std::uint8_t buf[kMetaSize];
  meta.Encode(buf);
  const std::uint64_t s = metaSeq.load(std::memory_order_relaxed);
  metaSeq.store(s + 1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t w;
    std::memcpy(&w, buf + 8 * i, 8);
    metaWords[i].store(w, std::memory_order_release);
  }
  metaSeq.store(s + 2, std::memory_order_seq_cst);
}

void DB::Impl::lockWriter() {
  std::unique_lock lock(rwmu);
  rwcv.wait(lock, [&] { return !writerActive; });
  writerActive = true;
}

void DB::Impl::unlockWriter() {
  {
    std::lock_guard lock(rwmu);
    writerActive = false;
  }
  rwcv.notify_one();
}

int DB::Impl::readerStripe() {
  thread_local int slot = -1;
  if (slot < 0) slot = static_cast<int>(nextStripe.fetch_add(1, std::memory_order_relaxed) % kReaderStripes);
  return slot;
}

bool DB::Impl::holdsReader() {
  // A thread registers its readers in its own stripe only.
  const auto self = std::this_thread::get_id();
  ReaderStripe& s = stripes[static_cast<std::size_t>(readerStripe())];
  std::lock_guard lock(s.mu);
  return std::any_of(s.readers.begin(), s.readers.end(),
                     [&](const ReaderEntry& r) { return r.thread == self; });
}

Status DB::Impl::blockReaders() {
  // This thread cannot begin a reader while it is here, so what it finds now stays true.
  if (holdsReader()) return ErrReaderOnThisThread;
  for (ReaderStripe& s : stripes) {
    std::unique_lock lock(s.mu);
    s.blocked = true;
    s.cv.wait(lock, [&] { return s.readers.empty(); });
  }
  return Ok();
}

void DB::Impl::unblockReaders() {
  for (ReaderStripe& s : stripes) {
    {
      std::lock_guard lock(s.mu);
      s.blocked = false;
    }
    s.cv.notify_all();
  }
}

Txid DB::Impl::minReaderTxid() {
  Txid min = std::numeric_limits<Txid>::max();
  for (ReaderStripe& s : stripes) min = std::min(min, s.minTxid.load(std::memory_order_seq_cst));
  return std::min(min, minPinned.load(std::memory_order_seq_cst));
}

Status DB::Impl::mmap(std::uint64_t minsz, bool grow) {
  TW_TRY(blockReaders());
  struct Unblock {
    Impl* d;
    ~Unblock() { d->unblockReaders(); }
  } unblock{this};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Error("mmap stat error: " + errnoText(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize < 2ull * pageSize) return Error("file size too small");
  TW_TRY_ASSIGN(const std::uint64_t size, mmapSize(std::max<std::uint64_t>(fileSize, minsz), pageSize));

  if (rwtx) rwtx->root_.dereference();
  TW_TRY(munmap());
  // Without `grow` the mapping may reach past the end of the file; nothing reads there, since every
  // page below the high-water mark lies inside the file.
  if (grow && fileSize < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return Error("truncate: " + errnoText(errno));
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::System("mmap", errno);
  data = static_cast<const std::uint8_t*>(p);
  datasz = size;
  mappedPages = datasz / pageSize;
  return Ok();
}

Status DB::Impl::munmap() {
  if (!data) return Ok();
  if (::munmap(const_cast<std::uint8_t*>(data), datasz) != 0)
    return Error("unmap error: " + errnoText(errno));
  data = nullptr;
  datasz = 0;
  mappedPages = 0;
  return Ok();
}

Status DB::Impl::close() {
  opened = false;
  freelist = Freelist();
  path.clear();
  auto unmapped = munmap();
  if (!unmapped) return unmapped;
  if (fd >= 0) {
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return Error("db file close: " + errnoText(errno));
  }
  return Ok();
}

DB::DB() : impl_(std::make_unique<Impl>()) {
  impl_->db = this;
}

DB::~DB() {
  if (impl_->opened) (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode, const Options& options) {
  std::unique_ptr<DB> db(new DB());
  Impl& d = *db->impl_;
  d.opened = true;
  d.path = path;
  d.options = options;
  if (!d.options.Ops) d.options.Ops = SystemFileOps();
  d.ops = d.options.Ops.get();
  const bool readOnly = options.ReadOnly;
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)d.close();
    return err;
  };

  // Nothing below writes to an existing file until both meta records and the freelist have passed.
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  d.fd = ::open(path.c_str(), flags);
  if (d.fd < 0 && errno == ENOENT && !readOnly) {
    if (auto made = createStore(path, mode, *d.ops); !made) return fail(made.error());
    d.fd = ::open(path.c_str(), flags);
  }
  if (d.fd < 0) return fail(Error::System("open " + path, errno));
  if (auto locked = lockFile(d.fd, readOnly, options.Timeout); !locked) return fail(locked.error());

  struct stat st;
  if (::fstat(d.fd, &st) != 0) return fail(Error("stat error: " + errnoText(errno)));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  auto pageSize = readPageSize(d.fd, fileSize);
  if (!pageSize) return fail(pageSize.error());
  d.pageSize = *pageSize;
  if (fileSize < 2ull * d.pageSize) return fail(Error("file size too small"));

  // Both records are checked; a torn write of the newest leaves the previous commit to open with.
  Meta metas[2];
  std::string problems[2];
  for (int i = 0; i < 2; ++i) {
    std::uint8_t rec[kMetaSize];
    const auto at = static_cast<off_t>(static_cast<std::uint64_t>(i) * d.pageSize + kMetaOffset);
    if (::pread(d.fd, rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec))
      return fail(Error("file size too small"));
    metas[i] = Meta::Decode(rec);
    problems[i] = metaProblem(metas[i], d.pageSize, fileSize);
  }
  if (!problems[0].empty() && !problems[1].empty()) return fail(Error("meta0 error: " + problems[0]));
  int current;
  if (!problems[0].empty()) {
    current = 1;
  } else if (!problems[1].empty()) {
    current = 0;
  } else {
    current = metas[0].txid > metas[1].txid ? 0 : 1;
  }
  const Meta& meta = metas[current];

  // Mapped as the file stands; only the high-water mark's pages, all inside the file, are read.
  if (auto mapped = d.mmap(0, false); !mapped) return fail(mapped.error());
  d.publishMeta(meta);

  try {
    const std::size_t ps = d.pageSize;
    const std::uint8_t* p = d.data + meta.freelist * ps;
    const std::uint64_t overflow = LoadLE<std::uint32_t>(p + 12);
    if (overflow >= meta.pgid - meta.freelist)
      Invariant(fmt::format("freelist page {}: out of bounds", meta.freelist));
    if ((LoadLE<std::uint16_t>(p + 8) & kFreelistPageFlag) == 0) {
      Invariant(fmt::format("freelist page {}: invalid type: {}", meta.freelist,
                            PageKindName(LoadLE<std::uint16_t>(p + 8))));
    }
    d.freelist.Read(PageRef{p, (overflow + 1) * ps});
    for (Pgid id : d.freelist.ids) {
      if (id < 2 || id >= meta.pgid)
        Invariant(fmt::format("freelist page {}: invalid page id {}", meta.freelist, id));
    }
    if (d.freelist.cache.size() != d.freelist.ids.size()) {
      Invariant(fmt::format("freelist page {}: an id is listed twice", meta.freelist));
    }
  } catch (const Panic& e) {
    return fail(Error(e.what()));
  }

  // The file is sound: a writing handle keeps it at least as long as the mapping.
  if (!readOnly && fileSize < d.datasz && ::ftruncate(d.fd, static_cast<off_t>(d.datasz)) != 0)
    return fail(Error("truncate: " + errnoText(errno)));
  return db;
}

const std::string& DB::Path() const {
  return impl_->path;
}

std::string DB::String() const {
  std::string quoted = "\"";
  for (char c : impl_->path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "DB<" + quoted + "\">";
}

Info DB::Info() const {
  return {impl_->data, static_cast<int>(impl_->pageSize)};
}

Status DB::Close() {
  Impl& d = *impl_;
  d.lockWriter();
  Status st;
  {
    std::lock_guard lock(d.metalock);
    st = d.blockReaders();
    if (st) {
      st = d.close();
      d.unblockReaders();
    }
  }
  d.unlockWriter();
  return st;
}

Result<DB::ReaderStart> DB::beginReader() {
  Impl& d = *impl_;
  ReaderStart start;
  start.slot = d.readerStripe();
  start.thread = std::this_thread::get_id();
  ReaderStripe& s = d.stripes[static_cast<std::size_t>(start.slot)];
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.blocked; });
  if (!d.opened.load()) return ErrDatabaseNotOpen;
  // Register the snapshot, then make sure no commit was published meanwhile. A writer reads the
  // stripe's oldest reader after its publication, so either it sees this registration or this
  // check sees the newer publication and the snapshot is taken again.
  for (;;) {
    std::uint64_t seq;
    start.meta = d.currentMeta(&seq);
    s.readers.push_back({start.meta.txid, start.thread});
    s.minTxid.store(std::min(start.meta.txid, s.minTxid.load(std::memory_order_relaxed)),
                    std::memory_order_seq_cst);
    if (d.metaSeq.load(std::memory_order_seq_cst) == seq) break;
    s.readers.pop_back();
    s.refreshMin();
  }
  s.begun++;
  return start;
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  Impl& d = *impl_;
  if (!writable) {
    TW_TRY_ASSIGN(const ReaderStart start, beginReader());
    std::unique_ptr<Tx> tx(new Tx(this, false, start.meta));
    tx->readerSlot_ = start.slot;
    tx->readerThread_ = start.thread;
    return tx;
  }

  d.lockWriter();
  std::lock_guard lock(d.metalock);
  if (!d.opened.load()) {
    d.unlockWriter();
    return ErrDatabaseNotOpen;
  }
  if (d.options.ReadOnly) {
    d.unlockWriter();
    return ErrDatabaseReadOnly;
  }
  std::unique_ptr<Tx> tx(new Tx(this, true, d.currentMeta()));
  d.rwtx = tx.get();
  const Txid minid = d.minReaderTxid();
  if (minid > 0) d.freelist.Release(minid - 1);
  return tx;
}

Status DB::Update(const TxFunc& fn) {
  return runManaged(true, fn);
}

Status DB::View(const TxFunc& fn) {
  return runManaged(false, fn);
}

// fn runs in a transaction it may not commit or roll back itself; an error from fn rolls back.
Status DB::runManaged(bool writable, const TxFunc& fn) {
  auto begun = Begin(writable);
  if (!begun) return begun.error();
  std::unique_ptr<Tx> tx = std::move(*begun);  // its destructor rolls back on every way out
  tx->managed_ = true;
  Status st = fn(*tx);
  tx->managed_ = false;
  if (!st) {
    tx->rollback();
    return st;
  }
  return writable ? tx->Commit() : tx->Rollback();
}

Stats DB::Stats() const {
  const Impl& d = *impl_;
  pagestore::Stats s;
  {
    std::lock_guard lock(d.statlock);
    s = d.stats;
  }
  for (const ReaderStripe& stripe : d.stripes) {
    auto& mutable_stripe = const_cast<ReaderStripe&>(stripe);
    std::lock_guard lock(mutable_stripe.mu);
    s.TxN += stripe.begun;
    s.OpenTxN += static_cast<std::int64_t>(stripe.readers.size());
    s.TxStats += stripe.stats;
  }
  return s;
}

}  // namespace tarnwick::pagestore
