#include "data/json_text.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "data/string_bytes.h"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::data {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Accepts every event: the parser alone decides validity. The limits are those of the document
// the JSON reader builds, so both accept the same texts.
struct Checker {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

json::parse_options readerOptions() {
  json::parse_options options;  // as the JSON reader's (base/json.cpp)
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;  // the writer replaces such bytes
  return options;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that compacting may change: white space outside strings; inside them what the writer escapes
// or checks (`<`, `>`, `&`, control bytes, bytes beyond ASCII); and the quote and backslash that
// delimit strings and escapes.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (char c : {' ', '"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Settles one byte that kNotPlain flags; false when compacting would change the text.
bool plainAt(std::string_view text, std::size_t& i, bool& inString) {
  const char c = text[i];
  if (c == '"') {
    inString = !inString;
  } else if (c == '\\') {
    ++i;  // inside a string: the escape pair is kept as it is
  } else if (!(inString && c == ' ')) {
    return false;
  }
  return true;
}

#if defined(__SSE2__)
// Bit i set where byte i of the block equals `c`.
unsigned bytesEqual(__m128i block, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}
#endif

// True when compacting leaves `text` (valid JSON) as it stands. Sixteen bytes at a time where the
// processor allows: a block without escapes is settled by masks alone, the bytes inside strings being
// those after an odd number of quotes.
bool isCompactAlready(std::string_view text) {
  bool inString = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i controlOrHigh = _mm_set1_epi8(0x20);  // signed compare: below 0x20 or beyond ASCII
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (bytesEqual(block, '\\') == 0) {
      unsigned inside = bytesEqual(block, '"');  // from an opening quote up to its closing one
      inside ^= inside << 1;
      inside ^= inside << 2;
      inside ^= inside << 4;
      inside ^= inside << 8;
      if (inString) inside = ~inside;
      inside &= 0xFFFF;
      // Escaped or checked anywhere (outside strings only white space can be among them), and spaces
      // outside strings.
      const unsigned changed =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(block, controlOrHigh))) |
          bytesEqual(block, '<') | bytesEqual(block, '>') | bytesEqual(block, '&') |
          (bytesEqual(block, ' ') & ~inside);
      if (changed != 0) return false;
      inString = (inside >> 15) != 0;
      i += 16;
      continue;
    }
    // A block with an escape: byte by byte (an escape at its end reaches into the next block).
    for (const std::size_t end = i + 16; i < end; ++i) {
      if (kNotPlain[static_cast<unsigned char>(text[i])] && !plainAt(text, i, inString)) return false;
    }
  }
#endif
  for (; i < n; ++i) {
    if (kNotPlain[static_cast<unsigned char>(text[i])] && !plainAt(text, i, inString)) return false;
  }
  return true;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The index after the string literal that starts at s[i] == '"'. `s` is valid JSON.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the value that starts at s[i]. `s` is valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The steps of IsCompactSound: one pass that writes nothing. Each step takes the position of what
// it reads and gives the position after it, or null when the text is not JSON, is not in its compact
// form, or uses a rarer form that it leaves to the full check. The position lives in a register
// throughout, so the steps are written to be inlined into the one loop.

// Deeper nesting is left to the full check, which knows the reader's limit.
constexpr std::size_t kQuickDepth = 64;

// The escape pair or the UTF-8 sequence at `p` inside a string literal, when the writer keeps it as
// it stands. Escaped surrogates (which the full check treats apart), bytes that are not UTF-8, the
// line and paragraph separators (which the writer escapes) and every other byte are left to the full
// check.
[[gnu::noinline]] const char* stringRarePart(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c == '\\') {
    if (end - p < 2) return nullptr;
    const char e = p[1];
    if (e == 'u') {
      if (end - p < 6) return nullptr;
      int code = 0;
      for (int i = 2; i < 6; ++i) {
        const int h = HexDigit(p[i]);
        if (h < 0) return nullptr;
        code = code * 16 + h;
      }
      if (code >= 0xD800 && code <= 0xDFFF) return nullptr;
      return p + 6;
    }
    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return nullptr;
    return p + 2;
  }
  if (c < 0x80) return nullptr;  // a control byte, or one the writer escapes
  const std::size_t n = Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
  if (n == 0 || (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8))
    return nullptr;
  return p + n;
}

