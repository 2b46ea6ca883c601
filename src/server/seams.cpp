#include "server/seams.h"

#include "data/store/store.h"
#include "log/log.h"
#include "setting/setting.h"

#include <fmt/core.h>
#include <cstdio>

namespace tarnwick::server::seams {

namespace {

Error notYet(std::string_view what) {
  return Error(std::string(what) + " is not available yet");
}

}  // namespace

// Settings read by the replies, at each use (so changes apply at once).
bool FullClientErrors() {
  return setting::Bool("FullClientErrors");
}

bool Log404() {
  return setting::Bool("Log404");
}

std::string File404() {
  return setting::String("404File");
}

std::int64_t MaxFileMemory() {
  return setting::Int64("MaxFileMemory");
}

// The event log.
void LogError(const Error& err) {
  log::Error(err);
}

void LogFail(const Error& failure, std::string_view userName) {
  log::Fail(failure, userName);
}

void NewEntry(std::string_view type, std::string_view text) {
  log::NewEntry(type, text);
}

// Closes every open datastore file.
void HaltFileCache() {
  data::store::Halt();
}

// Runs the settings' hooks once (applies the stored datastore file time-out).
void InitSettings() {
  setting::InitSettings();
}

std::function<void(std::string_view)> TWLogger() {
  return log::TWLogger();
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
