// Hostile clients against the real binary: each family of abuse gets its answer (or a closed
// connection), and the server answers an ordinary request at once afterwards.
#include "e2e/harness.h"
#include "e2e/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::e2e {
namespace {

using namespace std::chrono_literals;

// Small time-outs keep the stalled cases short.
const char* kQuickTimeouts = R"("ReadTimeoutSeconds": 1, "WriteTimeoutSeconds": 1)";

int Connect(std::uint16_t port, int receive_buffer = 0) {
  return ConnectLoopback(port, 20s, receive_buffer);
}

// Sends all of `data` (giving up at the first failure); 0 or the errno of the failure.
int SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return n < 0 ? errno : EPIPE;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Everything the server sends until it closes the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `raw` (from another thread, so that a reply sent before the request ends is read) and
// gives what came back before the server closed. `shut_write` ends the sending side after it.
std::string Exchange(std::uint16_t port, const std::string& raw, bool shut_write = false) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  std::thread sender([&] {
    (void)SendAll(fd, raw);
    if (shut_write) ::shutdown(fd, SHUT_WR);
  });
  std::string got = ReadToEnd(fd);
  ::shutdown(fd, SHUT_RDWR);  // ends a sender the server no longer reads
  sender.join();
  ::close(fd);
  return got;
}

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

std::string Field(std::size_t size) {
  return "X-Big: " + std::string(size, 'a') + "\r\n";
}

// A request for a JSON not-found reply of about 60 KiB: its path echoed back.
std::string LargeReplyRequest() {
  std::string path = "/v1/";
  for (int i = 0; i < 20000; ++i) path += "%FF";
  return Get(path);
}

void ExpectAnswersAtOnce(Instance& t) {
  Reply r = t.request("/v1/nosuch");
  EXPECT_EQ(r.code, 404) << r.error << "\n" << t.err();
}

struct Case {
  const char* name;
  std::string raw;
  std::string reply;  // the status line's start; "" for a connection closed without a reply
  bool shut_write = false;
};

