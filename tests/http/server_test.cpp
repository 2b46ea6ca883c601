// The server against real clients on loopback: libcurl for well-formed traffic, raw sockets for the rest.
#include "http/server.h"
#include "base/blocking.h"
#include "e2e/loopback.h"
#include "http/request.h"
#include "http/serve.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

class TestServer {
 public:
  explicit TestServer(ServerOptions options, std::string cert = {}, std::string key = {}) {
    options.Addr = "127.0.0.1:0";
    options.ErrorLog = [this](std::string_view m) {
      std::lock_guard lock(mutex_);
      log_ += std::string(m) + "\n";
    };
    server_ = std::make_unique<Server>(std::move(options));
    auto s = server_->Listen();
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    thread_ = std::thread([this, cert, key] {
      auto s = cert.empty() ? server_->ListenAndServe() : server_->ListenAndServeTLS(cert, key);
      EXPECT_TRUE(IsEqual(s.error(), ErrServerClosed)) << s.error().Text();
    });
  }
  ~TestServer() {
    server_->Close();
    thread_.join();
  }
  std::uint16_t Port() const { return server_->Port(); }
  std::string Url(std::string_view path, bool tls = false) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", Port(), path);
  }
  std::string Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string log_;
};

struct CurlReply {
  CURLcode result = CURLE_OK;
  long code = 0;
  std::string body;
  std::string headers;
};

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CurlReply Perform(CURL* curl, const std::string& url) {
  CurlReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  return reply;
}

CurlReply Get(const std::string& url) {
  CURL* curl = curl_easy_init();
  auto reply = Perform(curl, url);
  curl_easy_cleanup(curl);
  return reply;
}

