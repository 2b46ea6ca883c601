/*
 * Splits request targets into URL parts, puts them back together, and translates percent-escapes
 * both ways. All decoding ends in DecodeTo, which writes into memory its caller has already sized.
 * ParseRequestTarget decodes the path at once but keeps the query raw; its pairs are split and
 * decoded only when Query passes RawQuery to ParseQuery. String takes the opposite way through
 * EscapedPath, which prefers the path as received while that still decodes to Path.
 */
#include "http/url.h"

#include "base/encoding.h"
#include "http/bytes.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarnwick::http {

namespace {

// Offset 0 can't mean "none", since a bad escape may be the very first byte.
constexpr std::size_t kNoBadEscape = std::string_view::npos;

// Decodes `text` into `out`, which has room for text.size() bytes (the decoded text is never longer).
// Gives the decoded size, and in `bad` the offset of the first bad escape (kNoBadEscape when none).
std::size_t DecodeTo(std::string_view text, bool plus_is_space, char* out, std::size_t& bad) {
  char* p = out;
  bad = kNoBadEscape;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Each digit has its own bounds check, so an escape cut off by the end of the text, such as
      // "%4", counts as bad instead of reading past it.
      int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Decoding stops here, and the bytes before the escape still count: "ab%zz" gives size 2
        // and `bad` 2.
        bad = i;
        break;
      }
      *p++ = static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the "%". Decoded bytes aren't looked at
      // again, so "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      *p++ = ' ';
    } else {
      *p++ = c;
    }
  }
  return static_cast<std::size_t>(p - out);
}

// Decodes `text` into `out` (replacing what it held, keeping its memory).
Status UnescapeInto(std::string_view text, bool plus_is_space, std::string& out) {
  // `text` must not point into `out`, which is emptied before `text` is read.
  out.clear();
  if (text.find('%') == std::string_view::npos &&
      (!plus_is_space || text.find('+') == std::string_view::npos)) {
    out.append(text);  // nothing to decode
    return Ok();
  }
  // Grows to the longest possible result first, then shrinks to the decoded size. After a bad
  // escape `out` keeps the part decoded so far.
  out.resize(text.size());
  std::size_t bad = kNoBadEscape;
  out.resize(DecodeTo(text, plus_is_space, out.data(), bad));
  // substr stops at the end of the text, so a cut-off escape is quoted with fewer than three
  // characters.
  if (bad != kNoBadEscape)
    return Error(fmt::format("invalid URL escape \"{}\"", text.substr(bad, 3)), ErrorKind::Protocol);
  return Ok();
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  TW_TRY(UnescapeInto(text, plus_is_space, out));
  return out;
}

// Bytes from 0x80 up match none of the ranges, so UTF-8 text is escaped byte by byte.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Characters a path segment may carry unescaped (RFC 3986 pchar), plus "/".
bool PathSafe(unsigned char c) {
  // "?", "#" and "%" are left out of the list below on purpose of syntax: an unescaped "?" in a
  // path would start the query when the text is parsed again.
  if (Unreserved(c)) return true;
  switch (c) {
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether `text` holds a byte up to 0x20 or 0x7f, eight bytes at a time.
bool HasControlByte(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t w = detail::LoadWord(text.data() + i);
    // The bound 0x21 is exclusive and must agree with the `<= 0x20` of the tail loop. The single
    // "|" joins both tests into one branch per word.
    if (detail::AnyBelow(w, 0x21) | detail::AnyEqual(w, 0x7f)) return true;
  }
  for (; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control bytes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, true);
}
std::optional<std::string_view> QueryUnescapeTo(std::string_view text, std::span<char> room) {
  // Compares the encoded length, which bounds what DecodeTo writes: "%41" needs three bytes of
  // room although it yields one.
  if (text.size() > room.size()) return std::nullopt;
  std::size_t bad = kNoBadEscape;
  const std::size_t size = DecodeTo(text, true, room.data(), bad);
  if (bad != kNoBadEscape) return std::nullopt;
  // The view points into `room`, so it lasts only until the caller reuses that memory.
  return std::string_view(room.data(), size);
}

Result<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, false);
}

