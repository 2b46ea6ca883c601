/*
 * Decides from a request's conditional fields whether the content is served, reported as unchanged
 * or refused. Preconditions::Of gathers the fields, EvaluatePreconditions weighs them against the
 * validators, and IfRangeHolds answers separately whether a range may be served. Both judge tags
 * through ScanETag, which cuts one entity-tag off the front of a text, and TagsMatch, which
 * compares two.
 */
#include "http/conditional.h"

#include "base/time.h"
#include "http/request.h"

#include <string>

namespace tarnwick::http {

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entity-tag at the front of `s` ("xyz" or W/"xyz"), or empty; `rest` is what follows.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  s = TrimOWS(s);
  // The index of the opening quote. For W/"a", "b" it is 2; the result is W/"a" and `rest` begins
  // at the comma.
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    // Unsigned, since a signed char of 0x80 or above would compare below 0x23 and void the tag.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) break;  // not an etagc
  }
  return {};
}

bool IsWeak(std::string_view tag) {
  return tag.substr(0, 2) == "W/";
}

std::string_view Opaque(std::string_view tag) {
  return IsWeak(tag) ? tag.substr(2) : tag;
}

// The handler's ETag as an entity-tag: a bare value stands for its quoted form.
std::string AsEntityTag(std::string_view etag) {
  // Three characters are tested, so a bare W/x is quoted whole and not taken for a weak tag.
  if (etag.empty() || etag.front() == '"' || etag.substr(0, 3) == "W/\"") return std::string(etag);
  return "\"" + std::string(etag) + "\"";
}

bool TagsMatch(std::string_view a, std::string_view b, bool weak) {
  // The weak comparison finds W/"a" equal to "a"; the strong one refuses W/"a" even against
  // itself.
  if (weak) return Opaque(a) == Opaque(b);
  return !IsWeak(a) && !IsWeak(b) && a == b;
}

// None is neither True nor False, so a caller testing for either one passes over a condition that
// cannot be judged.
enum class Cond { None, True, False };

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// True when `modified` lies after the date `field`; None when either is missing or the date is bad.
Cond ModifiedAfter(std::string_view field, const std::optional<std::int64_t>& modified) {
  if (field.empty() || !modified) return Cond::None;
  auto since = ParseHTTPDateSeconds(field);
  if (!since) return Cond::None;
  // Equal times count as not modified: 1000 against 1000 gives False.
  return *modified > *since ? Cond::True : Cond::False;
}

}  // namespace

Preconditions Preconditions::Of(const Request& r) {
  return {.method = r.Method,
          .if_match = r.Header.Get("If-Match"),
          .if_none_match = r.Header.Get("If-None-Match"),
          .if_modified_since = r.Header.Get("If-Modified-Since"),
          .if_unmodified_since = r.Header.Get("If-Unmodified-Since"),
          .if_range = r.Header.Get("If-Range")};
}

bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  std::string_view whole = TrimOWS(list);
  if (whole == "*") return true;
  // The "*" above matches even content without an ETag; a listed tag cannot.
  if (etag.empty()) return false;
  if (whole == etag) return true;
  std::string tag = AsEntityTag(etag);
  std::string_view buf = whole;
  while (!buf.empty()) {
    buf = TrimOWS(buf);
    if (buf.empty()) break;
    // Commas are dropped one at a time, so empty entries are passed over.
    if (buf.front() == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf.front() == '*') return true;
    std::string_view rest;
    std::string_view candidate = ScanETag(buf, rest);
    // In "a", b, "c" the scan stops at b, and "c" is not compared.
    if (candidate.empty()) break;
    if (TagsMatch(candidate, tag, weak)) return true;
    buf = rest;
  }
  return false;
}

Precondition EvaluatePreconditions(const Preconditions& p, const Validators& v) {
  if (!p.if_match.empty()) {
    if (!ETagListMatches(p.if_match, v.etag, false)) return Precondition::Failed;
  } else if (ModifiedAfter(p.if_unmodified_since, v.modified) == Cond::True) {
    return Precondition::Failed;
  }
  // When this field is present but does not match, the result is Proceed without a look at
  // If-Modified-Since, so content that changed its tag within the same second is still sent.
  if (!p.if_none_match.empty()) {
    if (ETagListMatches(p.if_none_match, v.etag, true)) {
      return IsGetOrHead(p.method) ? Precondition::NotModified : Precondition::Failed;
    }
  } else if (IsGetOrHead(p.method) && ModifiedAfter(p.if_modified_since, v.modified) == Cond::False) {
    return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool IfRangeHolds(const Preconditions& p, const Validators& v) {
  std::string_view field = TrimOWS(p.if_range);
  if (field.empty()) return true;
  // A weak tag never matches here: If-Range compares strongly.
  if (!v.etag.empty() && field == v.etag) return !IsWeak(v.etag);
  std::string_view rest;
  if (std::string_view tag = ScanETag(field, rest); !tag.empty()) {
    // Only a single tag is accepted, so a list is false. An empty ETag cannot match, as a scanned
    // tag includes its quotes.
    return TrimOWS(rest).empty() && TagsMatch(tag, AsEntityTag(v.etag), false);
  }
  if (!v.modified) return false;
  auto date = ParseHTTPDateSeconds(field);
  // Equality, not order: a date later than the modification time fails too.
  return date && *date == *v.modified;
}

}  // namespace tarnwick::http
