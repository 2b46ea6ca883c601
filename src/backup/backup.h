// Backups of the core datastores into zip files among the users' files, their records in
// "core/backup.ds", and restoring core datastores from such a zip.
//
// Each datastore in a backup is a consistent copy of its file taken inside one read transaction, so
// requests writing to it meanwhile neither wait for the backup nor tear the copy. A zip is built aside
// and published under its name only when complete (an existing name is never replaced). A restore
// checks every datastore of the zip before it changes anything, keeps the files it replaces as a new
// backup first, and then puts each restored file in place with the file cache's handle closed.
// Archives are untrusted: entry names must be bare datastore names, and the unpacked size is bounded
// by the entries' declared sizes and the free space of the disk.
// Every function is safe from any thread; they block on disk and on compression.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "resource/resource.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::backup {

// The record of one backup.
struct Backup {
  std::string When;                     // RFC 3339, whole seconds, local zone
  std::string File;                     // the URL path of the zip file
  std::string Who;                      // the administrator who took it
  std::vector<std::string> Datastores;  // the datastore file names in the zip, in entry order
};
TW_JSON_RECORD(Backup, Member("when", &Backup::When), Member("file", &Backup::File),
               Member("who", &Backup::Who), Member("datastores", &Backup::Datastores));

// Backs up the core datastores `datastores` (every "*.ds" file of "core" when empty; ".ds" is added to
// a name without it) into the new zip `backupFile`, one entry per datastore named by its file name,
// then records the backup under the time it was taken (a record of the same second is replaced).
// Failures: "Invalid Datastore for backup." with the name (not a bare name, or no such datastore),
// "Backup file already exists" with the file's name. Nothing is left behind on any error.
Status New(const resource::File& backupFile, std::vector<std::string> datastores, std::string_view who);

// The records from `from` to `to` (RFC 3339 texts, both included; `to` empty: now; `from` empty: the
// first), ascending when `from` is not after `to`, else descending.
Result<std::vector<Backup>> Get(std::string_view from, std::string_view to);

struct Restored {
  std::vector<std::string> Datastores;  // the names put in place, in entry order
  std::string Undo;  // the URL of the backup of the files they replaced; empty when none existed
};

// Puts the datastores of the zip `backupFile` (only `datastores` of them when not empty) in place of
// the core datastores of the same names. Every chosen entry is unpacked and checked first (a sound
// page-store file holding the datastore's bucket); then the existing files among them are backed up
// into `undoFile` (recorded as by `New`), and each file is swapped in by a rename. Failures, each
// changing nothing: "Invalid backup file" with the URL, "Invalid Datastore for backup." with a bad or
// missing name, "Invalid Datastore file" with the name of an entry that fails its check, "Backup
// file too large to restore" with the name of an entry that unpacks to more than it declares, or
// with the URL when the entries do not fit on the disk.
Result<Restored> Restore(const resource::File& backupFile, const std::vector<std::string>& datastores,
                         const resource::File& undoFile, std::string_view who);

}  // namespace tarnwick::backup
