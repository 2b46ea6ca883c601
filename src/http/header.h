// Header fields of requests and responses, and the query values of URLs and forms.
//
// `Header` keeps fields in the order they were added, with names as given; lookups ignore the case
// of names (RFC 9110 field names are case-insensitive). Not thread-safe; a value type.
#pragma once

#include "base/text.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The fields in order; lives until the header is next changed.
  class FieldList {
   public:
    using value_type = Field;
    using const_iterator = const Field*;
    using iterator = const_iterator;

    FieldList(const Field* first, std::size_t size) : first_(first), size_(size) {}
    const Field* begin() const { return first_; }
    const Field* end() const { return first_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Field& operator[](std::size_t i) const { return first_[i]; }
    const Field& front() const { return first_[0]; }
    const Field& back() const { return first_[size_ - 1]; }
    friend bool operator==(const FieldList& a, const FieldList& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const FieldList& a, const std::vector<Field>& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

   private:
    const Field* first_;
    std::size_t size_;
  };

  Header() = default;
  // A copy carries the fields, not the memory kept for refilling.
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;

  // The first value of `name`, or empty. The view lives until the header is next changed.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { Truncate(0); }
  // Room for `n` fields without regrowing.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  // For refilling a header in place, keeping its strings' memory: sets field `index` (appending when
  // `index` is the count of fields), and keeps only the first `n` fields. The strings of fields cut
  // off stay (a few small ones) for the fields added next in their places, so that a header refilled
  // with fields like the last ones allocates nothing.
  void Overwrite(std::size_t index, std::string_view name, std::string_view value);
  void Truncate(std::size_t n);

  FieldList Fields() const { return {fields_.data(), count_}; }
  bool Empty() const { return count_ == 0; }

 private:
  // Bounds of the room kept past the fields: an idle connection's headers hold a few KiB at most.
  static constexpr std::size_t kMostSpares = 8;
  static constexpr std::size_t kMostSpareBytes = 256;

  // Ends the fields at `count`; the ones after it become room for later fields, within the bounds.
  void EndAt(std::size_t count);

  std::vector<Field> fields_;  // the fields, then room for more: strings of fields cut off
  std::size_t count_ = 0;      // how many of fields_ are fields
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
