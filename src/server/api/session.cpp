// The session API.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void sessionGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void sessionPost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void sessionDelete(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
