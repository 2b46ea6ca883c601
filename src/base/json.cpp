/*
 * Turns JSON text into values and back, and holds the non-template half of the record code in
 * json.h. Reading goes through ParseJson, which accepts exactly one value. The functions that need
 * source text parse first and then walk the text with the Skip helpers, which check no syntax and
 * rely on that parse. Writing appends to one caller-owned string: Writer walks a value
 * recursively, and AppendStringBody does the escaping for both fresh strings and text copied by
 * CompactJson. Nothing here keeps state between calls.
 */
#include "base/json.h"

#include "base/encoding.h"
#include "base/text.h"

#include <fmt/format.h>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

namespace tarnwick {

namespace json = boost::json;

namespace {

// Writer::Value and AppendIndented recurse once per nesting level, so this limit also bounds their
// stack use on parsed values.
constexpr std::size_t kMaxDepth = 1000;

json::parse_options Options() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // Bad bytes pass through parsing unchanged; AppendStringBody replaces them when the string is
  // written.
  options.allow_invalid_utf8 = true;
  return options;
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "a list";
    case json::kind::object:
      return "an object";
  }
  return "a JSON value";
}

// Appends the escaped contents of a string (without quotes). With `escaped` true the input is the
// inside of a JSON string literal whose escapes are kept as they are.
void AppendStringBody(std::string& out, std::string_view s, bool escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are appended at once; most strings are nothing else.
    std::size_t run = i;
    while (run < s.size() && json_detail::kKeptInString[static_cast<unsigned char>(s[run])]) ++run;
    // The run is empty when the byte at `i` itself needs handling. After this block s[i] exists
    // and is a byte the table does not keep.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(s.substr(i));
      // A length of 0 marks an invalid sequence. Only one byte is skipped, so decoding resumes at
      // the very next byte and a valid character there is not lost.
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the 0xFE mask matches both last bytes, and
        // this line tells them apart.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (escaped && c == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

// The shortest form that reads back exactly: fixed notation between 1e-6 and 1e21, exponent form
// outside, with the exponent's leading zero dropped ("1e-07" becomes "1e-7").
template <class F>
void AppendFloat(std::string& out, F f) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  F a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. The limits also
  // keep fixed notation short enough for `buf`.
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. For "1e-07" n is 5, so the 7 moves over the 0
  // and n becomes 4. "1e-10" has no zero to drop, and positive exponents start at 21.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the string literal starting at s[i] == '"' (index after the closing quote). `s` is valid JSON.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// End of the value starting at s[i]. `s` is valid JSON.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, because valid text always pairs them properly.
    // Strings are skipped whole, so in {"a":"}"} the quoted brace is not counted and the last one
    // brings the depth to 0.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

Error SyntaxError(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
  // An error at or past the end means the text was cut short, so there is no byte to show.
  if (offset >= text.size())
    return Error(fmt::format("invalid JSON: unexpected end of input ({})", ec.message()),
                 ErrorKind::JsonSyntax);
  unsigned char c = static_cast<unsigned char>(text[offset]);
  std::string near =
      c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
  return Error(fmt::format("invalid JSON: unexpected {} at offset {} ({})", near, offset, ec.message()),
               ErrorKind::JsonSyntax);
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) {
  json::stream_parser parser({}, Options());
  boost::system::error_code ec;
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  // A top-level number such as 12 could still go on, so the parser is not done until told that the
  // input has ended. For cut-off input such as [1 this call reports the error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return SyntaxError(text, used, ec);
  // The parser stops after the first value, so anything but white space left over is refused: "1
  // 2" fails at offset 2.
  std::size_t rest = SkipSpace(text, used);
  if (rest != text.size()) {
    return Error(
        fmt::format("invalid JSON: unexpected '{}' after the value at offset {}",
                    text[rest] >= 0x20 && text[rest] < 0x7f ? std::string(1, text[rest]) : "byte", rest),
        ErrorKind::JsonSyntax);
  }
  return parser.release();
}

Result<std::string_view> ValidateJson(std::string_view text) {
  // The parsed value is dropped; only success matters. Empty or blank text fails here, so the
  // trimming below always leaves at least one byte.
  TW_TRY(ParseJson(text));
  std::size_t begin = SkipSpace(text, 0);
  std::size_t end = text.size();
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

Result<std::vector<RawMember>> ParseRawObject(std::string_view text) {
  // This parse proves the text is a well-formed object. The scan below depends on it: it indexes
  // without bounds checks and stops only at the closing brace.
  TW_TRY_ASSIGN(const boost::json::value parsed, ParseJson(text));
  if (!parsed.is_object())
    return Error(fmt::format("expected a JSON object, got {}", KindName(parsed)), ErrorKind::JsonType);
  std::vector<RawMember> members;
  members.reserve(parsed.get_object().size());
  std::unordered_map<std::string, std::size_t> index;  // member name to its place in `members`
  std::size_t i = SkipSpace(text, 0) + 1;              // past '{'
  while (true) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    // The comma is consumed at the start of the next round, so the first member needs no special
    // case.
    if (text[i] == ',') i = SkipSpace(text, i + 1);
    std::size_t keyEnd = SkipString(text, i);
    // Parsing the key literal on its own resolves its escapes. It was already accepted as part of
    // the whole text, so the result is used unchecked.
    auto key = ParseJson(text.substr(i, keyEnd - i));
    i = SkipSpace(text, keyEnd) + 1;  // past ':'
    i = SkipSpace(text, i);
    std::size_t valueEnd = SkipValue(text, i);
    std::string name(key->get_string());
    std::string_view value = text.substr(i, valueEnd - i);
    // The map copies `name`, which leaves it free to be moved into `members`. For
    // {"a":1,"b":2,"a":3} the third key finds place 0, giving a=3, then b=2.
    auto [at, fresh] = index.try_emplace(name, members.size());
    if (fresh)
      members.push_back(RawMember{std::move(name), value});
    else
      members[at->second].value = value;
    i = valueEnd;
  }
  return members;
}

std::string CompactJson(std::string_view raw) {
  if (raw.empty()) return "null";
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      std::size_t end = SkipString(raw, i);
      out += '"';
      // `end` is past the closing quote, so the length leaves out both quotes: for "ab" at 0,
      // `end` is 4 and 2 bytes are taken. Existing escapes stay, while a bare '<' is still
      // escaped.
      AppendStringBody(out, raw.substr(i + 1, end - i - 2), true);
      out += '"';
      i = end;
    } else {
      // Numbers are copied digit by digit, never reparsed, so 1.0 stays 1.0 and long numbers lose
      // no precision.
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

void AppendIndented(std::string& out, const json::value& v, int level) {
  json_detail::Writer w(out);
  auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    // Pointers are sorted, so the caller's object keeps its order and no value is copied.
    std::vector<const json::key_value_pair*> sorted;
    sorted.reserve(obj.size());
    for (const auto& kv : obj) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out += ',';
      newline(level + 1);
      w.String(sorted[i]->key());
      out += ": ";
      AppendIndented(out, sorted[i]->value(), level + 1);
    }
    // The closing bracket lines up with the line that opened the value: at level 1 elements are
    // indented 8 spaces and the bracket 4.
    newline(level);
    out += '}';
  } else if (v.is_array()) {
    const auto& array = v.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ',';
      newline(level + 1);
      AppendIndented(out, array[i], level + 1);
    }
    newline(level);
    out += ']';
  } else {
    w.Value(v);
  }
}

}  // namespace

