/*
 * Reads, serves and rewrites a settings file held in memory as one JSON object. The free Load
 * tries paths in order and LoadOrCreate falls back to a new file at the first one. The typed reads
 * look a name up through Find and, when it is missing or of the wrong type, go through
 * StoreDefault, which changes anything only for a Cfg with autoWrite_ set. Writes go through
 * ReplaceFile, so readers of the path normally see the old or the new content whole.
 */
#include "config/cfg.h"

#include "base/fileio.h"
#include "base/path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnwick::config {

namespace json = boost::json;

namespace {

// The current user's home folder: $HOME, else the account's entry; empty when neither is known.
std::string HomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size. The strings of `pw` lie in this buffer, so the
  // folder is copied into the returned string before the buffer goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry. Only `found` tells that apart.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// Replaces the file at `path` with `data`: written beside it under a temporary name and renamed over
// it, so a failure never leaves a half-written settings file. An existing file keeps its mode; a symbolic
// link is followed. When no temporary file can be made beside it (a folder the user may not write), the
// file is rewritten in place.
Status ReplaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Renaming over a symbolic link would replace the link and not the file behind it, so the
  // temporary file is placed beside the resolved target.
  if (exists && ::realpath(path.c_str(), resolved)) target = resolved;

  // The same folder means the same file system, which rename needs. The process id keeps two
  // processes from sharing a name, and O_EXCL below refuses a file that is already there.
  std::string temp = target + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::System("open " + path, errno);
    auto status = WriteAll(fd, data, "write " + path);
    if (::close(fd) != 0 && status) return Error::System("close " + path, errno);
    return status;
  }
  // The caller builds `err` from errno before this runs, so the close and unlink here cannot
  // change the reported cause.
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(Error::System("chmod " + path, errno));
  if (auto status = WriteAll(fd, data, "write " + path); !status) return fail(status.error());
  // The data must be on disk before the rename. Otherwise a crash could leave the settings name
  // pointing at content that was never stored.
  if (::fsync(fd) != 0) return fail(Error::System("sync " + path, errno));
  // A descriptor must not be closed again after a failed close, so this path does not use `fail`.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Error::System("close " + path, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Error::System("rename " + path, err);
  }
  return Ok();
}

// Creates `dir` and every missing parent with mode 0777 (before the umask).
Status MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error("mkdir " + dir + ": not a directory");
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // makes "/a/b" and "/a/b/c" on the way back.
  if (auto parent = MakeDirs(DirName(dir)); !parent) return parent;
  // EEXIST passes because another process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Error::System("mkdir " + dir, errno);
  return Ok();
}

Error WrapWithFile(const std::string& fileName, const Error& err) {
  return err.Wrap("Error processing config file " + fileName + ": ");
}

}  // namespace

Cfg::Cfg(std::string fileName, bool autoWrite) : fileName_(std::move(fileName)), autoWrite_(autoWrite) {}

Error Cfg::Wrapped(const Error& err) const {
  return WrapWithFile(fileName_, err);
}

Status Cfg::Load() {
  if (fileName_.empty()) return Error("No Filename set for Cfg object");
  // Returned unwrapped, so that the free Load can recognise a missing file by its kind.
  TW_TRY_ASSIGN(std::string data, ReadWholeFile(fileName_));
  auto parsed = ParseJson(data);
  if (!parsed) return Wrapped(parsed.error());
  if (parsed->is_null()) {
    // A file holding null decodes to no values; it is kept as an empty object so later stores work.
    values_.clear();
    return Ok();
  }
  if (!parsed->is_object()) {
    return Wrapped(
        Error(fmt::format("the settings must be a JSON object, not {}", parsed->is_array()    ? "a list"
                                                                        : parsed->is_string() ? "a string"
                                                                        : parsed->is_bool()   ? "a boolean"
                                                                                              : "a number"),
              ErrorKind::JsonType));
  }
  // Reached only when everything decoded, so a failed load leaves the earlier values in place.
  values_ = std::move(parsed->get_object());
  return Ok();
}

// Null means a missing key, while a stored JSON null gives a pointer to that null. The pointer
// leads into values_ and must not be kept across a change to it.
const json::value* Cfg::Find(std::string_view name) const {
  return values_.if_contains(name);
}

