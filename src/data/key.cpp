#include "data/key.h"

#include "base/json.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tarnwick::data {
namespace {

// The number prefix of a key text, or false when the text is not a JSON number within the range of
// a double (overflow keeps the key a plain text; underflow reads as zero or a subnormal).
bool numberBits(std::string_view text, std::uint64_t& bits) {
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) return false;
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  if (errno == ERANGE && std::isinf(value)) return false;
  bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

}  // namespace

Result<std::string> Key::Bytes() const {
  auto span = ValidateJson(text_);
  if (!span) return span.error();
  std::string stored;
  std::uint64_t bits = 0;
  if (numberBits(*span, bits)) {
    stored.resize(8);
    for (int i = 7; i >= 0; --i, bits >>= 8) stored[i] = static_cast<char>(bits & 0xFF);
  }
  stored += CompactJson(*span);
  return Result<std::string>(boost::system::in_place_value, std::move(stored));
}

namespace {

// True when no JSON text can begin with this byte (so a whole stored number never reads as JSON).
bool cannotStartJson(char c) {
  return std::string_view(" \t\r\n\"[{-0123456789tfn").find(c) == std::string_view::npos;
}

}  // namespace

Result<Key> fromBytes(std::string_view stored) {
  // A number's prefix usually starts with a byte no JSON text starts with: then only the text after it
  // is read, which gives the same result as trying the whole first.
  if (stored.size() >= 8 && cannotStartJson(stored.front())) {
    auto span = ValidateJson(stored.substr(8));
    if (!span) return span.error();
    return Key(std::string(*span));
  }
  auto span = ValidateJson(stored);
  if (!span && stored.size() >= 8) span = ValidateJson(stored.substr(8));
  if (!span) return span.error();
  return Key(std::string(*span));
}

}  // namespace tarnwick::data