// The rest of a string literal whose opening quote is just before `p`, kept by the writer as it
// stands: bytes it keeps, escape pairs and valid UTF-8 (see stringRarePart).
[[gnu::always_inline]] inline const char* stringRest(const char* p, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that is not kept as it stands.
    if (end - p >= 16) {
      const unsigned stop = NotKeptInString(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (stop == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(stop);  // within the block, so before `end`
    } else
#endif
    {
      while (p != end && json_detail::kKeptInString[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) return nullptr;
    }
    if (*p == '"') return p + 1;
    p = stringRarePart(p, end);
    if (p == nullptr) return nullptr;
  }
}

const char* digits(const char* p, const char* end) {
  while (p != end && isDigit(*p)) ++p;
  return p;
}

// A number as the grammar has it, starting at `p` ('-' or a digit). Long numbers and exponents are
// left to the full check, which decides what the reader makes of very large values.
const char* number(const char* p, const char* end) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end || !isDigit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : digits(p, end);
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    p = digits(p, end);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* const exponent = p;
    p = digits(p, end);
    if (p == exponent || p - exponent > 2) return nullptr;
  }
  return p - start <= 40 ? p : nullptr;
}

// "true", "false" or "null" at `p`.
const char* word(const char* p, const char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const std::string_view w = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
  return left >= w.size() && std::memcmp(p, w.data(), w.size()) == 0 ? p + w.size() : nullptr;
}

// A member name and its colon at `p`; its value follows.
inline const char* memberName(const char* p, const char* end) {
  if (p == end || *p != '"') return nullptr;
  p = stringRest(p + 1, end);
  if (p == nullptr || p == end || *p != ':') return nullptr;
  return p + 1;
}

bool checkCompactSound(const char* p, const char* const end, std::size_t maxDepth) {
  std::array<bool, kQuickDepth> inObject;  // of each container around the next value
  std::size_t depth = 0;
  for (;;) {
    // A value at `p`.
    if (p == end) return false;
    const char c = *p;
    if (c == '"') {
      p = stringRest(p + 1, end);
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (depth >= maxDepth) return false;
      ++p;
      if (p != end && *p == close) {
        ++p;  // empty: a value like any scalar
      } else {
        inObject[depth++] = c == '{';
        if (c == '{') {
          p = memberName(p, end);
          if (p == nullptr) return false;
        }
        continue;  // its first value follows
      }
    } else if (c == '-' || isDigit(c)) {
      p = number(p, end);
    } else {
      p = word(p, end);
    }
    if (p == nullptr) return false;
    // After a value: the next one of its container, or the ends of containers.
    for (;;) {
      if (depth == 0) return p == end;
      if (p == end) return false;
      const char next = *p++;
      const bool object = inObject[depth - 1];
      if (next == ',') {
        if (object) {
          p = memberName(p, end);
          if (p == nullptr) return false;
        }
        break;
      }
      if (next != (object ? '}' : ']')) return false;
      --depth;
    }
  }
}

}  // namespace

bool IsCompactSound(std::string_view text, std::size_t enclosingDepth) {
  const std::size_t maxDepth = enclosingDepth < kQuickDepth ? kQuickDepth - enclosingDepth : 0;
  return checkCompactSound(text.data(), text.data() + text.size(), maxDepth);
}

bool IsJson(std::string_view text) {
  // The one-pass check settles the usual compact text; it accepts nothing the reader refuses.
  if (IsCompactSound(text)) return true;
  // One parser per thread, reset for each text: making one costs more than checking a short text.
  thread_local json::basic_parser<Checker> parser(readerOptions());
  parser.reset();
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return false;
  for (std::size_t i = used; i < text.size(); ++i)
    if (!isSpace(text[i])) return false;
  return true;
}

namespace {

// ScanRawObject into either kind of member list (names as copies or as views).
template <class Members>
bool scanRawObject(std::string_view text, Members& members) {
  members.clear();
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] == '}') return true;
    if (text[i] == ',') i = skipSpace(text, i + 1);
    const std::size_t nameEnd = skipString(text, i);
    const std::string_view name = text.substr(i + 1, nameEnd - i - 2);
    if (name.find('\\') != std::string_view::npos) {
      members.clear();
      return false;
    }
    i = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past ':'
    const std::size_t valueEnd = skipValue(text, i);
    const std::string_view value = text.substr(i, valueEnd - i);
    // A later duplicate replaces the earlier member's value in its place.
    auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.key == name; });
    if (same != members.end()) {
      same->value = value;
    } else {
      auto& added = members.emplace_back();
      added.key = name;
      added.value = value;
    }
    i = valueEnd;
  }
}

}  // namespace

bool ScanRawObject(std::string_view text, std::vector<RawMember>& members) {
  return scanRawObject(text, members);
}

bool ScanRawObject(std::string_view text, RawMemberViews& members) {
  return scanRawObject(text, members);
}

std::string_view CompactText(std::string_view text, std::string& scratch) {
  if (isCompactAlready(text)) return text;
  scratch = CompactJson(text);
  return scratch;
}

}  // namespace tarnwick::data
