// RFC 3339 times in the server's local time zone (localtime_r, so TZ applies).
// Formatting and parsing are safe from any thread.
#pragma once

#include "base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick {

using TimePoint = std::chrono::system_clock::time_point;

// Whole seconds: "2024-03-01T14:05:09+01:00", "Z" for a zero offset.
std::string FormatRFC3339(TimePoint t);
// With the fraction of the second, trailing zeros dropped (none when it is zero):
// "2024-03-01T14:05:09.1234Z".
std::string FormatRFC3339Nano(TimePoint t);
// Reads either form ("Z" or "+hh:mm"/"-hh:mm", an optional fraction of up to nine digits). Anything
// else, or a field out of range, is an error naming the text.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace tarnwick
