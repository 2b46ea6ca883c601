/*
 * Holds request bodies in memory or in a temporary file and reads them back through one interface.
 * BodySpool gathers bytes with Append and moves to a file once its memory limit or the shared
 * budget is reached. Finish hands the string or the descriptor to a BodySource, and with it the
 * duty to give back the budget or remove the file. Body wraps a source and makes its end and its
 * errors final, while CutShort wraps one so that it ends in an error.
 */
#include "http/body.h"

#include "base/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwick::http {

namespace {

// SpoolPath returns a reference, so "no path" needs a string that outlives the call.
const std::string kNoPath;

class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string data, MemoryBudget* budget = nullptr)
      : data_(std::move(data)), budget_(budget) {}
  ~MemoryBody() override {
    // data_ keeps its size from construction on, so this is the amount that BodySpool took for it.
    if (budget_) budget_->Give(static_cast<std::int64_t>(data_.size()));
  }
  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  MemoryBudget* budget_;  // what data_ holds of it
  std::size_t pos_ = 0;
};

// A body spooled to a temporary file; the file is removed with the source unless taken over.
class SpoolFileBody : public BodySource {
 public:
  SpoolFileBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SpoolFileBody() override {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<std::size_t> Read(char* data, std::size_t size) override {
    for (;;) {
      // The position comes from pos_, so reading starts at byte 0 wherever the writes left the
      // descriptor's own offset.
      ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(pos_));
      if (n >= 0) {
        pos_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return Error::System("read request body", errno);
    }
  }
  const std::string& SpoolPath() const override { return path_; }
  // The emptied path_ tells the destructor not to unlink; fd_ stays open, so reading can go on.
  std::string TakeSpoolPath() override { return std::exchange(path_, {}); }

 private:
  int fd_;
  std::string path_;
  std::uint64_t pos_ = 0;
};

class CutBody : public BodySource {
 public:
  explicit CutBody(std::unique_ptr<BodySource> received) : received_(std::move(received)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    auto n = received_->Read(data, size);
    // A read of size 0 gives 0 in the middle of a body too, so only a nonzero request can reveal
    // the end.
    if (n && *n == 0 && size > 0) return Error(std::string(kUnexpectedEOF), ErrorKind::Protocol);
    return n;
  }
  const std::string& SpoolPath() const override { return received_->SpoolPath(); }
  std::string TakeSpoolPath() override { return received_->TakeSpoolPath(); }

 private:
  std::unique_ptr<BodySource> received_;
};

}  // namespace

std::unique_ptr<BodySource> CutShort(std::unique_ptr<BodySource> received) {
  // BodySpool::Finish gives null when no byte arrived; with an empty source the first read then
  // reports the early end.
  if (!received) received = StringBody({});
  return std::make_unique<CutBody>(std::move(received));
}

const std::string& BodySource::SpoolPath() const {
  return kNoPath;
}

Body::Body() = default;
Body::Body(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Result<std::size_t> Body::Read(char* data, std::size_t size) {
  if (error_) return *error_;
  // A read of size 0 must not reach the source: its 0 would set ended_ and cut off the rest of the
  // body.
  if (ended_ || !source_ || size == 0) return std::size_t{0};
  auto n = source_->Read(data, size);
  if (!n) {
    error_ = std::make_unique<Error>(n.error());
    return n.error();
  }
  if (*n == 0) ended_ = true;
  return n;
}

Result<std::string> Body::ReadAll(std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Tested before appending, so `out` never outgrows the limit: with a limit of 10, ten bytes
    // pass and an eleventh is an error.
    if (out.size() + *n > limit) return Error("http: request body too large", ErrorKind::Protocol);
    out.append(buf, *n);
  }
}

const std::string& Body::SpoolPath() const {
  return source_ ? source_->SpoolPath() : kNoPath;
}

std::string Body::TakeSpoolPath() {
  return source_ ? source_->TakeSpoolPath() : std::string();
}

std::unique_ptr<BodySource> StringBody(std::string data) {
  return std::make_unique<MemoryBody>(std::move(data));
}

Result<int> MakeTempFile(const std::string& dir, bool keep_name, std::string& path) {
  std::error_code ec;
  std::string folder = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (folder.empty()) folder = "/tmp";
  std::string name = (std::filesystem::path(folder) / (std::string(kTempFilePrefix) + "XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so `name` holds the real path afterwards.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::System("create temporary file in " + folder, errno);
  if (keep_name) {
    path = std::move(name);
  } else {
    ::unlink(name.c_str());
    path.clear();
  }
  return fd;
}

// Finish empties memory_, fd_ and path_, so what it handed over is not released again here.
BodySpool::~BodySpool() {
  if (budget_) budget_->Give(static_cast<std::int64_t>(memory_.size()));
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status BodySpool::Append(const char* data, std::size_t size) {
  if (size == 0) return Ok();
  // TryTake comes last because success claims the bytes. With a limit of 10 and 8 held, 3 more
  // make 11: the 8 go to the file first, then the 3, and later bytes follow them there, which
  // keeps the order.
  if (fd_ < 0 && memory_.size() + size <= memory_limit_ &&
      (!budget_ || budget_->TryTake(static_cast<std::int64_t>(size)))) {
    memory_.append(data, size);
    size_ += size;
    return Ok();
  }
  if (fd_ < 0) {
    TW_TRY_ASSIGN(int fd, MakeTempFile(dir_, true, path_));
    // Set before the write, so that the destructor closes the file if the write fails.
    fd_ = fd;
    TW_TRY(WriteAll(fd_, memory_, "write request body"));
    if (budget_) budget_->Give(static_cast<std::int64_t>(memory_.size()));
    // Swapping lets the storage go, where clear() could keep it, and leaves size 0 for the
    // destructor to give back.
    std::string().swap(memory_);
  }
  TW_TRY(WriteAll(fd_, std::string_view(data, size), "write request body"));
  size_ += size;
  return Ok();
}

std::unique_ptr<BodySource> BodySpool::Finish() {
  if (fd_ < 0 && size_ == 0) return nullptr;  // no body: a request reads it as empty
  if (fd_ < 0) {
    auto source = std::make_unique<MemoryBody>(std::move(memory_), budget_);
    memory_.clear();
    return source;
  }
  auto source = std::make_unique<SpoolFileBody>(fd_, std::move(path_));
  fd_ = -1;
  path_.clear();
  return source;
}

}  // namespace tarnwick::http
