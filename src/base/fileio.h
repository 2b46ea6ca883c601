// Whole reads and writes on file descriptors: the loops that retry after EINTR and short transfers.
// Errors name the call and, where given, the file ("write settings.json: No space left on device").
// Safe from any thread; the descriptor stays the caller's.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes all of `data` at the file's current offset.
Status WriteAll(int fd, std::string_view data, std::string_view what = "write");
// Writes all of `data` at `offset`, leaving the file's offset alone.
Status PwriteAll(int fd, std::string_view data, std::uint64_t offset, std::string_view what = "write");
// Reads from the current offset to the end of the file.
Result<std::string> ReadAll(int fd, std::string_view what = "read");
// Opens, reads whole and closes `path`; a missing file is an error of kind NotExist.
Result<std::string> ReadWholeFile(const std::string& path);
// Flushes the folder `dir` ("" is the current folder), so that names made or renamed in it survive a
// crash. Errors: "open DIR: ..." or "fsync DIR: ...".
Status SyncFolder(const std::string& dir);

}  // namespace tarnwick
