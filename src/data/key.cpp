#include "data/key.h"

#include "base/json.h"
#include "data/json_text.h"
#include "data/string_bytes.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Bit i set where byte i of the eight at `p` is not kept in a JSON string as it stands.
unsigned notKept8(const char* p) {
  return NotKeptInString(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))) & 0xFF;
}
#endif

// True when `text` is a JSON string of printable ASCII that compacting leaves as it is (no escapes,
// no `<`, `>` or `&`): the common key, checked without the JSON reader.
bool isPlainJsonString(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 2 || text.front() != '"' || text.back() != '"') return false;
  const char* const p = text.data();
#if defined(__SSE2__)
  if (n >= 8) {
    // Eight bytes at a time, the last eight overlapping those before: only the quotes at the ends may
    // be flagged.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (notKept8(p + i) != (i == 0 ? 1U : 0U)) return false;
    }
    return notKept8(p + n - 8) == (n == 8 ? 0x81U : 0x80U);
  }
#endif
  for (const char* c = p + 1; c != p + n - 1; ++c) {
    if (!json_detail::kKeptInString[static_cast<unsigned char>(*c)]) return false;
  }
  return true;
}

// The text of one JSON value with the white space around it dropped, or the reader's error.
// `compactSound` as StoredKeyText gives it.
Result<std::string_view> jsonSpan(std::string_view text, bool& compactSound) {
  compactSound = false;
  if (!text.empty()) {
    const char c = text.front();
    if (c == '"' && isPlainJsonString(text)) {
      compactSound = true;  // nothing in it that the one-pass check leaves to the full one
      return text;
    }
    if ((c == '-' || isDigit(c)) && isJsonNumber(text)) {
      compactSound = IsCompactSound(text);  // long numbers are left to the full check
      return text;
    }
  }
  return ValidateJson(text);
}

// The stored form of a number: its prefix, then its text, built in one piece.
std::string withPrefix(std::uint64_t bits, std::string_view number) {
  char prefix[8];
  for (int i = 7; i >= 0; --i, bits >>= 8) prefix[i] = static_cast<char>(bits & 0xFF);
  if (char whole[40]; number.size() <= sizeof whole - 8) {
    std::memcpy(whole, prefix, 8);
    std::memcpy(whole + 8, number.data(), number.size());
    return std::string(whole, 8 + number.size());
  }
  std::string stored(prefix, 8);
  stored.append(number);
  return stored;
}

// A JSON integer of up to 15 digits (the common key), read in one pass; false for any other text.
// Every such integer is exactly a double.
bool smallIntegerBits(std::string_view text, std::uint64_t& bits) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 15 || (digits.front() == '0' && digits.size() > 1)) return false;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const double value = static_cast<double>(n);
  bits = std::bit_cast<std::uint64_t>(negative ? -value : value);  // -0 keeps its sign
  return true;
}

// The number prefix of the JSON number `text`, or false when it lies beyond the range of a double
// (overflow keeps the key a plain text; underflow reads as zero or a subnormal).
bool numberBits(std::string_view text, std::uint64_t& bits) {
  if (smallIntegerBits(text, bits)) return true;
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
  if (std::uint64_t bits = 0; smallIntegerBits(text_, bits)) return withPrefix(bits, text_);
  std::string_view number = text_;  // a number is compact as it stands
  if (!isJsonNumber(text_)) {
    if (isPlainJsonString(text_)) return text_;
    TW_TRY_ASSIGN(const std::string_view span, ValidateJson(text_));
    if (!isJsonNumber(span)) return CompactJson(span);
    number = span;
  }
  std::uint64_t bits = 0;
  if (!numberBits(number, bits)) return std::string(number);
  return withPrefix(bits, number);
}

Result<std::string_view> Key::BytesView(std::string& scratch) const {
  if (!text_.empty() && text_.front() == '"' && isPlainJsonString(text_)) return std::string_view(text_);
  TW_TRY_ASSIGN(scratch, Bytes());
  return std::string_view(scratch);
}

namespace {

// True when no JSON text can begin with this byte (so a whole stored number never reads as JSON).
bool cannotStartJson(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '[':
    case '{':
    case '-':
    case 't':
    case 'f':
    case 'n':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return false;
    default:
      return true;
  }
}

}  // namespace

Result<std::string_view> StoredKeyText(std::string_view stored, bool& compactSound) {
  // The commonest key first: a plain string is what reading the whole gives.
  if (isPlainJsonString(stored)) {
    compactSound = true;
    return stored;
  }
  // A number's prefix usually starts with a byte no JSON text starts with: then only the text after it
  // is read, which gives the same result as trying the whole first.
  if (stored.size() >= 8 && cannotStartJson(stored.front())) return jsonSpan(stored.substr(8), compactSound);
  auto span = jsonSpan(stored, compactSound);
  if (!span && stored.size() >= 8) span = jsonSpan(stored.substr(8), compactSound);
  return span;
}

Result<std::string_view> StoredKeyText(std::string_view stored) {
  bool compactSound = false;
  return StoredKeyText(stored, compactSound);
}

Result<Key> fromBytes(std::string_view stored) {
  TW_TRY_ASSIGN(const std::string_view text, StoredKeyText(stored));
  return Key(std::string(text));
}

}  // namespace tarnwick::data
