// The route tree: a pattern multiplexer with longest-pattern matching, redirects for unclean paths
// and for folder patterns asked for without their trailing slash, and an optional child tree that
// serves every path whose first segment the parent does not claim, with that segment removed.
//
// Registration takes the tree's lock exclusively and lookups take it shared, so a tree may be read
// by any number of request threads; trees are filled before serving starts. Faults of registration
// (bad pattern, missing handler, a second registration) raise `tarnwick::Panic` ("vaskrel: ...").
#pragma once

#include "http/request.h"
#include "http/response.h"

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::vaskrel {

// A handler chosen for a request and the pattern that chose it. `handler` is never null; it stays
// valid while the tree lives, or while `owned` holds it (a redirect made for this one request).
struct Route {
  http::Handler* handler = nullptr;
  std::string pattern;
  std::shared_ptr<http::Handler> owned;
};

class Mux : public http::Handler {
 public:
  Mux() = default;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  void Handle(std::string_view pattern, std::shared_ptr<http::Handler> handler);
  void HandleFunc(std::string_view pattern, std::function<void(http::ResponseWriter&, http::Request&)> fn);

  // Answers the "*" target with 400 (and "Connection: close" over HTTP/1.1), else runs `Handler`'s choice.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The handler and pattern for `r`, without running it.
  Route Handler(const http::Request& r) const;

  // Makes `child` this tree's child, one level deeper. The child must outlive this tree's use.
  void SetChild(std::shared_ptr<Mux> child);
  // The path segment that selected this tree: for a child of depth 1, the first segment of the path.
  std::string Root(const http::Request& r) const;

 private:
  struct muxEntry {
    bool explicit_ = false;
    std::shared_ptr<http::Handler> h;
    std::string pattern;
  };
  // Longest key that matches `path`; none gives a null handler.
  const muxEntry* match(std::string_view path) const;
  Route handler(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, muxEntry> m_;
  std::vector<std::pair<std::string, const muxEntry*>> byLength_;  // keys of m_, longest first
  bool hosts_ = false;
  int depth_ = 0;
  std::shared_ptr<Mux> childMux_;
};

}  // namespace tarnwick::vaskrel
