// The application catalogue: reading an archive's "app.json", listing available and installed
// applications, installing, upgrading and uninstalling them, and fetching archives from a URL.
//
// An application is a zip archive with "app.json" at its top level. Archives wait in
// application/available; an installed one lives unpacked in application/<id> (its "file" and
// "datastore" folders are what /<id>/v1/file/ and /<id>/v1/datastore/ reach), every unpacked file and
// folder has a permission record (owner: the installer, private "rw", friends "r"), and its `App` record
// is stored in core/app.ds under its id.
//
// Archives are untrusted. An archive is refused as a whole ("fail", nothing written) for an entry whose
// name leaves the application folder (absolute, a ".." segment, a backslash), a symlink or other special
// entry, a duplicate entry (also a file that another entry uses as a folder), an encrypted entry, or
// sizes past the limits below, whether declared or found while unpacking. An install or upgrade unpacks
// into a hidden staging folder beside the installed ones and moves it into place only when it is whole:
// a failure leaves no folder, no permission record and no `App` record behind, and an upgrade keeps the
// old version until the new one is complete. Installs, upgrades and uninstalls of the process run one at
// a time. All functions are safe from any thread; errors are `Fail`s for the caller's input and plain
// errors for the file system and the datastores.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

struct App {
  std::string ID;           // first URL segment and folder name; a plain name
  std::string Name;         // display name
  std::string Description;  // description
  std::string Author;       // author
  std::string Root;         // start page, relative (v1/file/index.html) or /<id>/...
  std::string Icon;         // icon path, for clients
  std::string Version;      // version text, not interpreted
  std::string File;         // the archive's name in application/available; set by the server
};
TW_JSON_RECORD(App, Member("id", &App::ID, OmitEmpty), Member("name", &App::Name, OmitEmpty),
               Member("description", &App::Description, OmitEmpty), Member("author", &App::Author, OmitEmpty),
               Member("root", &App::Root, OmitEmpty), Member("icon", &App::Icon, OmitEmpty),
               Member("version", &App::Version, OmitEmpty), Member("file", &App::File, OmitEmpty));

// Shared errors, recognised with IsEqual; the operations give them as failures with data.
extern const Error ErrNoWebInstall;  // "Web based application installs are not allowed on this instance. ..."
extern const Error ErrAppNotFound;   // "Invalid application file path. Application file not found."
extern const Error ErrAppInvalid;    // "Application file is an invalid format and cannot be installed."
extern const Error ErrInvalidID;     // "Invalid App ID"

// Limits on an archive, checked on the sizes it declares and again on the bytes it gives.
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;  // one unpacked entry
inline constexpr std::uint64_t kMaxTotalBytes = 512ull << 20;  // all unpacked entries together
inline constexpr std::uint64_t kMaxAppJsonBytes = 1 << 20;     // app.json
inline constexpr std::uint64_t kMaxFetchBytes = 512ull << 20;  // an archive fetched from a URL

// The folders, relative to the data directory.
inline constexpr std::string_view kAppDir = "application";
inline constexpr std::string_view kAvailableDir = "application/available";

// True for an id that can name an application: letters, digits, "-", "_" and "." only, not beginning
// with ".", at most 128 bytes, and not a name the server keeps for itself in any letter case: "v1" and
// "docs" (first URL segments of the server's own routes), "core" (the core application's folder) and
// "available" (the folder of archives).
bool ValidID(std::string_view id);

// The description read from application/available/<file> (a bare name); its `File` is `file`.
// Failures: ErrAppNotFound (no such archive, or a name with a path) with the name as data;
// ErrAppInvalid (not a zip archive, no top-level "app.json") with the name as data; "app.json file
// contains invalid JSON: ...", "app.json file contains a JSON structure that doesn't match the
// expected structure." and ErrInvalidID (no "id") with the name as data.
Result<App> InfoFromZip(std::string_view file);

// The installed application of `id`, or none.
Result<std::optional<App>> Get(std::string_view id);
// Every installed application by id.
Result<std::map<std::string, App>> All();

// Installs application/available/<file> for `owner` and gives its record. Failures besides those of
// InfoFromZip (each with the `App` record as data unless said otherwise): "Application ID is invalid.
// The application cannot be installed." (see ValidID), "An app with the same ID is already installed",
// and ErrAppInvalid with the archive's name as data for a hostile or damaged archive (the message then
// goes on with the reason).
Result<App> Install(std::string_view file, std::string_view owner);
// Replaces the installed application of the archive's id with the archive's content, keeping the old
// version in place until the new one is complete; not installed: ErrInvalidID with the id as data.
// The old version's folder goes whole, files and datastores made since its install included.
Result<App> Upgrade(std::string_view file, std::string_view owner);
// Removes the application's folder and its record; not installed: ErrInvalidID with the id as data.
// The permission records of its files stay.
Status Uninstall(std::string_view id);

// Removes the staging folders that installs, upgrades and uninstalls stopped by a crash left in
// application/ (start-up, before serving). Gives the first error and goes on past it.
Status RemoveStaleStaging();

// The valid archives of application/available by id (a later archive in listing order wins a shared
// id), and a failure for each archive that is not valid.
struct Catalogue {
  std::map<std::string, App> apps;
  std::vector<Error> failures;
};
Result<Catalogue> Available();

// Fetches `uri` (http or https, redirects followed, within HttpClientTimeout seconds and
// kMaxFetchBytes) into application/available and gives the archive's name: the reply's
// Content-Disposition file name, else the URL's last path element, with ".zip" added unless it ends so.
// Only an archive that InfoFromZip accepts replaces a file there. Failures: ErrNoWebInstall (setting
// AllowWebAppInstall off; nothing is fetched) and a URL that does not parse, each with `uri` as data;
// "Unable to retrieve app file from url: <status line>" for a reply other than 200. Transport errors
// (refused, timed out, too large) are plain errors.
Result<std::string> PostAvailable(std::string_view uri);

}  // namespace tarnwick::app
