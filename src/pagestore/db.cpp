// The database handle: opening, mapping, the reader registry, Begin, Update, View, Batch and Close.
#include "base/panic.h"
#include "pagestore/internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::System("write", errno);
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return Ok();
  }
  Status Sync(int fd) override {
    if (::fdatasync(fd) != 0) return Error::System("fdatasync", errno);
    return Ok();
  }
};

// Two handles on one file would each hand out pages the other still uses and damage it, so a handle
// holds an exclusive advisory lock on its file for its whole life (released when the descriptor is
// closed, also when the process dies). The lock cannot wait with a deadline: it is polled until
// `timeout` has passed; a time-out of 0 tries once.
Status lockFile(int fd, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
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

// Why the meta record at `p` cannot be used with this file, or empty.
std::string metaProblem(const Meta& m, std::uint32_t pageSize, std::uint64_t fileSize) {
  if (auto problem = m.Validate(); !problem.empty()) return std::string(problem);
  const bool fits = m.pageSize == pageSize && m.pgid >= 4 && m.pgid <= fileSize / pageSize &&
                    m.root.root >= 2 && m.root.root < m.pgid && m.freelist >= 2 && m.freelist < m.pgid;
  return fits ? std::string() : std::string(ErrInvalid.Text());
}

}  // namespace

std::shared_ptr<FileOps> SystemFileOps() {
  static const auto ops = std::make_shared<SystemOps>();
  return ops;
}

// A batch of concurrent Batch calls, run in one writable transaction by the caller that started it.
struct BatchCall {
  DB::TxFunc fn;
  bool done = false;
  bool solo = false;
  Status result;
  std::exception_ptr raised;
};

struct BatchRun {
  std::vector<BatchCall*> calls;
  bool full = false;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable cv;
};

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

void DB::Impl::blockReaders() {
  for (ReaderStripe& s : stripes) {
    std::unique_lock lock(s.mu);
    s.blocked = true;
    s.cv.wait(lock, [&] { return s.txids.empty(); });
  }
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
  return min;
}

Status DB::Impl::mmap(std::size_t minsz) {
  blockReaders();
  struct Unblock {
    Impl* d;
    ~Unblock() { d->unblockReaders(); }
  } unblock{this};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Error("mmap stat error: " + errnoText(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize < 2ull * pageSize) return Error("file size too small");
  auto size = mmapSize(std::max<std::uint64_t>(fileSize, minsz), pageSize);
  if (!size) return size.error();

  if (rwtx) rwtx->root_.dereference();
  if (auto unmapped = munmap(); !unmapped) return unmapped;
  if (fileSize < *size && ::ftruncate(fd, static_cast<off_t>(*size)) != 0) {
    return Error("truncate: " + errnoText(errno));
  }
  void* p = ::mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::System("mmap", errno);
  data = static_cast<const std::uint8_t*>(p);
  datasz = *size;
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
  d.ops = options.Ops ? options.Ops : SystemFileOps();
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)d.close();
    return err;
  };

  d.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (d.fd < 0) return fail(Error::System("open " + path, errno));
  if (auto locked = lockFile(d.fd, options.Timeout); !locked) return fail(locked.error());

  struct stat st;
  if (::fstat(d.fd, &st) != 0) return fail(Error("stat error: " + errnoText(errno)));
  std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  if (fileSize == 0) {
    d.pageSize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
    auto image = NewFileImage(d.pageSize);
    if (auto w = d.ops->WriteAt(d.fd, image.data(), image.size(), 0); !w) return fail(w.error());
    if (auto s = d.ops->Sync(d.fd); !s) return fail(s.error());
    fileSize = image.size();
  } else {
    // The first page holds meta 0; a store of small pages may be shorter than 4096 bytes in all.
    std::uint8_t buf[4096];
    ssize_t n = ::pread(d.fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(kMetaOffset + kMetaSize)) return fail(Error("file size too small"));
    Meta m0 = Meta::Decode(buf + kMetaOffset);
    if (auto problem = m0.Validate(); problem.empty()) {
      d.pageSize = m0.pageSize;
    } else {
      // Meta 0 is damaged: find meta 1 at the page sizes a file can have.
      for (std::uint32_t ps = kMinPageSize; ps <= 65536 && d.pageSize == 0; ps *= 2) {
        std::uint8_t rec[kMetaSize];
        if (::pread(d.fd, rec, sizeof rec, ps + kMetaOffset) != static_cast<ssize_t>(sizeof rec)) break;
        Meta m1 = Meta::Decode(rec);
        if (m1.Validate().empty() && m1.pageSize == ps) d.pageSize = ps;
      }
      if (d.pageSize == 0) return fail(Error("meta0 error: " + std::string(problem)));
    }
  }

  if (auto mapped = d.mmap(0); !mapped) return fail(mapped.error());

  // Both records are checked; a torn write of the newest leaves the previous commit to open with.
  Meta metas[2];
  std::string problems[2];
  for (int i = 0; i < 2; ++i) {
    metas[i] = Meta::Decode(d.data + static_cast<std::size_t>(i) * d.pageSize + kMetaOffset);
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
    d.blockReaders();
    st = d.close();
    d.unblockReaders();
  }
  d.unlockWriter();
  return st;
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  Impl& d = *impl_;
  if (!writable) {
    const int slot = d.readerStripe();
    ReaderStripe& s = d.stripes[static_cast<std::size_t>(slot)];
    Meta meta;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return !s.blocked; });
      if (!d.opened.load()) return ErrDatabaseNotOpen;
      // Register the snapshot, then make sure no commit was published meanwhile. A writer reads the
      // stripe's oldest reader after its publication, so either it sees this registration or this
      // check sees the newer publication and the snapshot is taken again.
      for (;;) {
        std::uint64_t seq;
        meta = d.currentMeta(&seq);
        s.txids.push_back(meta.txid);
        s.minTxid.store(std::min(meta.txid, s.minTxid.load(std::memory_order_relaxed)),
                        std::memory_order_seq_cst);
        if (d.metaSeq.load(std::memory_order_seq_cst) == seq) break;
        s.txids.pop_back();
        s.refreshMin();
      }
      s.begun++;
    }
    std::unique_ptr<Tx> tx(new Tx(this, false, meta));
    tx->readerSlot_ = slot;
    return tx;
  }

  d.lockWriter();
  std::lock_guard lock(d.metalock);
  if (!d.opened.load()) {
    d.unlockWriter();
    return ErrDatabaseNotOpen;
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
    s.OpenTxN += static_cast<std::int64_t>(stripe.txids.size());
    s.TxStats += stripe.stats;
  }
  return s;
}

