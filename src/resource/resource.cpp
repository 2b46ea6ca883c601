#include "resource/resource.h"

#include "base/fileio.h"
#include "base/path.h"
#include "base/text.h"
#include "data/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::resource {

namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::string_view kVersionRoot = "/v1/";
// Temporary files of `WriteFile` start with this; listings and permissions never show them.
constexpr std::string_view kTempPrefix = ".tarnwick-tmp-";

// A Result holding `value`, made in place: Result's constructor from a value takes it by value, which
// costs a move more.
template <class T, class V>
Result<T> inPlace(V&& value) {
  return Result<T>(boost::system::in_place_value, std::forward<V>(value));
}

// Drops one leading "/" and splits the rest at its first "/": /v1/file/a gives (v1, /file/a), /v1
// gives (v1, /), / gives ("", /).
std::pair<std::string_view, std::string_view> splitRootAndPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, "/"};
  return {path.substr(0, slash), path.substr(slash)};
}

// Appends the element `name` to the relative path `out`.
void appendElement(std::string& out, std::string_view name) {
  if (!out.empty()) out += '/';
  out += name;
}

// Appends the rest of a clean URL path ("/" or "/a/b", maybe with one trailing slash) to the non-empty
// relative path `out`: its elements are clean already, so they are taken as they stand.
void appendRest(std::string& out, std::string_view rest) {
  if (rest.ends_with('/')) rest.remove_suffix(1);
  out += rest;
}

// What the elements after the first "v1" of a URL path make it: a file path (the next one is "file"),
// a root path (there is no element after that one).
struct VersionedKind {
  bool filePath = false;
  bool rootPath = false;
};

// The kind of any URL path (as IsFilePath and IsRootPath give it).
VersionedKind versionedKind(std::string_view path) {
  while (!path.empty() && path != "/") {
    auto [root, rest] = splitRootAndPath(path);
    if (root == kVersion) {
      auto [kind, after] = splitRootAndPath(rest);
      return {kind == "file", after == "/"};
    }
    path = rest;
  }
  return {};
}

// Appends what the part of a clean URL path after its "v1", split into `root` and `rest`, names:
// /datastore/x and /file/x name themselves, /properties/ what follows it, anything else nothing.
void appendVersioned(std::string& out, std::string_view root, std::string_view rest) {
  if (EqualFold(root, "datastore")) {
    appendElement(out, "datastore");
    appendRest(out, rest);
  } else if (EqualFold(root, "file")) {
    appendElement(out, "file");
    appendRest(out, rest);
  } else if (EqualFold(root, "properties")) {
    auto [next, after] = splitRootAndPath(rest);
    appendVersioned(out, next, after);
  }
}

// Appends the path under the data directory that a clean URL path, split into `root` and `rest`, names
// (empty for the data directory itself), and gives the URL's `versionedKind`, in one walk. The URL's
// elements are clean, so the result is too: nothing is cleaned again.
VersionedKind appendFilePath(std::string& out, std::string_view root, std::string_view rest) {
  if (root.empty()) return {};  // "/"
  if (root == kVersion) {
    auto [kind, after] = splitRootAndPath(rest);
    appendVersioned(out, kind, after);
    return {kind == "file", after == "/"};
  }
  if (EqualFold(root, "docs")) {
    appendElement(out, "docs");
    appendRest(out, rest);
    return versionedKind(rest);  // a "v1" further on still counts
  }
  appendElement(out, "application");
  appendElement(out, root);
  auto [next, after] = splitRootAndPath(rest);
  return appendFilePath(out, next, after);
}

std::string resPathFromProperty(std::string_view path) {
  if (path.empty() || path == "/") return std::string(path);
  auto [root, rest] = splitRootAndPath(path);
  std::string head(1, '/');  // appended, not "/" + root: GCC 12 warns falsely on that form at -O2
  head += root;
  if (root == kVersion) return JoinPath(head, splitRootAndPath(rest).second);
  return JoinPath(head, resPathFromProperty(rest));
}

bool errnoMeansMissing(int err) {
  // A name too long for the file system cannot exist either.
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG;
}

