// The backup API.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void backupGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void backupPost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
