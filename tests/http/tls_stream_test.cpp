// The server's TLS stream against an OpenSSL client whose records the test puts on the wire itself
// (memory BIOs), so that records can arrive split into single bytes or stop halfway.
#include "http/request.h"
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

// Byte `i` of the body /pattern/SEED/SIZE: a sequence that shows any lost, repeated or foreign byte.
char PatternByte(std::size_t i, unsigned seed) {
  return static_cast<char>((i * 7 + seed * 13 + i / 4099) % 251);
}

std::string Pattern(std::size_t size, unsigned seed, std::size_t from = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = PatternByte(from + i, seed);
  return s;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("tw-tls-stream-{}", ::getpid()));
    std::filesystem::create_directories(*dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {}/key.pem -out {}/cert.pem -days 1 "
        "-subj /CN=localhost 2>/dev/null",
        dir_->string(), dir_->string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The file /sendfile serves from offset 1000.
    std::string content = Pattern(3 << 20, 5);
    FILE* f = std::fopen((*dir_ / "file.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Serves /small, /pattern/SEED/SIZE (written in pieces of 10,000 bytes: memory, then the
  // writer's temporary file) and /sendfile (file.bin from offset 1000).
  void Start(ServerOptions options) {
    options.Addr = "127.0.0.1:0";
    options.TempDir = dir_->string();
    options.ErrorLog = [this](std::string_view m) {
      std::lock_guard lock(mutex_);
      log_ += std::string(m) + "\n";
    };
    options.Handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "application/octet-stream");
      std::string_view path = r.URL.Path;
      if (path == "/small") {
        (void)w.Write("small reply");
      } else if (path.starts_with("/pattern/")) {
        path.remove_prefix(9);
        unsigned seed = 0;
        std::size_t size = 0;
        auto slash = path.find('/');
        std::from_chars(path.data(), path.data() + slash, seed);
        std::from_chars(path.data() + slash + 1, path.data() + path.size(), size);
        for (std::size_t at = 0; at < size; at += 10000) {
          if (!w.Write(Pattern(std::min<std::size_t>(10000, size - at), seed, at))) return;
        }
      } else if (path == "/sendfile") {
        int fd = ::open((*dir_ / "file.bin").c_str(), O_RDONLY | O_CLOEXEC);
        auto sent = w.SendFile(fd, 1000, (3 << 20) - 1000);
        ::close(fd);
        if (!sent || !*sent) WriteError(w, "no sendfile", 500);
      } else {
        WriteError(w, "not found", 404);
      }
    });
    server_ = std::make_unique<Server>(std::move(options));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] {
      auto s = server_->ListenAndServeTLS((*dir_ / "cert.pem").string(), (*dir_ / "key.pem").string());
      EXPECT_TRUE(IsEqual(s.error(), ErrServerClosed)) << s.error().Text();
    });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return server_->Port(); }
  std::string Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  static std::filesystem::path* dir_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string log_;
};

std::filesystem::path* TlsTest::dir_ = nullptr;

struct Reply {
  std::string head;
  std::string body;
};

// A TLS client over a blocking socket whose records go through memory, so the test decides how
// they reach the wire. Every receive gives up after 20 s.
class Client {
 public:
  // `receive_buffer`: a small socket buffer makes the server meet a full socket at once.
  explicit Client(std::uint16_t port, int max_version = 0, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version) SSL_CTX_set_max_proto_version(ctx_, max_version);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  SSL* ssl() { return ssl_; }
  int fd() { return fd_; }

  // Sends the records OpenSSL made, `piece` bytes per send.
  bool SendRecords(std::size_t piece = SIZE_MAX) {
    char buf[16384];
    for (;;) {
      int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) return true;
      for (int at = 0; at < n;) {
        int want = static_cast<int>(std::min<std::size_t>(piece, static_cast<std::size_t>(n - at)));
        ssize_t sent = ::send(fd_, buf + at, static_cast<std::size_t>(want), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<int>(sent);
      }
    }
  }
  // Takes one read of the socket into OpenSSL; false when the server closed or the wait ended.
  bool ReceiveRecords() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  bool Handshake(std::size_t piece = SIZE_MAX) {
    if (!connected_) return false;
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!SendRecords(piece)) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !ReceiveRecords()) return false;
    }
  }
  bool Write(std::string_view data, std::size_t piece = SIZE_MAX) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()) &&
           SendRecords(piece);
  }
  // Decrypted bytes, or "" at the end: `closed_cleanly` tells whether a close notification came.
  std::string Read() {
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) closed_cleanly = true;
      if (error != SSL_ERROR_WANT_READ || !SendRecords() || !ReceiveRecords()) return "";
    }
  }
  // One whole reply (its Content-Length gives the body); an empty head when the stream ended.
  Reply ReadReply() {
    Reply reply;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      std::string more = Read();
      if (more.empty()) return reply;
      pending_ += more;
    }
    reply.head = pending_.substr(0, end + 4);
    std::size_t length = 0;
    if (auto at = reply.head.find("Content-Length: "); at != std::string::npos) {
      std::from_chars(reply.head.data() + at + 16, reply.head.data() + reply.head.size(), length);
    }
    pending_.erase(0, end + 4);
    while (pending_.size() < length) {
      std::string more = Read();
      if (more.empty()) return Reply{};
      pending_ += more;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  bool closed_cleanly = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string pending_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n{}\r\n", path, extra);
}

