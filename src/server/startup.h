// Start-up: process initialisation and the entry routine that reads the settings file, enters
// the data directory, runs the provisioning flags and serves until the process is stopped.
#pragma once

#include "base/error.h"

#include <atomic>
#include <string>

namespace tarnwick::server {

// True when "core/user.ds" was missing at start-up; cleared once the first administrator exists.
extern std::atomic<bool> firstRun;
// True when serving TLS; set once before serving.
extern std::atomic<bool> isSSL;

// Process initialisation, before any other thread exists: ignores SIGPIPE, blocks SIGINT and SIGTERM
// for every thread and starts the interrupt task that calls `halt` on them, installs the
// fatal-signal handlers, and builds the route table.
void Init();

// The entry routine. Returns only with an exit status for the flag outcomes (-h: 0, a bad flag: 2);
// every other way out is through `halt`.
int Main(int argc, char** argv);

// The absolute directory of `argv0`, against the current working directory.
Result<std::string> programDirectory(const std::string& argv0);

}  // namespace tarnwick::server
