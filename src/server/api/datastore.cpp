// The datastore API.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void datastoreGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void datastorePost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void datastorePut(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void datastoreDelete(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
