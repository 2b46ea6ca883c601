/*
 * Installs, upgrades, removes and lists web applications that arrive as zip archives.
 * `InfoFromZip` reads an archive's app.json; `place` then checks the entries, unpacks them into a
 * hidden staging folder, sets the permission records, moves the folder into place with one rename
 * and stores the application's record last, undoing earlier steps when a later one fails.
 * Installs, upgrades, uninstalls and the clean-up of leftovers share one lock. `Get` answers from
 * per-thread copies of the records, so record writes go through `Noted` of the same watch that the
 * copies are checked against.
 */
#include "app/app.h"

#include "base/fileio.h"
#include "base/path.h"
#include "base/text.h"
#include "data/core_cache.h"
#include "data/datastore.h"
#include "data/store/store.h"
#include "log/log.h"
#include "permission/permission.h"
#include "resource/resource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::app {

const Error ErrNoWebInstall(
    "Web based application installs are not allowed on this instance. See the AllowWebAppInstall Setting for "
    "more information.");
const Error ErrAppNotFound("Invalid application file path. Application file not found.");
const Error ErrAppInvalid("Application file is an invalid format and cannot be installed.");
const Error ErrInvalidID("Invalid App ID");

namespace {

constexpr std::string_view kAppJson = "app.json";
// Staging and retired folders of installs live beside the installed ones under this hidden prefix, so no
// URL reaches them (an application id never begins with ".").
constexpr std::string_view kStagingPrefix = ".tarnwick-staging-";

// Installs, upgrades and uninstalls run one at a time, so that the check for an installed id, the move
// of the folder and the record stay one step for every other caller of this process.
std::mutex& catalogueLock() {
  static std::mutex lock;
  return lock;
}

// Built on first use, which the language makes thread-safe, and shared by all threads, while the
// copies checked against it are separate for each thread.
data::CoreFileWatch& recordsWatch() {
  static data::CoreFileWatch watch(data::kAppDS);
  return watch;
}
// Every request for an application's page looks up its record: each thread keeps what it read by id,
// an application that is not installed as none, until a write here or a new file (data/core_cache.h).
// An install, upgrade or uninstall therefore reaches every thread's next lookup.
thread_local data::ThreadCopies<std::optional<App>> recordCopies;

// Uses `zip_discard` and not `zip_close`, which would write changes back: archives here are only
// read.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error invalidArchive(std::string_view file, std::string_view why) {
  return Fail(fmt::format("{} {}", ErrAppInvalid.Text(), why), boost::json::value(std::string(file)));
}

// Accepts only a name that stays in the folder it is joined to: "blog.zip" passes, "../blog.zip"
// fails on its "/". A NUL is refused because the path later becomes a C string, which would end
// there.
bool bareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `appFileReader`: the archive at `path`, its central directory read.
Result<Archive> openArchive(const std::string& path) {
  if (path.empty()) return Fail("Invalid application path.", boost::json::value(path));
  struct stat st;
  // Only a missing file is reported as not found. Any other `stat` failure goes on to `zip_open`,
  // whose error is logged with the full path while the caller gets just the base name.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return NewFromErr(ErrAppNotFound, boost::json::value(path));
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    log::Error(
        Error(fmt::format("Error opening application archive {}: {}", path, zip_error_strerror(&err))));
    zip_error_fini(&err);
    return NewFromErr(ErrAppInvalid, boost::json::value(BaseName(path)));
  }
  return Archive(za);
}