// Sends `raw` on a fresh connection, ends the sending side when asked, and reads until the server
// closes (or 10 s pass).
std::string RawExchange(std::uint16_t port, std::string_view raw, bool shut_write = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A connected loopback socket that has sent `raw`; -1 when the connection failed.
int SendOnly(std::uint16_t port, std::string_view raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads from `fd` until `ending` has come or the peer closes.
std::string ReadUntil(int fd, std::string_view ending) {
  std::string out;
  char buf[4096];
  while (!out.ends_with(ending)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::shared_ptr<Handler> Echo() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/boom") throw std::runtime_error("boom");
    if (r.URL.Path == "/big") {
      std::string chunk(65536, 'x');
      for (int i = 0; i < 80; ++i) {
        if (!w.Write(chunk)) return;
      }
      return;
    }
    if (r.URL.Path == "/body") {
      auto body = r.Body().ReadAll();
      (void)w.Write(body ? "read " + std::to_string(body->size()) : "error " + body.error().Text());
      return;
    }
    if (r.URL.Path == "/created") {
      w.WriteHeader(201);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{}");
      return;
    }
    (void)w.Write(
        fmt::format("{} {} {} {} {}", r.Method, r.Target, r.Host, r.Proto, r.RemoteAddr.substr(0, 10)));
  });
}

TEST(ServerTest, KeepAliveStatusAndSniffing) {
  TestServer server({.Handler = Echo()});
  CURL* curl = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    auto reply = Perform(curl, server.Url("/a%20b?q=1"));
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.body, fmt::format("GET /a%20b?q=1 127.0.0.1:{} HTTP/1.1 127.0.0.1:", server.Port()));
    EXPECT_NE(reply.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);  // the last request reused the connection
  auto created = Perform(curl, server.Url("/created"));
  EXPECT_EQ(created.code, 201);
  EXPECT_NE(created.headers.find("Content-Type: application/json"), std::string::npos);
  curl_easy_cleanup(curl);

  // Two pipelined requests on one raw connection, the second asking to close.
  auto raw = RawExchange(
      server.Port(),
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("GET /one h HTTP/1.1"), std::string::npos) << raw;
  EXPECT_NE(raw.find("OPTIONS * h HTTP/1.1"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
}

// A connection reuses its request object from request to request: each request sees only its own
// line, fields, body and form, whatever the one before it held (an absolute target, a form, many
// fields, a header too large to keep).
TEST(ServerTest, EachRequestOnAConnectionSeesOnlyItsOwn) {
  auto summary = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    std::string fields;
    const auto& all = r.Header.Fields();
    if (all.size() > 4) {
      fields = fmt::format("{} fields, last {}", all.size(), all.back().first);
    } else {
      for (const auto& [name, value] : all)
        fields += fmt::format("{}={};", name, value.size() > 20 ? std::to_string(value.size()) : value);
    }
    std::string a = r.FormValue("a");
    auto body = r.Body().ReadAll();
    (void)w.Write(
        fmt::format("[{} {} {} host={} scheme={} urlhost={} path={} query={} force={} len={} fields={} "
                    "a={} body={}]",
                    r.Method, r.Target, r.Proto, r.Host, r.URL.Scheme, r.URL.Host, r.URL.Path, r.URL.RawQuery,
                    r.URL.ForceQuery, r.ContentLength, fields, a, body ? *body : "?"));
  });
  TestServer server({.Handler = summary});
  std::string many = "GET /many HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 100; ++i) many += fmt::format("X-Field-{:03}: {}\r\n", i, std::string(40, 'v'));
  many += "\r\n";
  std::string raw = std::string(
                        "POST http://abs.example/p?a=1 HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=2"
                        "POST /q? HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz") +
                    "GET /big HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n" + many +
                    "GET /last?a=9 HTTP/1.1\r\nHost: z\r\nConnection: close\r\n\r\n";
  auto reply = RawExchange(server.Port(), raw);
  const char* expected[] = {
      "[POST http://abs.example/p?a=1 HTTP/1.1 host=abs.example scheme=http urlhost=abs.example path=/p "
      "query=a=1 force=false len=3 fields=X-One=1;Content-Type=33;Content-Length=3; a=2 body=]",
      "[POST /q? HTTP/1.0 host= scheme= urlhost= path=/q query= force=true len=3 "
      "fields=Connection=keep-alive;Content-Length=3; a= body=xyz]",
      "[GET /big HTTP/1.1 host=h scheme= urlhost= path=/big query= force=false len=0 fields=X-Big=20000; a= "
      "body=]",
      "[GET /many HTTP/1.1 host=h scheme= urlhost= path=/many query= force=false len=0 "
      "fields=100 fields, last X-Field-099 a= body=]",
      "[GET /last?a=9 HTTP/1.1 host=z scheme= urlhost= path=/last query=a=9 force=false len=0 "
      "fields=Connection=close; a=9 body=]",
  };
  std::size_t at = 0;
  for (const char* want : expected) {
    auto found = reply.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\nin\n" << reply.substr(at);
    at = found;
  }
}

