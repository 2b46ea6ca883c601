#include "server/seams.h"

#include "resource/resource.h"

#include <optional>

namespace tarnwick::server::seams {

// Seam: app::Install("home.zip", owner). Until the catalogue exists the first run installs nothing.
Status InstallHomeApp(std::string_view) {
  return Ok();
}

// Seam: app::Get(appId) and, when installed, serveApp(w, r, appId, auth). Until the catalogue exists
// no application is installed.
Result<bool> ServeHomeApp(http::ResponseWriter&, http::Request&, std::string_view, const Auth&) {
  return false;
}

Result<ResourceFile> PublicResourceFile(std::string_view url) {
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(url));
  TW_TRY_ASSIGN(permission::Permission prm, file.Permission());
  return ResourceFile{file.Filepath(), !file.IsDir() && prm.CanRead(std::nullopt)};
}

}  // namespace tarnwick::server::seams
