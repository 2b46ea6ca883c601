#include "server/seams.h"

#include "app/app.h"
#include "resource/resource.h"
#include "server/api/handlers.h"

#include <sys/stat.h>

#include <cerrno>

#include <optional>

namespace tarnwick::server::seams {

// A data directory without the home application's archive installs nothing: the root page then serves
// the public start page to signed-in users too.
Status InstallHomeApp(std::string_view owner) {
  struct stat st;
  if (::stat("application/available/home.zip", &st) != 0 && errno == ENOENT) return Ok();
  TW_TRY(app::Install("home.zip", owner));
  return Ok();
}

Result<bool> ServeHomeApp(http::ResponseWriter& w, http::Request& r, std::string_view appId,
                          const Auth& auth) {
  TW_TRY_ASSIGN(auto installed, app::Get(appId));
  if (!installed) return false;
  Call c{w, r, auth};
  TW_TRY(serveApp(c, appId));
  return true;
}

Result<ResourceFile> PublicResourceFile(std::string_view url) {
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(url));
  TW_TRY_ASSIGN(permission::Permission prm, file.Permission());
  return ResourceFile{file.Filepath(), !file.IsDir() && prm.CanRead(std::nullopt)};
}

}  // namespace tarnwick::server::seams
