#include "vaskrel/path.h"

#include "base/panic.h"

#include <vector>

namespace tarnwick::vaskrel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::pair<std::string, std::string> splitRootAndPath(std::string_view pattern) {
  if (pattern.empty()) throw Panic("vaskrel: invalid pattern ");
  std::string_view rest = pattern.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::string root(std::string_view path, int depth) {
  std::string segment;
  std::string rest(path);
  for (int i = 0; i < depth; ++i) {
    auto [r, p] = splitRootAndPath(rest);
    segment = std::move(r);
    rest = std::move(p);
  }
  return segment;
}

}  // namespace tarnwick::vaskrel
