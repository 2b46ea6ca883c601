// Standard replies: redirects, not found, and content serving with conditional and range requests.
#pragma once

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::http {

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);

// Redirects to `url` with `code`. A relative target is made absolute against the request path's
// folder and cleaned lexically, keeping a trailing slash and the query. A GET without a
// Content-Type gets a one-line HTML note linking to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// 404 with the plain-text body "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

// Content that can be read at any offset. Thread-compatible.
class Content {
 public:
  virtual ~Content() = default;
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to `size` bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) = 0;
  // The open file behind the content, which writers may send without copying; -1 when there is none.
  // Owned by the content.
  virtual int FileDescriptor() const { return -1; }
};

// An open file, closed when destroyed. Errors name the call ("open: ...").
Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path);
// Bytes held in memory.
std::unique_ptr<Content> StringContent(std::string data);

// Serves `content` for `r`: "Last-Modified" when `modtime` is not the epoch, with If-Modified-Since
// and If-Unmodified-Since to the whole second; If-Match, If-None-Match (an exact match of the
// "ETag" header the caller set, an entity-tag list, or "*") and If-Range; single and multiple byte
// ranges (206, multipart/byteranges, 416); "Accept-Ranges"; "Content-Type" from the extension of
// `name` unless set, else sniffed; "Content-Length"; no body for HEAD. Read errors after the
// header went out end the reply early.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, Content& content);

// "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 9110 IMF-fixdate), and its parser (also RFC 850 and asctime).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace tarnwick::http