TEST(Hostile, MalformedAndOversizedRequestsGetTheirStatus) {
  Instance t;
  t.startServing(kQuickTimeouts);
  std::string under_limit;  // about 1 MiB in fields of 60,000 bytes: under the 1 MiB header limit
  while (under_limit.size() < (1 << 20) - 70000) under_limit += Field(60000);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const std::string chunked = "POST /v1/nosuch HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"64 KiB field", Get("/", Field(64 << 10)), "HTTP/1.1 431 "},
      {"1 MiB field", Get("/", Field(1 << 20)), "HTTP/1.1 431 "},
      {"16 MiB field", Get("/", Field(16 << 20)), "HTTP/1.1 431 "},
      {"many fields", Get("/", many), "HTTP/1.1 431 "},
      {"header just under the limit", Get("/v1/nosuch", under_limit + "Connection: close\r\n"),
       "HTTP/1.1 404 "},
      {"header just over the limit", Get("/v1/nosuch", under_limit + Field(80000)), "HTTP/1.1 431 "},
      {"long request line", Get("/" + std::string(100 << 10, 'a')), "HTTP/1.1 414 "},
      {"request line over the header limit", Get("/" + std::string(2 << 20, 'a')), "HTTP/1.1 431 "},
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"huge chunk size", chunked + "fffffffffffffffffffff\r\nhello\r\n", "HTTP/1.1 400 "},
      {"huge chunk extension", chunked + "1;a=" + std::string(2 << 20, 'x'), "HTTP/1.1 431 "},
      {"huge trailer", chunked + "0\r\nX-T: " + std::string(2 << 20, 'x'), "HTTP/1.1 "},
      {"Content-Length overflow", Get("/", "Content-Length: 99999999999999999999999\r\n"), "HTTP/1.1 400 "},
      {"Content-Length short of its body", Get("/v1/nosuch", "Content-Length: 2\r\n") + "abGARBAGE\r\n\r\n",
       "HTTP/1.1 404 "},
      {"body cut short", Get("/v1/nosuch", "Content-Length: 100\r\n") + "ten bytes.", "", true},
      {"chunked, gzip", Get("/", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", "HTTP/1.1 400 "},
      {"xchunked", Get("/", "Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 "},
      {"two codings", Get("/", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 "},
      {"coding and length", Get("/", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(t.port(), c.raw, c.shut_write);
    if (c.reply.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << got.substr(0, 200);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 200);
    }
    ExpectAnswersAtOnce(t);
  }
  EXPECT_TRUE(t.running());
}

TEST(Hostile, StalledSlowAndVanishingClientsCostNoThread) {
  Instance t;
  t.startServing(kQuickTimeouts);

  // A body that never comes and header bytes that stop: closed at the read time-out, unanswered.
  int no_body = Connect(t.port());
  ASSERT_EQ(SendAll(no_body, Get("/v1/log/", "Content-Length: 10\r\n")), 0);
  int partial = Connect(t.port());
  ASSERT_EQ(SendAll(partial, "GET / HTTP/1.1\r\nHo"), 0);
  ExpectAnswersAtOnce(t);
  EXPECT_EQ(ReadToEnd(no_body), "");
  EXPECT_EQ(ReadToEnd(partial), "");
  ::close(no_body);
  ::close(partial);

  // Slowloris: header bytes one at a time never finish a header within the time-out.
  int slow = Connect(t.port());
  std::string header = Get("/v1/nosuch", Field(200));
  int failed = 0;
  for (char c : header) {
    if ((failed = SendAll(slow, std::string_view(&c, 1))) != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(failed, 0);  // the server closed the connection before the header ended
  ::close(slow);
  ExpectAnswersAtOnce(t);

  // A reader that never reads large replies: its connection is closed at the write time-out
  // (its sends then fail), and others are answered meanwhile.
  int stuck = Connect(t.port(), 4096);
  std::string pipelined;
  for (int i = 0; i < 128; ++i) pipelined += LargeReplyRequest();
  int send_error = 0;
  std::thread sender([&] { send_error = SendAll(stuck, pipelined); });
  ExpectAnswersAtOnce(t);
  sender.join();
  EXPECT_TRUE(send_error == EPIPE || send_error == ECONNRESET) << send_error;
  ::close(stuck);

  // Resets in the middle of a request and of a reply.
  int mid_request = Connect(t.port());
  ASSERT_EQ(SendAll(mid_request, "POST /v1/nosuch HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab"), 0);
  Reset(mid_request);
  int mid_reply = Connect(t.port(), 4096);
  ASSERT_EQ(SendAll(mid_reply, LargeReplyRequest() + LargeReplyRequest()), 0);
  char some[100];
  EXPECT_GT(::recv(mid_reply, some, sizeof some, 0), 0);
  Reset(mid_reply);
  ExpectAnswersAtOnce(t);

  // Pipelined requests are answered in order on one connection.
  std::string replies =
      Exchange(t.port(), Get("/v1/a") + Get("/v1/b") + Get("/v1/c", "Connection: close\r\n"));
  auto a = replies.find("\"/v1/a\""), b = replies.find("\"/v1/b\""), c = replies.find("\"/v1/c\"");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
      << replies;
  ExpectAnswersAtOnce(t);
  EXPECT_TRUE(t.running());
}

TEST(Hostile, GarbageAndPlainHttpOnTheTlsPort) {
  Instance t;
  std::string cert = t.root() + "/cert.pem", key = t.root() + "/key.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
                     "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  t.startServing(std::string(kQuickTimeouts) + R"(, "certificateFile": ")" + cert + R"(", "keyFile": ")" +
                 key + "\"");
  RequestOptions tls;
  tls.https = true;
  const std::string garbage[] = {
      std::string("\x16\x03\x01\x00\x05hello", 10),  // a record that is no client hello
      std::string(64 << 10, '\xff'),
      Get("/v1/nosuch"),
  };
  for (const std::string& raw : garbage) {
    std::string got = Exchange(t.port(), raw);
    EXPECT_EQ(got.find("404"), std::string::npos);
    Reply r = t.request("/v1/nosuch", tls);
    EXPECT_EQ(r.code, 404) << r.error;
  }
  // A handshake that never finishes is closed at the read time-out.
  int silent = Connect(t.port());
  ASSERT_EQ(SendAll(silent, std::string("\x16\x03\x01", 3)), 0);
  EXPECT_EQ(t.request("/v1/nosuch", tls).code, 404);
  EXPECT_EQ(ReadToEnd(silent), "");
  ::close(silent);
  EXPECT_TRUE(t.running());
}

TEST(Hostile, PortOutOfRangeIsRefusedAtStartUp) {
  for (const char* port : {"99999", "65536", "-1", "abc"}) {
    SCOPED_TRACE(port);
    Instance t;
    t.writeSettings(std::string(R"({"address": "127.0.0.1", "port": ")") + port + R"(", "dataDir": ")" +
                    t.data() + R"(", "version": "0.2"})");
    t.start();
    EXPECT_EQ(t.wait(), 1);
    EXPECT_NE(t.err().find(std::string("invalid port \"") + port + "\""), std::string::npos) << t.err();
  }
}

}  // namespace
}  // namespace tarnwick::e2e