// Reads a whole entry, refusing more than `limit` bytes whatever the entry declares.
Result<std::string> readEntry(zip_t* za, zip_uint64_t index, std::uint64_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Error(fmt::format("open archive entry: {}", zip_strerror(za)));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buffer, sizeof buffer);
    if (n < 0) return Error(fmt::format("read archive entry: {}", zip_file_strerror(f.get())));
    if (n == 0) break;
    // Tested before the append, so `out` never grows past the limit: with a limit of 100 and 90
    // bytes held, a block of 10 is accepted and one of 11 refused.
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return Error("archive entry too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// `appInfoFromJSONFile`.
Result<App> infoFromJson(std::string_view text) {
  App app;
  if (Status read = ReadJson(text, app); !read) {
    if (read.error().Is(ErrorKind::JsonSyntax))
      return Fail("app.json file contains invalid JSON: " + read.error().Text());
    if (read.error().Is(ErrorKind::JsonType))
      return Fail("app.json file contains a JSON structure that doesn't match the expected structure.");
    return read.error();
  }
  if (app.ID.empty()) return NewFromErr(ErrInvalidID);
  return app;
}

Result<App> infoFromArchive(zip_t* za, std::string_view file) {
  // Matches the whole entry name, so app.json must lie at the top of the archive: "blog/app.json"
  // does not count.
  zip_int64_t index = zip_name_locate(za, std::string(kAppJson).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return NewFromErr(ErrAppInvalid, boost::json::value(std::string(file)));
  auto text = readEntry(za, static_cast<zip_uint64_t>(index), kMaxAppJsonBytes);
  if (!text) return invalidArchive(file, "Its app.json cannot be read: " + text.error().Text());
  auto app = infoFromJson(*text);
  if (!app) {
    // A `Fail` is rebuilt with the archive's name, which `infoFromJson` does not know; other
    // errors go up as they are.
    if (IsFail(app.error())) return Fail(app.error().Text(), boost::json::value(std::string(file)));
    return app.error();
  }
  app->File = std::string(file);
  return app;
}

// ---- checking the entries ----

struct Entry {
  zip_uint64_t index = 0;
  std::string path;  // relative to the application folder, cleaned, no trailing "/"
  bool isDir = false;
  // As the archive declares it, or 0 when it declares none; `unpackFile` holds the entry to this
  // number.
  std::uint64_t size = 0;
  time_t mtime = 0;
};

// Decides from the archive's listing alone, before anything is written, whether it may be
// unpacked. One bad entry refuses the whole archive. The result keeps the archive's order and
// leaves out repeated folders and entries for the application folder itself.
Result<std::vector<Entry>> checkedEntries(zip_t* za, std::string_view file) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return invalidArchive(file, "Its entries cannot be listed.");
  if (static_cast<std::uint64_t>(count) > kMaxEntries)
    return invalidArchive(file, fmt::format("It holds more than {} entries.", kMaxEntries));
  std::vector<Entry> entries;
  std::set<std::string> files, dirs;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0)
      return invalidArchive(file, "An entry cannot be read.");
    std::string_view name = st.name;
    auto refuse = [&](std::string_view why) {
      return invalidArchive(file, fmt::format("The entry \"{}\" {}.", name, why));
    };
    if (name.empty() || name.front() == '/') return refuse("has an absolute name");
    if (name.find('\\') != std::string_view::npos) return refuse("has a backslash in its name");
    bool isDir = name.back() == '/';
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::size_t start = 0;
    // Runs on the name as stored, before `Clean`, so "a/../b" is refused for its ".." even though
    // it would end inside the folder.
    for (;;) {
      std::size_t slash = trimmed.find('/', start);
      std::string_view segment =
          trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (segment == "..") return refuse("leaves the application folder");
      if (resource::IsTemporaryName(segment) || segment.starts_with(kStagingPrefix))
        return refuse("has a reserved name");
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::string path = Clean(trimmed);
    if (path == "." || path.empty()) continue;  // "./" names the application folder itself
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix entries keep their mode in the upper 16 bits: 0100644 there is a regular file,
      // 0120777 a symbolic link. A mode without type bits is accepted, and a folder mode makes the
      // entry a folder even without a trailing "/".
      mode_t mode = (attributes >> 16) & S_IFMT;
      if (mode == S_IFDIR) {
        isDir = true;
      } else if (mode != 0 && mode != S_IFREG) {
        return refuse(mode == S_IFLNK ? "is a symbolic link" : "is not a file or a folder");
      }
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
      return refuse("is encrypted");
    std::uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (size > kMaxEntryBytes) return refuse(fmt::format("unpacks to more than {} bytes", kMaxEntryBytes));
    total += size;
    if (total > kMaxTotalBytes)
      return invalidArchive(file, fmt::format("It unpacks to more than {} bytes.", kMaxTotalBytes));
    if (files.contains(path) || dirs.contains(path)) {
      // A folder may be listed again; anything else twice is ambiguous.
      if (!(isDir && dirs.contains(path))) return refuse("is in the archive twice");
      continue;
    }
    // For "a/b/c" this looks at "a/b" and then "a", stopping at "."; a file among them could not
    // also be a folder on disk.
    for (std::string parent = DirName(path); parent != "."; parent = DirName(parent)) {
      if (files.contains(parent)) return refuse("lies inside a file of the archive");
    }
    (isDir ? dirs : files).insert(path);
    entries.push_back(
        {static_cast<zip_uint64_t>(i), path, isDir, size, (st.valid & ZIP_STAT_MTIME) != 0 ? st.mtime : 0});
  }
  // A file entry named like a folder that another entry lists later.
  for (const auto& dir : dirs) {
    for (std::string parent = dir; parent != "."; parent = DirName(parent)) {
      if (files.contains(parent))
        return invalidArchive(file, fmt::format("The entry \"{}\" is in the archive twice.", parent));
    }
  }
  return entries;
}

