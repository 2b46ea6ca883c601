/*
 * Guesses a MIME type from the leading bytes of a body. Checks run in a fixed order and the first
 * hit wins: HTML tags, the XML declaration, exact prefixes, masked container signatures, then MP4.
 * Input that matches none of them is called text unless a control byte marks it as binary, so
 * empty input comes out as UTF-8 plain text.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace tarnwick::http {

namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

bool IsBinary(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1b) are left out because they occur in text. Bytes from 0x20 up,
  // including 0x80 to 0xff, never count as binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

bool HasPrefix(std::string_view data, std::string_view prefix) {
  // substr clamps to the available length, so data shorter than the prefix compares unequal
  // instead of reading past the end.
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML tag pattern, matched without regard to case after leading white space and followed by a
// tag-terminating byte (space or ">").
bool MatchesHtml(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the terminator read after the loop; it keeps "<BODY>" from matching the tag
  // "<B".
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t j = 0; j < tag.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(data[j]);
    unsigned char t = static_cast<unsigned char>(tag[j]);
    // Clearing bit 0x20 folds lower case to upper, so 'h' (0x68) becomes 'H' (0x48). Other tag
    // bytes such as '<' must match exactly.
    if (t >= 'A' && t <= 'Z') c &= 0xdf;
    if (c != t) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Masked pattern: data[i] & mask[i] == pattern[i] for each i.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, since only data is length-checked.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The box must lie wholly within the sniffed bytes. With a box of 24, the loop below tests
  // offsets 8, 16 and 20.
  if (box > data.size() || box % 4 != 0 || box < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t i = 8; i + 3 <= box; i += 4) {
    if (i == 12) continue;  // the minor version
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded zero bytes. Built from a plain C string, "\x00\x01\x00\x00" would
// become an empty prefix, which matches everything.
constexpr std::array kExact{
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Exact{"ID3"sv, "audio/mpeg"sv},
    Exact{"OggS\x00"sv, "application/ogg"sv},
    Exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Letters must be upper case here, because MatchesHtml folds only the data.
constexpr std::array kHtmlTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (auto tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    if (HasPrefix(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  // These prefixes must sit at offset 0, with no white space skipped. The byte order marks have to
  // be tested before the binary scan, as UTF-16 text often contains zero bytes.
  for (const auto& e : kExact) {
    if (HasPrefix(data, e.prefix)) return std::string(e.type);
  }
  // Zero mask bytes ignore offsets 4 to 7, the chunk length, which varies between files.
  if (MatchesMasked(data, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (MatchesMasked(data, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "audio/aiff";
  if (MatchesMasked(data, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "video/avi";
  if (MatchesMasked(data, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "audio/wave";
  if (IsMp4(data)) return "video/mp4";
  for (unsigned char c : data) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tarnwick::http