Status DB::Batch(TxFunc fn) {
  Impl& d = *impl_;
  BatchCall call{std::move(fn)};
  std::shared_ptr<BatchRun> run;
  bool leader = false;
  {
    std::unique_lock lock(d.batchMu);
    if (!d.batch || static_cast<int>(d.batch->calls.size()) >= MaxBatchSize) {
      d.batch = std::make_shared<BatchRun>();
      d.batch->deadline = std::chrono::steady_clock::now() + MaxBatchDelay;
      leader = true;
    }
    run = d.batch;
    run->calls.push_back(&call);
    if (static_cast<int>(run->calls.size()) >= MaxBatchSize) {
      run->full = true;
      d.batchFull.notify_all();
    }
    if (leader) {
      // The caller that started the batch runs it when it fills up or its delay has passed.
      d.batchFull.wait_until(lock, run->deadline, [&] { return run->full; });
      if (d.batch == run) d.batch = nullptr;
    }
  }
  if (leader) {
    auto deliver = [&](BatchCall* c, bool solo, Status result, std::exception_ptr raised) {
      std::lock_guard lock(run->mu);
      c->solo = solo;
      c->result = std::move(result);
      c->raised = std::move(raised);
      c->done = true;
      run->cv.notify_all();
    };
    std::vector<BatchCall*> calls;
    {
      std::lock_guard lock(d.batchMu);
      calls = run->calls;  // no call joins a batch once it is no longer the one being filled
    }
    while (!calls.empty()) {
      std::size_t failed = calls.size();
      Status result;
      std::exception_ptr raised;
      try {
        result = Update([&](Tx& tx) -> Status {
          for (std::size_t i = 0; i < calls.size(); ++i) {
            Status r;
            try {
              r = calls[i]->fn(tx);
            } catch (const std::exception& e) {
              r = Error(fmt::format("panic: {}", e.what()));
            } catch (...) {
              r = Error("panic: unknown");
            }
            if (!r) {
              failed = i;
              return r;
            }
          }
          return Ok();
        });
      } catch (...) {
        raised = std::current_exception();
      }
      if (failed < calls.size() && !raised) {
        BatchCall* c = calls[failed];
        calls[failed] = calls.back();
        calls.pop_back();
        deliver(c, true, Ok(), nullptr);
        continue;
      }
      for (BatchCall* c : calls) deliver(c, false, result, raised);
      break;
    }
  }
  {
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return call.done; });
  }
  if (call.raised) std::rethrow_exception(call.raised);
  if (call.solo) return Update(call.fn);
  return call.result;
}

}  // namespace tarnwick::pagestore
