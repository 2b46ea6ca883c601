// Pieces shared by the writers of the layer (the connection writer and the recorder).
#pragma once

#include "base/error.h"
#include "http/header.h"

#include <string_view>

namespace tarnwick::http::detail {

// "http: request method or response status code does not allow body"
extern const Error ErrBodyNotAllowed;

// 1xx, 204 and 304 replies carry no body.
inline bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Completes the header at the moment it is sent: sniffs "Content-Type" from `first` (the first body
// bytes) when the handler set none, there is a body and no "Content-Encoding".
void CompleteHeader(Header& header, int status, std::string_view first);

}  // namespace tarnwick::http::detail
