// Conditional requests (RFC 9110 section 13): evaluating If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range against a reply's validators. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::http {

class Request;

// The validators of the content being served.
struct Validators {
  // The "ETag" the handler set: an entity-tag ("xyz", W/"xyz") or a bare value (xyz), which
  // matches both as it is and in its quoted form "xyz". Empty: none.
  std::string_view etag;
  // The modification time in Unix seconds; none when unknown.
  std::optional<std::int64_t> modified;
};

// The request's precondition fields (empty when absent). Views into the request: they live as long
// as its header is unchanged.
struct Preconditions {
  std::string_view method;
  std::string_view if_match;
  std::string_view if_none_match;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
  std::string_view if_range;

  static Preconditions Of(const Request& r);
};

enum class Precondition {
  Proceed,      // serve the content
  NotModified,  // 304 (GET and HEAD only)
  Failed,       // 412
};

// In the RFC's order: If-Match (else If-Unmodified-Since) can fail the request; then If-None-Match
// (else, for GET and HEAD, If-Modified-Since) gives 304, or 412 for other methods. Dates compare to
// the whole second; a date that does not parse, or a date condition without a modification time, is
// ignored.
Precondition EvaluatePreconditions(const Preconditions& p, const Validators& v);

// Whether a "Range" of a GET or HEAD is honoured: true without If-Range, else when If-Range is the
// ETag exactly or an entity-tag strongly equal to it (a weak ETag never matches), or a date equal
// to the modification time.
bool IfRangeHolds(const Preconditions& p, const Validators& v);

// Whether the field value `list` ("*", or a comma-separated list of entity-tags) names `etag`;
// `weak` selects the weak comparison (If-None-Match), otherwise strong (If-Match). An entry that
// is not an entity-tag ends the list.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak);

}  // namespace tarnwick::http
