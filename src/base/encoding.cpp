/*
 * Turns bytes into base64 or hex text and back. The base64 decoders all end in one routine that
 * writes through a raw pointer, so each caller first provides room for the limit computed from the
 * text's length and afterwards keeps only the length reported back. The byte-span encoders
 * reinterpret their input and share the string-view versions. Lookup tables are constants, so no
 * call leaves state behind for another.
 */
#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace tarnwick {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by unsigned byte value: 0 to 63 for the alphabet, -1 for everything else. '=' is among
// the -1 entries, so padding has to be recognised before its lookup counts.
constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

Error IllegalBase64(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes `text` into `out`, which holds at least text.size() / 4 * 3 bytes; gives the decoded length.
// Every request with basic credentials decodes them, so bytes are written by index with no fill first.
Result<std::size_t> decodeTo(std::string_view text, char* out) {
  // Ten characters, for example, are refused at offset 8, where the two left over begin.
  if (text.size() % 4 != 0) {
    // Point at the first byte of the incomplete group, as strict decoders do.
    return IllegalBase64(text.size() - text.size() % 4);
  }
  // Both positions carry over from the first loop to the second, which resumes at the very group
  // that stopped it.
  std::size_t at = 0;
  std::size_t i = 0;
  // Every group but the last holds no padding: four table reads, one test.
  for (; i + 4 < text.size(); i += 4) {
    const auto v0 = kBase64Table[static_cast<unsigned char>(text[i])];
    const auto v1 = kBase64Table[static_cast<unsigned char>(text[i + 1])];
    const auto v2 = kBase64Table[static_cast<unsigned char>(text[i + 2])];
    const auto v3 = kBase64Table[static_cast<unsigned char>(text[i + 3])];
    // The values are signed, so a single -1 among the four makes the combined value negative.
    if ((v0 | v1 | v2 | v3) < 0) break;  // the loop below finds and reports the bad byte
    const std::uint32_t group = (static_cast<std::uint32_t>(v0) << 18) |
                                (static_cast<std::uint32_t>(v1) << 12) |
                                (static_cast<std::uint32_t>(v2) << 6) | static_cast<std::uint32_t>(v3);
    out[at++] = static_cast<char>(group >> 16);
    out[at++] = static_cast<char>((group >> 8) & 0xff);
    out[at++] = static_cast<char>(group & 0xff);
  }
  // Takes the final group and any group refused above. Empty text enters neither loop and gives
  // length 0.
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // An '=' anywhere but the third or fourth place of the final group falls through to the
      // table and is reported at its own offset.
      if (c == '=' && last && j >= 2) {
        // Padding may only run to the end of the text.
        if (j == 2 && text[i + 3] != '=') return IllegalBase64(i + 3);
        ++pad;
        // Six zero bits stand in for the missing digit, keeping the real bytes where a full group
        // has them.
        group <<= 6;
        continue;
      }
      std::int8_t v = kBase64Table[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return IllegalBase64(i + j);
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // "TWE=" holds the digits 19, 22 and 4 plus one pad: the bytes 77 and 97 ("Ma") are written
    // and the third is dropped.
    out[at++] = static_cast<char>(group >> 16);
    if (pad < 2) out[at++] = static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out[at++] = static_cast<char>(group & 0xff);
  }
  return at;
}

// The container is grown to the limit first because decoding writes by index, then cut to the real
// length. After an error it stays oversized, so callers must not use it.
template <class Out>
Status DecodeInto(std::string_view text, Out& out) {
  out.resize(Base64DecodedSizeLimit(text.size()));
  TW_TRY_ASSIGN(const std::size_t size, decodeTo(text, reinterpret_cast<char*>(out.data())));
  out.resize(size);
  return Ok();
}

}  // namespace

// Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The
// full groups and one padded group fill the string exactly.
std::string Base64Encode(std::string_view bytes) {
  // Sized once and written by index: session and CSRF checks encode digests on every request.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* to = out.data();
  std::size_t i = 0;
  // Goes through unsigned char because a negative char would sign-extend and spill ones over the
  // rest of the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *to++ = kBase64Alphabet[group >> 18];
    *to++ = kBase64Alphabet[(group >> 12) & 63];
    *to++ = kBase64Alphabet[(group >> 6) & 63];
    *to++ = kBase64Alphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Missing bytes count as zero bits. The single byte 77 ("M") gives the digits 19 and 16, then
  // two pads: "TQ==".
  if (rest > 0) {
    std::uint32_t group = at(i) << 16;
    if (rest == 2) group |= at(i + 1) << 8;
    *to++ = kBase64Alphabet[group >> 18];
    *to++ = kBase64Alphabet[(group >> 12) & 63];
    *to++ = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    *to++ = '=';
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  TW_TRY(DecodeInto(text, out));
  return out;
}

Result<std::string> Base64DecodeString(std::string_view text) {
  std::string out;
  TW_TRY(DecodeInto(text, out));
  return out;
}

// Room is checked against the limit, not the exact result, so "TQ==" needs three bytes though it
// yields one. The view is valid only as long as the caller's buffer.
Result<std::string_view> Base64DecodeTo(std::string_view text, std::span<char> out) {
  if (out.size() < Base64DecodedSizeLimit(text.size()))
    throw std::length_error("base64 decoding buffer too small");
  TW_TRY_ASSIGN(const std::size_t size, decodeTo(text, out.data()));
  return std::string_view(out.data(), size);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    // If both digits are bad the first is named: "zz" gives offset 0, "0z" offset 1.
    if (hi < 0 || lo < 0) return Error(fmt::format("invalid hex byte at offset {}", hi < 0 ? i : i + 1));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace tarnwick
