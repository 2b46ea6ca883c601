// The first run: making the first administrator of a fresh data directory.
#pragma once

#include "base/error.h"

#include <string_view>

namespace tarnwick::server {

// During the first run only (`firstRun`): creates the folders "application",
// "application/available", "file" and "datastore", then the administrator `userName` with
// `password` (the user store's failures come back as they are), and ends the first run. Outside the
// first run, a failure. Steps are not undone on failure: once the user exists, the first run is over
// at the next start-up. Two calls at once can both pass the first-run check; the user store then
// lets one of them make the user ("User already exists").
Status makeFirstAdmin(std::string_view userName, std::string_view password);

}  // namespace tarnwick::server
