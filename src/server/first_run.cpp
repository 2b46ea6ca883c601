#include "server/first_run.h"

#include "server/startup.h"
#include "user/user.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarnwick::server {

Status makeFirstAdmin(std::string_view userName, std::string_view password) {
  if (!firstRun)
    return Fail(
        "The tarnwick core/user.ds datastore has already been initiated, and the First Admin has already "
        "been created. Another cannot be created using this method.");
  for (const char* folder : {"application", "application/available", "file", "datastore"}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::System(std::string("mkdir ") + folder, ec.value());
  }
  user::User admin;
  admin.Password = password;
  admin.Admin = true;
  TW_TRY(user::New(userName, admin));
  // The permissions of the core application's files and the home application's install join here
  // with the first-run page.
  firstRun = false;
  return Ok();
}

}  // namespace tarnwick::server
