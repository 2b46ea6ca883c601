// The settings API.
// Not built yet: every handler answers with the not-found reply.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

void settingsGet(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void settingsPut(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}
void settingsDelete(http::ResponseWriter& w, http::Request& r) {
  four04(w, r);
}

}  // namespace tarnwick::server
