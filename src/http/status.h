// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace tarnwick::http {

// The reason phrase of a status code ("Not Found"); empty for unknown codes. The view is static.
std::string_view StatusText(int code);

}  // namespace tarnwick::http
