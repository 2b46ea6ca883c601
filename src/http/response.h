// The response side of a request: the writer handlers answer through, and handlers themselves.
#pragma once

#include "base/error.h"
#include "http/header.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

class Request;

// Answers one request. The status and header are fixed at the first body write (or when the
// handler returns), so a handler may choose a status and then let a reply routine set headers
// before the body. Without a "Content-Type" the type is sniffed from the first 512 bytes of the
// body (DetectContentType). A server's writer never waits on the client: it keeps the reply (in
// memory up to a bound, the rest in a temporary file; files given to SendFile stay open) and the
// connection sends it once the handler has returned. Used from the handler's thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header to be sent; changes after the first write are not sent.
  virtual http::Header& Header() = 0;
  // Chooses the status (the first call wins; 200 when never called).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Errors: the reply could not be kept (a full disk), or the status or method
  // allows no body ("http: request method or response status code does not allow body"), or more
  // bytes than a declared Content-Length.
  virtual Status Write(std::string_view data) = 0;
  // Fixes the status and header. The server sends the reply when the handler returns.
  virtual Status Flush() = 0;
  // Sends `length` bytes of the open file `fd` from `offset` as body bytes, like Write, without
  // copying them through memory. Gives nothing when this writer cannot (the caller then copies);
  // the header must hold a "Content-Type" for a writer to take the file. `fd` stays the caller's;
  // `keeper`, when given, keeps the bytes as they are and is held until they are sent. Such bytes are
  // copied into the connection rather than handed to the kernel by reference, which could still
  // read them after the keeper has ended.
  virtual std::optional<Status> SendFile(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::shared_ptr<const void> keeper = {}) {
    (void)fd, (void)offset, (void)length, (void)keeper;
    return std::nullopt;
  }
  // Sends the reply `delay` after the handler returns instead of at once (a rate-limit wait). The
  // wait is a timer on the connection: no thread waits. The longest delay asked for wins.
  virtual void DelayReply(std::chrono::milliseconds delay) { (void)delay; }
};

// Sends "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", `status` and
// `message` followed by a line end.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// A writer that records status, header and body in memory, for tests of handlers without sockets.
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;

  // What a server does after the handler returned: sends the header if nothing was written.
  void Finish();
  // The status chosen (200 when none).
  int Code() const { return code_; }
  // The header as it was sent (at the first write or Finish); the live header before that.
  const http::Header& SentHeader() const { return committed_ ? sent_header_ : header_; }
  const std::string& Body() const { return body_; }
  bool Committed() const { return committed_; }
  void DelayReply(std::chrono::milliseconds delay) override { delay_ = std::max(delay_, delay); }
  // The delay asked for with DelayReply (0 when none).
  std::chrono::milliseconds Delay() const { return delay_; }
  // For recording the reply to a HEAD request: the body is counted, not kept.
  void SetHead(bool head) { head_ = head; }

 private:
  void Commit(std::string_view first);
  http::Header header_;
  http::Header sent_header_;
  std::string body_;
  int code_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool head_ = false;
  std::chrono::milliseconds delay_{0};
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Any number run at once, on the server's network threads (see server.h for what a handler may
  // block on). The request body is already read. Must not keep `w` or `r` after returning.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A handler made from a plain function of (writer, request).
class HandlerFunc : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  Func f_;
};

}  // namespace tarnwick::http
