/*
 * Gives content serving its sources: a file opened here, a borrowed file whose first bytes come
 * from memory, and plain memory. The factories at the end choose the class and hand it out as a
 * Content. A read takes its own offset and may return fewer bytes than asked for, so a caller that
 * wants a whole range goes on from where the last read ended until it gets 0.
 */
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

// Up to `size` bytes of the file `fd` at `offset`; 0 at its end.
Result<std::size_t> readAt(int fd, char* data, std::size_t size, std::uint64_t offset) {
  // A read interrupted by a signal is tried again; other errors go to the caller. pread leaves the
  // file position alone, which duplicates of a descriptor share.
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::System("read", errno);
  }
}

// Owns `fd` from construction on and closes it when destroyed.
class FileContent : public Content {
 public:
  explicit FileContent(int fd) : fd_(fd) {}
  ~FileContent() override { ::close(fd_); }
  int FileDescriptor() const override { return fd_; }
  Result<std::uint64_t> Size() override {
    struct stat st {};
    // Asked afresh on each call, so the answer follows a file that grows or shrinks while open.
    if (::fstat(fd_, &st) != 0) return Error::System("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    return readAt(fd_, data, size, offset);
  }

 private:
  int fd_;
};

// Borrows both `head` and `fd`: it copies no bytes and closes nothing, so `keeper_` has to hold
// them for as long as this object lives.
class HeadedFile : public Content {
 public:
  HeadedFile(std::string_view head, int fd, std::uint64_t size, std::shared_ptr<const void> keeper)
      : head_(head), fd_(fd), size_(size), keeper_(std::move(keeper)) {}
  int FileDescriptor() const override { return fd_; }
  std::uint64_t FileFrom() const override { return head_.size(); }
  std::shared_ptr<const void> Keeper() const override { return keeper_; }
  Result<std::uint64_t> Size() override { return size_; }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    // The stated size is the end even if the file is longer. Checking it first also keeps the
    // subtraction below from wrapping.
    if (offset >= size_) return std::size_t{0};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    // A read never crosses from memory into the file. With a head of 100 bytes, 300 bytes asked
    // for at offset 80 give 20, and the next read, at 100, takes the file's bytes from 100 on.
    if (offset < head_.size()) {
      const std::size_t n = std::min<std::size_t>(size, head_.size() - offset);
      std::memcpy(data, head_.data() + offset, n);
      return n;
    }
    return readAt(fd_, data, size, offset);
  }

 private:
  std::string_view head_;
  int fd_;
  std::uint64_t size_;
  std::shared_ptr<const void> keeper_;
};

// Bytes in memory, owned alone or shared with others (a cache of small files).
class MemoryContent : public Content {
 public:
  // The view is made from `owned_`, not from the parameter, which has been moved from by then;
  // this needs `owned_` declared before `data_`.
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

std::unique_ptr<Content> HeadedFileContent(std::string_view head, int fd, std::uint64_t size,
                                           std::shared_ptr<const void> keeper) {
  return std::make_unique<HeadedFile>(head, fd, size, std::move(keeper));
}

std::unique_ptr<Content> StringContent(std::string data) {
  return std::make_unique<MemoryContent>(std::move(data));
}

std::unique_ptr<Content> SharedContent(std::shared_ptr<const std::string> data) {
  // MemoryContent dereferences its pointer, so a null one becomes empty content here.
  if (!data) return StringContent({});
  return std::make_unique<MemoryContent>(std::move(data));
}

}  // namespace tarnwick::http