// A fresh connection gets its reply: the server is not stalled.
void ExpectServed(std::uint16_t port) {
  Client c(port);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Write(Get("/small")));
  EXPECT_EQ(c.ReadReply().body, "small reply");
}

// Pipelined requests on one connection, with replies that fit a record, span records, come from
// the writer's memory and temporary file, or from a file at an offset; the last closes the
// connection with a close notification.
TEST_F(TlsTest, PipelinedRepliesOfEveryShapeAndCloseNotify) {
  Start({});
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    Client c(Port(), version);
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Write(Get("/small") + Get("/pattern/1/200000") + Get("/pattern/2/3000000") +
                        Get("/sendfile") + Get("/small", "Connection: close\r\n")));
    Reply small = c.ReadReply();
    EXPECT_TRUE(small.head.starts_with("HTTP/1.1 200 ")) << small.head;
    EXPECT_EQ(small.body, "small reply");
    EXPECT_TRUE(c.ReadReply().body == Pattern(200000, 1));
    EXPECT_TRUE(c.ReadReply().body == Pattern(3000000, 2));
    EXPECT_TRUE(c.ReadReply().body == Pattern((3 << 20) - 1000, 5, 1000));
    Reply last = c.ReadReply();
    EXPECT_NE(last.head.find("Connection: close"), std::string::npos) << last.head;
    EXPECT_EQ(last.body, "small reply");
    EXPECT_EQ(c.Read(), "");
    EXPECT_TRUE(c.closed_cleanly);
  }
}

// Clients that read slowly leave the server's records unsent while it serves others on the same
// thread: each gets exactly its own bytes, and the others are answered meanwhile.
TEST_F(TlsTest, SlowReadersOnOneThreadGetTheirOwnBytes) {
  Start({.NetworkThreads = 1});
  constexpr int kReaders = 3;
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Client>(Port(), 0, 4096));
    ASSERT_TRUE(readers.back()->Handshake());
    ASSERT_TRUE(readers.back()->Write(Get(fmt::format("/pattern/{}/4000000", 10 + i)) + Get("/sendfile")));
  }
  ExpectServed(Port());  // while every reader's reply waits on a full socket
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kReaders; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      Client& c = *readers[static_cast<std::size_t>(i)];
      return c.ReadReply().body == Pattern(4000000, 10 + static_cast<unsigned>(i)) &&
             c.ReadReply().body == Pattern((3 << 20) - 1000, 5, 1000);
    }));
  }
  for (int i = 0; i < kReaders; ++i) EXPECT_TRUE(done[static_cast<std::size_t>(i)].get()) << "reader " << i;
}

// Records that arrive one byte at a time (the handshake and the request), and a TLS 1.3 key update
// asked of the server before a request, which the server answers before its reply.
TEST_F(TlsTest, SplitRecordsAndKeyUpdates) {
  Start({});
  Client c(Port());
  ASSERT_TRUE(c.Handshake(1));
  ASSERT_TRUE(c.Write(Get("/pattern/3/50000"), 1));
  EXPECT_TRUE(c.ReadReply().body == Pattern(50000, 3));

  ASSERT_EQ(SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_TRUE(c.Write(Get("/pattern/4/50000")));
  EXPECT_TRUE(c.ReadReply().body == Pattern(50000, 4));
  ASSERT_TRUE(c.Write(Get("/small")));  // the keys the server's update made still work
  EXPECT_EQ(c.ReadReply().body, "small reply");
}

// A TLS 1.2 client may not renegotiate; a client that stops halfway through a record is closed at
// the read time-out; one that sends its close notification is closed at once. None stalls others.
TEST_F(TlsTest, RenegotiationRefusedAndBrokenOffRecordsClosed) {
  Start({.ReadTimeout = 1});
  {
    Client c(Port(), TLS1_2_VERSION);
    ASSERT_TRUE(c.Handshake());
    ASSERT_EQ(SSL_renegotiate(c.ssl()), 1);
    EXPECT_NE(SSL_do_handshake(c.ssl()), 1);
    ASSERT_TRUE(c.SendRecords());
    ERR_clear_error();
    EXPECT_EQ(c.Read(), "");
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
  }
  ExpectServed(Port());

  Client half(Port());
  ASSERT_TRUE(half.Handshake());
  ASSERT_EQ(SSL_write(half.ssl(), "GET /small HTTP/1.1\r\n", 21), 21);
  char record[512];
  int n = BIO_read(SSL_get_wbio(half.ssl()), record, sizeof record);
  ASSERT_GT(n, 10);
  ASSERT_EQ(::send(half.fd(), record, static_cast<std::size_t>(n / 2), MSG_NOSIGNAL), n / 2);
  ExpectServed(Port());
  char buf[4096];
  ssize_t got;
  while ((got = ::recv(half.fd(), buf, sizeof buf, 0)) > 0) {  // the session tickets
  }
  EXPECT_EQ(got, 0);  // closed by the server at the time-out

  Client polite(Port());
  ASSERT_TRUE(polite.Handshake());
  ASSERT_GE(SSL_shutdown(polite.ssl()), 0);
  ASSERT_TRUE(polite.SendRecords());
  EXPECT_EQ(polite.Read(), "");
  ExpectServed(Port());
}

}  // namespace
}  // namespace tarnwick::http
