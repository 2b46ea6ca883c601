#include "server/first_run.h"

#include "base/path.h"
#include "data/datastore.h"
#include "resource/resource.h"
#include "server/helpers.h"
#include "server/seams.h"
#include "server/startup.h"
#include "server/web_files.h"
#include "user/user.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace tarnwick::server {

namespace {

constexpr std::string_view kCoreFolder = "application/core/file/";
constexpr std::string_view kPublicPage = "application/core/file/public.html";

// A stored record keyed by a path relative to the data directory, as a resource's ID is.
class PathRecord final : public permission::Permitter {
 public:
  explicit PathRecord(std::string path) : id_(Clean(path)) {}
  std::string ID() const override { return id_; }
  Result<permission::Permission> Permission() override { return permission::Get(*this); }

 private:
  std::string id_;
};

// Serialises first-administrator attempts: the check that no user exists and the creation are one step.
std::mutex firstAdminMutex;

Error alreadyInitiated() {
  return Fail(
      "The tarnwick core/user.ds datastore has already been initiated, and the First Admin has already "
      "been created. Another cannot be created using this method.");
}

// The owner of the public start page's record; when that names nobody (a data directory whose first
// run stored no records), the first administrator in name order.
Result<std::string> coreOwner() {
  TW_TRY_ASSIGN(permission::Permission publicPage, permission::Get(PathRecord(std::string(kPublicPage))));
  if (!publicPage.Owner.empty()) return publicPage.Owner;
  TW_TRY_ASSIGN(auto users, user::All());
  for (const auto& [name, u] : users)
    if (u.Admin) return name;
  return Error("no owner for the core files: no administrator exists");
}

}  // namespace

Result<bool> noUserExists() {
  // Opening the store would create it: look for the file first.
  if (!fileExists(std::string(data::kUserDS))) return true;
  TW_TRY_ASSIGN(auto users, user::All());
  return users.empty();
}

Status makeFirstAdmin(std::string_view userName, std::string_view password) {
  std::lock_guard lock(firstAdminMutex);
  if (!firstRun) return alreadyInitiated();
  TW_TRY_ASSIGN(bool none, noUserExists());
  if (!none) {
    // A user left by an earlier attempt whose later steps failed: the first run is over.
    firstRun = false;
    return alreadyInitiated();
  }
  for (const char* folder : {"application", "application/available", "file", "datastore"}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::System(std::string("mkdir ") + folder, ec.value());
  }
  TW_TRY(writeMissingCoreFiles());
  user::User admin;
  admin.Password = password;
  admin.Admin = true;
  TW_TRY(user::New(userName, admin));
  TW_TRY(setupCore(userName));
  TW_TRY(setupHome(userName));
  firstRun = false;
  return Ok();
}

permission::Permission corePermission(std::string_view owner) {
  return permission::Permission{.Owner = std::string(owner), .Public = "r", .Friend = "r", .Private = "rw"};
}

Status setupCore(std::string_view owner) {
  return recurseSetPermissionOnFolder(std::string(kCoreFolder), corePermission(owner));
}

Status setupHome(std::string_view owner) {
  return seams::InstallHomeApp(owner);
}

Status resetCorePermissions() {
  TW_TRY_ASSIGN(std::string owner, coreOwner());
  return setupCore(owner);
}

Status setCorePermissionOnFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return Ok();
  TW_TRY_ASSIGN(std::string owner, coreOwner());
  for (const std::string& path : paths) TW_TRY(permission::Set(PathRecord(path), corePermission(owner)));
  return Ok();
}

Status recurseSetPermissionOnFolder(const std::string& path, const permission::Permission& prm) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(path, ec);
  if (ec) return Error::System("open " + path, ec.value());
  TW_TRY(permission::Set(PathRecord(path), prm));
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (resource::IsTemporaryName(name)) continue;
    std::string child = Clean(JoinPath(path, name));
    // A symlinked folder gets its own record but is not entered: it may lead anywhere, or round.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      TW_TRY(recurseSetPermissionOnFolder(child, prm));
    } else {
      TW_TRY(permission::Set(PathRecord(child), prm));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> writeMissingCoreFiles() {
  std::vector<std::string> written;
  for (const EmbeddedFile& file : CoreWebFiles()) {
    std::string path = JoinPath(kCoreFolder, file.path);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return Error::System("mkdir " + std::filesystem::path(path).parent_path().string(), ec.value());
    Status made = resource::WriteFile(file.content, path, /*overwrite=*/false, TimePoint());
    // "File already exists": another writer was first, and its file stays.
    if (!made && IsFail(made.error())) continue;
    TW_TRY(made);
    written.push_back(std::move(path));
  }
  return written;
}

}  // namespace tarnwick::server
