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
  // Owned by the content. The content's bytes from `FileFrom()` on are the file's bytes at the same
  // offsets; those before it come from ReadAt only.
  virtual int FileDescriptor() const { return -1; }
  virtual std::uint64_t FileFrom() const { return 0; }
  // What keeps the file's bytes as they are while they are sent; a reply holds it until then. A
  // wrapper of another content forwards these three.
  virtual std::shared_ptr<const void> Keeper() const { return {}; }
};

// An open file, closed when destroyed. Errors name the call ("open: ...").
Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path);
// `size` bytes: `head`, then the bytes of the open file `fd` at the same offsets (a copy of a file
// whose first bytes differ). `keeper` owns `head` and `fd` and keeps the file's bytes as they are.
std::unique_ptr<Content> HeadedFileContent(std::string_view head, int fd, std::uint64_t size,
                                           std::shared_ptr<const void> keeper);
// Bytes held in memory.
std::unique_ptr<Content> StringContent(std::string data);
// Bytes held in memory and shared (not copied), which must not change while the content lives.
std::unique_ptr<Content> SharedContent(std::shared_ptr<const std::string> data);

}  // namespace tarnwick::http
