/*
 * Ends the process on a fatal error, hashes streams, tests paths and trims addresses and URLs. The
 * functions keep no state between calls apart from the mutex inside halt. checksum calls halt
 * itself, so its caller gets a digest or no return at all.
 */
#include "server/helpers.h"

#include "base/encoding.h"
#include "data/store/store.h"
#include "http/request.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>

namespace tarnwick::server {

void halt(std::string_view message) {
  static std::mutex haltMutex;
  haltMutex.lock();  // never released: the first caller ends the process
  // The stores must be closed by hand, because _exit runs no destructors that could do it later;
  // the output buffers are flushed below for the same reason.
  data::store::Halt();
  std::cout.flush();
  std::fflush(stdout);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _exit rather than exit: request threads may still be running, and static destructors must not
  // pull state from under them.
  _exit(1);
}

std::string checksum(std::istream& in) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) halt("Error calculating checksum: MD5");
  char buf[64 * 1024];
  // A short last read puts the stream in a failed state but still reports its bytes, so they are
  // hashed before the loop ends: 100,000 bytes take one read of 65,536 and one of 34,464.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) halt(std::string("Error calculating checksum: ") + std::strerror(errno ? errno : EIO));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return HexEncode(std::span<const std::uint8_t>(digest, len));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ipAddress(std::string_view remoteAddress) {
  size_t colon = remoteAddress.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddress);
  return std::string(remoteAddress.substr(0, colon));
}

std::string ipAddress(const http::Request& request) {
  return ipAddress(request.RemoteAddr);
}

// Copies the parameters in order and changes only token values: "/a?x=1&token=abc&y" becomes
// "/a?x=1&token=REDACTED&y".
std::string withoutSecrets(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  for (;;) {
    const std::size_t end = rest.find('&');
    const std::string_view param = rest.substr(0, end);
    const std::string_view name = param.substr(0, param.find('='));
    // The size test tells "token=" from a bare "token", which has no value to hide and is copied
    // unchanged.
    if (name == "token" && name.size() < param.size()) {
      out.append(name).append("=REDACTED");
    } else {
      out.append(param);
    }
    if (end == std::string_view::npos) return out;
    out += '&';
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tarnwick::server
