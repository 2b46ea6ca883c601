// The HTTP/1.1 server: a listener for plain HTTP or TLS and network threads that read requests and
// write replies. A plain-HTTP handler runs on the network thread that read its request; when it
// blocks (a password hash, disk, a timed wait) that thread's connections are handed to a spare
// thread within a couple of milliseconds, so one handler never stalls the others. TLS handlers run
// on a worker pool.
#pragma once

#include "base/error.h"
#include "http/response.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::http {

// What ListenAndServe gives after Close ("http: Server closed"); recognise it with IsEqual.
extern const Error ErrServerClosed;

struct ServerOptions {
  std::string Addr;  // "host:port"; empty host listens on all interfaces; port 0 picks a free one
  std::shared_ptr<http::Handler> Handler;
  int ReadTimeout = 0;   // seconds for reading a request (and for an idle keep-alive wait); 0: none
  int WriteTimeout = 0;  // seconds for writing a reply, from the end of its request header; 0: none
  std::int64_t MaxHeaderBytes = 0;                 // largest request header; 0 means 1 MiB
  std::uint16_t MinTLSVersion = 0;                 // 769..772 for TLS 1.0..1.3; 0 leaves OpenSSL's default
  std::function<void(std::string_view)> ErrorLog;  // the server's own messages; stderr when unset
  int NetworkThreads = 4;
  int Workers = 64;  // TLS handler threads, and the most spare threads lent to blocked network threads
};

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // closes the server and waits for it

  // Binds the listening socket now (so that Port() is known before serving). Optional.
  Status Listen();
  // The bound port, after Listen or once serving; 0 before.
  std::uint16_t Port() const;

  // Serve until Close, then give ErrServerClosed; any other error (address in use, bad
  // certificate or key file) is given back at once. Blocks the calling thread.
  Status ListenAndServe();
  Status ListenAndServeTLS(const std::string& cert_file, const std::string& key_file);

  // Stops accepting and closes every connection; returns at once and is safe from any thread, a
  // handler's included. ListenAndServe returns once the running handlers have finished.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http
