/*
 * Writes a cookie as a "Set-Cookie" value and reads cookies back from the request's "Cookie"
 * fields. Both directions use the same rules for names and value bytes, but differ on bad values:
 * writing drops the bytes that are not allowed, while reading skips the whole pair. Both readers
 * go through one parsing loop, which hands each accepted pair to a callback.
 */
#include "http/cookie.h"

#include "base/time.h"
#include "http/response.h"

#include <fmt/format.h>

namespace tarnwick::http {

namespace {

// Visible ASCII without the separators. The parameter is unsigned so that bytes from 0x80 up fail
// the range test instead of turning negative.
bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// RFC 6265 cookie-octet, plus space and comma, which are sent quoted.
bool ValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A value as received: optional surrounding quotes, then cookie octets only.
bool ParseValue(std::string_view raw, std::string& out) {
  // The length test keeps a lone quote from counting as both ends; it then fails the byte check
  // below. Quotes inside the value fail it too.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!ValueByte(c)) return false;
  }
  out.assign(raw);
  return true;
}

// Keeps the bytes `keep` accepts, in order, and drops the others without an error.
std::string Sanitize(std::string_view value, bool (*keep)(unsigned char)) {
  std::string out;
  for (unsigned char c : value) {
    if (keep(c)) out += static_cast<char>(c);
  }
  return out;
}

// Used for Path and Domain. Leaving out ';' keeps a value from starting another attribute, and
// leaving out control bytes keeps line breaks out of the header.
bool PathByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != ';';
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidName(Name)) return {};
  std::string out = Name;
  out += '=';
  std::string value = Sanitize(Value, ValueByte);
  // A value such as a b goes out as "a b" in quotes, which ParseValue takes off again on reading.
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"' + value + '"';
  } else {
    out += value;
  }
  if (!Path.empty()) out += "; Path=" + Sanitize(Path, PathByte);
  if (!Domain.empty()) out += "; Domain=" + Sanitize(Domain, PathByte);
  if (Expires.time_since_epoch().count() != 0) out += "; Expires=" + FormatHTTPDate(Expires);
  if (MaxAge > 0) out += fmt::format("; Max-Age={}", MaxAge);
  if (MaxAge < 0) out += "; Max-Age=0";
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::None:
      out += "; SameSite=None";
      break;
    // Writes no attribute, which leaves the choice to the browser.
    case SameSite::Default:
      break;
  }
  return out;
}

namespace {

// Calls `found(name, value)` for each well-formed pair of the "Cookie" header fields whose name is
// `only` (any name when `only` is empty), with the value unquoted.
template <class F>
void eachCookie(const Header& header, std::string_view only, F&& found) {
  std::string value;
  for (const auto& [key, line] : header.Fields()) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest;
      auto semi = rest.find(';');
      // The split ignores quotes, which loses no valid value, since ';' is not allowed in one.
      if (semi != std::string_view::npos) {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      } else {
        rest = {};
      }
      part = Trim(part);
      if (part.empty()) continue;
      auto eq = part.find('=');
      // Without '=' the position is npos, so the whole part is the name and the value is empty.
      // Only the first '=' splits: a=b=c is the name a with the value b=c.
      std::string_view name = part.substr(0, eq);
      // Cookie names are compared with case, unlike header names. Other cookies are passed over
      // before their values are checked or copied.
      if (!only.empty() && name != only) continue;
      std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!ValidName(name) || !ParseValue(raw, value)) continue;
      found(name, std::move(value));
      // The callback may have moved the string away, so it is brought back to a known state before
      // the next pair.
      value.clear();
    }
  }
}

}  // namespace

std::vector<Cookie> ReadCookies(const Header& header) {
  std::vector<Cookie> cookies;
  eachCookie(header, {}, [&](std::string_view name, std::string&& value) {
    Cookie cookie;
    // `name` points into the header's own text, so the cookie takes a copy that can outlive it.
    cookie.Name.assign(name);
    cookie.Value = std::move(value);
    cookies.push_back(std::move(cookie));
  });
  return cookies;
}

std::vector<std::string> ReadCookieValues(const Header& header, std::string_view name) {
  std::vector<std::string> values;
  // An empty name would mean every cookie to eachCookie, so it is answered here.
  if (name.empty()) return values;
  eachCookie(header, name,
             [&](std::string_view, std::string&& value) { values.push_back(std::move(value)); });
  return values;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.String();
  // Add, not Set, since each cookie needs a field of its own and Set would remove those added
  // earlier.
  if (!line.empty()) w.Header().Add("Set-Cookie", line);
}

}  // namespace tarnwick::http