std::string lastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A fresh name for a temporary file in `dir`; the exclusive create retries on a clash.
std::string temporaryPath(const std::string& dir) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return JoinPath(dir, fmt::format("{}{:016x}", kTempPrefix, random()));
}

// Renames `from` to `to` only when `to` does not exist (errno EEXIST otherwise). File systems without
// RENAME_NOREPLACE fall back to a test before the rename.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return Ok();
    } else {
      err = errno;
    }
  }
  return Error::System(fmt::format("rename {} to {}", from, to), err);
}

// Moves a new file into place under a name that must not exist yet: RENAME_NOREPLACE, or where the
// file system lacks it a hard link (which fails on an existing name) and the removal of the old name.
Status publishNew(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return Ok();
    }
    err = errno;
  }
  return Error::System(fmt::format("rename {} to {}", tmp, target), err);
}

// Renames `from` over `to`. The content it replaces is freed when its last reference goes, which
// inside the rename happens under the folder's lock (and freeing blocks may wait for a discard by the
// disk), holding up every create and rename in the folder; a descriptor held across the rename moves
// that to its close. Renames over one name take turns here, so each holds what it replaces.
Status replaceName(const std::string& from, const std::string& to) {
  static auto* turns = new std::array<std::mutex, 64>;  // never destroyed: used from any thread at exit
  int held = -1;
  int err = 0;
  {
    std::lock_guard turn((*turns)[std::hash<std::string>()(to) % turns->size()]);
    held = ::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::rename(from.c_str(), to.c_str()) != 0) err = errno;
  }
  if (held >= 0) ::close(held);
  if (err != 0) return Error::System(fmt::format("rename {} to {}", from, to), err);
  return Ok();
}

Error alreadyExists(std::string_view filePath) {
  return Fail("File already exists", boost::json::value(lastElement(filePath)));
}

// Where a write of `filePath` lands, and what is there now.
struct Destination {
  std::string path;  // a symlink the owner placed is written through: its target is replaced
  bool exists = false;
  struct stat existing {};
};

// Refuses reserved names, and an existing file unless `overwrite` (checked before the write; the
// exclusive rename that places the file settles a race with another writer).
Result<Destination> destinationOf(std::string_view filePath, bool overwrite) {
  Destination dest{Clean(filePath)};
  if (IsTemporaryName(lastElement(dest.path)))
    return Fail("File name is reserved", boost::json::value(lastElement(dest.path)));
  dest.exists = ::stat(dest.path.c_str(), &dest.existing) == 0;
  if (dest.exists && !overwrite) return alreadyExists(filePath);
  struct stat link;
  if (dest.exists && ::lstat(dest.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* real = ::realpath(dest.path.c_str(), nullptr);
    if (real == nullptr) return Error::System("realpath " + dest.path, errno);
    dest.path = real;
    std::free(real);
  }
  return dest;
}

}  // namespace

Status File::map(std::string_view url) {
  if (url.find('\0') != std::string_view::npos)
    return Fail("Invalid resource path", boost::json::value(std::string(url)));
  // A clean URL (nearly every one) is mapped as it stands, without a copy. One ending in "/" is cleaned
  // into a copy, which it needs anyway: no mapped path ends in "/", so it is always kept.
  std::string cleaned;
  std::string_view clean = url;
  if (url.ends_with('/') || !IsCleanPath(url)) {
    cleaned = CleanPath(url);
    clean = cleaned;
  }
  auto [root, rest] = splitRootAndPath(clean);
  docPath_ = root == "docs";  // IsDocPath
  filepath_.clear();
  const VersionedKind kind = appendFilePath(filepath_, root, rest);
  filePath_ = kind.filePath;
  rootPath_ = kind.rootPath;
  if (filepath_.empty()) filepath_ = ".";
  // The URL is clean, so no element of the mapped path can climb; a path that does is a defect here.
  if (filepath_.front() == '/' || filepath_ == ".." || filepath_.starts_with("../"))
    return Error(fmt::format("resource path {} maps outside the data directory", clean));
  urlFromPath_ = clean.size() == kVersionRoot.size() + filepath_.size() && clean.starts_with(kVersionRoot) &&
                 clean.ends_with(filepath_);
  url_.clear();
  if (!urlFromPath_) url_ = cleaned.empty() ? std::string(clean) : std::move(cleaned);
  return Ok();
}

