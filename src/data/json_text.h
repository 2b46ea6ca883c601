// Writing stored JSON texts (keys and values kept as they arrived) into replies without building a
// document of them: one checking pass that allocates nothing, then a copy.
#pragma once

#include "base/json.h"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::data {

// The nesting the JSON reader allows (as ParseJson reads).
inline constexpr std::size_t kMaxJsonDepth = 1000;

// True when `text` is exactly one JSON value, white space around it allowed, that the JSON reader
// (ParseJson, ValidateJson) accepts. Allocates nothing.
bool IsJson(std::string_view text);

// One pass that writes nothing: true when `text` is one JSON value that the JSON reader accepts and
// that CompactJson leaves as it stands, in the forms stored texts commonly take. False when `text` is
// not JSON, is not compact, or uses a rarer form (deep nesting, escaped surrogates, long numbers, the
// characters the writer escapes, bytes that are not UTF-8): then IsJson and CompactText decide. Never
// true for a text that IsJson refuses.
//
// With `enclosingDepth`: the same check of `text` standing as a value inside that many containers of
// a larger compact text. A text joined in compact form from pieces that each pass (names and
// punctuation between them included) passes as a whole, so the pieces can be checked as they are
// written and the whole is checked only when one of them does not pass.
bool IsCompactSound(std::string_view text, std::size_t enclosingDepth = 0);

// What CompactJson gives for `text`, which must be valid JSON (IsJson): `text` itself when it is
// compact already, else the compact form written into `scratch` (the result views one of the two).
std::string_view CompactText(std::string_view text, std::string& scratch);

// ParseRawObject for the common input, without building a document: the members of the top-level
// object `text` (which must be valid JSON: IsJson), with the same order and the same handling of
// duplicates. Gives false, leaving `members` empty, when `text` is not an object or a member name
// holds an escape; ParseRawObject then reads it (and gives its errors).
bool ScanRawObject(std::string_view text, std::vector<RawMember>& members);
// As above, with the names as views into `text`, held without an allocation for the first few (the
// small input objects of requests).
struct RawMemberView {
  std::string_view key;
  std::string_view value;
};
using RawMemberViews = boost::container::small_vector<RawMemberView, 8>;
bool ScanRawObject(std::string_view text, RawMemberViews& members);

}  // namespace tarnwick::data
