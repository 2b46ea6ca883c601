/*
 * Launches the server binary as a child process inside a throwaway directory tree, watches it with
 * waitpid and loopback connects, and sends it HTTP requests through libcurl. startServing writes
 * the settings, calls start and polls waitListening until the port answers; request then dials the
 * port kept in port_. The process state lives in pid_, status_ and ended_, which running() updates
 * when it reaps the child. Starting again on the same instance needs the earlier process to have
 * been waited for first, because start overwrites pid_.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::e2e {

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Success means only that something is listening: the connection is closed again without a byte
// sent.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// libcurl may deliver one body in several pieces, so this appends; returning any other count than
// it was given would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line. "Content-Type: text/html\r\n" is stored as
// "content-type" with "text/html"; a status line such as "HTTP/1.1 200 OK" and the closing blank
// line have no colon and are passed over.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

}  // namespace

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one, which getsockname then reads
  // back. Closing the socket lets the server bind that port, but nothing reserves it in between.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Instance::Instance() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-e2e-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  home_ = root_ + "/home";
  config_ = root_ + "/config";
  data_ = root_ + "/data";
  for (const std::string& dir : {home_, config_, data_}) fs::create_directories(dir);
}

Instance::~Instance() {
  // A process already reaped must not be signalled, as its pid may belong to another process by
  // now. Waiting after the kill ensures the server is gone before its folders are removed.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Instance::settingsPath() const {
  return config_ + "/tarnwick/settings.json";
}

void Instance::writeSettings(const std::string& json) const {
  fs::create_directories(config_ + "/tarnwick");
  std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc) << json;
}

std::string Instance::readSettings() const {
  return slurp(settingsPath());
}

void Instance::start(const std::vector<std::string>& args, const std::string& binary) {
  std::string program = binary.empty() ? std::string(TARNWICK_BINARY) : binary;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each start truncates both files, so out() and err() show the latest process only.
  std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The child must leave through execv or _exit; returning or throwing here would run a second
  // copy of the test program. An exit status of 127 from wait() can mean that chdir or execv
  // failed.
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(root_.c_str()) != 0) ::_exit(127);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // Sanitizer reports of the server must not be mistaken for its own output.
    ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    // execv needs a null-terminated array of mutable pointers; these point into the strings of
    // argv, which stay in place until the program is replaced.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(program.c_str(), cargv.data());
    ::_exit(127);
  }
  ended_ = false;
}

// extraSettings is spliced in as bare JSON members without braces: "ReadTimeoutSeconds": 1 ends up
// after the version as one more member. Each call picks a new port, so a restart through here
// moves the server.
void Instance::startServing(const std::string& extraSettings, const std::vector<std::string>& args) {
  port_ = FreePort();
  std::string settings = "{\"address\": \"127.0.0.1\", \"dataDir\": \"" + data_ + "\", \"port\": \"" +
                         std::to_string(port_) + "\", \"version\": \"0.2\"" +
                         (extraSettings.empty() ? "" : ", " + extraSettings) + "}";
  writeSettings(settings);
  start(args);
  if (!waitListening(port_)) throw std::runtime_error("server did not start: " + err());
}

bool Instance::running() {
  if (ended_) return false;
  // With WNOHANG this gives 0 while the child lives and its pid once it has ended. That exit can
  // be collected only once, so ended_ remembers it and status_ keeps the result for wait().
  pid_t got = ::waitpid(pid_, &status_, WNOHANG);
  if (got == pid_) ended_ = true;
  return !ended_;
}

bool Instance::waitListening(std::uint16_t port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round so that a server that dies during start-up is noticed within a poll or
    // so, not after the whole limit.
    if (!running()) return false;
    if (connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Instance::wait(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Giving up leaves the process running; the destructor still kills it.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Instance::signal(int sig) const {
  ::kill(pid_, sig);
}

std::string Instance::out() const {
  return slurp(root_ + "/stdout");
}
std::string Instance::err() const {
  return slurp(root_ + "/stderr");
}

// Each call uses a new curl handle, so no connection is carried over between requests. When the
// transfer fails, code stays 0 and error holds the reason.
Reply Instance::request(const std::string& target, const RequestOptions& options) const {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = std::string(options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
                    (options.requestTarget.empty() ? target : "/");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from collapsing "/../" and "/./", so the server sees the path as the test wrote
  // it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (options.https) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (options.tlsAtMost12) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_MAX_TLSv1_2);
  }
  // NOBODY tells libcurl that no body will follow; merely renaming the method to HEAD would leave
  // it waiting for one.
  if (options.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (!options.body.empty()) {
    // libcurl keeps this pointer without copying, which works because options outlives the
    // transfer. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  if (!options.requestTarget.empty())
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, options.requestTarget.c_str());
  curl_slist* headers = nullptr;
  // curl_slist_append copies each string, but the list itself must last until the transfer is
  // done.
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tarnwick::e2e