// ---- unpacking ----

std::string freshSibling(std::string_view what) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The folder sits beside the installed ones so that a rename can move it, which would fail
  // across file systems. The random number is padded to 16 hex digits.
  return fmt::format("{}/{}{}-{:016x}", kAppDir, kStagingPrefix, what, random());
}

// Errors are dropped so that a failed clean-up does not change the caller's result. What remains
// of a staging folder keeps the prefix that `RemoveStaleStaging` looks for.
void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::System("mkdir " + path, ec.value());
  return Ok();
}

// Writes one file entry to `target` (which must be new), with at most `entry.size` bytes and at most
// `budget` bytes in all; gives the bytes written.
Result<std::uint64_t> unpackFile(zip_t* za, const Entry& entry, const std::string& target,
                                 std::uint64_t budget, std::string_view file) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, entry.index, 0));
  if (!in) {
    log::Error(Error(
        fmt::format("Error opening {} in application archive {}: {}", entry.path, file, zip_strerror(za))));
    return invalidArchive(file, fmt::format("The entry \"{}\" cannot be unpacked.", entry.path));
  }
  // `O_EXCL` turns an existing path into an error, so nothing is overwritten and no symbolic link
  // is followed at the last step.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error::System("open " + target, errno);
  std::uint64_t written = 0;
  auto copy = [&]() -> Status {
    static thread_local std::vector<char> buffer(256 * 1024);
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0)
        return invalidArchive(
            file, fmt::format("The entry \"{}\" is damaged: {}", entry.path, zip_file_strerror(in.get())));
      if (n == 0) return Ok();
      // Counted and tested before the write, so a block that goes over is not written: an entry
      // that declares 10 bytes fails here when 11 arrive.
      written += static_cast<std::uint64_t>(n);
      // The declared size bounds what an entry may give: a lying header cannot unpack a bomb.
      if (written > entry.size || written > budget)
        return invalidArchive(file,
                              fmt::format("The entry \"{}\" unpacks to more than it declares.", entry.path));
      TW_TRY(WriteAll(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), "write " + target));
    }
  };
  Status status = copy();
  // Done after the last write, which would itself change the modification time. An entry without a
  // stamp keeps the time of its unpacking.
  if (status && entry.mtime > 0) {
    timespec times[2] = {{0, UTIME_NOW}, {entry.mtime, 0}};
    if (::futimens(fd, times) != 0) status = Error::System("chtimes " + target, errno);
  }
  // The file is closed whether or not the copy worked, but a close error counts only when nothing
  // failed before it, so the first error is the one returned.
  if (::close(fd) != 0 && status) status = Error::System("close " + target, errno);
  if (!status) return status.error();
  return written;
}

// Flushes everything unpacked under `dir` to disk: one syncfs of its file system in place of a flush per
// file, so that the folder is moved into place only with its content durable.
Status syncTree(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + dir, errno);
  int rc = ::syncfs(fd);
  // Saved at once, because the `close` below may change `errno`.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::System("syncfs " + dir, err);
  return Ok();
}

