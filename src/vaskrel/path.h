// Path helpers of the route tree: lexical cleaning and splitting off the first segment.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::vaskrel {

// The canonical form of a URL path: "/" for an empty path, a leading "/", runs of slashes as one,
// "." removed, ".." removing the segment before it (dropped at the root), and a trailing slash
// kept when the result is not "/".
std::string cleanPath(std::string_view path);

// Drops one leading "/" and splits the rest at its first "/": gives the root segment and "/" followed
// by the remainder ("/" when no "/" remains): /app1/js/a.js gives (app1, /js/a.js), /app1 gives
// (app1, /), / gives ("", /). The one split of a path's first segment for the route tree, the server
// and the resource paths; an empty pattern is a defect of the caller and raises `tarnwick::Panic`
// ("Invalid pattern").
std::pair<std::string, std::string> splitRootAndPath(std::string_view pattern);

// The root segment of `path` after `depth` splits ("" for depth 0): for /app1/js/a.js, app1 at
// depth 1 and js at depth 2.
std::string root(std::string_view path, int depth);

}  // namespace tarnwick::vaskrel
