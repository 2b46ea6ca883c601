/*
 * Picks a handler for a request by its path, and by host too once a host pattern is registered.
 * Registration fills a map and derives from it a list sorted by falling key length; a lookup walks
 * that list and stops at the first match. Outside CONNECT, an unclean path gets a redirect made on
 * the spot. Otherwise the tree's own match stands unless it is "/" or nothing, when the child tree
 * may be asked with the first segment removed. Link a child before registering its folder
 * patterns, since each implicit redirect fixes the tree's depth when it is made.
 */
#include "vaskrel/mux.h"

#include "base/panic.h"
#include "base/path.h"
#include "http/serve.h"
#include "http/url.h"
#include "vaskrel/path.h"

#include <algorithm>
#include <mutex>

namespace tarnwick::vaskrel {

namespace {

// A permanent redirect to a fixed target.
class redirectHandler : public http::Handler {
 public:
  redirectHandler(std::string url, int code) : url_(std::move(url)), code_(code) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { http::Redirect(w, r, url_, code_); }

 private:
  std::string url_;
  int code_;
};

// The implicit folder redirect inside a child tree: the target keeps the segments that selected the
// tree ("/" + root + url).
class childRedirectHandler : public http::Handler {
 public:
  childRedirectHandler(std::string url, int code, int depth)
      : url_(std::move(url)), code_(code), depth_(depth) {}
  // The request still carries its full path here: for /app1/docs at depth 1, root gives app1 and
  // url_ is /docs/, so the target is /app1/docs/.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    http::Redirect(w, r, "/" + root(r.URL.Path, depth_) + url_, code_);
  }

 private:
  std::string url_;
  int code_;
  int depth_;
};

class notFoundHandler : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { http::NotFound(w, r); }
};

http::Handler* notFound() {
  // One instance lives until the program ends, so a Route can point at it without owning it.
  static notFoundHandler handler;
  return &handler;
}

// The host without its port, as patterns name hosts.
std::string_view stripPort(std::string_view host) {
  if (host.empty()) return host;
  // [::1]:8080 gives [::1], brackets kept. Cutting at the last colon instead would split an
  // address that has no port.
  if (host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

void Mux::Handle(std::string_view pattern, std::shared_ptr<http::Handler> handler) {
  std::unique_lock lock(mu_);
  if (pattern.empty()) throw Panic("vaskrel: invalid pattern " + std::string(pattern));
  if (!handler) throw Panic("vaskrel: nil handler");
  std::string key(pattern);
  // An implicit redirect may be replaced by a later registration; only a second explicit one is
  // refused.
  if (auto it = m_.find(key); it != m_.end() && it->second.explicit_)
    throw Panic("vaskrel: multiple registrations for " + key);

  m_[key] = muxEntry{true, std::move(handler), key};
  if (pattern.front() != '/') hosts_ = true;

  if (pattern.back() == '/') {
    std::string shortened(pattern.substr(0, pattern.size() - 1));
    auto it = m_.find(shortened);
    if (it == m_.end() || !it->second.explicit_) {
      // A host is cut off the target: example.com/docs/ redirects to /docs/.
      std::string target = pattern.front() == '/' ? key : key.substr(std::min(key.find('/'), key.size()));
      std::shared_ptr<http::Handler> redirect;
      if (depth_ == 0) {
        redirect = std::make_shared<redirectHandler>(std::move(target), 301);
      } else {
        redirect = std::make_shared<childRedirectHandler>(std::move(target), 301, depth_);
      }
      m_[shortened] = muxEntry{false, std::move(redirect), key};
    }
  }

  // Rebuilt whole after each change of m_. The entry pointers stay good because an unordered_map
  // does not move its elements when it grows.
  byLength_.clear();
  for (const auto& [k, entry] : m_) byLength_.emplace_back(k, &entry);
  std::stable_sort(byLength_.begin(), byLength_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Mux::HandleFunc(std::string_view pattern,
                     std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  if (!fn) {
    Handle(pattern, nullptr);
    return;
  }
  Handle(pattern, std::make_shared<http::HandlerFunc>(std::move(fn)));
}

const Mux::muxEntry* Mux::match(std::string_view path) const {
  // Longest key first, so the first match wins; two keys of one length cannot both match.
  for (const auto& [key, entry] : byLength_) {
    // The pattern "/" leaves an empty shortened key in the map, which must match nothing.
    if (key.empty() || key.size() > path.size()) continue;
    if (key.back() == '/' ? path.starts_with(key) : path == key) return entry;
  }
  return nullptr;
}

Route Mux::handler(std::string_view host, std::string_view path) const {
  std::shared_lock lock(mu_);
  const muxEntry* entry = nullptr;
  if (hosts_) entry = match(std::string(stripPort(host)) + std::string(path));
  if (entry == nullptr) entry = match(path);
  if (entry == nullptr) return Route{notFound(), "", nullptr};
  return Route{entry->h.get(), entry->pattern, nullptr};
}

Route Mux::Handler(const http::Request& r) const {
  if (r.Method != "CONNECT" && !IsCleanPath(r.URL.Path)) {
    std::string clean = cleanPath(r.URL.Path);
    // A path that cleaning leaves as it was goes on to the lookup below, as redirecting it to
    // itself would loop.
    if (clean != r.URL.Path) {
      http::URL url = r.URL;
      url.Path = clean;
      url.RawPath.clear();
      Route route = handler(r.Host, clean);
      route.owned = std::make_shared<redirectHandler>(url.String(), 301);
      route.handler = route.owned.get();
      return route;
    }
  }
  Route route = handler(r.Host, r.URL.Path);
  // An empty path (the authority target of CONNECT) has no segment to hand to the child.
  if (childMux_ && !r.URL.Path.empty() && (route.pattern == "/" || route.pattern.empty())) {
    // /app1/js/a.js asks the child for /js/a.js; if /js/ matches there, the pattern reported is
    // /app1/js/. For "/" the segment is empty and this tree's route stands.
    auto [segment, rest] = splitRootAndPath(r.URL.Path);
    if (!segment.empty()) {
      Route child = childMux_->handler(r.Host, rest);
      child.pattern = "/" + segment + child.pattern;
      return child;
    }
  }
  return route;
}

void Mux::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.Target == "*") {
    if (r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  Route route = Handler(r);
  route.handler->ServeHTTP(w, r);
}

void Mux::SetChild(std::shared_ptr<Mux> child) {
  std::unique_lock lock(mu_);
  child->depth_ = depth_ + 1;
  childMux_ = std::move(child);
}

std::string Mux::Root(const http::Request& r) const {
  return root(r.URL.Path, depth_);
}

}  // namespace tarnwick::vaskrel
