#include "backup/backup.h"

#include "base/fileio.h"
#include "base/time.h"
#include "data/datastore.h"
#include "permission/permission.h"

#include <fmt/format.h>
#include <zip.h>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick::backup {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kCoreDir = "core";
// In the form of resource::WriteFile's temporary files, so start-up removes what a stopped backup or
// restore leaves, and listings hide it.
constexpr std::string_view kTempPrefix = ".tarnwick-tmp-";
// A backup holds one entry per core datastore; far more entries than that is no backup of this
// server (and would make as many files).
constexpr zip_int64_t kMaxEntries = 1000;
// Deflate's own default level, as zip tools write by default. libzip's default is the highest level,
// which takes twice the time for a few percent of size.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string corePath(std::string_view name) {
  return fmt::format("{}/{}", kCoreDir, name);
}

// Temporary files removed on every way out (a renamed one is simply gone already).
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  // A new empty file in the core folder (the same file system as the datastores it may replace).
  Result<std::string> Make() {
    std::string path = fmt::format("{}/{}XXXXXX", kCoreDir, kTempPrefix);
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Error::System("mkstemp " + path, errno);
    ::close(fd);
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

bool isBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Error invalidDatastore(std::string_view name) {
  return Fail("Invalid Datastore for backup.", json::string(name));
}

// Bare names only; ".ds" is added to a name whose extension, in lower case, is not ".ds".
Result<std::vector<std::string>> normalized(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!isBareName(name)) return invalidDatastore(name);
    std::string ext = fs::path(name).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    out.push_back(ext == ".ds" ? name : name + ".ds");
  }
  return out;
}

// Every file of the core folder whose extension is exactly ".ds", in name order.
Result<std::vector<std::string>> allCoreDSFiles() {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(kCoreDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".ds" && it->is_regular_file(ec))
      names.push_back(it->path().filename().string());
  }
  if (ec) return Error(fmt::format("reading {}: {}", kCoreDir, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

std::string zipError(zip_t* za) {
  return zip_strerror(za);
}

// Builds the zip of consistent copies of the datastores in a temporary file; gives its path.
Result<std::string> buildZip(const std::vector<std::string>& names, TempFiles& temps) {
  TW_TRY_ASSIGN(std::string zipPath, temps.Make());
  int code = 0;
  ZipPtr za(zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e(fmt::format("zip open {}: {}", zipPath, zip_error_strerror(&err)));
    zip_error_fini(&err);
    return e;
  }
  for (const std::string& name : names) {
    TW_TRY_ASSIGN(std::string copy, temps.Make());
    if (auto copied = data::CopySnapshot(corePath(name), copy, 0600); !copied) {
      if (copied.error().Is(ErrorKind::NotExist)) return invalidDatastore(name);
      return copied.error();
    }
    zip_source_t* source = zip_source_file(za.get(), copy.c_str(), 0, 0);
    if (source == nullptr) return Error(fmt::format("zip source {}: {}", name, zipError(za.get())));
    const zip_int64_t index = zip_file_add(za.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return Error(fmt::format("zip add {}: {}", name, zipError(za.get())));
    }
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) !=
        0)
      return Error(fmt::format("zip compression {}: {}", name, zipError(za.get())));
  }
  // The sources are read here; libzip writes aside and renames over the temporary file.
  if (zip_close(za.get()) != 0) return Error(fmt::format("zip close: {}", zipError(za.get())));
  (void)za.release();
  return zipPath;
}

// Publishes the complete file at `from` under the new name `to` (on the same file system) by a hard
// link, which never replaces an existing name, once its bytes are on disk.
Status publish(const std::string& from, const resource::File& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + from, errno);
  const bool synced = ::fdatasync(fd) == 0;
  const int syncErr = errno;
  ::close(fd);
  if (!synced) return Error::System("fdatasync " + from, syncErr);
  if (::link(from.c_str(), to.Filepath().c_str()) != 0) {
    if (errno == EEXIST) return Fail("Backup file already exists", json::string(to.Name()));
    return Error::System("link " + to.Filepath(), errno);
  }
  // A failed flush only weakens durability, so it is not reported.
  (void)SyncFolder(fs::path(to.Filepath()).parent_path().string());
  return Ok();
}

Status record(const Backup& rec) {
  TW_TRY_ASSIGN(data::CoreDS ds, data::OpenCoreDS(data::kBackupDS));
  return ds.Put(rec.When, rec);
}

// One chosen entry of a restore.
struct Entry {
  std::string name;
  zip_uint64_t index = 0;
  zip_uint64_t size = 0;
  std::string temp;
};

Error invalidBackup(const resource::File& file) {
  return Fail("Invalid backup file", json::string(file.URL()));
}
Error tooLarge(std::string_view what) {
  return Fail("Backup file too large to restore", json::string(what));
}

