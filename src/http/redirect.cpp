/*
 * Writes the redirect and not-found replies. Redirect resolves the target first, then sets the
 * header, the status and, for GET, a short HTML body; the header has to come first because it is
 * fixed at the first body write. Only "Location" gets the percent-escaped target, while the link
 * in the body is HTML-escaped.
 */
#include "http/redirect.h"

#include "base/path.h"
#include "base/text.h"
#include "http/status.h"

#include <fmt/format.h>

#include <cctype>
#include <string>

namespace tarnwick::http {

namespace {

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "scheme:" before any "/": the target names its own scheme and is left as it is.
bool HasScheme(std::string_view url) {
  // A colon after a slash belongs to the path, so "a/b:c" is relative. colon > 0 also ensures that
  // url[0] exists.
  auto colon = url.find(':');
  auto slash = url.find('/');
  return colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash) &&
         std::isalpha(static_cast<unsigned char>(url[0]));
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_text, int code) {
  std::string url(url_text);
  bool has_host = url.rfind("//", 0) == 0;
  if (!HasScheme(url) && !has_host) {
    std::string oldpath = r.URL.Path.empty() ? "/" : r.URL.Path;
    if (url.empty() || url[0] != '/') {
      // "/a/b" gives the folder "/a/". Without a slash, npos + 1 wraps to 0 and the folder is
      // empty.
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    std::string query;
    // The query is set aside so that Clean does not touch slashes or dots inside it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = Clean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Header& h = w.Header();
  // Read before the type is set below, since the body is written only if the handler had set none.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.Method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(code)));
  }
}

void NotFound(ResponseWriter& w, const Request&) {
  WriteError(w, "404 page not found", 404);
}

}  // namespace tarnwick::http
