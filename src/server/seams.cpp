#include "server/seams.h"

#include <fmt/core.h>
#include <cstdio>

namespace tarnwick::server::seams {

namespace {

void toStderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Error notYet(std::string_view what) {
  return Error(std::string(what) + " is not available yet");
}

}  // namespace

// Seam: setting::Bool("FullClientErrors").
bool FullClientErrors() {
  return false;
}

// Seam: setting::Bool("Log404").
bool Log404() {
  return false;
}

// Seam: setting::String("404File").
std::string File404() {
  return "/core/v1/file/404.html";
}

// Seam: log::Error(err).
void LogError(const Error& err) {
  toStderr(err.Text());
}

// Seam: log::Fail(failure, userName).
void LogFail(const Error& failure, std::string_view userName) {
  if (userName.empty()) {
    toStderr(fmt::format("Message: {}", failure.Text()));
  } else {
    toStderr(fmt::format("Who: {}, Message: {}", userName, failure.Text()));
  }
}

// Seam: log::NewEntry(type, text).
void NewEntry(std::string_view type, std::string_view text) {
  toStderr(fmt::format("{}: {}", type, text));
}

// Seam: data::store::Halt().
void HaltFileCache() {}

// Seam: setting::InitSettings().
void InitSettings() {}

// Seam: log::TWLogger().
std::function<void(std::string_view)> TWLogger() {
  return [](std::string_view message) { toStderr(message); };
}

// Seam: the first-run call that makes the first administrator.
Status makeFirstAdmin(std::string_view, std::string_view) {
  return notYet("making the first administrator");
}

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