TEST(ServerTest, KeepsLargeRepliesAndSurvivesHandlerFaults) {
  auto temp = std::filesystem::temp_directory_path() / fmt::format("tw-http-big-{}", ::getpid());
  std::filesystem::create_directories(temp);
  TestServer server({.Handler = Echo(), .TempDir = temp.string()});
  auto big = Get(server.Url("/big"));  // beyond the writer's memory bound: kept in a temporary file
  ASSERT_EQ(big.result, CURLE_OK);
  EXPECT_EQ(big.body, std::string(80u * 65536u, 'x'));
  EXPECT_NE(big.headers.find(fmt::format("Content-Length: {}\r\n", 80 * 65536)), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(temp));  // the reply's file was never named
  std::filesystem::remove_all(temp);

  auto boom = Get(server.Url("/boom"));
  EXPECT_EQ(boom.code, 500);
  EXPECT_NE(server.Log().find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(Get(server.Url("/after")).code, 200);
}

TEST(ServerTest, BadInputGets4xxAndClose) {
  TestServer server({.Handler = Echo(), .MaxHeaderBytes = 4096});
  struct Case {
    std::string raw;
    std::string status;
  } cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /a HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 "},
      {std::string("GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n", 28), "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    auto reply = RawExchange(server.Port(), c.raw);
    EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << c.raw.substr(0, 60) << " -> " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  EXPECT_NE(server.Log().find("http: malformed request from 127.0.0.1:"), std::string::npos) << server.Log();

  // A body cut short never reaches the handler: the connection just ends.
  auto cut = RawExchange(server.Port(),
                         "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b", true);
  EXPECT_EQ(cut, "");
  auto chunked = RawExchange(
      server.Port(),
      "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true);
  EXPECT_NE(chunked.find("read 5"), std::string::npos) << chunked;
  auto bad_chunk = RawExchange(
      server.Port(), "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
      true);
  EXPECT_TRUE(bad_chunk.starts_with("HTTP/1.1 400 ")) << bad_chunk;
  // A chunk line longer than the header limit is refused as too large.
  auto long_extension =
      RawExchange(server.Port(),
                  "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
                      std::string(200 << 10, 'x'),
                  true);
  EXPECT_TRUE(long_extension.starts_with("HTTP/1.1 431 ")) << long_extension.substr(0, 60);
  EXPECT_EQ(Get(server.Url("/still-up")).code, 200);
}

// The empty line that ends a header is found even when it arrives split across reads, so the
// lines of the body that follows are never counted as header lines.
TEST(ServerTest, HeaderEndSplitAcrossReads) {
  TestServer server({.Handler = Echo()});
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "a\n";
  int fd = SendOnly(server.Port(),
                    fmt::format("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n", body.size()));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(50ms);  // lets the server read the first part alone; ordering only
  std::string rest = "\r\n" + body;
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_NE(ReadUntil(fd, "read 3000").find("HTTP/1.1 200 "), std::string::npos);
  ::close(fd);
}

TEST(ServerTest, ReadTimeoutClosesIdleAndSlowConnections) {
  TestServer server({.Handler = Echo(), .ReadTimeout = 1});
  EXPECT_EQ(RawExchange(server.Port(), ""), "");                      // nothing sent: closed
  EXPECT_EQ(RawExchange(server.Port(), "GET / HTTP/1.1\r\nHo"), "");  // header never ends: closed
  // A body that stops coming: the handler's read fails and the connection is closed.
  EXPECT_EQ(RawExchange(server.Port(), "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab"), "");
  EXPECT_EQ(Get(server.Url("/still-up")).code, 200);
}

// A handler whose "/slow" runs `onSlow` and then waits (up to 20 s) for `released` before it answers
// "released"; every other path answers "fast" at once.
std::shared_ptr<HandlerFunc> SlowUntilReleased(std::shared_future<void> released,
                                               std::function<void()> onSlow = {}) {
  return std::make_shared<HandlerFunc>([released, onSlow](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      if (onSlow) onSlow();
      bool ok = released.wait_for(20s) == std::future_status::ready;
      (void)w.Write(ok ? "released" : "never released");
      return;
    }
    (void)w.Write("fast");
  });
}

TEST(ServerTest, BlockingHandlerDoesNotStallOthers) {
  std::promise<void> release;
  TestServer server(
      {.Handler = SlowUntilReleased(release.get_future().share()), .NetworkThreads = 1, .Workers = 4});
  auto slow = std::async(std::launch::async, [&] { return Get(server.Url("/slow")); });
  std::this_thread::sleep_for(100ms);  // let the slow request reach its handler; ordering only
  EXPECT_EQ(Get(server.Url("/fast")).body, "fast");
  release.set_value();
  EXPECT_EQ(slow.get().body, "released");
}

// A handler that says it is about to wait gets its loop a spare at once, and only one however
// often it says so: the others on the only network thread are served meanwhile, and no thread is
// made per announcement.
TEST(ServerTest, AnAnnouncedWaitLendsItsLoopOneSpare) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch announced(1);
  std::atomic<long> threadsAdded{-1};
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  auto handler = SlowUntilReleased(released, [&] {
    const long before = threads();
    for (int i = 0; i < 200; ++i) WillBlock();
    threadsAdded = threads() - before;
    announced.count_down();
  });
  TestServer server({.Handler = handler, .NetworkThreads = 1, .Workers = 4});
  auto slow = std::async(std::launch::async, [&] { return Get(server.Url("/slow")); });
  announced.wait();
  EXPECT_EQ(Get(server.Url("/fast")).body, "fast");
  release.set_value();
  EXPECT_EQ(slow.get().body, "released");
  EXPECT_GE(threadsAdded.load(), 0);
  EXPECT_LE(threadsAdded.load(), 2);  // the spare, and at most one lent by the watchdog beside it
}

// Handlers run on the network thread that read the request: several blocking at once on the only
// network thread must each be handed off, and a long pipelined run, whose headers the server reads
// in pieces that split them anywhere, gets every reply.
TEST(ServerTest, SeveralBlockingHandlersAndLongPipelinesOnOneNetworkThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  auto handler = SlowUntilReleased(released, [&] { ++waiting; });
  TestServer server({.Handler = handler, .NetworkThreads = 1, .Workers = 8});
  std::vector<std::future<CurlReply>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Get(server.Url("/slow")); }));
  }
  for (int i = 0; i < 200 && waiting.load() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting.load(), 3);
  EXPECT_EQ(Get(server.Url("/fast")).body, "fast");

  std::string pipeline;
  constexpr int kRequests = 5000;
  for (int i = 0; i < kRequests - 1; ++i) pipeline += "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";
  pipeline += "GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  auto raw = RawExchange(server.Port(), pipeline);
  int replies = 0;
  for (auto at = raw.find("\r\n\r\nfast"); at != std::string::npos; at = raw.find("\r\n\r\nfast", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, kRequests);

  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "released");
}

