/*
 * Rewrites slash-separated paths purely as text. A quick scan decides whether a path is already in
 * canonical form, and a path that fails it is split into elements, resolved on a stack and put
 * together again. The URL form adds a leading slash, runs that same cleaning and then restores a
 * trailing slash. No state is kept between calls.
 */
#include "base/path.h"

#include <utility>
#include <vector>

namespace tarnwick {

namespace {

// True when Clean would give `path` back as it is: no empty, "." or ".." element and no trailing
// slash (but for "/" and "."). Every request's path is cleaned several times, and almost every one
// is clean already.
bool alreadyClean(std::string_view path) {
  if (path == "/" || path == ".") return true;
  if (path.empty() || path.back() == '/') return false;
  // A rooted path starts at 1 so that the empty text before its first slash does not count as an
  // empty element. After the last element i becomes size + 1, which ends the loop.
  for (std::size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    // A relative "../a" also gets false here, and the full rebuild then yields the same text.
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not popped by a later one: "a/../../b" pushes and pops "a", keeps one ".."
      // and ends as "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);  // a relative path keeps leading ".."
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached by a relative path that cancels out, such as "a/..". A rooted one still holds its "/".
  if (out.empty()) return ".";
  return out;
}

std::string CleanOwned(std::string path) {
  if (alreadyClean(path)) return path;
  return Clean(std::string_view(path));
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Only one slash is taken off, so "/a//" still fails the scan.
  if (path.back() == '/' && path.size() > 1) path.remove_suffix(1);  // kept by CleanPath
  return alreadyClean(path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  if (path.front() == '/' && alreadyClean(path)) return std::string(path);
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.front() != '/') rooted += '/';
  rooted += path;
  std::string out = CleanOwned(std::move(rooted));
  // Cleaning dropped the trailing slash, so the original text is asked: "a/" gives "/a/", but
  // "/a/../" stays "/".
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  // One separator: a doubled one would make the usual clean join look unclean.
  if (a.back() != '/' && b.front() != '/') joined += '/';
  joined += b;
  // Both parts are cleaned as one path, so ".." in b removes elements of a: "a/b" and "../c" give
  // "a/c".
  return CleanOwned(std::move(joined));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" instead of "."; "a/b/" gives "a/b".
  return Clean(path.substr(0, slash + 1));
}

}  // namespace tarnwick
