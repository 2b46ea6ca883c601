// Lexical path helpers ("/" separated); nothing here touches the file system. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The canonical form of a URL path: "/" for an empty path, a leading "/" added, runs of slashes as
// one, "." removed, ".." removing the segment before it (dropped at the root), and a trailing slash
// kept when the result is not "/".
std::string CleanPath(std::string_view path);
// True when CleanPath gives `path` back as it is (nearly every request's path).
bool IsCleanPath(std::string_view path);

// The shortest lexically equal path: runs of slashes as one, "." removed, ".." removing the segment
// before it (dropped at a leading "/", kept at the start of a relative path), no trailing slash;
// "." for an empty result.
std::string Clean(std::string_view path);
// The same for a path the caller gives up: a path that is clean already (nearly every one) is handed
// back without a copy.
std::string CleanOwned(std::string path);

// `a` and `b` joined by "/" and cleaned; an empty element is skipped, and "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The last element ("c" of "a/b/c", trailing slashes ignored); "." for "", "/" for all slashes.
std::string BaseName(std::string_view path);

// All but the last element, cleaned ("a/b" of "a/b/c"); "." when there is no slash.
std::string DirName(std::string_view path);

}  // namespace tarnwick
