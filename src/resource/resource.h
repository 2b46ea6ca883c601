// Resource paths: the mapping between URL paths and the entries of the data directory.
//
// A `File` names one resource (a file, a folder, a datastore, a docs page, an application file) by the
// URL path it was made from. The URL is cleaned lexically first, so whatever dots, encoded slashes (once
// unescaped) or repeated separators it holds, the mapped path stays inside the data directory, which is
// the working directory:
//
//   /v1/file/a/b.txt -> file/a/b.txt        /v1/datastore/x.ds -> datastore/x.ds
//   /v1/properties/file/a -> file/a         /v1/auth/ (any other name after v1) -> . (the data dir)
//   /docs/guide/intro.md -> docs/guide/intro.md
//   /app1/v1/file/x.js -> application/app1/file/x.js
//
// A symlink inside the data directory is followed (only the machine's owner can make one). Writes go to a
// hidden temporary file in the target's folder that is renamed into place, so readers see the old content
// or the new, never a torn file.
//
// A `File` is a snapshot made for one request: the entry's information is read once, the permission
// record at most once. It is not thread-safe; the free functions are safe from any thread.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "permission/permission.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::resource {

// What `NewFile` read of an existing entry (symlinks followed).
struct Info {
  std::int64_t size = 0;
  TimePoint modified;
  bool isDir = false;
  // Which version of which file: with the size and the time to the nanosecond, it names one content.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNs = 0;
};

class File final : public permission::Permitter {
 public:
  // True when the entry exists and is a folder.
  bool IsDir() const { return info_ && info_->isDir; }
  // True when the URL is not a file path (datastores, docs and every other path count).
  bool IsDatastore() const { return !filePath_; }
  // Not under a file path and named with a leading ".": such a resource grants nothing. Files and
  // folders under a file path are never hidden.
  bool IsHidden() const;
  bool Exists() const { return info_.has_value(); }
  // The cleaned URL, with a "/" added for a folder.
  std::string URL() const;
  // The path relative to the data directory ("." for the data directory itself).
  const std::string& Filepath() const { return filepath_; }
  // The key of the permission record: `Filepath`, or empty for a folder not under a file path (a
  // datastore folder) and for the root folder of a file path (/v1/file/, /app1/v1/file/).
  std::string ID() const override;
  // The last element of `Filepath`.
  std::string Name() const;
  // Bytes of an existing entry that is not a folder, else 0.
  std::int64_t Size() const;
  // RFC 3339, whole seconds, local zone; empty for a missing entry.
  std::string Modified() const;
  const std::optional<Info>& FileInfo() const { return info_; }

  // The effective record, cached after the first success: nothing for a hidden, temporary or missing
  // entry; public read for a docs page; friends read and write in a datastore folder; at the root of a
  // file path friends and owner read and administrators write; else the stored record (permission::Get).
  Result<permission::Permission> Permission() override;

  // The File of the URL's folder part: /v1/file/a.txt gives /v1/file, /v1/file/ gives /v1.
  Result<File> Parent() const;
  // The existing entries of a folder in listing order (temporary files left out); hidden children are
  // included unless this folder is hidden itself. Not a folder: an empty list.
  Result<std::vector<File>> Children() const;
  // Moves the entry and its permission records (its children's too, depth first) to the place of `to`.
  // An existing destination is not replaced: the error then has errno EEXIST; a missing destination
  // folder gives ErrorKind::NotExist. When moving a record or the rename fails, the records already
  // moved are moved back.
  Status Move(const File& to);

 private:
  friend Result<File> NewFile(std::string_view url);
  friend Result<File> NewOpenDatastore(std::string_view url);
  friend Status LoadPermissions(const File& folder, std::vector<File>& children);
  File() = default;
  // True when the effective record is the stored one (not one fixed by the kind of resource).
  bool usesStoredRecord() const;
  // Name() as a view of the mapped path.
  std::string_view nameView() const;
  // The ID as a view of the mapped path (what `ID` copies).
  std::string_view idView() const;
  // Sets the URL, the mapped path and the kind of path from `url`; no entry information is read yet.
  Status map(std::string_view url);
  // Reads the entry information: of `name` inside the open folder `dirfd` when that is where the
  // path lies (no walk of the whole path), else of the path. A missing entry is not an error.
  Status readInfo(int dirfd = -1, std::string_view folder = {}, const std::string& name = {});
  Status movePermissions(const File& to, std::vector<std::pair<File, File>>& moved) const;

