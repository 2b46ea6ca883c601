/*
 * Builds the two route trees and runs the handler of a matched route inside a guard against
 * exceptions. A methodHandler picks the function for the request's method and passes it to
 * guarded, which either answers a thrown fault with an error reply or stops the process for a
 * defect. The upload route has its own dispatcher because it takes other methods, but it uses the
 * same guard. Faults raised as signals bypass the guard and end in onFatalSignal. setupRoutes has
 * to run before the server is given rootHandler.
 */
#include "server/routes.h"

#include "base/panic.h"
#include "log/log.h"
#include "server/api/handlers.h"
#include "server/call.h"
#include "server/dav/dav.h"
#include "server/helpers.h"
#include "server/reply.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <variant>

namespace tarnwick::server {

// Null until setupRoutes runs. Init calls that and Main copies the pointer into the server
// options, so Init must come before Main.
std::shared_ptr<vaskrel::Mux> rootHandler;
std::shared_ptr<vaskrel::Mux> appHandler;

namespace {

// A fault raised explicitly: answered 500, serving goes on.
void recovered(http::ResponseWriter& w, std::string_view what) {
  // The guard knows only the writer and the request, not who is signed in, hence the null auth.
  errHandled(Error("Tarnwick panicked on " + std::string(what) + " and has recovered"), w, nullptr);
}

// A defect of the program: logged, dumped, and the process stops.
[[noreturn]] void defect(std::string_view what) {
  log::NewEntry(log::kTypeRuntimeError, what);
  std::string dump = stackDump();
  // 15 is the length of the prefix without its terminating zero; change both together.
  std::fwrite("Runtime Error: ", 1, 15, stdout);
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout may be buffered, so the dump is pushed out before halt ends the process.
  std::fflush(stdout);
  halt(what);
}

// A method left out, or given as nullptr to keep the later arguments in place, becomes an empty
// HandlerFn, which ServeHTTP answers with four04.
std::shared_ptr<methodHandler> methods(HandlerFn get, HandlerFn post = nullptr, HandlerFn put = nullptr,
                                       HandlerFn del = nullptr) {
  auto h = std::make_shared<methodHandler>();
  h->get = std::move(get);
  h->post = std::move(post);
  h->put = std::move(put);
  h->delete_ = std::move(del);
  return h;
}

void onFatalSignal(int sig) {
  static const char kPrefix[] = "Runtime Error: ";
  (void)!write(STDOUT_FILENO, kPrefix, sizeof kPrefix - 1);
  const char* name = strsignal(sig);
  (void)!write(STDOUT_FILENO, name, std::strlen(name));
  (void)!write(STDOUT_FILENO, "\n", 1);
  void* frames[128];
  int n = backtrace(frames, 128);
  // Writes the frames straight to the descriptor. backtrace_symbols, as used in stackDump, would
  // allocate, and the heap may be damaged or locked at the moment of the fault.
  backtrace_symbols_fd(frames, n, STDOUT_FILENO);
  // Skips exit handlers and static destructors, which should not run on a broken state.
  _exit(1);
}

}  // namespace

std::string stackDump(std::size_t limit) {
  void* frames[256];
  int n = backtrace(frames, 256);
  std::string out;
  // Gives one allocated block for all the strings, so a single free releases it; on failure it is
  // null and each frame is shown as "?".
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
    // Stops at the first line that reaches the limit, and the resize below trims the excess: with
    // a limit of 100 and lines of 61 bytes, two lines make 122, cut to 100.
    if (out.size() >= limit) break;
  }
  std::free(symbols);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The order of the clauses matters: the defect types derive from std::exception, so below the
// general clause they would be answered and serving would go on. For example, std::out_of_range is
// a logic_error and stops the process, while std::runtime_error gets a 500. The bad_* types are
// not logic errors and need clauses of their own.
void guarded(http::ResponseWriter& w, http::Request& r, const HandlerFn& handler) {
  try {
    handler(w, r);
  } catch (const Panic& p) {
    recovered(w, p.what());
  } catch (const std::logic_error& e) {
    defect(e.what());
  } catch (const std::bad_optional_access& e) {
    defect(e.what());
  } catch (const std::bad_variant_access& e) {
    defect(e.what());
  } catch (const std::bad_cast& e) {  // bad_any_cast is one of these
    defect(e.what());
  } catch (const std::exception& e) {
    recovered(w, e.what());
  } catch (...) {
    recovered(w, "an unknown fault");
  }
}

void methodHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const HandlerFn* chosen = nullptr;
  if (r.Method == "GET") {
    chosen = &get;
  } else if (r.Method == "POST") {
    chosen = &post;
  } else if (r.Method == "PUT") {
    chosen = &put;
  } else if (r.Method == "DELETE") {
    chosen = &delete_;
  }
  // Null means a method outside the four, such as PATCH; an empty function means that this pattern
  // has no handler for it. Calling an empty one would throw bad_function_call and give a 500
  // instead of not found.
  if (chosen == nullptr || !*chosen) {
    guarded(w, r, four04);
    return;
  }
  guarded(w, r, *chosen);
}

