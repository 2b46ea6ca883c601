// The authentication API: GET /v1/auth/ answers with the caller's `Auth`.
#include "server/api/handlers.h"

#include "server/reply.h"

namespace tarnwick::server {

Status authGet(Call& c) {
  respondJsendCompact(c.w, AuthJson(c.auth));
  return Ok();
}

}  // namespace tarnwick::server
