// Media types by file extension: a built-in table of the common web types, extended and
// overridden by /etc/mime.types. Thread-safe; the system file is read once, at first use.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// The media type for `ext` (with its leading dot: ".html"); empty when unknown. Matched exactly,
// then in lower case. Text types get "; charset=utf-8" when they name no charset.
std::string TypeByExtension(std::string_view ext);

}  // namespace tarnwick::http