namespace {

// /v1/upload/ speaks the tus protocol, whose methods the method table does not have.
class uploadHandler : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // OPTIONS goes to uploadOptions directly, without the api wrapper that the other upload
    // methods pass through.
    if (r.Method == "OPTIONS") return guarded(w, r, uploadOptions);
    if (r.Method == "POST" || r.Method == "HEAD" || r.Method == "PATCH" || r.Method == "DELETE")
      return guarded(w, r, call_);
    guarded(w, r, four04);
  }

 private:
  // Wrapped once, when the route is built; uploadCall receives all four methods let through above.
  HandlerFn call_ = api(uploadCall);
};

}  // namespace

// Main installs this as the server's KeepCutBody. PATCH on "/v1/upload/abc" gives true; a POST
// there, or a path without the slash after "upload", gives false.
bool keepsCutBody(std::string_view method, std::string_view target) {
  return method == "PATCH" && target.starts_with("/v1/upload/");
}

void setupRoutes() {
  rootHandler = std::make_shared<vaskrel::Mux>();
  vaskrel::Mux& root = *rootHandler;
  root.Handle("/", methods(rootGet, rootPost));
  root.Handle("/v1/file/", methods(api(fileGet), api(filePost), api(filePut), api(fileDelete)));
  root.Handle("/v1/datastore/",
              methods(api(datastoreGet), api(datastorePost), api(datastorePut), api(datastoreDelete)));
  // The nullptr holds the place of POST, so that propertiesPut lands on PUT.
  root.Handle("/v1/properties/", methods(api(propertiesGet), nullptr, api(propertiesPut)));
  root.Handle("/docs/", methods(docsGet));
  root.Handle("/v1/auth/", methods(api(authGet)));
  root.Handle("/v1/auth/session/", methods(api(sessionGet), api(sessionPost), nullptr, api(sessionDelete)));
  root.Handle("/v1/application/", methods(api(appGet), api(appPost), api(appPut), api(appDelete)));
  root.Handle("/v1/application/available/", methods(api(appAvailableGet), api(appAvailablePost)));
  root.Handle("/v1/settings/", methods(api(settingsGet), nullptr, api(settingsPut), api(settingsDelete)));
  root.Handle("/v1/auth/user/", methods(api(userGet), api(userPost), api(userPut), api(userDelete)));
  root.Handle("/v1/auth/token/", methods(tokenGet, api(tokenPost), nullptr, api(tokenDelete)));
  root.Handle("/v1/log/", methods(api(logGet)));
  root.Handle("/v1/backup/", methods(api(backupGet), api(backupPost)));
  root.Handle("/v1/upload/", std::make_shared<uploadHandler>());
  // WebDAV dispatches every method itself (PROPFIND, LOCK, ...), inside the panic guard.
  root.Handle("/v1/dav/", dav::Handler());

  appHandler = std::make_shared<vaskrel::Mux>();
  // The child is attached while still empty; the routes below are added to the same object through
  // `app`.
  rootHandler->SetChild(appHandler);
  vaskrel::Mux& app = *appHandler;
  app.Handle("/", methods(appRootGet));
  app.Handle("/v1/file/", methods(api(fileGet), api(filePost), api(filePut), api(fileDelete)));
  app.Handle("/v1/datastore/",
             methods(api(datastoreGet), api(datastorePost), api(datastorePut), api(datastoreDelete)));
  // The application tree ends here: sign-in, settings, log, backup, upload and WebDAV routes are
  // registered on the root tree only.
  app.Handle("/v1/properties/", methods(api(propertiesGet), nullptr, api(propertiesPut)));
}

void installFatalSignalHandlers() {
  // backtrace loads its unwinder on first use; do that now, outside any signal handler.
  void* frame[1];
  backtrace(frame, 1);
  // A stack overflow leaves no room for the handler on the normal stack, so it gets this one;
  // static, because it must outlive this call.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  // SA_ONSTACK selects the alternate stack. SA_RESETHAND restores the default action on entry, so
  // a repeated fault inside the handler ends the process instead of entering it again.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

}  // namespace tarnwick::server
