// Byte ranges (RFC 9110 section 14): choosing the parts of a "Range" request and framing several of
// them as multipart/byteranges. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // at least 1

  // "bytes 0-4/20" for the first five of 20 bytes.
  std::string ContentRange(std::uint64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  Whole,          // serve the whole content (200): another unit, ranges that add up to more than the
                  // content, or empty content
  Ranges,         // serve `ranges` (206), in the order asked, each within the content
  Unsatisfiable,  // no range overlaps the content (416 with "Content-Range: bytes */size")
  Invalid,        // the "bytes" value does not parse (416)
};

struct RangeSelection {
  RangeOutcome outcome = RangeOutcome::Whole;
  std::vector<ByteRange> ranges;
};

// Selects from content of `size` bytes by the "Range" field value `field` ("bytes=0-4,-3,10-").
// The unit is matched without regard to case; numbers too long for 64 bits saturate, so an end
// past the content is clipped and a start past it does not overlap.
RangeSelection SelectRanges(std::string_view field, std::uint64_t size);

// The framing of ranges sent as one multipart/byteranges body: each part is its head, then its
// bytes; the body ends with the closing line.
struct MultipartRanges {
  std::string boundary;
  std::string content_type;  // of the content, repeated in each part's head
  std::uint64_t size = 0;    // of the whole content

  // The head of part `index`: a line end before every part but the first, then the boundary line
  // and the part's "Content-Range" and "Content-Type".
  std::string PartHead(std::size_t index, const ByteRange& range) const;
  // "\r\n--" boundary "--\r\n"
  std::string Closing() const;
  // The length of the whole body for `ranges`, heads included.
  std::uint64_t BodyLength(const std::vector<ByteRange>& ranges) const;
};

}  // namespace tarnwick::http
