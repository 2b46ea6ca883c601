// The root page: the first-run form while the first administrator is missing, afterwards the
// signed-in user's home application or the public start page.
#include "base/text.h"
#include "http/serve.h"
#include "log/log.h"
#include "ratelimit/ratelimit.h"
#include "resource/resource.h"
#include "server/api/handlers.h"
#include "server/first_run.h"
#include "server/helpers.h"
#include "server/reply.h"
#include "server/seams.h"
#include "server/startup.h"
#include "setting/setting.h"

#include <string>
#include <string_view>

namespace tarnwick::server {

namespace {

// Ends with the main element still open, so that firstRunPage can put an error paragraph next and
// then append kPageTail, which closes main, body and html.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tarnwick</title>
<style>
body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
main { max-width: 26rem; margin: 4rem auto; padding: 2rem; background: #fff; border-radius: 8px;
       box-shadow: 0 1px 4px rgba(0, 0, 0, .12); }
h1 { font-size: 1.4rem; margin-top: 0; }
h2 { font-size: 1.1rem; }
label { display: block; margin-top: 1rem; font-weight: 600; }
input { box-sizing: border-box; width: 100%; padding: .5rem; margin-top: .3rem; font: inherit; }
button { margin-top: 1.5rem; padding: .5rem 1.5rem; font: inherit; }
.error { color: #c00; }
</style>
</head>
<body>
<main>
<h1>Welcome to your new tarnwick instance!</h1>
<p>Before this instance can be used, the first administrative user must be set up.</p>
<h2>Choose a username and password</h2>
)";

// The form posts back to "/", where rootPost reads the fields by the names "username" and
// "password"; renaming an input here means changing the FormValue calls there too.
constexpr std::string_view kPageTail = R"(<form id="login" name="login" action="/" method="post">
<label for="username">Username</label>
<input type="text" id="username" name="username" placeholder="Enter Username" autocomplete="username">
<label for="password">Password</label>
<input type="password" id="password" name="password" placeholder="Enter Password" autocomplete="new-password">
<button type="submit">Submit</button>
</form>
</main>
</body>
</html>
)";

// The first-run page, with the error line only when `error` is not empty. Status 200.
void firstRunPage(http::ResponseWriter& w, std::string_view error) {
  std::string page(kPageHead);
  if (!error.empty()) {
    page += "<p class=\"error\">An error occurred when processing your login: <b>";
    // The text lands inside markup, so it goes through HtmlEscape first: a bare "<" in it would
    // start a tag.
    page += HtmlEscape(error);
    page += "</b></p>\n";
  }
  page += kPageTail;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The same URL later gives the home application or the start page, so a stored copy of the form
  // must not be shown again.
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Write(page);  // the page is fixed: a failed write is the connection's, not the page's
}

// Tries the user's home application first and falls back to the file named by the PublicRootFile
// setting, which also serves visitors who are not signed in or have no HomeApp.
Status rootServe(Call& c) {
  if (c.auth.User && !c.auth.User->HomeApp.empty()) {
    TW_TRY_ASSIGN(bool served, seams::ServeHomeApp(c.w, c.r, c.auth.User->HomeApp, c.auth));
    // False means that the application is not installed and nothing was written, so the public
    // file can still be the whole reply.
    if (served) return Ok();
  }
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(setting::String("PublicRootFile")));
  return serveResource(c, file);
}

}  // namespace

// The flag is read on each request, so this route moves from the form to the normal page as soon
// as it is cleared, without a restart.
void rootGet(http::ResponseWriter& w, http::Request& r) {
  if (firstRun) {
    firstRunPage(w, "");
    return;
  }
  // Built on the first request that gets here and shared by later ones; the language makes this
  // initialisation run once even when requests race.
  static const HandlerFn signedIn = api(rootServe);
  signedIn(w, r);
}

void rootPost(http::ResponseWriter& w, http::Request& r) {
  // Outside the first run a post is answered as not found, before any form value is read, so the
  // form cannot make a further administrator.
  if (!firstRun) {
    four04(w, r);
    return;
  }
  // Limited like a logon: each failed attempt counts against the address.
  const std::string address = ipAddress(r);
  const double limit = setting::Float("LogonAttemptRateLimit");
  // Checked before makeFirstAdmin, so an address over its limit gets no try at all; a refused
  // request returns below without being counted again.
  Result<ratelimit::Check> check = ratelimit::OverLimit(address, ratelimit::kAuthentication, limit);
  if (errHandled(check, w, nullptr)) return;
  if (check->Over()) {
    w.DelayReply(check->delay);
    firstRunPage(w, check->refusal->Text());
    return;
  }
  Status made = makeFirstAdmin(r.FormValue("username"), r.FormValue("password"));
  if (!made) {
    // Only a failed creation is counted. If the counting itself fails, that is logged and the
    // visitor still gets the form with the creation error.
    if (Status counted = ratelimit::InsertAttempt(address, ratelimit::kAuthentication, limit); !counted)
      log::Error(counted.error());
    // A failure (IsFail) is only shown on the page; any other error is shown and logged too.
    if (!IsFail(made.error())) log::Error(made.error());
    firstRunPage(w, made.error().Text());
    return;
  }
  // Browsers follow a 302 after a post with a GET, so reloading the resulting page does not send
  // the password again.
  http::Redirect(w, r, "/", 302);
}

}  // namespace tarnwick::server
