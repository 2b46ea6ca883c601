#include "server/startup.h"

#include "app/app.h"
#include "base/path.h"
#include "cert/cert.h"
#include "config/cfg.h"
#include "http/body.h"
#include "http/server.h"
#include "log/log.h"
#include "resource/resource.h"
#include "server/first_run.h"
#include "server/flags.h"
#include "server/helpers.h"
#include "server/routes.h"
#include "server/web_files.h"
#include "setting/setting.h"

#include <fmt/core.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

namespace tarnwick::server {

std::atomic<bool> firstRun{false};
std::atomic<bool> isSSL{false};

namespace {

constexpr const char* kLayoutVersion = "0.2";

void startInterruptTask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit the mask, so only this task ever receives the two signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGINT || sig == SIGTERM) halt("Tarnwick shutting down");
    }
  }).detach();
}

// The shipped application archives (home.zip) that are missing from the folder of available
// applications; one that exists, even changed, stays as it is.
Status writeMissingAppArchives() {
  const std::string folder = JoinPath("application", "available");
  for (const EmbeddedFile& archive : HomeAppArchive()) {
    const std::string path = JoinPath(folder, archive.path);
    if (std::filesystem::exists(path)) continue;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::System("mkdir " + folder, ec.value());
    Status made = resource::WriteFile(archive.content, path, /*overwrite=*/false, TimePoint());
    if (!made && IsFail(made.error())) continue;  // another writer was first; its file stays
    TW_TRY(made);
  }
  return Ok();
}

bool isAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace

Result<std::string> programDirectory(const std::string& argv0) {
  size_t slash = argv0.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : argv0.substr(0, slash));
  if (isAbsolute(dir)) return Clean(dir);
  std::vector<char> cwd(PATH_MAX);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return Error::System("getwd", errno);
  return JoinPath(cwd.data(), dir);
}