// Unpacks the checked entries into the new folder `staging`; gives the paths (relative to the
// application folder) of every folder and file made, parents before children.
Result<std::vector<std::string>> unpack(zip_t* za, const std::vector<Entry>& entries,
                                        const std::string& staging, std::string_view file) {
  std::vector<std::string> made;
  std::set<std::string> madeDirs;
  // Folders the archive does not list are made for the files in them, with records of their own.
  auto ensureDir = [&](const std::string& path) -> Status {
    std::vector<std::string> chain;
    // Climbs to the nearest folder already made. With "a" made, "a/b/c" gives the chain "a/b/c",
    // "a/b", which is then walked backwards so that parents come first. For a file at the top
    // `DirName` gives ".", and nothing is made.
    for (std::string p = path; p != "." && !madeDirs.contains(p); p = DirName(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string target = staging + "/" + *it;
      if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST)
        return Error::System("mkdir " + target, errno);
      madeDirs.insert(*it);
      made.push_back(*it);
    }
    return Ok();
  };
  std::uint64_t budget = kMaxTotalBytes;
  for (const Entry& entry : entries) {
    if (entry.isDir) {
      TW_TRY(ensureDir(entry.path));
      continue;
    }
    TW_TRY(ensureDir(DirName(entry.path)));
    TW_TRY_ASSIGN(std::uint64_t written, unpackFile(za, entry, staging + "/" + entry.path, budget, file));
    // Cannot wrap below zero, because `unpackFile` fails once it has read more than the budget it
    // was given.
    budget -= written;
    made.push_back(entry.path);
  }
  TW_TRY(syncTree(staging));
  return made;
}

// The stored permission records of some resource IDs as they were, to put back after a failure.
class PermissionSnapshot {
 public:
  Status Take(const std::vector<std::string>& ids) {
    TW_TRY_ASSIGN(before_, permission::Stored(ids));
    return Ok();
  }
  // Failures are only logged, because this runs while another error is on its way to the caller.
  void Restore() const {
    for (const Error& err : permission::PutBack(before_)) log::Error(err);
  }

 private:
  std::vector<permission::StoredRecord> before_;
};

std::string appFolder(std::string_view id) {
  return fmt::format("{}/{}", kAppDir, id);
}

std::vector<std::string> recordIDs(std::string_view id, const std::vector<std::string>& made) {
  std::vector<std::string> ids;
  ids.reserve(made.size());
  // The IDs name the final place and not the staging folder, so the records can be written before
  // the move.
  for (const auto& path : made) ids.push_back(appFolder(id) + "/" + path);
  return ids;
}

// One transaction for all records: a thousand files cost one commit, not a thousand.
Status setRecords(const std::vector<std::string>& ids, std::string_view owner) {
  return permission::SetAll(ids, {.Owner = std::string(owner), .Friend = "r", .Private = "rw"});
}

// Closes the datastore files the file cache holds open under `folder`, before the folder moves away.
void closeDatastores(const std::string& folder) {
  std::error_code ec;
  // A missing folder sets `ec` and the loop does nothing; an error on the way ends it early.
  std::filesystem::recursive_directory_iterator it(folder, ec);
  for (std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) data::store::Close(it->path().string());
  }
}

Status renameExchange(const std::string& a, const std::string& b) {
  // Swaps the two names in one atomic step, with no moment at which either path is missing. Both
  // must exist.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return Ok();
  return Error::System(fmt::format("exchange {} and {}", a, b), errno);
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // Fails with `EEXIST` when `to` exists, where a plain rename could replace an empty folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  return Error::System(fmt::format("rename {} to {}", from, to), errno);
}

Error idInvalid(const App& app) {
  return Fail("Application ID is invalid.  The application cannot be installed.", ToJsonValue(app));
}

