// Request bodies: read whole by the connection before the handler runs (in memory up to a limit,
// beyond it in a temporary file), then read by the handler on demand.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick::http {

// The text of the error a body gives when the peer ended it early ("unexpected EOF").
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// A source of body bytes. Implementations exist for memory and for a spooled temporary file.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` bytes; 0 means the body has ended.
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // The temporary file holding the whole body, or empty when the body is not in one.
  virtual const std::string& SpoolPath() const;
  // Gives up the temporary file: it is no longer removed with the source. Gives its path.
  virtual std::string TakeSpoolPath() { return {}; }
};

// The request body as a stream. Not thread-safe: read it from the handler's thread only.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<BodySource> source);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // As BodySource::Read. After the end or an error, every further read gives the same outcome.
  Result<std::size_t> Read(char* data, std::size_t size);
  // Reads to the end. More than `limit` bytes is the error "http: request body too large".
  Result<std::string> ReadAll(std::size_t limit = std::numeric_limits<std::size_t>::max());

  // A body too large for memory was spooled to this temporary file (in the server's temporary
  // folder), which is removed with the request; empty when the body is in memory.
  const std::string& SpoolPath() const;
  // Takes the temporary file over (to rename it into place, say): the request no longer removes
  // it. Empty when there is none. Reading the body afterwards still works while the file exists.
  std::string TakeSpoolPath();

 private:
  std::unique_ptr<BodySource> source_;
  bool ended_ = false;
  std::unique_ptr<Error> error_;
};

// A body over bytes held in memory.
std::unique_ptr<BodySource> StringBody(std::string data);

// The bytes of a body the peer ended early: they read as `received` does, then the error
// kUnexpectedEOF (ErrorKind::Protocol) in place of the end.
std::unique_ptr<BodySource> CutShort(std::unique_ptr<BodySource> received);

// The name prefix of the server's temporary files.
inline constexpr std::string_view kTempFilePrefix = ".tarnwick-body-";

// Makes a temporary file in `dir` (the system's temporary folder when empty), open for reading and
// writing. With `keep_name` false it is unlinked at once (it vanishes when closed) and `path` is
// left empty. The descriptor is the caller's.
Result<int> MakeTempFile(const std::string& dir, bool keep_name, std::string& path);

// Bytes that all connections together may hold in memory for bodies and replies; beyond it they go
// to temporary files, so that many slow clients cannot exhaust memory. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t limit) : limit_(limit) {}
  // Takes `n` bytes when they fit.
  bool TryTake(std::int64_t n) {
    if (used_.fetch_add(n, std::memory_order_relaxed) + n <= limit_) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void Give(std::int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::int64_t limit_;
  std::atomic<std::int64_t> used_{0};
};

// Bytes taken from a budget, given back when the hold ends. Move-only.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(MemoryBudget* budget) : budget_(budget) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), taken_(std::exchange(o.taken_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = o.budget_;
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~BudgetHold() { Release(); }
  // Takes `n` more bytes when they fit (always, without a budget).
  bool TryTake(std::int64_t n) {
    if (budget_ && !budget_->TryTake(n)) return false;
    taken_ += n;
    return true;
  }
  void Release() {
    if (budget_) budget_->Give(std::exchange(taken_, 0));
  }

 private:
  MemoryBudget* budget_ = nullptr;
  std::int64_t taken_ = 0;
};

// Collects the bytes of one request body as the connection reads them: in memory up to
// `memory_limit` bytes (while `budget`, if given, allows), the rest in a temporary file in `dir`.
// Not thread-safe.
class BodySpool {
 public:
  BodySpool(std::string dir, std::size_t memory_limit, MemoryBudget* budget = nullptr)
      : dir_(std::move(dir)), memory_limit_(memory_limit), budget_(budget) {}
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // Errors: the temporary file cannot be made or written (a full disk).
  Status Append(const char* data, std::size_t size);
  std::uint64_t Size() const { return size_; }
  // The body collected so far, as a source that owns it (and removes its temporary file); null when
  // there is none (a Body without a source reads as empty).
  std::unique_ptr<BodySource> Finish();

 private:
  std::string dir_;
  std::size_t memory_limit_;
  MemoryBudget* budget_;
  std::string memory_;
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tarnwick::http
