// The application API and application serving.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void appGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appPost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appPut(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appDelete(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appAvailableGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appAvailablePost(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void appRootGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
