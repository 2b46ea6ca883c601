// The shape of an API handler: a function of one call that authenticates nothing itself and returns
// its error instead of answering it.
//
//   root.Handle("/v1/auth/", methods(api(authGet)));
//   Status datastoreGet(Call& c) {
//     TW_TRY_ASSIGN(auto file, resource::NewFile(c.r.URL.Path));
//     TW_TRY(tryRead(c.auth, file));  // before reading input: an unreadable resource is a 404
//     ...
//     respondJsend(c.w, {"success", data});
//     return Ok();
//   }
//
// `api` authenticates once, runs the function and answers any error it returns through `errHandled`.
// A function that returns an error must not have written a reply.
#pragma once

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "server/auth.h"
#include "server/routes.h"

#include <chrono>

namespace tarnwick::server {

// One request as a handler sees it once its requester is known.
struct Call {
  http::ResponseWriter& w;
  http::Request& r;
  Auth auth;
};

using ApiFn = Status (*)(Call&);

// The route handler of `fn`: authenticates the request (a failure is answered without calling `fn`,
// a rate-limit refusal after its hold), then runs `fn` and answers its error, if any.
HandlerFn api(ApiFn fn);

// Answers `err` through `errHandled` once `delay` has passed, without holding a thread meanwhile.
// Every rate-limit refusal goes through here.
void replyAfter(http::ResponseWriter& w, std::chrono::milliseconds delay, const Error& err, const Auth* auth);

}  // namespace tarnwick::server
