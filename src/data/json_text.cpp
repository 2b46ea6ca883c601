#include "data/json_text.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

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

// The check of IsCompactSound: one pass that writes nothing. Each step gives false when the text is
// not JSON, is not in its compact form, or uses a rarer form that it leaves to the full check.
class CompactChecker {
 public:
  explicit CompactChecker(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  bool Run() {
    std::array<char, kQuickDepth> open;  // '{' or '[' of each container around the next value
    std::size_t depth = 0;
    bool valueNext = true;
    for (;;) {
      if (valueNext) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '{' || c == '[') {
          if (depth == open.size()) return false;
          open[depth++] = c;
          ++p_;
          if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            --depth;
            valueNext = false;
            continue;
          }
          if (c == '{' && !member()) return false;
          continue;  // a value follows
        }
        if (!scalar()) return false;
        valueNext = false;
        continue;
      }
      if (depth == 0) return p_ == end_;
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ',') {
        if (open[depth - 1] == '{' && !member()) return false;
        valueNext = true;
      } else if (c == (open[depth - 1] == '{' ? '}' : ']')) {
        --depth;
      } else {
        return false;
      }
    }
  }

 private:
  // Deeper nesting is left to the full check, which knows the reader's limit.
  static constexpr std::size_t kQuickDepth = 64;

  // A member name and its colon; the value follows.
  bool member() {
    if (p_ == end_ || *p_ != '"' || !string() || p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    const char c = *p_;
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    const auto left = static_cast<std::size_t>(end_ - p_);
    for (std::string_view word :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (left >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

  // A string literal that the writer keeps as it stands: escape pairs and valid UTF-8. The characters
  // it escapes ("<", ">", "&", line and paragraph separators), bytes that are not UTF-8 and escaped
  // surrogates (which the full check treats apart) are left to the full check.
  bool string() {
    ++p_;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first that is not kept as it stands.
      while (end_ - p_ >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const unsigned stop =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)))) |
            bytesEqual(block, '"') | bytesEqual(block, '\\') | bytesEqual(block, '<') |
            bytesEqual(block, '>') | bytesEqual(block, '&');
        if (stop != 0) {
          p_ += __builtin_ctz(stop);
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ != end_ && json_detail::kKeptInString[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        const std::size_t n = Utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (n == 0 || (n == 3 && c == 0xE2 && static_cast<unsigned char>(p_[1]) == 0x80 &&
                       (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8))
          return false;
        p_ += n;
      } else {
        return false;  // a control byte, or one the writer escapes
      }
    }
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    if (e == 'u') {
      if (end_ - p_ < 6) return false;
      int code = 0;
      for (int i = 2; i < 6; ++i) {
        const int h = HexDigit(p_[i]);
        if (h < 0) return false;
        code = code * 16 + h;
      }
      if (code >= 0xD800 && code <= 0xDFFF) return false;
      p_ += 6;
      return true;
    }
    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
    p_ += 2;
    return true;
  }

  // A number as the grammar has it. Long numbers and exponents are left to the full check, which
  // decides what the reader makes of very large values.
  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      if (p_ == digits || p_ - digits > 2) return false;
    }
    return p_ - start <= 40;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

bool IsCompactSound(std::string_view text) {
  return CompactChecker(text).Run();
}

bool IsJson(std::string_view text) {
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

bool ScanRawObject(std::string_view text, std::vector<RawMember>& members) {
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
    auto same =
        std::find_if(members.begin(), members.end(), [&](const RawMember& m) { return m.key == name; });
    if (same != members.end()) {
      same->value = value;
    } else {
      members.push_back({std::string(name), value});
    }
    i = valueEnd;
  }
}

std::string_view CompactText(std::string_view text, std::string& scratch) {
  if (isCompactAlready(text)) return text;
  scratch = CompactJson(text);
  return scratch;
}

}  // namespace tarnwick::data
