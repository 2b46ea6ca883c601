// The first run: making the first administrator of a fresh data directory, the core application's
// shipped files and the permissions they carry.
#pragma once

#include "base/error.h"
#include "permission/permission.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

// Whether the data directory (the working directory) still needs its first administrator: no
// "core/user.ds", or one that holds no user (a first-run attempt that failed after opening it). A
// store that cannot be read is an error, never a first run.
Result<bool> noUserExists();

// During the first run only (`firstRun`, and while no user exists): creates the folders
// "application", "application/available", "file" and "datastore" and the core application's missing
// files, then the administrator `userName` with `password` (the user store's failures come back as
// they are), gives the core files the core record with that owner (`setupCore`), installs the home
// application (`setupHome`) and ends the first run. Otherwise the failure "The tarnwick core/user.ds
// datastore has already been initiated, ...". Calls are serialised, so two at once make one
// administrator. Steps are not undone on failure: once the user exists, the first run is over.
Status makeFirstAdmin(std::string_view userName, std::string_view password);

// The record of the core application's files: `owner`, public and friends read, the owner writes.
permission::Permission corePermission(std::string_view owner);

// Gives the core files at `paths` (relative to the data directory, as `writeMissingCoreFiles` gives
// them) the core record, owned by the owner of the public start page's record or, when that names
// nobody, by the first administrator in name order. For shipped files written back after the first run.
Status setCorePermissionOnFiles(const std::vector<std::string>& paths);

// Stores the core record with `owner` for the folder "application/core/file/" and everything under it.
Status setupCore(std::string_view owner);
// Installs the home application from "home.zip" with `owner`.
Status setupHome(std::string_view owner);
// The layout upgrade: `setupCore` with the owner of the public start page's record or, when that
// names nobody, the first administrator in name order.
Status resetCorePermissions();
// Stores `prm` for the folder `path` (relative to the data directory), then for each entry under it
// in listing order, folders depth first; symlinks and temporary files of interrupted writes are not
// entered. The first error is given back.
Status recurseSetPermissionOnFolder(const std::string& path, const permission::Permission& prm);

// Writes each file of the core application that the program carries (the public start page, the
// 404 page, the Markdown style sheet) into "application/core/file/" where it is missing, with its
// folders. An existing file is never replaced, also one that appears while this runs. Gives the
// relative paths written, or the first error.
Result<std::vector<std::string>> writeMissingCoreFiles();

}  // namespace tarnwick::server
