// WebDAV under /v1/dav/: the users' file tree (the one /v1/file/ serves) as a network drive, with
// the API's authentication, rate limits and permission records.
//
// Replies are WebDAV's (status codes and multistatus XML), not JSend. A caller without credentials
// who is refused is asked for them (401 with a Basic challenge) so that drive clients send them; a
// signed-in caller is refused as the API refuses: an unreadable resource is not found (404), a
// readable one that may not be written is forbidden (403).
#pragma once

#include "http/response.h"

#include <memory>

namespace tarnwick::server::dav {

// The URL prefix of the drive.
inline constexpr std::string_view kPrefix = "/v1/dav";

// The handler of every method under the prefix, running each inside the panic guard.
std::shared_ptr<http::Handler> Handler();

}  // namespace tarnwick::server::dav
