// The root page and the first-run form.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void rootGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void rootPost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