void Cfg::StoreDefault(std::string_view name, json::value value) {
  if (!autoWrite_) return;
  // Also overwrites a stored value of the wrong type, since the typed reads come here for that
  // case too.
  values_[name] = std::move(value);
  (void)Write();  // a read never fails because the implicit write did
}

json::value Cfg::Value(std::string_view name, const json::value& defaultValue) {
  if (const auto* stored = Find(name)) return *stored;
  StoreDefault(name, defaultValue);
  return defaultValue;
}

std::string Cfg::String(std::string_view name, std::string_view defaultValue) {
  if (const auto* stored = Find(name); stored && stored->is_string())
    return std::string(stored->get_string());
  StoreDefault(name, json::string(defaultValue));
  return std::string(defaultValue);
}

std::int64_t Cfg::Int(std::string_view name, std::int64_t defaultValue) {
  if (const auto* stored = Find(name); stored && stored->is_number()) {
    if (stored->is_int64()) return stored->get_int64();
    if (stored->is_uint64()) {
      auto n = stored->get_uint64();
      // An unsigned value above the signed maximum is held at that maximum, as the cast could not
      // represent it.
      return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(n);
    }
    double d = std::trunc(stored->get_double());
    // Casting a double outside the range is undefined, so both ends are tested first. 2^63 is
    // already too large, while -2^63 still fits, hence >= here and < below. A stored -2.7 gives
    // -2.
    if (d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  StoreDefault(name, defaultValue);
  return defaultValue;
}

bool Cfg::Bool(std::string_view name, bool defaultValue) {
  if (const auto* stored = Find(name); stored && stored->is_bool()) return stored->get_bool();
  StoreDefault(name, defaultValue);
  return defaultValue;
}

float Cfg::Float(std::string_view name, float defaultValue) {
  if (const auto* stored = Find(name); stored && stored->is_number())
    return static_cast<float>(stored->to_number<double>());
  StoreDefault(name, ToJsonValue(defaultValue));
  return defaultValue;
}

void Cfg::SetValue(std::string_view name, json::value value) {
  values_[name] = std::move(value);
}

Status Cfg::Write() const {
  if (fileName_.empty()) return Error("No FileName set for this config");
  return ReplaceFile(fileName_, WriteJsonIndented(values_));
}

// With XDG_CONFIG_HOME unset, home "/home/u", name "app/x.json" and programDir "/opt", the list is
// /home/u/.config/app/x.json, /home/u/app/x.json, /etc/app/x.json and /opt/x.json.
std::vector<std::string> StandardFileLocations(std::string_view fileName, std::string_view programDir) {
  std::vector<std::string> paths;
  std::string home = HomeDir();
  std::string configHome;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    configHome = xdg;
  else if (!home.empty())
    configHome = JoinPath(home, ".config");
  if (!configHome.empty()) paths.push_back(JoinPath(configHome, fileName));
  if (!home.empty()) paths.push_back(JoinPath(home, fileName));
  paths.push_back(JoinPath("/etc", fileName));
  paths.push_back(JoinPath(programDir.empty() ? "." : programDir, BaseName(fileName)));
  return paths;
}

Result<Cfg> Load(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    Cfg cfg(path, false);
    auto status = cfg.Load();
    if (status) return cfg;
    // A file that exists but cannot be read or decoded stops the search, so a later path never
    // hides the problem.
    if (!status.error().Is(ErrorKind::NotExist)) return status.error();
  }
  std::string tried;
  for (const auto& path : paths) tried += (tried.empty() ? "" : ", ") + path;
  return Error("no settings file found (looked in: " + tried + ")", ErrorKind::NotExist);
}

Result<Cfg> LoadOrCreate(const std::vector<std::string>& paths) {
  auto loaded = Load(paths);
  if (loaded || !loaded.error().Is(ErrorKind::NotExist)) return loaded;
  if (paths.empty()) return loaded.error();
  Cfg cfg(paths.front(), true);
  if (cfg.FileName().empty()) return Error("No FileName set for this config");
  if (auto dirs = MakeDirs(DirName(cfg.FileName())); !dirs) return WrapWithFile(cfg.FileName(), dirs.error());
  // Writes the empty object at once. A path that cannot be written is thus reported here, whereas
  // later implicit writes drop their errors.
  TW_TRY(cfg.Write());
  return cfg;
}

}  // namespace tarnwick::config
