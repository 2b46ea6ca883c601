/*
 * Looks up a media type by file extension in one hash map, which the first lookup builds and later
 * ones only read. Keys carry the leading dot and are in lower case, whether they come from the
 * literals or from the system file, so a lookup that misses with the extension as given is tried
 * once more lowered.
 */
#include "http/mime.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace tarnwick::http {

namespace {

// Tests only the start of `type`, so "text/csv" becomes "text/csv; charset=utf-8" while
// "application/json" is returned as it came.
std::string WithCharset(std::string type) {
  if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The step through unsigned char is needed because tolower is undefined for negative values
  // other than EOF, which a plain char above 0x7f may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The language runs a local static's initialiser once even when threads race to it. The map is
// const afterwards, so readers need no lock.
const std::unordered_map<std::string, std::string>& Table() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    // The system's list extends and overrides the built-in one.
    std::ifstream in("/etc/mime.types");
    std::string line;
    // If the file could not be opened, the first getline fails and the built-in entries stand
    // alone.
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // Blank and comment-only lines end here. A line such as "text/x-c c h" yields one type and
      // the keys ".c" and ".h"; a type listed without extensions adds nothing.
      if (!(fields >> type)) continue;
      while (fields >> ext) t["." + Lower(ext)] = WithCharset(type);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty() || ext[0] != '.') return {};
  const auto& table = Table();
  if (auto it = table.find(std::string(ext)); it != table.end()) return it->second;
  // ".HTML" misses above and is found here as ".html".
  if (auto it = table.find(Lower(ext)); it != table.end()) return it->second;
  return {};
}

}  // namespace tarnwick::http