// Install (no old version) or upgrade (`upgrade`) under the catalogue lock.
Result<App> place(std::string_view file, std::string_view owner, bool upgrade) {
  TW_TRY_ASSIGN(App app, InfoFromZip(file));
  if (!ValidID(app.ID)) return idInvalid(app);
  TW_TRY_ASSIGN(auto installed, Get(app.ID));
  if (upgrade && !installed) return NewFromErr(ErrInvalidID, boost::json::value(app.ID));
  if (!upgrade && installed) return Fail("An app with the same ID is already installed", ToJsonValue(app));

  TW_TRY_ASSIGN(Archive archive, openArchive(JoinPath(kAvailableDir, file)));
  TW_TRY_ASSIGN(auto entries, checkedEntries(archive.get(), file));
  TW_TRY(makeDirs(std::string(kAppDir)));
  const std::string staging = freshSibling("new");
  // Up to here a failure can simply return. Once this folder exists, each failure has to remove it
  // as well.
  if (::mkdir(staging.c_str(), 0777) != 0) return Error::System("mkdir " + staging, errno);
  auto unpacked = unpack(archive.get(), entries, staging, file);
  archive.reset();
  if (!unpacked) {
    removeTree(staging);
    return unpacked.error();
  }

  const std::string target = appFolder(app.ID);
  std::vector<std::string> ids = recordIDs(app.ID, *unpacked);
  PermissionSnapshot before;
  // For failures up to and including the move, while `staging` still holds the new files. It
  // returns the error it was given so that callers can undo and return in one statement.
  auto undo = [&](const Error& err) -> Error {
    before.Restore();
    removeTree(staging);
    return err;
  };
  // Taken before `setRecords` overwrites anything: in an upgrade many of these IDs may already
  // have records.
  if (Status taken = before.Take(ids); !taken) return undo(taken.error());
  if (Status set = setRecords(ids, owner); !set) return undo(set.error());

  if (upgrade) {
    // Must come before the exchange, while the old path still leads to the old files.
    closeDatastores(target);
    if (Status swapped = renameExchange(staging, target); !swapped) return undo(swapped.error());
  } else if (Status moved = renameNoReplace(staging, target); !moved) {
    return undo(moved.error());
  }
  // For failures after the move. The move is reversed before `undo` runs, because `undo` deletes
  // whatever lies at `staging`, and right after an upgrade's exchange that is the old version.
  auto unplace = [&](const Error& err) -> Error {
    Status back = upgrade ? renameExchange(staging, target) : renameNoReplace(target, staging);
    if (!back) log::Error(back.error());
    return undo(err);
  };
  // Comes before the record is stored, so that a stored record does not name a folder whose move
  // was lost.
  if (Status synced = SyncFolder(std::string(kAppDir)); !synced) return unplace(synced.error());
  auto ds = data::OpenCoreDS(data::kAppDS);
  if (!ds) return unplace(ds.error());
  if (Status stored = recordsWatch().Noted([&] { return ds->Put(app.ID, app); }); !stored)
    return unplace(stored.error());
  // The old version (upgrade) is no longer reachable; its removal cannot fail the upgrade.
  if (upgrade) removeTree(staging);
  return app;
}

}  // namespace

bool ValidID(std::string_view id) {
  // Refusing a leading dot excludes "." and ".." and keeps ids apart from the staging folders.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.';
    if (!plain) return false;
  }
  for (std::string_view reserved : {"v1", "docs", "core", "available"}) {
    // Case is ignored, so "Docs" is refused like "docs", while "docs2" passes this test.
    if (EqualFold(id, reserved)) return false;
  }
  return !resource::IsRestrictedPath(id);
}

Result<App> InfoFromZip(std::string_view file) {
  if (!bareName(file)) return NewFromErr(ErrAppNotFound, boost::json::value(std::string(file)));
  auto archive = openArchive(JoinPath(kAvailableDir, file));
  if (!archive) return NewFromErr(archive.error(), boost::json::value(std::string(file)));
  return infoFromArchive(archive->get(), file);
}

Result<std::optional<App>> Get(std::string_view id) {
  // A null pointer means that this thread has no current copy. A pointer to an empty optional is a
  // remembered "not installed" and is itself the answer.
  if (const std::optional<App>* copy = recordCopies.Find(recordsWatch(), id)) return *copy;
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kAppDS));
  App app;
  auto found = ds.Get(id, app);
  if (!found) {
    if (!IsEqual(found.error(), data::ErrNotFound)) return found.error();
    // Absence is kept too, so repeated requests for an unknown id need not read the store. Other
    // errors return without being kept, and the next call tries again.
    recordCopies.Keep(std::string(id), std::nullopt);
    return std::optional<App>();
  }
  // The key decides the id, whatever the stored value holds.
  app.ID = std::string(id);
  recordCopies.Keep(std::string(id), app);
  return std::optional<App>(std::move(app));
}

