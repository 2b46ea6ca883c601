// HTTP cookies (RFC 6265): reading the request's "Cookie" header and writing "Set-Cookie".
#pragma once

#include "http/header.h"

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::http {

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::chrono::system_clock::time_point Expires{};  // the epoch means no "Expires" attribute
  int MaxAge = 0;  // 0: no "Max-Age"; negative: "Max-Age=0" (delete now); positive: seconds
  bool Secure = false;
  bool HttpOnly = false;
  http::SameSite SameSite = http::SameSite::Default;

  // The "Set-Cookie" value; empty when the name is not a valid token. Invalid value bytes are dropped.
  std::string String() const;
};

// Every well-formed cookie of the "Cookie" header fields, in order; malformed pairs are skipped.
std::vector<Cookie> ReadCookies(const Header& header);
// The values of the well-formed cookies named `name`, in order.
std::vector<std::string> ReadCookieValues(const Header& header, std::string_view name);

// Adds a "Set-Cookie" header for `cookie` to the response (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace tarnwick::http