Status File::readInfo(int dirfd, std::string_view folder, const std::string& name) {
  struct stat st;
  // A child of an open folder is read relative to it, sparing the walk of the whole path.
  bool inFolder = dirfd >= 0 && filepath_.size() == folder.size() + 1 + name.size() &&
                  filepath_.starts_with(folder) && filepath_[folder.size()] == '/' &&
                  filepath_.ends_with(name);
  int rc = inFolder ? ::fstatat(dirfd, name.c_str(), &st, 0) : ::stat(filepath_.c_str(), &st);
  if (rc != 0) {
    if (errnoMeansMissing(errno)) return Ok();
    return Error::System("stat " + filepath_, errno);
  }
  Info info;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info_ = info;
  return Ok();
}

Result<File> NewFile(std::string_view url) {
  File f;
  TW_TRY(f.map(url));
  TW_TRY(f.readInfo());
  return inPlace<File>(std::move(f));
}

Result<File> NewOpenDatastore(std::string_view url) {
  File f;
  TW_TRY(f.map(url));
  if (f.IsDatastore() && data::store::FindOpen(f.filepath_) != nullptr) {
    f.info_ = Info{};  // an open page-store file: a regular file
    return inPlace<File>(std::move(f));
  }
  TW_TRY(f.readInfo());
  return inPlace<File>(std::move(f));
}

Result<File> NewFileFromProperty(std::string_view url) {
  return NewFile(resPathFromProperty(CleanPath(url)));
}

bool IsFilePath(std::string_view path) {
  return versionedKind(path).filePath;
}

bool IsDocPath(std::string_view path) {
  return splitRootAndPath(path).first == "docs";
}

bool IsRootPath(std::string_view path) {
  return versionedKind(path).rootPath;
}

bool IsRestrictedPath(std::string_view path) {
  return IsDocPath(path) || path == kVersion;
}

bool IsTemporaryName(std::string_view name) {
  return name.starts_with(kTempPrefix);
}

bool File::IsHidden() const {
  return !filePath_ && nameView().starts_with('.');
}

std::string File::URL() const {
  std::string url = cleanURL();
  if (IsDir() && !url.ends_with('/')) url += '/';
  return url;
}

std::string File::cleanURL() const {
  if (!urlFromPath_) return url_;
  std::string url(kVersionRoot);
  url += filepath_;
  return url;
}

std::string_view File::idView() const {
  if (IsDir() && (!filePath_ || rootPath_)) return {};
  return filepath_;
}

std::string File::ID() const {
  return std::string(idView());
}

std::string File::Name() const {
  return BaseName(filepath_);
}

std::string_view File::nameView() const {
  // The mapped path is clean: no trailing slash, so its last element is its name.
  const std::size_t slash = filepath_.rfind('/');
  return slash == std::string::npos ? std::string_view(filepath_)
                                    : std::string_view(filepath_).substr(slash + 1);
}

std::int64_t File::Size() const {
  return info_ && !info_->isDir ? info_->size : 0;
}

std::string File::Modified() const {
  return info_ ? FormatRFC3339(info_->modified) : "";
}

bool File::usesStoredRecord() const {
  if (!Exists() || docPath_) return false;
  const std::string_view name = nameView();
  if ((!filePath_ && name.starts_with('.')) || IsTemporaryName(name)) return false;  // hidden, temporary
  return !IsDir() || (filePath_ && !rootPath_);
}

Result<permission::Permission> File::Permission() {
  if (permission_) return inPlace<permission::Permission>(*permission_);
  if (usesStoredRecord()) {
    TW_TRY(permission::GetInto(*this, idView(), permission_));  // left empty on an error
    return inPlace<permission::Permission>(*permission_);
  }
  permission::Permission& prm = permission_.emplace();
  if (IsHidden() || !Exists() || IsTemporaryName(nameView())) {
    // nothing for anybody
  } else if (docPath_) {
    prm.Public = "r";
  } else if (!filePath_) {
    prm.Friend = "rw";  // signed-in users list a datastore folder and create datastores in it
  } else {
    prm = permission::Permission{.Friend = "r", .Private = "r", .admin = "rw"};  // a file root
  }
  return inPlace<permission::Permission>(prm);
}

