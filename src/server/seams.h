// Calls from the server frame into subsystems that are not built yet: accounts, certificates and
// resource permissions. Each function is marked `// Seam:` where it is defined, with what replaces
// its body. All are safe to call from any thread.
#pragma once

#include "base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::server::seams {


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
