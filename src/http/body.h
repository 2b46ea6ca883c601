// Request bodies, read on demand.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace tarnwick::http {

// The text of the error a body gives when the peer ended it early ("unexpected EOF").
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// A source of body bytes. Implementations exist for a connection and for memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` bytes; 0 means the body has ended. A body cut short gives an error whose
  // text is kUnexpectedEOF; a read time-out gives "i/o timeout".
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
};

// The request body as a stream. Not thread-safe: read it from the handler's thread only.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<BodySource> source);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // As BodySource::Read. After the end or an error, every further read gives the same outcome.
  Result<std::size_t> Read(char* data, std::size_t size);
  // Reads to the end. More than `limit` bytes is the error "http: request body too large".
  Result<std::string> ReadAll(std::size_t limit = std::numeric_limits<std::size_t>::max());

 private:
  std::unique_ptr<BodySource> source_;
  bool ended_ = false;
  std::unique_ptr<Error> error_;
};

// A body over bytes held in memory.
std::unique_ptr<BodySource> StringBody(std::string data);

}  // namespace tarnwick::http
