#include "http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarnwick::http {

namespace {

class FileContent : public Content {
 public:
  explicit FileContent(int fd) : fd_(fd) {}
  ~FileContent() override { ::close(fd_); }
  int FileDescriptor() const override { return fd_; }
  Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::System("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Error::System("read", errno);
    }
  }

 private:
  int fd_;
};

// Bytes in memory, owned alone or shared with others (a cache of small files).
class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string data) : owned_(std::move(data)), data_(owned_) {}
  explicit MemoryContent(std::shared_ptr<const std::string> shared)
      : shared_(std::move(shared)), data_(*shared_) {}
  MemoryContent(const MemoryContent&) = delete;  // `data_` points into this object
  MemoryContent& operator=(const MemoryContent&) = delete;
  Result<std::uint64_t> Size() override { return data_.size(); }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    if (offset >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(size, data_.size() - offset);
    std::memcpy(data, data_.data() + offset, n);
    return n;
  }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
  std::string_view data_;
};

}  // namespace

Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open", errno);
  return std::unique_ptr<Content>(std::make_unique<FileContent>(fd));
}

std::unique_ptr<Content> StringContent(std::string data) {
  return std::make_unique<MemoryContent>(std::move(data));
}

std::unique_ptr<Content> SharedContent(std::shared_ptr<const std::string> data) {
  if (!data) return StringContent({});
  return std::make_unique<MemoryContent>(std::move(data));
}

}  // namespace tarnwick::http