std::string WriteJsonIndented(const json::value& value) {
  std::string out;
  AppendIndented(out, value, 0);
  return out;
}

namespace json_detail {

void Writer::Int(std::int64_t n) {
  out_ += fmt::format_int(n).str();
}
void Writer::Uint(std::uint64_t n) {
  out_ += fmt::format_int(n).str();
}
void Writer::Double(double d) {
  AppendFloat(out_, d);
}
// Kept apart from Double because the shortest digits depend on the type: 0.1f gives 0.1 here, but
// widened first it would give 0.10000000149011612.
void Writer::Float(float f) {
  AppendFloat(out_, f);
}

void Writer::String(std::string_view s) {
  out_ += '"';
  // `false` marks the input as plain data, so each backslash in it is doubled.
  AppendStringBody(out_, s, false);
  out_ += '"';
}

void Writer::Raw(std::string_view raw) {
  out_ += CompactJson(raw);
}

void Writer::Base64(const Bytes& bytes) {
  // The base64 alphabet holds nothing that needs escaping, so the text skips AppendStringBody.
  out_ += '"';
  out_ += Base64Encode(std::span<const std::uint8_t>(bytes));
  out_ += '"';
}

void Writer::Value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      Null();
      break;
    case json::kind::bool_:
      Bool(v.get_bool());
      break;
    case json::kind::int64:
      Int(v.get_int64());
      break;
    case json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case json::kind::double_:
      Double(v.get_double());
      break;
    case json::kind::string:
      String(v.get_string());
      break;
    case json::kind::array:
      Array(v.get_array());
      break;
    case json::kind::object:
      Object(v.get_object());
      break;
  }
}

void Writer::Array(const json::array& a) {
  out_ += '[';
  bool first = true;
  for (const auto& item : a) {
    if (!first) out_ += ',';
    first = false;
    Value(item);
  }
  out_ += ']';
}

void Writer::Object(const json::object& o) {
  out_ += '{';
  bool first = true;
  // Members keep the object's own order, unlike the sorted indented form.
  for (const auto& kv : o) {
    if (!first) out_ += ',';
    first = false;
    String(kv.key());
    out_ += ':';
    Value(kv.value());
  }
  out_ += '}';
}

double FloatAsDouble(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // The float's shortest text is read back as a double, so 0.1f becomes the double 0.1. One byte
  // of the buffer is held back for the terminator that strtod needs.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::string Where::Text() const {
  // Builds the path from the root down. The root has no name, so "user" gets no leading dot;
  // "tags" below it gives "user.tags", and index 2 below that "user.tags[2]".
  std::string parentText = parent ? parent->Text() : std::string();
  if (isIndex) return fmt::format("{}[{}]", parentText, index);
  if (parentText.empty()) return std::string(name);
  return fmt::format("{}.{}", parentText, name);
}

Error TypeError(const Where& where, std::string_view want, const json::value& got) {
  std::string path = where.Text();
  // An empty path means the top-level value itself had the wrong type, so there is no member to
  // name.
  if (path.empty())
    return Error(fmt::format("JSON value: expected {}, got {}", want, KindName(got)), ErrorKind::JsonType);
  return Error(fmt::format("member \"{}\": expected {}, got {}", path, want, KindName(got)),
               ErrorKind::JsonType);
}

Error Base64Error(const Where& where, std::string_view why) {
  // The JSON type was right and only the content is bad, yet the kind is JsonType, so callers
  // treat it like any other member that does not fit.
  return Error(fmt::format("member \"{}\": {}", where.Text(), why), ErrorKind::JsonType);
}

Result<Bytes> DecodeBase64(std::string_view text) {
  return Base64Decode(text);
}

}  // namespace json_detail

}  // namespace tarnwick
