#include "http/header.h"

#include "http/url.h"

#include <algorithm>

namespace tarnwick::http {

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      it->second.assign(value);
      fields_.erase(
          std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
          fields_.end());
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Overwrite(std::size_t index, std::string_view name, std::string_view value) {
  if (index >= fields_.size()) return Add(name, value);
  fields_[index].first.assign(name);
  fields_[index].second.assign(value);
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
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
