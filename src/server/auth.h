// The outcome of authenticating a request: who is asking. Authentication itself fills in the
// user, token and session records; the replies need only the type and the user name.
#pragma once

#include <string>

namespace tarnwick::server {

struct Auth {
  std::string Type = "none";  // "none", "basic", "token" or "session"
  std::string UserName;       // empty for "none"
};

}  // namespace tarnwick::server
