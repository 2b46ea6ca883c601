// The file work of the file API: folders made and removed with their permission records, new files
// written with their owner's record, and content checksums kept per file version.
//
// Safe from any thread. Errors are values: client failures (`Fail`) carry the message and data the
// replies show; anything else is a plain error.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "resource/resource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::resource {

// True for a name that names one entry of a folder: not "", "." or "..", and without a "/".
bool IsBareName(std::string_view name);

// Makes the folder of `folder` (its last level only, mode 0777 before the umask) with a record owned
// by `owner` that grants the owner "rw". Failures: "Folder already exists!" and "Invalid Folder path
// specified!" (the parent is missing), with the folder's URL as data.
Status CreateFolder(const File& folder, std::string_view owner);

// The content of an upload: a whole temporary file to take over (see PlaceFile), else a reader.
struct Upload {
  std::string tempPath;
  ReadFn read;
};

// Writes a new file `target` (never replacing an existing one: "File already exists" with the URL as
// data) and stores its record owned by `owner` with "rw" for the owner. A non-zero `modTime` becomes
// its modification time. The file stays written when storing its record fails.
Status AddFile(const Upload& content, const File& target, std::string_view owner, TimePoint modTime);

// Replaces the content of the existing file `target` at once; its record is left as it is.
Status ReplaceFile(const Upload& content, const File& target);

// Removes the entry with everything under it, then its own permission record (the records of entries
// inside a removed folder stay). A missing entry is not an error.
Status RemoveAll(File& file);

// How a served file is validated by caches.
struct Validator {
  std::string etag;    // the MD5 of the content as 32 lowercase hex digits; empty: validate by date
  TimePoint modified;  // the file's modification time
  std::int64_t size = 0;
};

// The validator of the open file `fd`: its checksum when it holds at most `maxTagSize` bytes (a
// negative limit: never), else none. Checksums are kept per file version (device, inode, size and
// modification time to the nanosecond), so a repeated call reads nothing and a file changed by any
// path is read afresh. A version is kept only once its modification time is a second old: a write
// within the file system's clock tick of the last one could leave the time unchanged.
Result<Validator> ContentValidator(int fd, std::int64_t maxTagSize);

// The validator of `file` as its entry information gives it, without opening it: by date when it
// holds more than `maxTagSize` bytes (a negative limit: always), else the checksum kept for this
// version of it. None when the checksum is not kept (`ContentValidator` must read it) or the file is
// missing or a folder.
std::optional<Validator> KnownValidator(const File& file, std::int64_t maxTagSize);

// Files of up to this many bytes are kept whole beside their checksum.
inline constexpr std::int64_t kKeptContentSize = 16 * 1024;

// A small file as it was read at an earlier serving.
struct KnownFile {
  Validator validator;
  std::shared_ptr<const std::string> content;
};

// The content of `file` kept for the version its entry information names, without opening it: only
// for files validated by checksum (at most `maxTagSize` bytes) of up to kKeptContentSize bytes, read
// once (by `ContentValidator`) when their modification time had settled. None otherwise.
std::optional<KnownFile> KnownContent(const File& file, std::int64_t maxTagSize);

// The MD5 of `bytes` as 32 lowercase hex digits.
std::string Checksum(std::string_view bytes);

}  // namespace tarnwick::resource
