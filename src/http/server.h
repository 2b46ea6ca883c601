// The HTTP/1.1 server: a listener for plain HTTP or TLS and network threads that run connections.
//
// A connection owns all its socket I/O, asynchronously, with a deadline on every wait. It reads a
// request's header and whole body before the handler runs, runs the handler inline on a network
// thread, and sends the reply the handler left in its writer once it has returned (see
// ResponseWriter). So a handler never waits on a client, and a client that stops sending or
// reading costs a socket, a few KiB and perhaps a temporary file, never a thread.
//
// What a handler may block on: CPU and disk work (a password hash, fsync, a zip, a large copy).
// When every thread of a network loop has been inside a handler for about two milliseconds, the
// loop is lent another thread, without a ceiling, so however many handlers block, other
// connections are still served. A handler must not wait on other requests or on timers: a delay
// before the reply is ResponseWriter::DelayReply, a timer on the connection.
#pragma once

#include "base/error.h"
#include "http/response.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::http {

// What ListenAndServe gives after Close ("http: Server closed"); recognise it with IsEqual.
extern const Error ErrServerClosed;

// The limits that apply when a time-out option is 0.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};     // between requests
inline constexpr std::chrono::seconds kDefaultRequestTimeout{120};  // whole header; each body read
inline constexpr std::chrono::seconds kDefaultWriteTimeout{120};    // each write of a reply

struct ServerOptions {
  std::string Addr;  // "host:port"; empty host listens on all interfaces; port 0 picks a free one
  std::shared_ptr<http::Handler> Handler;
  // Seconds a connection may wait for a request: between requests, for the whole header and for
  // each read of the body (0: the defaults above). TLS handshakes have the same limit.
  int ReadTimeout = 0;
  // Seconds each write of a reply may wait for the client to take bytes (0: the default above).
  int WriteTimeout = 0;
  std::int64_t MaxHeaderBytes = 0;                 // largest request header (and trailer); 0 means 1 MiB
  std::int64_t MaxBodyMemory = 10 << 20;           // body bytes held in memory; the rest go to a file
  std::int64_t MaxBodyBytes = 0;                   // largest request body (413 beyond); 0: unlimited
  std::string TempDir;                             // where spooled bodies and replies go; empty: the system's
  std::uint16_t MinTLSVersion = 0;                 // 769..772 for TLS 1.0..1.3; 0 leaves OpenSSL's default
  std::function<void(std::string_view)> ErrorLog;  // the server's own messages; stderr when unset
  // Requests for which a body the peer ends early (closing, breaking off, timing out) is still
  // handed to the handler: its reads give the bytes that arrived, then the error kUnexpectedEOF.
  // The reply of such a request is not sent. Unset: such a request is dropped unhandled.
  std::function<bool(std::string_view method, std::string_view target)> KeepCutBody;
  int NetworkThreads = 4;
  int Workers = 64;  // spare threads kept parked for loops whose handlers block (never a ceiling)
};

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // closes the server and waits for it

  // Binds the listening socket now (so that Port() is known before serving). Optional. Errors: a
  // port that is not a number from 0 to 65535 ("listen tcp ADDR: invalid port"), an address that
  // does not resolve, or the bind failing.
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
