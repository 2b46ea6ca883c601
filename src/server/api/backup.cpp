// The backup API: administrators list backups in a time range (GET), take one (POST), or restore core
// datastores from one (POST with "restore": true).
#include "server/api/handlers.h"

#include "backup/backup.h"
#include "base/json.h"
#include "base/time.h"
#include "permission/permission.h"
#include "resource/resource.h"
#include "server/reply.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tarnwick::server {
namespace {

namespace json = boost::json;

// File and From are optional so that a missing member can be told from an empty string: the
// handlers' own checks refuse only the former.
struct BackupInput {
  std::vector<std::string> Datastores;
  std::optional<std::string> File;
  std::optional<std::string> From;
  std::string To;
  bool Restore = false;
};
TW_JSON_RECORD(BackupInput, Member("datastores", &BackupInput::Datastores),
               Member("file", &BackupInput::File), Member("from", &BackupInput::From),
               Member("to", &BackupInput::To), Member("restore", &BackupInput::Restore));

// The input record and the input itself as JSON (the data of the "required" failures).
Status readInput(Call& c, BackupInput& in, json::value& raw) {
  TW_TRY_ASSIGN(const std::string text, jsonInput(c.r));
  // With no input text, the record keeps its defaults and raw stays null, so the handler's check
  // for a required member gives the failure.
  if (text.empty()) return Ok();
  TW_TRY_ASSIGN(raw, ParseJson(text));
  return ReadJson(std::string_view(text), in);
}

std::string now() {
  return FormatRFC3339(std::chrono::system_clock::now());
}

// Makes the folder of a file path with the caller as its owner.
Status createFolder(const resource::File& folder, const Auth& auth) {
  if (::mkdir(folder.Filepath().c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail("Folder already exists!", json::string(folder.URL()));
    // mkdir makes only the last folder of the path, so ENOENT means that a folder above it is
    // missing.
    if (errno == ENOENT) return Fail("Invalid Folder path specified!", json::string(folder.URL()));
    return Error::System("mkdir " + folder.Filepath(), errno);
  }
  return permission::Set(folder, {.Owner = auth.UserName, .Private = "rw"});
}

Status ownZip(const resource::File& zip, const Auth& auth) {
  // A File reads its entry once, and this one was made before the archive was written, so it still
  // counts as missing. Mapping the URL afresh sets the record on a File that sees the zip.
  TW_TRY_ASSIGN(resource::File written, resource::NewFile(zip.URL()));
  return permission::Set(written, {.Owner = auth.UserName, .Private = "rw"});
}

// Restores from the zip `file`; the replaced files go to a new backup in the zip's folder.
Status restore(Call& c, const BackupInput& in, resource::File& file) {
  // Write access to the backup API is not enough: the caller must also be able to read the zip
  // itself.
  TW_TRY(tryRead(c.auth, file));
  TW_TRY_ASSIGN(resource::File folder, file.Parent());
  // The URL of an existing folder already ends in a slash, so the joined URL holds two in a row;
  // NewFile cleans them into one.
  TW_TRY_ASSIGN(resource::File undo, resource::NewFile(folder.URL() + "/tarnwick_undo-" + now() + ".zip"));
  if (undo.Exists()) return Fail("Backup file already exists!", json::string(undo.URL()));
  TW_TRY_ASSIGN(backup::Restored restored, backup::Restore(file, in.Datastores, undo, c.auth.UserName));
  json::object data{{"datastores", ToJsonValue(restored.Datastores)}};
  // Without an undo zip there is no file to own, and the reply leaves the member out.
  if (!restored.Undo.empty()) {
    TW_TRY(ownZip(undo, c.auth));
    data["undo"] = restored.Undo;
  }
  respondJsend(c.w, {"success", std::move(data)});
  return Ok();
}

}  // namespace

Status backupGet(Call& c) {
  permission::Fixed api(permission::BackupsAPI());
  TW_TRY(tryRead(c.auth, api));
  BackupInput in;
  json::value raw;
  TW_TRY(readInput(c, in, raw));
  if (!in.From) return Fail("Invalid input.  From is required to retrieve backups", raw);
  TW_TRY_ASSIGN(std::vector<backup::Backup> list, backup::Get(*in.From, in.To));
  respondJsend(c.w, {"success", ToJsonValue(list)});
  return Ok();
}

Status backupPost(Call& c) {
  if (c.auth.Type != "basic") return Fail("Backups cannot be taken from a Session or Token.");
  permission::Fixed api(permission::BackupsAPI());
  TW_TRY(tryWrite(c.auth, api));
  BackupInput in;
  json::value raw;
  TW_TRY(readInput(c, in, raw));
  if (!in.File) return Fail("Invalid input. File is required to take a new backup.", raw);
  TW_TRY_ASSIGN(resource::File target, resource::NewFile(*in.File));
  // IsDatastore is true for every URL that is not a file path, so a docs page is refused here as
  // well.
  if (target.IsDatastore()) return Fail("Invalid file path!", json::string(target.URL()));
  if (in.Restore) return restore(c, in, target);

  // The slash is looked for in the raw input because the URL of a missing entry has lost it:
  // /v1/file/b/ is cleaned to /v1/file/b.
  if (!target.Exists() && in.File->ends_with('/')) {
    TW_TRY(createFolder(target, c.auth));
    // Mapped again so that IsDir sees the new folder and the next step names a zip inside it.
    TW_TRY_ASSIGN(target, resource::NewFile(target.URL()));
  }
  if (target.IsDir()) {
    TW_TRY_ASSIGN(target, resource::NewFile(target.URL() + "tarnwick_backup-" + now() + ".zip"));
  }
  std::string name = target.Name();
  // Only this copy is lowered for the test: A.ZIP is kept as it is, while nightly becomes
  // nightly.zip.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (!name.ends_with(".zip")) {
    TW_TRY_ASSIGN(target, resource::NewFile(target.URL() + ".zip"));
  }
  // Tested last, on the final name, since the steps above may have changed the target.
  if (target.Exists()) return Fail("Backup file already exists!", json::string(target.URL()));
  TW_TRY(backup::New(target, in.Datastores, c.auth.UserName));
  TW_TRY(ownZip(target, c.auth));
  c.w.WriteHeader(201);
  respondJsend(c.w, {"success", json::string(target.URL())});
  return Ok();
}

}  // namespace tarnwick::server
