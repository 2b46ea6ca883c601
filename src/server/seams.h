// Calls from the server frame into the application catalogue, and the public-file lookup of the 404
// page. All are safe to call from any thread.
#pragma once

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"
#include "server/auth.h"

#include <string>
#include <string_view>

namespace tarnwick::server::seams {

// The first run's last step: installs the home application from "home.zip" with `owner`
// (app::Install), when that archive is in application/available. Its error ends the first run's request.
Status InstallHomeApp(std::string_view owner);

// The root page of a signed-in user: looks the application `appId` up and, when it is installed,
// serves its start page for `auth` and gives true. Gives false when it is not installed (the root
// then serves the public start page); an error of the lookup when nothing was written.
Result<bool> ServeHomeApp(http::ResponseWriter& w, http::Request& r, std::string_view appId,
                          const Auth& auth);

// The file under the data directory that the resource URL `url` names, and whether the public
// (no user) may read it. Errors when the resource or its permission record cannot be read.
struct ResourceFile {
  std::string path;
  bool publicReadable = false;
};
Result<ResourceFile> PublicResourceFile(std::string_view url);

}  // namespace tarnwick::server::seams
