// The ceiling of the download rows on this machine: a bare HTTP/1.1 answer to each connection, a body
// of SIZE bytes sent from memory in 1 MiB sends, with no file, no snapshot and no parsing beyond the
// end of the request head. What fetch gets from it is what the loopback allows one connection.
//
//   bare_sender PORT SIZE    serves until it is killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void answer(int fd, const std::vector<char>& body) {
  std::string head;
  char piece[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return;
    head.append(piece, static_cast<std::size_t>(n));
  }
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, reply.data(), reply.size(), MSG_MORE | MSG_NOSIGNAL) < 0) return;
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n =
        ::send(fd, body.data() + done, std::min<std::size_t>(1 << 20, body.size() - done), MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_sender PORT SIZE\n");
    return 2;
  }
  const std::vector<char> body(static_cast<std::size_t>(std::atoll(argv[2])), 'x');
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("bare_sender");
    return 1;
  }
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd, body);
    ::close(fd);
  }
}