Result<std::map<std::string, App>> All() {
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kAppDS));
  TW_TRY_ASSIGN(auto iter, ds.Iter("", ""));
  std::map<std::string, App> apps;
  Status walked = Ok();
  while (walked && iter->Next()) {
    std::string id;
    App app;
    // Keys are JSON as well: a key stored as blog within double quotes reads back as the bare id.
    walked = ReadJson(iter->KeyView(), id);
    if (walked) walked = ReadJson(iter->ValueView(), app);
    if (walked) {
      app.ID = id;
      apps[id] = std::move(app);
    }
  }
  // The iterator's own error is looked at only when every record parsed. `Close` runs either way,
  // before the first error is returned.
  if (walked && iter->Err() != nullptr) walked = *iter->Err();
  Status closed = iter->Close();
  TW_TRY(walked);
  TW_TRY(closed);
  return apps;
}

Result<App> Install(std::string_view file, std::string_view owner) {
  std::lock_guard lock(catalogueLock());
  return place(file, owner, false);
}

Result<App> Upgrade(std::string_view file, std::string_view owner) {
  std::lock_guard lock(catalogueLock());
  return place(file, owner, true);
}

Status Uninstall(std::string_view id) {
  std::lock_guard lock(catalogueLock());
  TW_TRY_ASSIGN(auto installed, Get(id));
  if (!installed) return NewFromErr(ErrInvalidID, boost::json::value(std::string(id)));
  TW_TRY_ASSIGN(auto ds, data::OpenCoreDS(data::kAppDS));
  const std::string target = appFolder(id);
  const std::string retired = freshSibling("old");
  closeDatastores(target);
  bool moved = ::rename(target.c_str(), retired.c_str()) == 0;
  // A folder that is already gone does not stop the uninstall: the record is still deleted, and
  // the steps that need the retired folder are skipped.
  if (!moved && errno != ENOENT) return Error::System(fmt::format("rename {} to {}", target, retired), errno);
  // The files still exist under the retired name at this point, so a failed delete can be answered
  // by renaming them back. They are removed only once the record is gone.
  if (Status deleted = recordsWatch().Noted([&] { return ds.Delete(id); }); !deleted) {
    if (moved) (void)::rename(retired.c_str(), target.c_str());
    return deleted;
  }
  if (moved) removeTree(retired);
  return Ok();
}

Status RemoveStaleStaging() {
  // Without the lock this could delete the staging folder of an install still running in this
  // process.
  std::lock_guard lock(catalogueLock());
  Status first = Ok();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::string(kAppDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
    // A folder that cannot be removed does not stop the others; the first error is kept for the
    // caller.
    if (removed && first) first = Error::System("remove " + it->path().string(), removed.value());
  }
  // A missing application folder means there is nothing to clean and is not an error.
  if (ec && ec != std::errc::no_such_file_or_directory && first)
    first = Error::System(fmt::format("read folder {}", kAppDir), ec.value());
  return first;
}

Result<Catalogue> Available() {
  const std::string dir(kAvailableDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOTDIR) return Error("Passed dir is not a directory.");
    return Error::System("open folder " + dir, errno);
  }
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on failure; clearing `errno` before each call
    // lets the code after the loop tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == ".." || resource::IsTemporaryName(name)) continue;
    struct stat st;
    // A name whose `stat` fails is kept, so that `InfoFromZip` reports on it.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::System("read folder " + dir, err);
  Catalogue out;
  for (const auto& name : names) {
    auto app = InfoFromZip(name);
    if (!app) {
      // A `Fail` about one archive is collected beside the good ones, while any other error ends
      // the listing without a result.
      if (!IsFail(app.error())) return app.error();
      out.failures.push_back(app.error());
      continue;
    }
    // When two archives carry the same ID, the one `readdir` gave later replaces the earlier.
    out.apps[app->ID] = std::move(*app);
  }
  return out;
}

}  // namespace tarnwick::app
