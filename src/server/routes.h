// The route table: the root tree and its child tree of application paths, and the per-pattern
// dispatch by method inside the panic guard.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "vaskrel/mux.h"

#include <functional>
#include <memory>
#include <string_view>

namespace tarnwick::server {

using HandlerFn = std::function<void(http::ResponseWriter&, http::Request&)>;

// One pattern's handlers by method. The method is compared exactly ("GET", "POST", "PUT",
// "DELETE"); a method without a handler, and every other method, is answered by `four04`.
// Every handler runs inside the panic guard: a `tarnwick::Panic` (or any other exception outside
// the defect family) is answered as a 500 error and serving goes on; a program defect
// (std::logic_error and its kin, bad_optional_access, bad_variant_access, bad_cast, bad_any_cast)
// is logged as "Runtime Error" with a stack dump on standard output and stops the process.
class methodHandler : public http::Handler {
 public:
  HandlerFn get;
  HandlerFn post;
  HandlerFn put;
  HandlerFn delete_;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

// Runs `handler` inside the panic guard.
void guarded(http::ResponseWriter& w, http::Request& r, const HandlerFn& handler);

// The two trees; built by setupRoutes and read-only afterwards.
extern std::shared_ptr<vaskrel::Mux> rootHandler;
extern std::shared_ptr<vaskrel::Mux> appHandler;

// The requests whose body, when the client ends it early, is still handled with the bytes that
// came (a resumable upload's piece): the HTTP server's KeepCutBody.
bool keepsCutBody(std::string_view method, std::string_view target);

// Builds both trees with every route of the server. Run once, before serving.
void setupRoutes();

// Installs the handlers of fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL): they print
// "Runtime Error: " and the faulting thread's stack to standard output and exit with status 1.
void installFatalSignalHandlers();

// The current thread's stack, one frame a line, cut at `limit` bytes.
std::string stackDump(std::size_t limit = 1 << 20);

}  // namespace tarnwick::server
