// An HTTP request as a handler sees it.
//
// The server builds one per request once its whole body has been read, and destroys it when the
// handler has returned; the temporary files of its body and of a parsed multipart form are removed
// then. Not thread-safe: a request belongs to the thread that runs its handler.
#pragma once

#include "base/error.h"
#include "http/body.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/multipart.h"
#include "http/url.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

class Request {
 public:
  Request() = default;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // A request held in memory, for tests: remote address "192.0.2.1:1234", protocol HTTP/1.1, host
  // from an absolute target or else the "Host" header or else "example.com", content length the
  // body's size. A malformed target raises std::invalid_argument (a defect of the test).
  static Request Make(std::string_view method, std::string_view target, http::Header header = {},
                      std::string body = {});

  // Ends what the request holds of its last exchange (its body with its temporary files, its parsed
  // forms) and empties it for the next request of the same connection, keeping its strings' memory.
  void Recycle();

  std::string Method;  // "GET", ...
  std::string Target;  // the raw request target, as on the request line ("*" stays "*")
  http::URL URL;       // the target parsed
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;             // request header fields ("Host" is moved into `Host`)
  std::string Host;                // the "Host" header, or the host of an absolute target
  std::string RemoteAddr;          // "ip:port", IPv6 in brackets: "[::1]:5000"
  std::int64_t ContentLength = 0;  // declared length; -1 when unknown (chunked)
  bool TLS = false;                // arrived over TLS
  std::string TempDir;             // the server's folder for temporary files (empty: the system's)

  // The body, already received whole (in memory or in a temporary file, see Body::SpoolPath).
  // Reading it after the form parsers consumed it gives the end.
  http::Body& Body() { return body_; }
  void SetBody(std::unique_ptr<BodySource> source);

  // All cookies of the "Cookie" header; the first one named `name`, if any.
  std::vector<http::Cookie> Cookies() const;
  std::optional<http::Cookie> Cookie(std::string_view name) const;

  std::string_view UserAgent() const { return Header.Get("User-Agent"); }
  // User name and password of "Authorization: Basic ..."; none when absent or malformed.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;

  // Parses the query string and, for POST, PUT and PATCH with an URL-encoded body, the body (at
  // most 10 MiB). Runs once; later calls give the first outcome. Malformed input is a Protocol error.
  Status ParseForm();
  // ParseForm, then a multipart/form-data body as ReadMultipartForm with `max_memory`.
  // Not multipart: ErrNotMultipart; no boundary: ErrMissingBoundary. Runs once.
  Status ParseMultipartForm(std::int64_t max_memory);
  // Body values before query values, key by key. Valid after ParseForm.
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }
  // The parsed multipart form, or null.
  http::MultipartForm* MultipartForm() { return multipart_.get(); }
  // The first value of `key` from body or query, parsing (multipart with 32 MiB) as needed;
  // errors of parsing are ignored.
  std::string FormValue(std::string_view key);

 private:
  http::Body body_;
  Values form_;
  Values post_form_;
  std::optional<Status> form_status_;
  std::optional<Status> multipart_status_;
  std::unique_ptr<http::MultipartForm> multipart_;
};

}  // namespace tarnwick::http
