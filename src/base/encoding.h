// Small text encodings: standard base64 (RFC 4648 section 4, with padding) and lower-case hex.
// Pure functions, safe from any thread.
#pragma once

#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of 4, padding only at the end, no white space. An error names
// the offset of the first bad byte ("illegal base64 data at input byte 5").
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);
Result<std::string> Base64DecodeString(std::string_view text);
// The most bytes that decoding `textSize` characters gives.
constexpr std::size_t Base64DecodedSizeLimit(std::size_t textSize) {
  return textSize / 4 * 3;
}
// Decodes as `Base64Decode` into `out`, which must hold Base64DecodedSizeLimit(text.size()) bytes (a
// smaller one is a defect: std::length_error); gives the decoded bytes, a view into `out`.
Result<std::string_view> Base64DecodeTo(std::string_view text, std::span<char> out);

std::string HexEncode(std::span<const std::uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits; an odd length or a non-digit is an error.
Result<std::string> HexDecode(std::string_view text);
namespace encoding_detail {
constexpr std::array<std::int8_t, 256> makeHexDigitTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = makeHexDigitTable();
}  // namespace encoding_detail

// The value of one hex digit (either case), or -1 for any other byte. Inline: every escaped byte of
// a request's URL asks it twice.
inline int HexDigit(char c) {
  return encoding_detail::kHexDigitValues[static_cast<unsigned char>(c)];
}

}  // namespace tarnwick
