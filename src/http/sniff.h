// Content-type sniffing (the WHATWG MIME Sniffing Standard, the "rules for identifying an unknown
// MIME type" without the feed rules).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// The media type of `data`, judged from its first 512 bytes; "application/octet-stream" when
// nothing fits. Text types carry "; charset=utf-8" (or utf-16be/le for those byte orders).
std::string DetectContentType(std::string_view data);

}  // namespace tarnwick::http
