// The user API.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void userGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void userPost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void userPut(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void userDelete(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