// Unpacks one entry into its temporary file, never writing more than the entry declares, and makes
// it durable.
Status unpack(zip_t* za, Entry& entry, const resource::File& file) {
  struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
  };
  std::unique_ptr<zip_file_t, FileClose> in(zip_fopen_index(za, entry.index, 0));
  if (!in) return invalidBackup(file);
  int fd = ::open(entry.temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + entry.temp, errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::vector<char> buf(256 * 1024);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return invalidBackup(file);  // a bad CRC, a broken stream
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > entry.size) return tooLarge(entry.name);
    TW_TRY(WriteAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
  if (total != entry.size) return invalidBackup(file);
  if (::fdatasync(fd) != 0) return Error::System("fdatasync " + entry.temp, errno);
  return Ok();
}

}  // namespace

Status New(const resource::File& backupFile, std::vector<std::string> datastores, std::string_view who) {
  std::vector<std::string> names;
  if (datastores.empty()) {
    TW_TRY_ASSIGN(names, allCoreDSFiles());
  } else {
    TW_TRY_ASSIGN(names, normalized(datastores));
  }
  if (backupFile.Exists()) return Fail("Backup file already exists", json::string(backupFile.Name()));
  TempFiles temps;
  TW_TRY_ASSIGN(const std::string zipPath, buildZip(names, temps));
  TW_TRY(publish(zipPath, backupFile));
  Backup rec{FormatRFC3339(std::chrono::system_clock::now()), backupFile.URL(), std::string(who), names};
  if (auto stored = record(rec); !stored) {
    ::unlink(backupFile.Filepath().c_str());
    return stored;
  }
  return Ok();
}

Result<std::vector<Backup>> Get(std::string_view from, std::string_view to) {
  TW_TRY_ASSIGN(data::CoreDS ds, data::OpenCoreDS(data::kBackupDS));
  const std::string until = to.empty() ? FormatRFC3339(std::chrono::system_clock::now()) : std::string(to);
  const std::string fromKey = from.empty() ? std::string() : WriteJson(from);
  TW_TRY_ASSIGN(auto it, ds.Iter(fromKey, WriteJson(std::string_view(until))));
  std::vector<Backup> out;
  Status status = Ok();
  while (status && it->Next()) {
    if (it->ValueView().empty()) {
      status = Error("Nil value returned from datastore iterator");
      break;
    }
    Backup rec;
    status = ReadJson(it->ValueView(), rec);
    if (status) out.push_back(std::move(rec));
  }
  if (status && it->Err() != nullptr) status = *it->Err();
  Status closed = it->Close();
  TW_TRY(status);
  TW_TRY(closed);
  return out;
}

Result<Restored> Restore(const resource::File& backupFile, const std::vector<std::string>& datastores,
                         const resource::File& undoFile, std::string_view who) {
  if (!backupFile.Exists() || backupFile.IsDir()) return invalidBackup(backupFile);
  TW_TRY_ASSIGN(const std::vector<std::string> wanted, normalized(datastores));
  int code = 0;
  ZipPtr za(zip_open(backupFile.Filepath().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) return invalidBackup(backupFile);

  std::vector<Entry> chosen;
  std::set<std::string> seen;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count > kMaxEntries) return invalidBackup(backupFile);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0)
      return invalidBackup(backupFile);
    const std::string name = st.name;
    // Only bare datastore names: an entry can never point outside the core folder.
    if (!isBareName(name) || !name.ends_with(".ds") || name.starts_with(kTempPrefix))
      return invalidDatastore(name);
    if (!seen.insert(name).second) return invalidBackup(backupFile);
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    chosen.push_back({name, static_cast<zip_uint64_t>(i), st.size, {}});
  }
  for (const std::string& name : wanted)
    if (!seen.contains(name)) return invalidDatastore(name);
  if (chosen.empty()) return invalidBackup(backupFile);

  // The declared sizes, which unpacking holds each entry to, must fit on the disk.
  struct statvfs disk {};
  if (::statvfs(std::string(kCoreDir).c_str(), &disk) != 0) return Error::System("statvfs core", errno);
  const unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
  unsigned long long needed = 0;
  for (const Entry& e : chosen) {
    if (e.size > room - std::min<unsigned long long>(needed, room)) return tooLarge(backupFile.URL());
    needed += e.size;
  }

  TempFiles temps;
  for (Entry& e : chosen) {
    TW_TRY_ASSIGN(e.temp, temps.Make());
    TW_TRY(unpack(za.get(), e, backupFile));
    if (!data::CheckFile(e.temp, corePath(e.name)))
      return Fail("Invalid Datastore file", json::string(e.name));
  }
  za.reset();

  Restored restored;
  std::vector<std::string> replaced;
  for (const Entry& e : chosen)
    if (fs::exists(corePath(e.name))) replaced.push_back(e.name);
  if (!replaced.empty()) {
    TW_TRY(New(undoFile, replaced, who));
    restored.Undo = undoFile.URL();
  }
  for (const Entry& e : chosen) {
    TW_TRY(data::Replace(corePath(e.name), e.temp));
    restored.Datastores.push_back(e.name);
  }
  (void)SyncFolder(std::string(kCoreDir));  // as above: durability only
  return restored;
}

}  // namespace tarnwick::backup
