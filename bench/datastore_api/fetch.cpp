// A lean HTTP/1.1 client for the download rows: one GET, the body received into a 4 MiB buffer and
// dropped. curl copies each body through its own small buffers and tops out near the loopback rate of
// one such copy, below what the servers send; this one measures the servers.
//
//   fetch PORT TARGET [HEADER]    exit 0 when the reply is 200 with all of its Content-Length
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fetch PORT TARGET [HEADER]\n");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (argc > 3) request += std::string(argv[3]) + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;

  std::vector<char> buf(4 << 20);
  std::string head;
  bool headRead = false;
  long long body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return 1;
    if (n == 0) break;
    if (headRead) {
      body += n;
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      headRead = true;
      body = static_cast<long long>(head.size() - end - 4);
      head.resize(end + 2);
    }
  }
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto length = lower.find("\r\ncontent-length: ");
  if (head.rfind("HTTP/1.1 200 ", 0) != 0 || length == std::string::npos ||
      std::atoll(head.c_str() + length + 18) != body) {
    std::fprintf(stderr, "fetch: %s (%lld body bytes)\n", head.substr(0, head.find('\r')).c_str(), body);
    return 1;
  }
  return 0;
}
