// The documentation pages: served to everybody alike, without looking at any credentials.
#include "server/api/handlers.h"

#include "resource/resource.h"
#include "server/reply.h"

namespace tarnwick::server {

void docsGet(http::ResponseWriter& w, http::Request& r) {
  Call c{w, r, Auth{}};
  auto file = resource::NewFile(r.URL.Path);
  if (errHandled(file, w, nullptr)) return;
  if (Status served = serveResource(c, *file); !served) errHandled(served.error(), w, nullptr);
}

}  // namespace tarnwick::server
