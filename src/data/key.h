// Datastore keys: JSON values whose stored bytes fix the order of every query and listing.
//
// A key's stored form is its compact JSON text (white space outside strings removed; `<`, `>`, `&`,
// U+2028 and U+2029 inside strings escaped), preceded by the 8-byte big-endian IEEE 754 bit pattern of
// the number when the key is a JSON number within the range of a double. Stored keys compare byte-wise,
// so non-negative numbers ascend numerically, negative ones follow by increasing magnitude, and 1 and
// 1.0 are different keys (same prefix, different text).
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace tarnwick::data {

// The text of one JSON value, held exactly as it was received. Cheap to copy; not validated until
// its stored form is computed.
class Key {
 public:
  Key() = default;
  explicit Key(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }
  bool operator==(const Key&) const = default;

  // The stored form; a text that is not one JSON value is a JSON syntax error.
  Result<std::string> Bytes() const;
  // The same, as a view: of the text itself when that is its stored form (a plain string, the common
  // key), else of `scratch`, which then holds it.
  Result<std::string_view> BytesView(std::string& scratch) const;

 private:
  std::string text_;
};

// Reads a stored key back: the whole bytes as JSON, else (8 bytes or more) the bytes after the
// number prefix. The error of the last attempt is given back; the empty string is the JSON reader's
// end-of-input error.
Result<Key> fromBytes(std::string_view stored);
// The JSON text that `fromBytes` reads, as a view into `stored`.
Result<std::string_view> StoredKeyText(std::string_view stored);
// As above; `compactSound` is set when the text is known to pass IsCompactSound as a value at any
// depth, as the common keys do (strings of printable ASCII that compacting keeps, short numbers).
// When it is cleared the text may still pass: the caller checks it.
Result<std::string_view> StoredKeyText(std::string_view stored, bool& compactSound);

}  // namespace tarnwick::data
