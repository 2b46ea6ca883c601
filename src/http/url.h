// Request URLs: parsing of request targets, escaping and query strings.
#pragma once

#include "base/error.h"
#include "http/header.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::http {

// The parts of a request target. `Path` is unescaped; `RawPath` is the path as received.
struct URL {
  std::string Scheme;       // empty for origin-form targets ("/a?b")
  std::string Host;         // from absolute-form targets only
  std::string Path;         // unescaped: "/a b" for "/a%20b"
  std::string RawPath;      // escaped form as received; a hint only, used while it still encodes `Path`
  std::string RawQuery;     // everything after "?", without the "?"
  bool ForceQuery = false;  // the target ended in "?" with an empty query

  // Empties every part, keeping the strings' memory for the next target parsed into it.
  void Clear();
  // `RawPath` when it is a valid encoding of `Path`, otherwise `Path` escaped.
  std::string EscapedPath() const;
  // The text form: escaped path, then "?" and the raw query when there is one. For example
  // "/v1/file/a%20b?x=1". Absolute URLs also carry scheme and host.
  std::string String() const;
  // The parsed query values; malformed pairs are skipped.
  Values Query() const;
};

// Parses a request target ("/path?q", "*", "http://host/path?q", or an authority for CONNECT).
// Malformed escapes and control bytes are errors of kind Protocol.
Result<URL> ParseRequestTarget(std::string_view target, bool connect = false);
// The same into `url`, whose strings keep their memory (a connection parsing request after request);
// after an error `url` holds no meaning.
Status ParseRequestTarget(std::string_view target, bool connect, URL& url);

// Parses "a=1&b=2" (with "+" as space); the first malformed pair gives the error, the rest is kept.
Status ParseQuery(std::string_view query, Values& into);

// Percent-decoding: `QueryUnescape` also turns "+" into a space; `PathUnescape` keeps it.
// A "%" not followed by two hex digits is an error ("invalid URL escape \"%zz\"").
Result<std::string> QueryUnescape(std::string_view text);
// QueryUnescape into `room`, without an allocation: the decoded text, or nothing when `text` is longer
// than `room` or holds a bad escape (which QueryUnescape reports).
std::optional<std::string_view> QueryUnescapeTo(std::string_view text, std::span<char> room);
Result<std::string> PathUnescape(std::string_view text);
// Escapes for a query component (space as "+") and for a path (keeps "/").
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

}  // namespace tarnwick::http