Status LoadPermissions(const File& folder, std::vector<File>& children) {
  std::vector<std::string> ids;
  std::vector<File*> asking;
  for (File& child : children) {
    if (child.permission_ || !child.usesStoredRecord()) continue;
    ids.push_back(child.ID());
    asking.push_back(&child);
  }
  if (ids.empty()) return Ok();
  // The walk may pass records of entries in subfolders; beyond a few per child it is cheaper to
  // look the rest up one by one.
  return permission::GetUnder(
      folder.Filepath(), ids, 4 * ids.size() + 1024,
      [&](std::size_t i, permission::Permission prm) { asking[i]->permission_ = std::move(prm); });
}

Result<File> File::Parent() const {
  const std::string clean = cleanURL();
  std::string_view url = clean;
  if (url.size() > 1 && url.ends_with('/')) url.remove_suffix(1);
  return NewFile(DirName(url));
}

Result<std::vector<File>> File::Children() const {
  std::vector<File> children;
  if (!IsDir() || IsHidden()) return children;
  DIR* dir = ::opendir(filepath_.c_str());
  if (dir == nullptr) return Error::System("open folder " + filepath_, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    names.emplace_back(name);
  }
  if (errno != 0) return Error::System("read folder " + filepath_, errno);

  std::string base = cleanURL();
  if (!base.ends_with('/')) base += '/';
  children.reserve(names.size());
  // Under a file path an entry's URL and path are the folder's with its name appended (a name from
  // the folder is one plain segment, so there is nothing to clean); other kinds are mapped anew.
  const bool appends = filePath_;
  for (const auto& name : names) {
    File child;
    if (appends) {
      child.filepath_ = filepath_ + "/" + name;
      child.urlFromPath_ = urlFromPath_;  // "/v1/" and the path stay so with a name appended to both
      if (!urlFromPath_) child.url_ = base + name;
      child.filePath_ = true;  // one element below a file path: never its root
      child.docPath_ = docPath_;
    } else {
      TW_TRY(child.map(base + name));
    }
    TW_TRY(child.readInfo(::dirfd(dir), filepath_, name));
    if (child.Exists()) children.push_back(std::move(child));
  }
  return children;
}

Status File::movePermissions(const File& to, std::vector<std::pair<File, File>>& moved) const {
  TW_TRY(permission::Move(*this, to));
  moved.emplace_back(*this, to);
  if (!IsDir()) return Ok();
  TW_TRY_ASSIGN(auto children, Children());
  std::string base = to.cleanURL();
  if (!base.ends_with('/')) base += '/';
  for (const auto& child : children) {
    TW_TRY_ASSIGN(File target, NewFile(base + child.Name()));
    TW_TRY(child.movePermissions(target, moved));
  }
  return Ok();
}

Status File::Move(const File& to) {
  std::vector<std::pair<File, File>> moved;
  Status status = movePermissions(to, moved);
  if (status) status = renameNoReplace(filepath_, to.filepath_);
  if (!status) {
    // Keep every record under the ID of the entry that exists: move back what was moved.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)permission::Move(it->second, it->first);
    return status;
  }
  permission_.reset();
  return Ok();
}

Status WriteFile(const ReadFn& read, std::string_view filePath, bool overwrite, TimePoint modTime) {
  TW_TRY_ASSIGN(const Destination dest, destinationOf(filePath, overwrite));
  std::string target = dest.path;
  const bool exists = dest.exists;
  const struct stat& existing = dest.existing;

  std::string dir = DirName(target);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temporaryPath(dir);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 8)) return Error::System("open " + target, errno);
  }

  auto fill = [&]() -> Status {
    if (exists && overwrite && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0)
      return Error::System("chmod " + target, errno);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      TW_TRY_ASSIGN(std::size_t n, read(buffer.data(), buffer.size()));
      if (n == 0) break;
      TW_TRY(WriteAll(fd, std::string_view(buffer.data(), n), "write " + target));
    }
    if (modTime != TimePoint() && !overwrite) {
      auto since = modTime.time_since_epoch();
      auto secs = std::chrono::floor<std::chrono::seconds>(since);
      timespec times[2] = {{0, UTIME_NOW},
                           {static_cast<time_t>(secs.count()),
                            static_cast<long>(std::chrono::nanoseconds(since - secs).count())}};
      if (::futimens(fd, times) != 0) return Error::System("chtimes " + target, errno);
    }
    if (::fsync(fd) != 0) return Error::System("fsync " + target, errno);
    return Ok();
  };
  Status status = fill();
  if (::close(fd) != 0 && status) status = Error::System("close " + target, errno);
  if (status) {
    if (overwrite) {
      status = replaceName(tmp, target);
    } else {
      status = publishNew(tmp, target);
      if (!status && status.error().Errno() == EEXIST) status = alreadyExists(filePath);
    }
  }
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  return SyncFolder(dir);
}

