/*
 * Splits URL paths into a first segment and the rest, repeating the split once per tree level, and
 * hands cleaning on to CleanPath.
 */
#include "vaskrel/path.h"

#include "base/panic.h"
#include "base/path.h"

namespace tarnwick::vaskrel {

std::string cleanPath(std::string_view path) {
  return CleanPath(path);
}

std::pair<std::string, std::string> splitRootAndPath(std::string_view pattern) {
  if (pattern.empty()) throw Panic("Invalid pattern");
  if (pattern.front() == '/') pattern.remove_prefix(1);
  size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) return {std::string(pattern), "/"};
  return {std::string(pattern.substr(0, slash)), std::string(pattern.substr(slash))};
}

std::string root(std::string_view path, int depth) {
  std::string segment;
  std::string rest(path);
  // The rest of a split begins with "/", so only an empty starting path can throw; /app1 at depth
  // 2 gives "".
  for (int i = 0; i < depth; ++i) {
    auto [r, p] = splitRootAndPath(rest);
    segment = std::move(r);
    rest = std::move(p);
  }
  return segment;
}

}  // namespace tarnwick::vaskrel
