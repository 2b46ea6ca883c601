/*
 * Wraps a handler function so that it runs only once its request is authenticated, and sends both
 * kinds of failure, a refused authentication and an error the function returns, to the same error
 * reply.
 */
#include "server/call.h"

#include "server/reply.h"

#include <utility>

namespace tarnwick::server {

HandlerFn api(ApiFn fn) {
  return [fn](http::ResponseWriter& w, http::Request& r) {
    Call c{w, r, {}};
    std::chrono::milliseconds hold{0};
    if (Status known = authenticate(w, r, c.auth, hold); !known) {
      // No auth is passed on, because a failed `authenticate` leaves `c.auth` unspecified.
      replyAfter(w, hold, known.error(), nullptr);
      return;
    }
    if (Status done = fn(c); !done) errHandled(done.error(), w, &c.auth);
  };
}

void replyAfter(http::ResponseWriter& w, std::chrono::milliseconds delay, const Error& err,
                const Auth* auth) {
  // The connection holds the reply on a timer; no thread waits.
  if (delay.count() > 0) w.DelayReply(delay);
  errHandled(err, w, auth);
}

}  // namespace tarnwick::server