TEST(ServerTest, MultipartUploadSpillsToDiskAndCleansUp) {
  auto temp = std::filesystem::temp_directory_path() / fmt::format("tw-http-spool-{}", ::getpid());
  std::filesystem::create_directories(temp);
  std::string temp_path, body_path;
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    body_path = r.Body().SpoolPath();  // the body itself is over MaxBodyMemory
    if (r.URL.Path == "/keep") {
      std::filesystem::rename(r.Body().TakeSpoolPath(), temp / "kept");
      return;
    }
    auto s = r.ParseMultipartForm(1024);
    if (!s) {
      WriteError(w, s.error().Text(), 400);
      return;
    }
    auto& files = r.MultipartForm()->File["upload"];
    temp_path = files.at(0).TempPath();
    (void)w.Write(fmt::format("{} {} {} {}", r.FormValue("note"), files.at(0).Filename, files.at(0).Size,
                              std::filesystem::exists(temp_path)));
  });
  TestServer server({.Handler = handler, .MaxBodyMemory = 4096, .TempDir = temp.string()});
  std::string data(200000, 'd');
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* note = curl_mime_addpart(mime);
  curl_mime_name(note, "note");
  curl_mime_data(note, "hi", CURL_ZERO_TERMINATED);
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "upload");
  curl_mime_filename(file, "a.bin");
  curl_mime_data(file, data.data(), data.size());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  auto reply = Perform(curl, server.Url("/v1/file/"));
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  EXPECT_EQ(reply.body, "hi a.bin 200000 true");
  ASSERT_FALSE(temp_path.empty());
  EXPECT_FALSE(std::filesystem::exists(temp_path));
  EXPECT_EQ(std::filesystem::path(temp_path).parent_path(), temp);
  EXPECT_EQ(std::filesystem::path(body_path).parent_path(), temp);
  EXPECT_TRUE(std::filesystem::is_empty(temp));  // body and part files went with the request
  // A handler that takes the spooled body over keeps it whole.
  auto kept = RawExchange(
      server.Port(), "PUT /keep HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 10000\r\n\r\n" +
                         std::string(10000, 'k'));
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 ")) << kept;
  std::ifstream in(temp / "kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(10000, 'k'));
  std::filesystem::remove_all(temp);

  // A multipart body without its boundary parameter is a client error.
  auto raw =
      RawExchange(server.Port(),
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data\r\nContent-Length: 3\r\n"
                  "Connection: close\r\n\r\nabc");
  EXPECT_NE(raw.find("400 Bad Request"), std::string::npos);
  EXPECT_NE(raw.find("no multipart boundary param in Content-Type"), std::string::npos);
}

