// Small text helpers shared by the layers. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

namespace text_detail {
// EqualFold for texts of the same length.
bool EqualFoldBytes(std::string_view a, std::string_view b) noexcept;
}  // namespace text_detail

// True when a and b are equal without regard to ASCII case. Inline, with the common answers (another
// length, the same spelling) settled before any folding: header names and path roots ask it per
// request.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a == b || text_detail::EqualFoldBytes(a, b));
}

// `text` safe inside HTML text and quoted attribute values: & < > " ' written as character references.
std::string HtmlEscape(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does not begin one
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s);

}  // namespace tarnwick
