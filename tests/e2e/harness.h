// Runs the real tarnwick binary in a temporary home, settings folder and data directory, and
// speaks HTTP to it with libcurl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::e2e {

// A loopback port that was free a moment ago.
std::uint16_t FreePort();

struct Reply {
  long code = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;
  std::string error;  // libcurl's complaint when no reply came
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string requestTarget;  // sent as it stands instead of the URL's path ("*")
  bool https = false;
  bool tlsAtMost12 = false;  // offer TLS 1.2 and older only
};

class Instance {
 public:
  Instance();
  ~Instance();  // kills a running server and removes the folders
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& root() const { return root_; }
  const std::string& data() const { return data_; }
  // $XDG_CONFIG_HOME/tarnwick/settings.json, the first place the server looks.
  std::string settingsPath() const;
  void writeSettings(const std::string& json) const;
  std::string readSettings() const;

  // Runs the server binary (or a copy of it at `binary`) with `args`, from the temporary root.
  void start(const std::vector<std::string>& args = {}, const std::string& binary = "");
  // Starts with settings that listen on a free loopback port and waits until it answers.
  void startServing(const std::string& extraSettings = "", const std::vector<std::string>& args = {});
  // Waits until `port` accepts connections; false when the process ended first or time ran out.
  bool waitListening(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for the process to end; its exit status, or -1 when it was killed by a signal or time ran out.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60));
  bool running();
  void signal(int sig) const;
  pid_t pid() const { return pid_; }  // of the running server (for /proc)
  // The sanitizer options of the servers started next (leak reports off: they are not its output).
  std::string asanOptions = "detect_leaks=0";

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

  std::uint16_t port() const { return port_; }
  // The port request() dials, for servers not started by startServing.
  void setPort(std::uint16_t port) { port_ = port; }
  Reply request(const std::string& target, const RequestOptions& options = {}) const;

 private:
  std::string root_, home_, config_, data_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::e2e