TEST(ServerTest, ServesFilesWithRangesOverTheWire) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-http-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "page.html").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("<html>0123456789</html>", f);
    std::fclose(f);
  }
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    auto content = OpenFileContent(path);
    if (!content) return WriteError(w, content.error().Text(), 500);
    ServeContent(w, r, "page.html", std::chrono::system_clock::from_time_t(1136214245), **content);
  });
  TestServer server({.Handler = handler});
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_RANGE, "6-9");
  auto ranged = Perform(curl, server.Url("/page.html"));
  EXPECT_EQ(ranged.code, 206);
  EXPECT_EQ(ranged.body, "0123");
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
  curl_easy_setopt(curl, CURLOPT_TIMEVALUE, 1136214245L);
  auto not_modified = Perform(curl, server.Url("/page.html"));
  EXPECT_EQ(not_modified.code, 304);
  curl_easy_setopt(curl, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  auto head = Perform(curl, server.Url("/page.html"));
  EXPECT_EQ(head.code, 200);
  EXPECT_NE(head.headers.find("Content-Length: 23"), std::string::npos);
  EXPECT_NE(head.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  curl_easy_cleanup(curl);
  std::filesystem::remove_all(dir);
}

// A file whose content claims more bytes than the file holds: the reply is cut short, not padded.
class ShortFileContent : public Content {
 public:
  explicit ShortFileContent(std::unique_ptr<Content> file) : file_(std::move(file)) {}
  Result<std::uint64_t> Size() override {
    auto n = file_->Size();
    if (!n) return n.error();
    return *n + 100;
  }
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::uint64_t offset) override {
    return file_->ReadAt(data, size, offset);
  }
  int FileDescriptor() const override { return file_->FileDescriptor(); }

 private:
  std::unique_ptr<Content> file_;
};

TEST(ServerTest, FileBodiesOverTheWire) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-http-files-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "data.bin").string();
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    auto content = OpenFileContent(path);
    if (!content) return WriteError(w, content.error().Text(), 500);
    if (r.URL.Path == "/short") {
      ShortFileContent short_content(std::move(*content));
      return ServeContent(w, r, "data.bin", {}, short_content);
    }
    ServeContent(w, r, "data.bin", {}, **content);
  });
  TestServer server({.Handler = handler});
  CURL* curl = curl_easy_init();
  auto whole = Perform(curl, server.Url("/data"));
  EXPECT_EQ(whole.code, 200);
  EXPECT_TRUE(whole.body == data) << whole.body.size();
  curl_easy_setopt(curl, CURLOPT_RANGE, "0-1,299998-");
  auto ranges = Perform(curl, server.Url("/data"));
  EXPECT_EQ(ranges.code, 206);
  for (std::string_view part : {"Content-Range: bytes 0-1/300000\r\n", "\r\n\r\nab\r\n--",
                                "Content-Range: bytes 299998-299999/300000\r\n", "\r\n\r\nkl\r\n--"}) {
    EXPECT_NE(ranges.body.find(part), std::string::npos) << part;
  }
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  auto cut = Perform(curl, server.Url("/short"));
  EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(cut.body == data) << cut.body.size();
  auto again = Perform(curl, server.Url("/data"));  // a new connection after the cut one
  EXPECT_EQ(again.result, CURLE_OK);
  EXPECT_EQ(again.body.size(), data.size());
  curl_easy_cleanup(curl);
  std::filesystem::remove_all(dir);
}

