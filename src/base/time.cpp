/*
 * Converts between system-clock time points and two text families: RFC 3339 times, written with
 * the local zone's offset, and HTTP dates, always in GMT. Parsing moves a cursor through
 * fixed-form text, then checks the field ranges and does the calendar arithmetic. HTTP dates are
 * tried in three layouts that fill the same fields, become a count of seconds, and are narrowed to
 * a time point in a separate step. Text that does not parse comes back as an error value.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace tarnwick {

namespace {

using namespace std::chrono;

std::string Format(TimePoint t, bool withFraction) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps times before 1970 right.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // C++ division truncates toward zero, so one nanosecond before 1970 gives secs 0 and frac -1;
  // this turns them into -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The fields come out in the process's local time zone, and tm_gmtoff below reports the offset
  // that belongs to them.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (withFraction && frac != 0) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 becomes
    // "005000000" and is then trimmed to "005". A nonzero frac ensures that a digit is left after
    // the point.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that both the division and the remainder work on a positive
    // number: -12600 seconds is 210 minutes, written "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On failure pos stays where it was, though out may already hold part of the number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The order matters: weekday's c_encoding counts from 0 for Sunday and indexes this table
// directly.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indexes run from 0, so calendar months are shifted by one when formatting and when parsing.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over fixed-form text: each step matches exactly or fails and the caller gives up.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool Lit(std::string_view lit) {
    // pos moves only past matched text, so it never exceeds the size and substr cannot throw.
    if (text.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  }
  bool Number(std::size_t n, int& out) { return Digits(text, pos, n, out); }
  // One of `names`, case-sensitive as HTTP dates are; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    // The first match wins, which is sound because no name in these tables is a prefix of another
    // in the same table.
    for (std::size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Done() const { return pos == text.size(); }
};

// Raw values from a scan, not yet range-checked; month is an index from 0 to 11. A failed scan may
// leave some fields changed, but a successful one sets all six.
struct HTTPDateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ScanIMFFixdate(std::string_view text, HTTPDateFields& f) {
  Scanner s{text};
  // The weekday has to be a known name, but its index is not compared with the date.
  int wday;
  return s.Name(kDays, wday) && s.Lit(", ") && s.Number(2, f.day) && s.Lit(" ") && s.Name(kMonths, f.month) &&
         s.Lit(" ") && s.Number(4, f.year) && s.Lit(" ") && s.Number(2, f.hour) && s.Lit(":") &&
         s.Number(2, f.minute) && s.Lit(":") && s.Number(2, f.second) && s.Lit(" GMT") && s.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ScanRFC850(std::string_view text, HTTPDateFields& f) {
  Scanner s{text};
  int wday;
  if (!(s.Name(kLongDays, wday) && s.Lit(", ") && s.Number(2, f.day) && s.Lit("-") &&
        s.Name(kMonths, f.month) && s.Lit("-") && s.Number(2, f.year) && s.Lit(" ") && s.Number(2, f.hour) &&
        s.Lit(":") && s.Number(2, f.minute) && s.Lit(":") && s.Number(2, f.second) && s.Lit(" GMT") &&
        s.Done()))
    return false;
  // Two-digit years below 70 belong to the 2000s: 69 becomes 2069, 70 becomes 1970 and 94 becomes
  // 1994.
  f.year += f.year < 70 ? 2000 : 1900;
  return true;
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a blank and one digit.
bool ScanAsctime(std::string_view text, HTTPDateFields& f) {
  Scanner s{text};
  int wday;
  if (!(s.Name(kDays, wday) && s.Lit(" ") && s.Name(kMonths, f.month) && s.Lit(" "))) return false;
  // The separating blank is already consumed, so a second one here means a one-digit day follows.
  if (!(s.Lit(" ") ? s.Number(1, f.day) : s.Number(2, f.day))) return false;
  return s.Lit(" ") && s.Number(2, f.hour) && s.Lit(":") && s.Number(2, f.minute) && s.Lit(":") &&
         s.Number(2, f.second) && s.Lit(" ") && s.Number(4, f.year) && s.Done();
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Builds the shared error for HTTP dates, marked as a protocol error, with at most the first 64
// bytes of the text quoted.
Error InvalidHTTPDate(std::string_view text, std::string_view why) {
  constexpr std::size_t kShown = 64;  // a header value may be long; the start names it well enough
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return Error(fmt::format("{} HTTP date \"{}\"", why, shown), ErrorKind::Protocol);
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  return Format(t, false);
}

std::string FormatRFC3339Nano(TimePoint t) {
  return Format(t, true);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Error(fmt::format("invalid RFC 3339 time \"{}\"", text)); };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second))
    return bad();
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth fraction digit is refused, so nanos stays below one second.
      if (pos - start >= 9) return bad();
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales the digits read up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    // A zone is required; a time without "Z" or a numeric offset is refused.
    return bad();
  }
  if (pos != text.size()) return bad();
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates that do not exist, such as month 13 or 30 February. Second 60 is refused
  // here, unlike in HTTP dates.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // The fields are local to the stated offset, so subtracting it gives UTC: 12:00 at +02:00 is
  // 10:00.
  auto secs = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) -
              seconds(offsetSeconds);
  return TimePoint(duration_cast<system_clock::duration>(secs + nanoseconds(nanos)));
}

std::string FormatHTTPDate(TimePoint t) {
  // Rounding down, not toward zero, puts half a second before 1970 at 23:59:59 on 31 December
  // 1969, and keeps the time of day below from going negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss time(secs - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

Result<std::int64_t> ParseHTTPDateSeconds(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  HTTPDateFields f;
  // The layouts are tried in turn and the first full match stops the chain.
  if (!ScanIMFFixdate(s, f) && !ScanRFC850(s, f) && !ScanAsctime(s, f)) return InvalidHTTPDate(s, "invalid");
  // Scanned month names give an index.
  year_month_day ymd{std::chrono::year(f.year), std::chrono::month(static_cast<unsigned>(f.month) + 1),
                     std::chrono::day(static_cast<unsigned>(f.day))};
  // Second 60 is let through for leap seconds; the sum below carries 23:59:60 into 00:00:00 of the
  // next day.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return InvalidHTTPDate(s, "out-of-range");
  // The 64-bit day count comes first so the product is computed in 64 bits. For 06 Nov 1994
  // 08:49:37 it is 9075 * 86400 + 31777 = 784111777.
  return std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + f.hour * 3600 + f.minute * 60 +
         f.second;
}

Result<TimePoint> ParseHTTPDate(std::string_view text) {
  TW_TRY_ASSIGN(std::int64_t secs, ParseHTTPDateSeconds(text));
  // The limits are rounded inward to whole seconds, so any count between them converts to the
  // clock's unit without overflow. A clock counting nanoseconds in 64 bits reaches only from 1677
  // to 2262, while the text may name any four-digit year.
  constexpr std::int64_t kFirst = ceil<seconds>(TimePoint::min().time_since_epoch()).count();
  constexpr std::int64_t kLast = floor<seconds>(TimePoint::max().time_since_epoch()).count();
  if (secs < kFirst || secs > kLast) return InvalidHTTPDate(TrimBlanks(text), "unrepresentable");
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs)));
}

}  // namespace tarnwick