void Init() {
  // A peer that goes away mid-reply is an error of that write, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  startInterruptTask();
  installFatalSignalHandlers();
  setupRoutes();
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // 1. The command line.
  FlagOutcome parsed = ParseFlags(args);
  if (parsed.kind != FlagOutcome::Kind::Run) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitStatus;
  }
  const Flags& flags = parsed.flags;

  Result<std::string> programDir = programDirectory(args.empty() ? std::string() : args[0]);

  // 2-4. Find or create the settings file.
  std::vector<std::string> settingPaths =
      config::StandardFileLocations("tarnwick/settings.json", programDir ? *programDir : std::string("."));
  std::cout << "Tarnwick will use settings files in the following locations (in order of priority):\n";
  for (const std::string& path : settingPaths) std::cout << "\t " << path << "\n";
  std::cout.flush();
  Result<config::Cfg> loaded = config::LoadOrCreate(settingPaths);
  if (!loaded) halt(loaded.error().Text());
  config::Cfg& cfg = *loaded;

  // 5. The order matters: a created file takes each default into itself as it is read.
  std::string address = cfg.String("address", "");
  std::string port = cfg.String("port", "");
  std::string certificateFile = cfg.String("certificateFile", "");
  std::string keyFile = cfg.String("keyFile", "");
  std::string dataDir = cfg.String("dataDir", "./");
  int minTLSVersion = cfg.Int("minTLSVersion", 769);

  // 6.
  std::cout << fmt::format("Tarnwick is currently using the file {} for settings.\n", cfg.FileName());
  std::cout.flush();

  // 7.
  if (!programDir) halt("Error getting current working directory " + programDir.error().Text());
  // Relative TLS file names are taken from the program directory, both when made and when served.
  auto tlsPath = [&](const std::string& name) {
    return isAbsolute(name) ? name : JoinPath(*programDir, name);
  };

  // 8. A missing data directory is not an error: the server runs where it is.
  if (isDir(dataDir)) (void)!chdir(dataDir.c_str());

  // The core application's shipped files that are missing; existing ones are never replaced.
  Result<std::vector<std::string>> shipped = writeMissingCoreFiles();
  if (!shipped) log::Error(shipped.error());
  if (Status archives = writeMissingAppArchives(); !archives) log::Error(archives.error());

  // 9. A user store that exists but holds nobody (a failed first-run attempt) is still a first run;
  // one that cannot be read is not, so a damaged store never offers a new administrator.
  {
    Result<bool> none = noUserExists();
    if (!none) log::Error(none.error());
    firstRun = none.value_or(false);
  }
  // Shipped files written back after the first run get the record the first run gave them.
  if (shipped && !firstRun) {
    if (Status given = setCorePermissionOnFiles(*shipped); !given) log::Error(given.error());
  }

  // Temporary files of writes that a stop interrupted: the old content, or none, is still in place.
  if (Status removed = resource::RemoveTemporaryFiles("."); !removed) log::Error(removed.error());
  // Staging folders of application installs that a stop interrupted: the installed versions are whole.
  if (Status removed = app::RemoveStaleStaging(); !removed) log::Error(removed.error());

  // 10.
  if (!flags.admin.empty()) {
    if (flags.adminPass.empty()) halt("You must specify admin and adminPass");
    Status made = makeFirstAdmin(flags.admin, flags.adminPass);
    if (!made) halt("Error creating first admin from command line: " + made.error().Text());
  }

  // 11.
  if (flags.selfsign) {
    if (certificateFile.empty() || keyFile.empty()) {
      certificateFile = "cert.pem";
      keyFile = "key.pem";
      cfg.SetValue("certificateFile", boost::json::string(certificateFile));
      cfg.SetValue("keyFile", boost::json::string(keyFile));
      (void)cfg.Write();
    }
    if (!fileExists(tlsPath(certificateFile)) || !fileExists(tlsPath(keyFile))) {
      std::string host = address;
      if (host.empty()) {
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, sizeof name) != 0)
          halt("Can't get hostname for self-signed hosting, specify an address in settings.json. Error: " +
               Error::System("gethostname", errno).Text());
        host = name;
      }
      Status made = cert::GenerateCert(host, "tarnwick-self-signing", std::chrono::system_clock::now(),
                                       std::chrono::hours(24 * 365), false, 2048, tlsPath(certificateFile),
                                       tlsPath(keyFile));
      if (!made) halt("Error generating self-signed cert: " + made.error().Text());
    }
  }

  // 12.
  setting::InitSettings();

  // 13.
  if (cfg.String("version", "") != kLayoutVersion) {
    if (!firstRun) {
      Status reset = resetCorePermissions();
      if (!reset) halt("Error resetting core file permissions: " + reset.error().Text());
    }
    cfg.SetValue("version", kLayoutVersion);
    Status written = cfg.Write();
    if (!written) halt("Error writting settings file: " + written.error().Text());
  }

  // 14-15.
  http::ServerOptions options;
  options.MinTLSVersion = static_cast<std::uint16_t>(minTLSVersion);
  auto seconds = [](std::int64_t n) { return static_cast<int>(std::clamp<std::int64_t>(n, 0, INT_MAX)); };
  options.ReadTimeout = seconds(cfg.Int("ReadTimeoutSeconds", 0));
  options.WriteTimeout = seconds(cfg.Int("WriteTimeoutSeconds", 0));
  options.MaxHeaderBytes = cfg.Int("MaxHeaderBytes", 0);
  options.MaxBodyMemory = std::max<std::int64_t>(setting::Int64("MaxFileMemory"), 0);
  // Request bodies too large for memory are spooled to the data directory's temporary folder, so
  // that an upload can be renamed into place; the server's own files a crash left there go now.
  {
    std::error_code ec;
    auto temp = std::filesystem::current_path(ec) / "tmp";
    std::filesystem::create_directories(temp, ec);
    if (!ec) {
      options.TempDir = temp.string();
      for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
        if (entry.path().filename().string().starts_with(http::kTempFilePrefix)) {
          std::filesystem::remove(entry.path(), ec);
        }
      }
    }
  }
  options.ErrorLog = log::TWLogger();
  options.Handler = rootHandler;
  options.KeepCutBody = keepsCutBody;

  // 16-17.
  Status served;
  if (!certificateFile.empty() && !keyFile.empty()) {
    if (port.empty()) port = "443";
    isSSL = true;
    options.Addr = address + ":" + port;
    http::Server server(std::move(options));
    served = server.ListenAndServeTLS(tlsPath(certificateFile), tlsPath(keyFile));
  } else {
    if (port.empty()) port = "80";
    options.Addr = address + ":" + port;
    http::Server server(std::move(options));
    served = server.ListenAndServe();
  }
  halt("Error Starting tarnwick instance: " +
       (served ? std::string("server closed") : served.error().Text()));
}

}  // namespace tarnwick::server
