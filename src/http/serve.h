// Content serving with conditional and range requests. Includes the other standard replies
// (redirects, not found, status texts, HTTP dates) for the callers that use them together.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "http/content.h"
#include "http/redirect.h"
#include "http/request.h"
#include "http/response.h"
#include "http/status.h"

#include <chrono>
#include <string_view>

namespace tarnwick::http {

using tarnwick::FormatHTTPDate;
using tarnwick::ParseHTTPDate;

// Serves `content` for `r`:
// - "Last-Modified" when `modtime` is not the epoch; the "ETag" the caller set, bare or quoted.
// - Preconditions as EvaluatePreconditions (conditional.h) gives them: 412 with no body, or 304 with
//   no body, "Content-Type", "Content-Length" or "Content-Encoding" (nor "Last-Modified" when
//   there is an ETag).
// - For GET and HEAD, "Range" as SelectRanges (range.h) and IfRangeHolds give it: one range as 206
//   with "Content-Range", several as 206 multipart/byteranges, 416 with a plain-text body.
// - "Accept-Ranges: bytes"; "Content-Type" unless set: from the extension of `name`, else sniffed
//   from the first 512 bytes; "Content-Length" unless a "Content-Encoding" is set; no body for HEAD.
// An error reading the content before the header goes out is answered 500; after it, the body is
// cut short (the writer then has fewer bytes than its "Content-Length").
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, Content& content);

// The first step of ServeContent, for a caller that knows the validators before it opens the
// content: sets "Last-Modified" as ServeContent does and, when the preconditions give 304 or 412,
// answers exactly as ServeContent would and gives true. False: nothing answered, serve the content.
bool AnswerPreconditions(ResponseWriter& w, const Request& r, std::chrono::system_clock::time_point modtime);

}  // namespace tarnwick::http
