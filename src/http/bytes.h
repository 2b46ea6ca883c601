// Tests of eight bytes at a time, for the scans of request targets and reply header fields.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarnwick::http::detail {

// `c` in every byte of a word.
constexpr std::uint64_t EveryByte(unsigned char c) {
  return 0x0101010101010101ull * c;
}

// The eight bytes at `p`, in memory order.
inline std::uint64_t LoadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero exactly when a byte of `w` is below `n` (at most 0x80): subtracting borrows into the high
// bit of such a byte, and `~w` drops the bytes whose high bit was set already.
constexpr std::uint64_t AnyBelow(std::uint64_t w, unsigned char n) {
  return (w - EveryByte(n)) & ~w & EveryByte(0x80);
}

// Nonzero exactly when a byte of `w` is `c`.
constexpr std::uint64_t AnyEqual(std::uint64_t w, unsigned char c) {
  return AnyBelow(w ^ EveryByte(c), 1);
}

// Nonzero exactly when a byte of `w` is 0x80 or above.
constexpr std::uint64_t AnyHigh(std::uint64_t w) {
  return w & EveryByte(0x80);
}

static_assert(AnyBelow(0x2121212121212121, 0x21) == 0 && AnyBelow(0x2121212120212121, 0x21) != 0);
static_assert(AnyBelow(0xffff8080ff7f2121, 0x21) == 0 && AnyBelow(0x00ffffffffffffff, 0x21) != 0);
static_assert(AnyEqual(0x7e7e7e7e7e7e7e80, 0x7f) == 0 && AnyEqual(0x7f00000000000000, 0x7f) != 0);

}  // namespace tarnwick::http::detail
