// What content serving reads from: an open file or bytes in memory.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::http {

// Content that can be read at any offset. Thread-compatible: one reader at a time.
class Content {
 public:
  virtual ~Content() = default;
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to `size` bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) = 0;
  // The open file behind the content, which writers may send without copying; -1 when there is none.
  // Owned by the content.
  virtual int FileDescriptor() const { return -1; }
};

// An open file, closed when destroyed. Errors name the call ("open: ...").
Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path);
// Bytes held in memory.
std::unique_ptr<Content> StringContent(std::string data);
// Bytes held in memory and shared (not copied), which must not change while the content lives.
std::unique_ptr<Content> SharedContent(std::shared_ptr<const std::string> data);

}  // namespace tarnwick::http
