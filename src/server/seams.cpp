#include "server/seams.h"

#include <fmt/core.h>

namespace tarnwick::server::seams {

namespace {

Error notYet(std::string_view what) {
  return Error(std::string(what) + " is not available yet");
}

}  // namespace

// Seam: cert::GenerateCert(...).
Status GenerateCert(std::string_view, std::string_view, std::chrono::system_clock::time_point,
                    std::chrono::hours, bool, int, std::string_view, std::string_view) {
  return notYet("generating a self-signed certificate");
}

// Seam: the first-run call that re-applies the core application's permissions.
Status resetCorePermissions() {
  return notYet("resetting the core file permissions");
}

// Seam: resource::NewFile(url) and the public read check of its permission record.
Result<ResourceFile> PublicResourceFile(std::string_view url) {
  return notYet(fmt::format("reading the permissions of {}", url));
}

}  // namespace tarnwick::server::seams