// Bytes kept by a keeper are copied into the connection: once the keeper has ended they may change,
// and a reply still waiting in the sockets' buffers must not change with them (a file handed to the
// kernel by reference would). The client reads nothing until the keeper has ended and overwritten
// the file. A file shorter than its declared size is read rather than mapped, and its reply is cut
// short where the file ends.
TEST(ServerTest, KeptFileBytesAreSentAsTheyStoodWhileKept) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-http-kept-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "data.bin").string();
  constexpr std::size_t kHead = 4096, kSize = 64 << 10;
  std::promise<void>* ended = nullptr;  // the current case's
  struct Kept {
    Kept(int fd, std::promise<void>& ended) : fd(fd), head(kHead, 'h'), ended(&ended) {}
    Kept(const Kept&) = delete;
    int fd;
    std::string head;
    std::promise<void>* ended;
    ~Kept() {
      const std::string changed(kSize, 'b');
      EXPECT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
      ::close(fd);
      ended->set_value();
    }
  };
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    const std::size_t declared = r.URL.Path == "/short" ? kSize + 8192 : kSize;
    auto kept = std::make_shared<Kept>(::open(path.c_str(), O_RDWR), *ended);
    auto content = HeadedFileContent(kept->head, kept->fd, declared, kept);
    ServeContent(w, r, "data.bin", {}, *content);
  });
  TestServer server({.Handler = handler});
  for (const char* target : {"/data", "/short"}) {
    std::ofstream(path, std::ios::binary) << std::string(kSize, 'a');
    std::promise<void> caseEnded;
    ended = &caseEnded;
    int fd = e2e::ConnectLoopback(server.Port(), 10s, 1 << 20);  // the whole reply fits while nothing is read
    ASSERT_GE(fd, 0);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", target);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(caseEnded.get_future().wait_for(10s), std::future_status::ready) << target;
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::string(kHead, 'h') + std::string(kSize - kHead, 'a')))
        << target << ": " << got.size() << " bytes, the last "
        << got.substr(got.size() - std::min<std::size_t>(got.size(), 8));
  }
  std::filesystem::remove_all(dir);
}

// One worker only: a client that does not read its reply must not keep the worker from others.
TEST(ServerTest, SlowReaderDoesNotHoldTheWorker) {
  std::string reply(120 << 10, 'z');  // ends in one final write: below the streaming threshold
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    (void)w.Write(r.URL.Path == "/large" ? std::string_view(reply) : std::string_view("fast"));
  });
  TestServer server({.Handler = handler, .NetworkThreads = 1, .Workers = 1});
  int fd = e2e::ConnectLoopback(server.Port(), 10s, 4096);
  ASSERT_GE(fd, 0);
  std::string_view request = "GET /large HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(100ms);  // the large reply is now stuck in the socket; ordering only
  auto fast = Get(server.Url("/fast"));
  EXPECT_EQ(fast.body, "fast");
  std::string got;
  char buf[8192];
  while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < reply.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(got.find(fmt::format("Content-Length: {}\r\n", reply.size())), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + reply)) << got.size();
}