// A literal "+" becomes "%2B", which keeps it apart from a space: "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    // Escaping Path alone would lose detail: "/a%2Fb" decodes to "/a/b", and only RawPath
    // remembers the escaped slash. If Path was changed since parsing, the comparison fails and
    // RawPath is ignored.
    auto decoded = PathUnescape(RawPath);
    if (decoded && *decoded == Path) return RawPath;
  }
  if (Path == "*") return Path;
  return PathEscape(Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Scheme.empty() || !Host.empty()) {
    out += "//";
    out += Host;
  }
  std::string path = EscapedPath();
  // Keeps a relative path from running into the host: host "h" and path "x" give "//h/x".
  if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
  out += path;
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

Values URL::Query() const {
  Values values;
  (void)ParseQuery(RawQuery, values);
  return values;
}

// Pairs are added to what `into` already holds; it isn't cleared first.
Status ParseQuery(std::string_view query, Values& into) {
  Status status = Ok();
  while (!query.empty()) {
    std::string_view pair = query;
    auto amp = query.find('&');
    if (amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // Tested before decoding, so an escaped semicolon ("%3B") is accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (status) status = Error("invalid semicolon separator in query", ErrorKind::Protocol);
      continue;
    }
    // Stray separators, as in "a=1&&b=2", are no error.
    if (pair.empty()) continue;
    // A pair without "=" is a key with an empty value. The first "=" splits, so "a=b=c" has the
    // value "b=c".
    std::string_view key = pair, value;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after splitting, so "%26" and "%3D" end up as data and never act as
    // separators.
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) {
      if (status) status = k ? v.error() : k.error();
      continue;
    }
    into.Add(std::move(*k), std::move(*v));
  }
  return status;
}

void URL::Clear() {
  Scheme.clear();
  Host.clear();
  Path.clear();
  RawPath.clear();
  RawQuery.clear();
  ForceQuery = false;
}

Status ParseRequestTarget(std::string_view target, bool connect, URL& url) {
  // Clears before reading `target`, which therefore must not view one of `url`'s own strings.
  url.Clear();
  if (target.empty()) return Error("empty request target", ErrorKind::Protocol);
  if (HasControlByte(target)) return Error("invalid character in request target", ErrorKind::Protocol);
  if (target == "*") {
    url.Path.push_back('*');  // not `= "*"`: GCC 12 misreads that assignment as an overlapping copy
    url.RawPath.push_back('*');
    return Ok();
  }
  // The authority goes into Host whole, port included, and Path stays empty. The emptiness check
  // above makes target[0] valid.
  if (connect && target[0] != '/') {
    url.Host.append(target);
    return Ok();
  }
  std::string_view rest = target;
  if (rest[0] != '/') {
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return Error("invalid request target", ErrorKind::Protocol);
    }
    url.Scheme.append(rest.substr(0, colon));
    for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(colon + 3);
    auto end = rest.find_first_of("/?");
    url.Host.append(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Only the first "?" separates; "/a?b?c" has the query "b?c".
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    url.RawQuery.append(rest.substr(q + 1));
    url.ForceQuery = url.RawQuery.empty();
  }
  TW_TRY(UnescapeInto(path, false, url.Path));
  // A NUL can only come from "%00" here, since raw ones were refused earlier, so the check has to
  // follow the decoding.
  if (url.Path.find('\0') != std::string::npos) return Error("NUL byte in request path", ErrorKind::Protocol);
  url.RawPath.append(path);
  return Ok();
}

Result<URL> ParseRequestTarget(std::string_view target, bool connect) {
  URL url;
  TW_TRY(ParseRequestTarget(target, connect, url));
  return url;
}

}  // namespace tarnwick::http