namespace {

// The process's file mode creation mask, read once without changing it.
mode_t creationMask() {
  static const mode_t mask = [] {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    mode_t found = 022;
    if (status == nullptr) return found;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) found = static_cast<mode_t>(value);
    }
    std::fclose(status);
    return found;
  }();
  return mask;
}

Status setModTime(int fd, TimePoint modTime, const std::string& target) {
  auto since = modTime.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2] = {
      {0, UTIME_NOW},
      {static_cast<time_t>(secs.count()), static_cast<long>(std::chrono::nanoseconds(since - secs).count())}};
  if (::futimens(fd, times) != 0) return Error::System("chtimes " + target, errno);
  return Ok();
}

}  // namespace

Status PlaceFile(const std::string& source, std::string_view filePath, bool overwrite, TimePoint modTime) {
  TW_TRY_ASSIGN(const Destination dest, destinationOf(filePath, overwrite));
  std::string target = dest.path;
  const bool exists = dest.exists;
  const struct stat& existing = dest.existing;
  int fd = ::open(source.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + source, errno);
  auto prepare = [&]() -> Status {
    mode_t mode = exists && S_ISREG(existing.st_mode) ? existing.st_mode & 07777 : 0666 & ~creationMask();
    if (::fchmod(fd, mode) != 0) return Error::System("chmod " + target, errno);
    if (modTime != TimePoint() && !overwrite) TW_TRY(setModTime(fd, modTime, target));
    if (::fsync(fd) != 0) return Error::System("fsync " + target, errno);
    return Ok();
  };
  Status status = prepare();
  if (::close(fd) != 0 && status) status = Error::System("close " + source, errno);
  TW_TRY(status);
  if (overwrite) {
    status = replaceName(source, target);
  } else {
    status = publishNew(source, target);
    if (!status && status.error().Errno() == EEXIST) return alreadyExists(filePath);
  }
  if (!status && status.error().Errno() == EXDEV) {
    // Another file system: copied through a temporary file beside the target instead.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::System("open " + source, errno);
    Status copied = WriteFile(
        [in, &source](char* data, std::size_t size) -> Result<std::size_t> {
          for (;;) {
            ssize_t n = ::read(in, data, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return Error::System("read " + source, errno);
          }
        },
        filePath, overwrite, modTime);
    ::close(in);
    if (copied) ::unlink(source.c_str());
    return copied;
  }
  TW_TRY(status);
  return SyncFolder(DirName(target));
}

Status WriteFile(std::string_view content, std::string_view filePath, bool overwrite, TimePoint modTime) {
  return WriteFile(
      [&content](char* data, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min(size, content.size());
        std::copy_n(content.data(), n, data);
        content.remove_prefix(n);
        return n;
      },
      filePath, overwrite, modTime);
}

TimePoint ModTimeFromHeader(std::string_view twModified) {
  if (twModified.empty()) return TimePoint();
  auto t = ParseRFC3339(twModified);
  return t ? *t : TimePoint();
}

Status RemoveTemporaryFiles(const std::string& root) {
  namespace fs = std::filesystem;
  Status first = Ok();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Error::System("open folder " + root, ec.value());
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!IsTemporaryName(it->path().filename().string())) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    std::error_code removed;
    if (!fs::remove(it->path(), removed) && removed && first)
      first = Error::System("remove " + it->path().string(), removed.value());
  }
  if (ec && first) first = Error::System("read folder under " + root, ec.value());
  return first;
}

}  // namespace tarnwick::resource
