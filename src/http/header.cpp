/*
 * Keeps header fields in the order they were added, with names compared without case, and the
 * multi-valued keys of a query or form. A Header's first `count_` entries are its live fields;
 * entries after them are spares whose strings lend their memory to later additions. Lookups
 * therefore stop at `count_`, and the methods that drop fields end in EndAt, which decides which
 * spares stay. Values maps each key to a list and has no such spares.
 */
#include "http/header.h"

#include "http/url.h"

#include <algorithm>

namespace tarnwick::http {

// Copies the live fields only, so the new header starts without spares.
Header::Header(const Header& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.count_)),
      count_(other.count_) {}

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    fields_.assign(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.count_));
    count_ = other.count_;
  }
  return *this;
}

// The spares move along with the live fields. The source is left with no fields and a count of 0,
// so it can be filled again.
Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)), count_(std::exchange(other.count_, 0)) {
  other.fields_.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  // Without this test, moving a header onto itself would end by clearing it.
  if (this != &other) {
    fields_ = std::move(other.fields_);
    count_ = std::exchange(other.count_, 0);
    other.fields_.clear();
  }
  return *this;
}

// The view points into the stored field, so it must not be used after that field changes. A
// missing field and an empty value look the same here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [key, value] : Fields()) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : Fields()) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  const FieldList fields = Fields();
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// The first match keeps its place and the spelling of its name, and later matches go. With A: 1,
// B: 2, a: 3, setting A to 9 leaves A: 9, B: 2.
void Header::Set(std::string_view name, std::string_view value) {
  const auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  for (auto it = fields_.begin(); it != live_end; ++it) {
    if (EqualFold(it->first, name)) {
      it->second.assign(value);
      auto kept_end =
          std::remove_if(it + 1, live_end, [&](const Field& f) { return EqualFold(f.first, name); });
      EndAt(static_cast<std::size_t>(kept_end - fields_.begin()));
      return;
    }
  }
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (count_ < fields_.size()) {
    // Room kept from an earlier field: `name` and `value` may point into other fields, which stay.
    Field& field = fields_[count_];
    field.first.assign(name);
    field.second.assign(value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));  // copied before the fields move
  }
  ++count_;
}

void Header::Truncate(std::size_t n) {
  if (n < count_) EndAt(n);
}

// Makes `count` the number of live fields; it must not exceed the old one. At most kMostSpares
// entries stay behind them, and a field retired now that holds too much memory is replaced by an
// empty one. `count_` changes last because the loop needs its old value to find the fields being
// retired.
void Header::EndAt(std::size_t count) {
  const std::size_t room_end = std::min(fields_.size(), count + kMostSpares);
  for (std::size_t i = count; i < std::min(count_, room_end); ++i) {
    Field& field = fields_[i];
    if (field.first.capacity() + field.second.capacity() > kMostSpareBytes) field = Field();
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(room_end), fields_.end());
  count_ = count;
}

void Header::Overwrite(std::size_t index, std::string_view name, std::string_view value) {
  // An index past the end appends rather than leaving a gap: index 7 with 3 live fields writes the
  // fourth.
  if (index >= count_) return Add(name, value);
  fields_[index].first.assign(name);
  fields_[index].second.assign(value);
}

void Header::Del(std::string_view name) {
  const auto live_end = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  // The fields that stay keep their order and move to the front; those after them become spares or
  // are erased.
  auto kept_end =
      std::remove_if(fields_.begin(), live_end, [&](const Field& f) { return EqualFold(f.first, name); });
  EndAt(static_cast<std::size_t>(kept_end - fields_.begin()));
}

std::string_view Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  // A key without values reads like a missing one, though Has still reports it.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

void Values::Set(std::string key, std::string value) {
  // Replaces the whole list, so earlier values of the key are gone.
  map_[std::move(key)] = {std::move(value)};
}

void Values::Add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    for (const auto& value : values) {
      // Even an empty key with an empty value has written '=' by now, so the text is empty only
      // before the first pair. A key with the values 1 and 2 is repeated, as in a=1&a=2.
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace tarnwick::http
