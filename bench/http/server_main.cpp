// tw_http_bench PORT FILE [NETWORK_THREADS [CERT KEY]]: answers /json with a 40-byte JSON reply and
// /file with FILE through content serving (Last-Modified, so If-Modified-Since gives 304); over TLS
// with the PEM files CERT and KEY when they are given.
#include "http/serve.h"
#include "http/server.h"

#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace tarnwick::http;

namespace {
constexpr std::string_view kJson = R"({"status":"success","data":"hello-wrk!"})";
static_assert(kJson.size() == 40);
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT FILE [NETWORK_THREADS [CERT KEY]]\n", argv[0]);
    return 2;
  }
  std::string file = argv[2];
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::perror("stat");
    return 1;
  }
  auto modtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/json") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(kJson);
      return;
    }
    if (r.URL.Path == "/file") {
      auto content = OpenFileContent(file);
      if (!content) return WriteError(w, content.error().Text(), 500);
      ServeContent(w, r, "file.bin", modtime, **content);
      return;
    }
    NotFound(w, r);
  });
  ServerOptions options{.Addr = "127.0.0.1:" + std::string(argv[1]), .Handler = handler};
  if (argc > 3) options.NetworkThreads = std::atoi(argv[3]);
  // SIGTERM and SIGINT are taken by a thread of their own (every other thread blocks them): Close
  // is not safe inside a signal handler, which may interrupt the thread waiting in Serve.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Server server(std::move(options));
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.Close();
  });
  auto status = argc > 5 ? server.ListenAndServeTLS(argv[4], argv[5]) : server.ListenAndServe();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);  // ends the wait if serving stopped on its own
    stopper.join();
  }
  if (!status && !tarnwick::IsEqual(status.error(), ErrServerClosed)) {
    std::fprintf(stderr, "%s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}
