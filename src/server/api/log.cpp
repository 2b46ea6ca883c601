// The log API: administrators query the event log by type, time range, skip, limit and order.
#include "server/api/handlers.h"

#include "log/log.h"
#include "permission/permission.h"
#include "server/reply.h"

#include <vector>

namespace tarnwick::server {

namespace {

// The input: {"iter": <query>}. Bounds of the query are kept in compact form (the form stored keys
// are written in); no "iter" is the empty query, every entry oldest first.
struct logInput {
  log::Iter Iter;
};
TW_JSON_RECORD(logInput, Member("iter", &logInput::Iter));

}  // namespace

Status logGet(Call& c) {
  permission::Fixed api(permission::LogAPI());
  if (Status readable = tryRead(c.auth, api); !readable) {
    // Anyone but an administrator is answered as if there were no log.
    if (!IsEqual(readable.error(), Err404)) return readable;
    four04(c.w, c.r);
    return Ok();
  }
  logInput in;
  TW_TRY(parseJSON(c.r, in));
  TW_TRY_ASSIGN(std::vector<log::Log> entries, log::Get(in.Iter));
  respondJsend(c.w, {"success", ToJsonValue(entries)});
  return Ok();
}

}  // namespace tarnwick::server
