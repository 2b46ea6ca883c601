// The fatal stop and the small helpers that handlers and start-up share. The split of a path's
// first segment is `vaskrel::splitRootAndPath` (vaskrel/path.h), shared with the route tree.
#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace tarnwick::http {
class Request;
}

namespace tarnwick::server {

// Closes every open datastore file, writes `message` and a line end to standard error and ends the
// process with status 1. Safe from any thread; a second caller waits while the first ends the process.
[[noreturn]] void halt(std::string_view message);

// The MD5 digest of everything left in `in`, as 32 lowercase hex digits. A read error stops the
// process ("Error calculating checksum: ...").
std::string checksum(std::istream& in);

// True when the path's file information can be read (any error counts as absent).
bool fileExists(const std::string& path);
// True when the path's file information can be read and names a directory.
bool isDir(const std::string& path);

// The remote address cut before its last ":" (kept whole without one): [::1]:5000 gives [::1].
std::string ipAddress(std::string_view remoteAddress);
std::string ipAddress(const http::Request& request);

// `url` as it may be written to the log: the value of every "token" query parameter (token URLs carry
// a security token there) is replaced by "REDACTED".
std::string withoutSecrets(std::string_view url);

}  // namespace tarnwick::server
