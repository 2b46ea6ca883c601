// The drive's entry: authentication as the API does it, then the method.
#include "server/dav/dav.h"

#include "server/call.h"
#include "server/dav/common.h"
#include "server/reply.h"
#include "server/routes.h"

#include <string>

namespace tarnwick::server::dav {

namespace {

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

// Methods that change nothing: they authenticate as a GET does (no CSRF token asked of a session,
// no public write counted).
bool changesNothing(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND";
}

void serve(http::ResponseWriter& w, http::Request& r) {
  std::string method = r.Method;
  if (changesNothing(method)) r.Method = "GET";
  Authenticated who = authenticate(w, r);
  r.Method = method;
  if (!who.auth) {
    if (who.hold.count() > 0) return replyAfter(w, who.hold, who.auth.error(), nullptr);
    // Refused credentials: the client may ask its user again. A session's CSRF refusal is no
    // question of credentials.
    if (!r.Header.Get("Authorization").empty() || !IsFail(who.auth.error())) {
      if (!IsFail(who.auth.error())) return (void)errHandled(who.auth.error(), w, nullptr);
      return Challenge(w, who.auth.error().Text());
    }
    w.WriteHeader(403);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(who.auth.error().Text());
    return;
  }
  auto path = DrivePath(r.URL.Path);
  if (!path) return four04(w, r);
  auto target = TargetOf(std::move(*path));
  if (!target) {
    if (IsFail(target.error())) {
      w.WriteHeader(400);
      (void)w.Write(target.error().Text());
      return;
    }
    return (void)errHandled(target.error(), w, nullptr);
  }
  DavCall c{w, r, std::move(*who.auth), std::move(*target)};
  if (method == "OPTIONS") return Options(c);
  if (method == "PROPFIND") return Propfind(c);
  if (method == "PROPPATCH") return Proppatch(c);
  if (method == "MKCOL") return Mkcol(c);
  if (method == "GET" || method == "HEAD") return Get(c);
  if (method == "PUT") return Put(c);
  if (method == "DELETE") return Delete(c);
  if (method == "COPY") return CopyMove(c, false);
  if (method == "MOVE") return CopyMove(c, true);
  if (method == "LOCK") return LockMethod(c);
  if (method == "UNLOCK") return Unlock(c);
  w.Header().Set("Allow", std::string(kAllow));
  Reply(c, 405, "Method Not Allowed");
}

class DavHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { guarded(w, r, serve); }
};

}  // namespace

std::shared_ptr<http::Handler> Handler() {
  return std::make_shared<DavHandler>();
}

void Options(DavCall& c) {
  c.w.Header().Set("DAV", "1, 2");
  c.w.Header().Set("MS-Author-Via", "DAV");
  c.w.Header().Set("Allow", std::string(kAllow));
  Reply(c, 200);
}

}  // namespace tarnwick::server::dav
