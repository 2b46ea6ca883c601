// Header fields of requests and responses, and the query values of URLs and forms.
//
// `Header` keeps fields in the order they were added, with names as given; lookups ignore the case
// of names (RFC 9110 field names are case-insensitive). Not thread-safe; a value type.
#pragma once

#include "base/text.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  // A copy carries the fields, not the memory kept for refilling.
  Header(const Header& other) : fields_(other.fields_) {}
  Header& operator=(const Header& other) {
    fields_ = other.fields_;
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // The first value of `name`, or empty. The view lives until the header is next changed.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Room for `n` fields without regrowing.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  // For refilling a header in place, keeping its strings' memory: sets field `index` (appending when
  // `index` is the count of fields), and keeps only the first `n` fields. The strings of fields cut
  // off are kept (a few small ones) for the fields added next, so that a header refilled with
  // fields like the last ones allocates nothing.
  void Overwrite(std::size_t index, std::string_view name, std::string_view value);
  void Truncate(std::size_t n);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  // Bounds of what Truncate keeps: an idle connection's headers hold a few KiB at most.
  static constexpr std::size_t kMostSpares = 8;
  static constexpr std::size_t kMostSpareBytes = 256;

  std::vector<Field> fields_;
  std::vector<Field> spare_;  // emptied fields whose strings Add reuses, last to be reused first
};

// Query and form values: every key with its values in the order received; keys in byte order.
class Values {
 public:
  // The first value of `key`, or empty.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=2" in key order, each part escaped as a query component.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return map_; }
  bool Empty() const { return map_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

}  // namespace tarnwick::http
