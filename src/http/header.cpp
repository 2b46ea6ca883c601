#include "http/header.h"

#include "http/url.h"

#include <algorithm>

namespace tarnwick::http {

namespace {

// Names mostly come in one spelling, so an exact match is settled without folding case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || EqualFold(a, b));
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (SameName(key, name)) return value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (SameName(key, name)) out.push_back(value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (SameName(it->first, name)) {
      it->second.assign(value);
      fields_.erase(
          std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return SameName(f.first, name); }),
          fields_.end());
      return;
    }
  }
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // With no room left the fields move, and `name` or `value` may point into one of them.
  if (spare_.empty() || fields_.size() == fields_.capacity()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  Field& field = fields_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  field.first.assign(name);
  field.second.assign(value);
}

void Header::Truncate(std::size_t n) {
  while (fields_.size() > n) {
    Field& last = fields_.back();
    if (spare_.size() < kMostSpares && last.first.capacity() + last.second.capacity() <= kMostSpareBytes) {
      last.first.clear();
      last.second.clear();
      spare_.push_back(std::move(last));
    }
    fields_.pop_back();
  }
}

void Header::Overwrite(std::size_t index, std::string_view name, std::string_view value) {
  if (index >= fields_.size()) return Add(name, value);
  fields_[index].first.assign(name);
  fields_[index].second.assign(value);
}

void Header::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); }),
      fields_.end());
}

std::string_view Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

void Values::Set(std::string key, std::string value) {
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
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace tarnwick::http