// Close while a handler still runs: Close returns once it has finished, and its reply (a file it
// handed over) is not sent on the closed connection.
TEST(ServerTest, CloseWhileHandlerRuns) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-http-close-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "data.bin").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::string data(1 << 20, 'q');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto handler = std::make_shared<HandlerFunc>([&, released](ResponseWriter& w, Request&) {
    auto content = OpenFileContent(path);
    ASSERT_TRUE(content);
    auto size = (*content)->Size();
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(*size));
    entered.set_value();
    released.wait();
    auto sent = w.SendFile((*content)->FileDescriptor(), 0, *size);
    EXPECT_TRUE(sent.has_value() && sent->has_value());
    finished = true;
  });
  auto server = std::make_unique<TestServer>(ServerOptions{.Handler = handler});
  auto client = std::async(std::launch::async,
                           [&] { return RawExchange(server->Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"); });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { server.reset(); });
  std::this_thread::sleep_for(100ms);  // Close has reached the connection; ordering only
  release.set_value();
  closing.get();
  EXPECT_TRUE(finished);
  EXPECT_EQ(client.get(), "");
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, TlsWithMinimumVersion) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-tls-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 1 -subj /CN=localhost 2>/dev/null",
      key, cert);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TestServer server({.Handler = Echo(), .MinTLSVersion = 0x0304}, cert, key);

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  auto ok = Perform(curl, server.Url("/secure", true));
  EXPECT_EQ(ok.result, CURLE_OK) << curl_easy_strerror(ok.result);
  EXPECT_EQ(ok.code, 200);

  curl_easy_setopt(
      curl, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  auto old = Perform(curl, server.Url("/secure", true));
  EXPECT_NE(old.result, CURLE_OK);
  curl_easy_cleanup(curl);
  for (int i = 0; i < 100 && server.Log().find("TLS handshake error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(server.Log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos)
      << server.Log();

  // Plain HTTP on the TLS port is a failed handshake, not a crash.
  RawExchange(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Server bad({.Addr = "127.0.0.1:0", .Handler = Echo()});
  auto s = bad.ListenAndServeTLS((dir / "missing.pem").string(), key);
  EXPECT_FALSE(s);
  EXPECT_FALSE(IsEqual(s.error(), ErrServerClosed));
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, ListenErrors) {
  Server a({.Addr = "127.0.0.1:0", .Handler = Echo()});
  ASSERT_TRUE(a.Listen());
  Server b({.Addr = fmt::format("127.0.0.1:{}", a.Port()), .Handler = Echo()});
  auto s = b.ListenAndServe();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(fmt::format("listen tcp 127.0.0.1:{}: bind: ", a.Port())),
            std::string::npos)
      << s.error().Text();
  Server c({.Addr = "no-port", .Handler = Echo()});
  EXPECT_FALSE(c.Listen());
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// While 500 clients hold requests whose bodies never come and 100 handlers block, a fresh request
// on another connection is answered: stalled clients hold no thread, and blocked handlers get
// spare threads without a ceiling.
TEST(ServerTest, StalledClientsAndBlockedHandlersDoNotStarveAFreshRequest) {
  constexpr int kStalled = 500, kBlocked = 100;
  std::latch all_blocked(kBlocked);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto handler = std::make_shared<HandlerFunc>([&, released](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/block") {
      all_blocked.count_down();
      released.wait();
    }
    (void)w.Write("ok");
  });
  TestServer server({.Handler = handler, .NetworkThreads = 2, .Workers = 4});
  std::vector<int> fds;
  for (int i = 0; i < kStalled; ++i) {
    fds.push_back(SendOnly(server.Port(), "POST /stall HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<int> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(SendOnly(server.Port(), "GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_GE(blocked.back(), 0);
  }
  all_blocked.wait();
  auto fresh = Get(server.Url("/fresh"));  // curl's 20 s limit only a stall can reach
  EXPECT_EQ(fresh.result, CURLE_OK);
  EXPECT_EQ(fresh.body, "ok");
  release.set_value();
  for (int fd : blocked) {
    EXPECT_TRUE(ReadUntil(fd, "\r\n\r\nok").ends_with("\r\n\r\nok"));
    ::close(fd);
  }
  for (int fd : fds) ::close(fd);
}

// Many replies delayed at once wait on timers, not threads; an ordinary request is answered
// meanwhile.
TEST(ServerTest, DelayedRepliesWaitOnTimers) {
  constexpr int kDelayed = 200;
  std::latch all_handled(kDelayed);
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      w.DelayReply(3s);  // long beside the ordinary request: only a stall would outlast it
      (void)w.Write("late");
      all_handled.count_down();
      return;
    }
    (void)w.Write("now");
  });
  TestServer server({.Handler = handler, .NetworkThreads = 1, .Workers = 1});
  EXPECT_EQ(Get(server.Url("/now")).body, "now");  // the server's threads are all running now
  int threads_before = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < kDelayed; ++i) {
    fds.push_back(SendOnly(server.Port(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_GE(fds.back(), 0);
  }
  all_handled.wait();
  EXPECT_EQ(Get(server.Url("/now")).body, "now");
  EXPECT_LE(ThreadCount(), threads_before + 2);  // no thread per waiting reply
  int early = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    early += ::poll(&p, 1, 0) > 0;
  }
  EXPECT_EQ(early, 0);  // nothing was sent before its delay
  for (int fd : fds) {
    EXPECT_TRUE(ReadUntil(fd, "\r\n\r\nlate").ends_with("\r\n\r\nlate"));
    ::close(fd);
  }
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// Bodies over MaxBodyBytes are refused with 413 whether their length is declared or chunked; an
// expecting client is refused before it sends, and one within the limit is told to go on.
TEST(ServerTest, BodiesOverTheLimitGet413) {
  TestServer server({.Handler = Echo(), .MaxBodyBytes = 10});
  const std::string post = "POST /body HTTP/1.1\r\nHost: h\r\n";
  auto declared = RawExchange(server.Port(), post + "Content-Length: 11\r\n\r\n01234567890");
  EXPECT_TRUE(declared.starts_with("HTTP/1.1 413 ")) << declared;
  auto chunked = RawExchange(
      server.Port(), post + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 ")) << chunked;
  auto expecting = RawExchange(server.Port(), post + "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  EXPECT_TRUE(expecting.starts_with("HTTP/1.1 413 ")) << expecting;
  int fd = SendOnly(server.Port(),
                    post + "Expect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "abcd", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(ReadUntil(fd, "read 4").ends_with("\r\n\r\nread 4"));
  ::close(fd);
  auto at_limit =
      RawExchange(server.Port(), post + "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_TRUE(at_limit.ends_with("\r\n\r\nread 10")) << at_limit;
}

// A body the peer ends early reaches the handler only on routes that ask for it: the bytes that
// arrived (from memory or from the spooled file), then kUnexpectedEOF. Other requests are dropped.
TEST(ServerTest, ABodyCutShortReachesOnlyTheRoutesThatKeepIt) {
  auto temp = std::filesystem::temp_directory_path() / fmt::format("tw-http-cut-{}", ::getpid());
  std::filesystem::create_directories(temp);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::latch served(3);
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    std::string got;
    char buf[1000];
    std::string end;
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n) {
        end = n.error().Text();
        break;
      }
      if (*n == 0) {
        end = "end";
        break;
      }
      got.append(buf, *n);
    }
    {
      std::lock_guard lock(mutex);
      seen.push_back(fmt::format("{} {} {}", r.URL.Path, got.size(), end));
    }
    (void)w.Write("ok");
    served.count_down();
  });
  {  // the server goes first: a cut body's file may still be on its way out when the last handler ends
    TestServer server({.Handler = handler,
                       .MaxBodyMemory = 4096,
                       .TempDir = temp.string(),
                       .KeepCutBody = [](std::string_view method, std::string_view target) {
                         return method == "PATCH" && target.starts_with("/keep");
                       }});
    // `announced` bytes announced, `sent` of them sent; up to 4096 the body is held in memory.
    auto cut = [&](std::string_view method, std::string_view path, std::size_t announced, std::size_t sent) {
      std::string raw =
          fmt::format("{} {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", method, path, announced);
      int fd = SendOnly(server.Port(), raw + std::string(sent, 'b'));
      ASSERT_GE(fd, 0);
      ::close(fd);
    };
    cut("PATCH", "/other", 4000, 3000);  // not kept: never handled
    cut("PUT", "/keep", 4000, 3000);     // another method: never handled
    cut("PATCH", "/keep/small", 4000, 3000);
    cut("PATCH", "/keep/large", 100000, 50000);
    // A whole body on a kept route ends as usual.
    auto whole = RawExchange(server.Port(),
                             "PATCH /keep/whole HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                             "Content-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(whole.ends_with("ok")) << whole;
    served.wait();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/keep/large 50000 unexpected EOF",
                                              "/keep/small 3000 unexpected EOF", "/keep/whole 5 end"}));
  }
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace tarnwick::http
