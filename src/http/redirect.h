// The standard redirect and not-found replies.
#pragma once

#include "http/request.h"
#include "http/response.h"

#include <string_view>

namespace tarnwick::http {

// Answers `code` with "Location: url". A target without scheme and host is made absolute against
// the request path's folder and cleaned lexically, keeping a trailing slash and the query; bytes
// outside ASCII are percent-escaped. Unless the handler set a "Content-Type", GET and HEAD get
// "text/html; charset=utf-8" and GET a one-line HTML note linking to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// 404 with the plain-text body "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

}  // namespace tarnwick::http
