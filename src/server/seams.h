// Calls from the server frame into subsystems that are built separately: the settings registry,
// the event log, the datastore file cache, accounts, certificates and resource permissions.
// Each function is marked `// Seam:` where it is defined, with what replaces its body.
// All are safe to call from any thread.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::server::seams {

// Settings read by the replies (settings registry; defaults until it is wired in).
bool FullClientErrors();
bool Log404();
std::string File404();         // the "404File" setting: a resource URL path
std::int64_t MaxFileMemory();  // bytes of a request body held in memory

// Event log. None of these fails its caller.
void LogError(const Error& err);
void LogFail(const Error& failure, std::string_view userName);
void NewEntry(std::string_view type, std::string_view text);

// Closes every open datastore file; called by `halt` before the process ends.
void HaltFileCache();

// Start-up hook of the settings registry.
void InitSettings();

// The logger that receives the HTTP server's own messages.
std::function<void(std::string_view)> TWLogger();

// Writes a PEM certificate and key for `host`.
Status GenerateCert(std::string_view host, std::string_view organization,
                    std::chrono::system_clock::time_point validFrom, std::chrono::hours validFor, bool isCA,
                    int rsaBits, std::string_view certFile, std::string_view keyFile);

// Re-applies the permissions of the core application's files (layout upgrade).
Status resetCorePermissions();

// The file under the data directory that the resource URL `url` names, and whether the public
// (no user) may read it. Errors when the resource or its permission record cannot be read.
struct ResourceFile {
  std::string path;
  bool publicReadable = false;
};
Result<ResourceFile> PublicResourceFile(std::string_view url);

}  // namespace tarnwick::server::seams
