// Which bytes a JSON string keeps as they stand, sixteen at a time (json_detail::kKeptInString has
// them one at a time): the stored-text checks and the key reader scan strings with it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace tarnwick::data {

// Bit i set where byte i of `block` is not kept in a JSON string as it stands: control bytes and
// those beyond ASCII (below 0x20 as signed bytes), the quote and "&" (0x22 and 0x26 with bit 2 set),
// "<" and ">" (0x3C and 0x3E with bit 1 set), and the backslash.
inline unsigned NotKeptInString(__m128i block) {
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                   _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26))),
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E)),
                   _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

}  // namespace tarnwick::data
#endif
