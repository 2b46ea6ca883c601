#include "data/key.h"

#include "base/json.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tarnwick::data {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when `text` is exactly one JSON number (RFC 8259 grammar), with no white space.
bool isJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isDigit(text[i])) ++i;
    return i > start;
  };
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// True when `text` is a JSON string of printable ASCII that compacting leaves as it is (no escapes,
// no `<`, `>` or `&`): the common key, checked without the JSON reader.
bool isPlainJsonString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (char c : text.substr(1, text.size() - 2)) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The text of one JSON value with the white space around it dropped, or the reader's error.
Result<std::string_view> jsonSpan(std::string_view text) {
  if (isJsonNumber(text) || isPlainJsonString(text)) return text;
  return ValidateJson(text);
}

// The number prefix of the JSON number `text`, or false when it lies beyond the range of a double
// (overflow keeps the key a plain text; underflow reads as zero or a subnormal).
bool numberBits(std::string_view text, std::uint64_t& bits) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells them apart (an underflow reads as zero or a subnormal).
    const std::string copy(text);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return false;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

}  // namespace

Result<std::string> Key::Bytes() const {
  const bool number = isJsonNumber(text_);
  const bool plain = number || isPlainJsonString(text_);
  auto span = plain ? Result<std::string_view>(text_) : ValidateJson(text_);
  if (!span) return span.error();
  std::string stored;
  std::uint64_t bits = 0;
  if ((number || isJsonNumber(*span)) && numberBits(*span, bits)) {
    stored.resize(8);
    for (int i = 7; i >= 0; --i, bits >>= 8) stored[i] = static_cast<char>(bits & 0xFF);
  }
  if (plain) {
    stored += text_;  // already compact
  } else {
    stored += CompactJson(*span);
  }
  return Result<std::string>(boost::system::in_place_value, std::move(stored));
}

namespace {

// True when no JSON text can begin with this byte (so a whole stored number never reads as JSON).
bool cannotStartJson(char c) {
  return std::string_view(" \t\r\n\"[{-0123456789tfn").find(c) == std::string_view::npos;
}

}  // namespace

Result<Key> fromBytes(std::string_view stored) {
  // A number's prefix usually starts with a byte no JSON text starts with: then only the text after it
  // is read, which gives the same result as trying the whole first.
  if (stored.size() >= 8 && cannotStartJson(stored.front())) {
    auto span = jsonSpan(stored.substr(8));
    if (!span) return span.error();
    return Key(std::string(*span));
  }
  auto span = jsonSpan(stored);
  if (!span && stored.size() >= 8) span = jsonSpan(stored.substr(8));
  if (!span) return span.error();
  return Key(std::string(*span));
}

}  // namespace tarnwick::data
