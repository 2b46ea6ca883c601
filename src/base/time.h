// RFC 3339 times in the server's local time zone (localtime_r, so TZ applies), and HTTP dates, which
// are always GMT. Formatting and parsing are safe from any thread.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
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

// "Mon, 02 Jan 2006 15:04:05 GMT" (the IMF-fixdate of RFC 9110), to the whole second.
std::string FormatHTTPDate(TimePoint t);
// Reads the three HTTP date forms: IMF-fixdate, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT", a
// two-digit year below 70 meaning 20xx) and asctime ("Mon Jan  2 15:04:05 2006"), surrounding
// blanks allowed. Each field must have its form's digits, no sign, and be in range (day within its
// month, 23:59:60 at most, a leap second counting as the next second); the day name must be one
// but need not fit the date. Anything else is an error of kind Protocol naming the text.
// As Unix seconds, for any four-digit year (0000 to 9999):
Result<std::int64_t> ParseHTTPDateSeconds(std::string_view text);
// As a time point; a date the clock cannot hold (outside September 1677 to April 2262 with
// nanosecond ticks) is an error too: compare with ParseHTTPDateSeconds where such dates must work.
Result<TimePoint> ParseHTTPDate(std::string_view text);

}  // namespace tarnwick
