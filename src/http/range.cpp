/*
 * Turns a "Range" field value into start and length pairs and builds the text that frames several
 * of them in one body. SelectRanges splits the list at commas, has ParseCount read the numbers and
 * clips each range to the content, so the ranges it returns are non-empty and lie within it.
 * BodyLength measures the very strings PartHead and Closing return, so its result fits a body
 * written with the same boundary, type and size.
 */
#include "http/range.h"

#include "base/text.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwick::http {

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; saturates at the largest 64-bit value.
bool ParseCount(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The division tests for overflow before multiplying. Once at kMax the value stays there, as
    // kMax exceeds the bound for any further digit.
    out = out > (kMax - digit) / 10 ? kMax : out * 10 + digit;
  }
  return true;
}

}  // namespace

std::string ByteRange::ContentRange(std::uint64_t size) const {
  // The end is inclusive, hence the minus one. With length 0 at start 0 it would wrap to the
  // largest 64-bit value.
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangeSelection SelectRanges(std::string_view field, std::uint64_t size) {
  RangeSelection whole;
  auto eq = field.find('=');
  // A field without "=" or with another unit is ignored, not refused: the outcome stays Whole.
  if (eq == std::string_view::npos || !EqualFold(TrimOWS(field.substr(0, eq)), "bytes")) return whole;
  RangeSelection invalid{.outcome = RangeOutcome::Invalid};
  std::string_view rest = field.substr(eq + 1);
  std::vector<ByteRange> ranges;
  bool any = false;  // some range was given, satisfiable or not
  while (true) {
    auto comma = rest.find(',');
    std::string_view one = TrimOWS(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-4,,7-" holds two ranges; a list of nothing else
    // leaves `any` false and is Invalid.
    if (!one.empty()) {
      any = true;
      auto dash = one.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first_text = TrimOWS(one.substr(0, dash));
      std::string_view last_text = TrimOWS(one.substr(dash + 1));
      if (first_text.empty()) {
        std::uint64_t suffix;
        if (!ParseCount(last_text, suffix)) return invalid;
        // Of 20 bytes "-3" gives start 17, length 3, and "-50" is cut to start 0, length 20. "-0"
        // parses but adds no range.
        if (suffix > 0 && size > 0) {
          suffix = std::min(suffix, size);
          ranges.push_back({size - suffix, suffix});
        }
      } else {
        std::uint64_t first, last = 0;
        if (!ParseCount(first_text, first)) return invalid;
        bool has_last = !last_text.empty();
        if (has_last && (!ParseCount(last_text, last) || last < first)) return invalid;
        // Of 20 bytes "10-" ends at 19 (length 10) and "5-99" is clipped to 19 (length 15). As
        // first < size, size - 1 cannot wrap and the length is at least 1.
        if (first < size) {
          if (!has_last || last >= size) last = size - 1;
          ranges.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return invalid;
  // Must precede the next test: with size 0 no range is ever added, which would read as
  // Unsatisfiable.
  if (size == 0) return whole;  // nothing to select from: the (empty) content as it is
  if (ranges.empty()) return {.outcome = RangeOutcome::Unsatisfiable};
  // Ranges that add up to more than the content are cheaper sent as the content itself.
  std::uint64_t left = size;  // counted down, so no sum can wrap
  // For size 20, "0-14,5-19" leaves 5 after the first range, and 15 > 5 gives Whole. A sum of
  // exactly 20 still gives Ranges.
  for (const auto& r : ranges) {
    if (r.length > left) return whole;
    left -= r.length;
  }
  return {.outcome = RangeOutcome::Ranges, .ranges = std::move(ranges)};
}

std::string MultipartRanges::PartHead(std::size_t index, const ByteRange& range) const {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", index == 0 ? "" : "\r\n",
                     boundary, range.ContentRange(size), content_type);
}

std::string MultipartRanges::Closing() const {
  return "\r\n--" + boundary + "--\r\n";
}

std::uint64_t MultipartRanges::BodyLength(const std::vector<ByteRange>& ranges) const {
  std::uint64_t total = Closing().size();
  for (std::size_t i = 0; i < ranges.size(); ++i) total += PartHead(i, ranges[i]).size() + ranges[i].length;
  return total;
}

}  // namespace tarnwick::http
