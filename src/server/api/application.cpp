// The application API and application serving: signed-in users list the installed applications,
// administrators install, upgrade and uninstall them and list and fetch the available archives; an
// installed application's start page is served under /<id>/ with the page's own permission record.
#include "server/api/handlers.h"

#include "app/app.h"
#include "base/path.h"
#include "resource/resource.h"
#include "server/api/account_checks.h"
#include "server/reply.h"
#include "vaskrel/path.h"

#include <string>

namespace tarnwick::server {

namespace {

// An empty member counts as not given: an empty id makes GET list the installed applications but
// makes DELETE fail.
struct applicationInput {
  std::string ID;
  std::string File;  // an archive's name; the URL to fetch for the available archives
};
TW_JSON_RECORD(applicationInput, Member("id", &applicationInput::ID, OmitEmpty),
               Member("file", &applicationInput::File, OmitEmpty));

Error noWritePermission(const Call& c) {
  return NewFromErr(ErrNoWritePermission, boost::json::value(c.r.URL.Path));
}

// Shared by the handlers that take an archive name or a URL, so an empty file member fails before
// they call into app.
Result<applicationInput> inputWithFile(Call& c) {
  applicationInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.File.empty()) return Fail("JSON request must contain file property");
  return in;
}

boost::json::value catalogueJson(const std::map<std::string, app::App>& apps) {
  boost::json::object out;
  // The map is walked in key order and a Boost.JSON object keeps insertion order, so the reply
  // lists the ids sorted.
  for (const auto& [id, a] : apps) out[id] = ToJsonValue(a);
  return out;
}

// The not-found answer (the 404 page for browsers), as a handler's success.
Status notFound(Call& c) {
  four04(c.w, c.r);
  return Ok();
}

Status appRootServe(Call& c) {
  return serveApp(c, appHandler->Root(c.r));
}

}  // namespace

Status appGet(Call& c) {
  // The right is checked before the body is parsed, so a caller who may not read gets the
  // not-found answer even for malformed JSON.
  TW_TRY(mayRead(c, permission::InstalledApplicationsAPI()));
  applicationInput in;
  TW_TRY(parseJSON(c.r, in));
  if (!in.ID.empty()) {
    TW_TRY_ASSIGN(auto found, app::Get(in.ID));
    // An empty result is an unknown id; a failure of the lookup itself has already returned
    // through the macro.
    if (!found) return four04Fail(c.r.URL.String());
    respondJsend(c.w, {.Status = "success", .Data = ToJsonValue(*found)});
    return Ok();
  }
  TW_TRY_ASSIGN(auto apps, app::All());
  respondJsend(c.w, {.Status = "success", .Data = catalogueJson(apps)});
  return Ok();
}

Status appPost(Call& c) {
  TW_TRY(mayWrite(c, permission::InstalledApplicationsAPI(), noWritePermission(c)));
  TW_TRY_ASSIGN(applicationInput in, inputWithFile(c));
  TW_TRY_ASSIGN(app::App installed, app::Install(in.File, c.auth.UserName));
  // Set only once the install has succeeded, since an error needs its own status, and before
  // respondJsend, because the status goes out ahead of the body.
  c.w.WriteHeader(201);
  respondJsend(c.w, {.Status = "success", .Data = ToJsonValue(installed)});
  return Ok();
}

Status appPut(Call& c) {
  TW_TRY(mayWrite(c, permission::InstalledApplicationsAPI(), noWritePermission(c)));
  TW_TRY_ASSIGN(applicationInput in, inputWithFile(c));
  TW_TRY_ASSIGN(app::App upgraded, app::Upgrade(in.File, c.auth.UserName));
  respondJsend(c.w, {.Status = "success", .Data = ToJsonValue(upgraded)});
  return Ok();
}

Status appDelete(Call& c) {
  TW_TRY(mayWrite(c, permission::InstalledApplicationsAPI(), noWritePermission(c)));
  applicationInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.ID.empty()) return Fail("JSON request must contain the id property");
  TW_TRY(app::Uninstall(in.ID));
  respondJsend(c.w, {.Status = "success"});
  return Ok();
}

Status appAvailableGet(Call& c) {
  TW_TRY(mayRead(c, permission::AvailableApplicationsAPI()));
  TW_TRY_ASSIGN(app::Catalogue available, app::Available());
  if (available.failures.empty()) {
    respondJsend(c.w, {.Status = "success", .Data = catalogueJson(available.apps)});
  } else {
    // The reply still carries the applications found, with the failures beside them, so a partial
    // catalogue is not lost.
    respondJsend(c.w,
                 {.Status = "fail", .Data = catalogueJson(available.apps), .Failures = available.failures});
  }
  return Ok();
}

Status appAvailablePost(Call& c) {
  TW_TRY(mayWrite(c, permission::AvailableApplicationsAPI(), noWritePermission(c)));
  TW_TRY_ASSIGN(applicationInput in, inputWithFile(c));
  TW_TRY_ASSIGN(std::string name, app::PostAvailable(in.File));
  respondJsend(c.w, {.Status = "success", .Data = boost::json::value(name)});
  return Ok();
}

void appRootGet(http::ResponseWriter& w, http::Request& r) {
  // Only the application's own root: /<id> or /<id>/; everything else under the id is not found.
  if (vaskrel::splitRootAndPath(r.URL.Path).second != "/") {
    four04(w, r);
    return;
  }
  // Built once, on the first request that gets here, and shared by later ones; C++ makes this
  // initialisation thread-safe.
  static const HandlerFn serve = api(appRootServe);
  serve(w, r);
}

Status serveApp(Call& c, std::string_view id) {
  TW_TRY_ASSIGN(auto found, app::Get(id));
  if (!found) return notFound(c);
  if (found->Root.empty()) return Error("App " + std::string(id) + " has no root specified.");
  std::string url = found->Root;
  // The root may be given with or without the id in front. For id app1, v1/file/a.htm starts with
  // v1 and becomes /app1/v1/file/a.htm, which maps to application/app1/file/a.htm; a root already
  // starting with app1 is kept.
  if (vaskrel::splitRootAndPath(CleanPath(url)).first != id) url = JoinPath("/" + std::string(id), url);
  TW_TRY_ASSIGN(resource::File page, resource::NewFile(CleanPath(url)));
  // The page may be a missing entry, since NewFile does not fail on one; serveResource gets it as
  // it is.
  return serveResource(c, page);
}

}  // namespace tarnwick::server