  // The cleaned URL (with no "/" added), made from the mapped path when that is how it reads.
  std::string cleanURL() const;

  std::string filepath_;
  // The cleaned URL, unless it is "/v1/" followed by `filepath_` (`urlFromPath_`): nearly every API
  // path is, and then it is not kept a second time.
  std::string url_;
  bool urlFromPath_ = false;
  // IsFilePath, IsRootPath and IsDocPath of the URL, worked out once when it is set.
  bool filePath_ = false;
  bool rootPath_ = false;
  bool docPath_ = false;
  std::optional<Info> info_;
  std::optional<permission::Permission> permission_;
};

// The File of the URL path `url` (cleaned first). A missing entry is not an error (`Exists` is false);
// a URL holding a NUL byte is the failure "Invalid resource path" with the URL as data; any other error
// reading the entry's information is a plain error naming the path.
Result<File> NewFile(std::string_view url);
// As NewFile, but a datastore that the file cache holds open is taken as an existing file without
// asking the file system: reading its pairs then costs no system call, and the cache serves an open
// file as it stands anyway. Its `FileInfo` then has neither size nor times, so this is for callers
// that read pairs, not the file (a download reads the file: NewFile).
Result<File> NewOpenDatastore(std::string_view url);
// Fills the permission cache of the `children` of `folder` (as `Children` gives them) from one walk
// of the stored records, so that a listing does not look each one up; a child whose record the walk
// did not find is left to `Permission`, which looks it up alone (and adopts an orphan).
Status LoadPermissions(const File& folder, std::vector<File>& children);
// The File described by a properties URL: /v1/properties/file/a gives /v1/file/a,
// /app1/v1/properties/datastore/x.ds gives /app1/v1/datastore/x.ds.
Result<File> NewFileFromProperty(std::string_view url);

// Kinds of URL path, by exact segments ("v1" is the one version name).
bool IsFilePath(std::string_view path);  // the segment after the first "v1" is "file"
bool IsDocPath(std::string_view path);   // the first segment is "docs"
bool IsRootPath(std::string_view path);  // one segment after the first "v1": /v1/file, /app1/v1/file/
// True for a docs path and for the version name itself; application ids must not be restricted.
bool IsRestrictedPath(std::string_view path);

// A source of bytes: fills up to `size` bytes of `data` and gives how many, 0 at the end.
using ReadFn = std::function<Result<std::size_t>(char* data, std::size_t size)>;

// Writes everything `read` gives to `filePath` (relative to the data directory). The content goes to a
// temporary file in the same folder, is flushed to disk and renamed into place, so a failure (of the
// source, of the disk) leaves the old content or none, never a part. With `overwrite` an existing file
// is replaced (its mode kept) and keeps the time of the write; without it the name must be new: an
// existing one, also one that a concurrent writer creates first, gives the failure "File already
// exists" with the file's name as data. A non-zero `modTime` without `overwrite` becomes the file's
// modification time. A name in the temporary files' form is the failure "File name is reserved" with
// the name as data. Other errors are plain errors.
Status WriteFile(const ReadFn& read, std::string_view filePath, bool overwrite, TimePoint modTime);
Status WriteFile(std::string_view content, std::string_view filePath, bool overwrite, TimePoint modTime);

// As WriteFile, for content already whole in the temporary file `source` (an uploaded part, say), which
// is taken over: on the same file system it is flushed and renamed into place (its mode set as a new
// file's, or kept from the replaced one), else copied and removed. On an error it stays where it was.
Status PlaceFile(const std::string& source, std::string_view filePath, bool overwrite, TimePoint modTime);

// The time of a "Tw-Modified" header value (RFC 3339); the zero time when empty or unreadable.
TimePoint ModTimeFromHeader(std::string_view twModified);

// True for a name in the form of `WriteFile`'s temporary files.
bool IsTemporaryName(std::string_view name);
// Removes the temporary files a stopped writer left anywhere under `root` (start-up, before serving);
// symlinked folders are not entered. Gives the first error and goes on past it.
Status RemoveTemporaryFiles(const std::string& root = ".");

}  // namespace tarnwick::resource
