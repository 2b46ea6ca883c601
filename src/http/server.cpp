#include "http/server.h"

#include "http/detail.h"
#include "http/loop_runners.h"
#include "http/request.h"
#include "http/serve.h"
#include "http/worker_pool.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace tarnwick::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kDefaultHeaderLimit = 1 << 20;
constexpr std::size_t kFlushAt = 128 << 10;    // buffered body bytes before they are sent
constexpr std::int64_t kMaxDrain = 256 << 10;  // unread body bytes skipped to keep a connection
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The "Date" header value, formatted at most once a second per thread.
const std::string& DateNow() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category();
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Appends "name: value\r\n" with line breaks in the value turned into spaces (no header injection).
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out += name;
  out += ": ";
  std::size_t start = out.size();
  out += value;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string CannedReply(int code, bool close) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}\r\n{}", text,
      text.size(), close ? "Connection: close\r\n" : "", text);
}

// Waits on a worker thread for a completion on a network thread.
class Waiter {
 public:
  void Done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

class SessionBase;

// State shared by the listener and every session of one server.
struct Shared {
  ServerOptions options;
  std::size_t header_limit = kDefaultHeaderLimit;
  std::unique_ptr<detail::WorkerPool> pool;  // runs the handlers of TLS connections
  std::unique_ptr<detail::LoopRunners> runners;
  std::atomic<int> active_handlers{0};
  std::atomic<bool> closing{false};
  std::mutex sessions_mutex;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::mutex idle_mutex;
  std::condition_variable idle_cv;

  void Log(std::string_view message) const {
    if (options.ErrorLog) {
      options.ErrorLog(message);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
  }
  void HandlerDone() {
    if (active_handlers.fetch_sub(1) == 1) {
      std::lock_guard lock(idle_mutex);
      idle_cv.notify_all();
    }
  }
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection from any thread.
  virtual void Close() = 0;
};

template <class Stream>
class Session;

// The writer of one reply on a connection; lives on the worker thread running the handler.
template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session<Stream>& session, bool head, bool http11, bool keep_alive)
      : session_(session), head_request_(head), http11_(http11), keep_alive_(keep_alive) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_ || committed_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_header_ = true;
  }
  Status Write(std::string_view data) override {
    if (!committed_) Commit(data);
    if (failed_) return *failed_;
    if (!detail::BodyAllowedForStatus(status_)) return detail::ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
      return Error("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (head_request_) return Ok();
    body_.append(data);
    if (body_.size() >= kFlushAt) return Send(false);
    return Ok();
  }
  Status Flush() override {
    if (!committed_) Commit({});
    if (failed_) return *failed_;
    return Send(false);
  }
  std::optional<Status> SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if constexpr (!Session<Stream>::kPlain) {
      return std::nullopt;  // TLS encrypts in user space: the caller copies
    } else {
      if (!committed_) {
        if (!header_.Has("Content-Type") && !header_.Has("Content-Encoding")) return std::nullopt;
        Commit({});
      }
      if (failed_) return *failed_;
      if (!detail::BodyAllowedForStatus(status_)) return detail::ErrBodyNotAllowed;
      if (declared_ < 0) return std::nullopt;  // chunked framing: written by Write
      if (written_ + static_cast<std::int64_t>(length) > declared_) {
        return Error("http: wrote more than the declared Content-Length");
      }
      written_ += static_cast<std::int64_t>(length);
      if (head_request_) return Ok();
      std::string prefix;
      if (!head_sent_) prefix = Head();
      std::array<iovec, 2> lead{iovec{prefix.data(), prefix.size()}, iovec{body_.data(), body_.size()}};
      Status s = session_.SendFileSync(lead, fd, offset, length);
      body_.clear();
      if (!s) failed_ = s.error();
      return s;
    }
  }

  bool Committed() const { return committed_; }
  bool HeadSent() const { return head_sent_; }
  bool KeepAlive() const { return keep_alive_ && !failed_; }
  // The bytes that end the reply, as a head and a body (moved out, not copied), written by the
  // network thread after the handler returned.
  std::pair<std::string, std::string> Finish() {
    if (!committed_) Commit({});
    std::pair<std::string, std::string> out;
    if (!head_sent_) {
      if (declared_ < 0 && detail::BodyAllowedForStatus(status_) && !(head_request_ && written_ == 0)) {
        declared_ = written_;
        declared_by_us_ = true;
      }
      out.first = Head();
      out.second = std::move(body_);
    } else if (chunked_) {
      if (!body_.empty()) {
        out.first = fmt::format("{:x}\r\n", body_.size());
        out.second = std::move(body_);
        out.second += "\r\n";
      }
      out.second += "0\r\n\r\n";
    } else {
      out.second = std::move(body_);
    }
    body_.clear();
    // A reply shorter than its declared length leaves the connection unusable.
    if (declared_ >= 0 && !declared_by_us_ && written_ < declared_ && !head_request_) keep_alive_ = false;
    if (!chunked_ && declared_ < 0 && detail::BodyAllowedForStatus(status_) && !head_request_)
      keep_alive_ = false;
    return out;
  }

 private:
  void Commit(std::string_view first) {
    committed_ = true;
    detail::CompleteHeader(header_, status_, first);
    std::string_view cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t n = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_ = n;
    }
    if (EqualFold(header_.Get("Connection"), "close")) keep_alive_ = false;
    head_.reserve(256);  // one allocation for a typical head
    head_ = "HTTP/1.1 ";
    head_ += std::to_string(status_);
    head_ += ' ';
    head_ += StatusText(status_);
    head_ += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : header_.Fields()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      if (EqualFold(name, "Date")) has_date = true;
      AppendField(head_, name, value);
    }
    if (!has_date) AppendField(head_, "Date", DateNow());
  }

  // The status line and fields with the framing chosen now.
  std::string Head() {
    std::string out = std::move(head_);  // built once: head_sent_ is set below
    bool body_allowed = detail::BodyAllowedForStatus(status_);
    if (declared_ >= 0 && (body_allowed || status_ == 304)) {
      if (status_ != 304 || !declared_by_us_) AppendField(out, "Content-Length", std::to_string(declared_));
    } else if (body_allowed && !head_request_) {
      if (http11_) {
        chunked_ = true;
        AppendField(out, "Transfer-Encoding", "chunked");
      } else {
        keep_alive_ = false;
      }
    }
    if (!keep_alive_) {
      AppendField(out, "Connection", "close");
    } else if (!http11_) {
      AppendField(out, "Connection", "keep-alive");
    }
    out += "\r\n";
    head_sent_ = true;
    return out;
  }

  Status Send(bool) {
    std::string prefix;
    if (!head_sent_) prefix = Head();
    std::string chunk_head;
    if (chunked_ && !body_.empty()) chunk_head = fmt::format("{:x}\r\n", body_.size());
    std::vector<asio::const_buffer> buffers;
    if (!prefix.empty()) buffers.emplace_back(asio::buffer(prefix));
    if (!chunk_head.empty()) buffers.emplace_back(asio::buffer(chunk_head));
    if (!body_.empty()) buffers.emplace_back(asio::buffer(body_));
    if (!chunk_head.empty()) buffers.emplace_back(asio::buffer("\r\n", 2));
    Status s = session_.WriteSync(buffers);
    body_.clear();
    if (!s) failed_ = s.error();
    return s;
  }

  Session<Stream>& session_;
  http::Header header_;
  std::string head_;
  std::string body_;
  std::optional<tarnwick::Error> failed_;
  int status_ = 200;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool declared_by_us_ = false;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool head_request_;
  bool http11_;
  bool keep_alive_;
};

// Everything a session does runs on its strand. A plain-HTTP session runs its handler inline on
// the network thread that read the request, reading the body and writing the reply on the socket
// directly (no hand-off between threads); a TLS session's handler runs on the worker pool and does
// its I/O through the strand. `own_mutex_` lets a Close from another thread shut the socket under
// a running handler (ending its waits) without racing the strand's close of the descriptor.
template <class Stream>
class Session : public SessionBase {
 public:
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  Session(Stream stream, Shared& shared, bool tls) : stream_(std::move(stream)), shared_(shared), tls_(tls) {}

  ~Session() override {
    std::lock_guard lock(shared_.sessions_mutex);
    shared_.sessions.erase(this);
  }

  void Start() {
    beast::error_code ec;
    auto remote = Socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatEndpoint(remote);
    Socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kPlain) {
      Socket().non_blocking(true, ec);
      fd_ = Socket().native_handle();  // before the session is listed: Close reads it
    }
    {
      std::lock_guard lock(shared_.sessions_mutex);
      shared_.sessions.emplace(this, weak_from_this());
    }
    if (shared_.closing) return DoClose();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHeader();
    } else {
      auto& lowest = beast::get_lowest_layer(stream_);
      if (shared_.options.ReadTimeout > 0) {
        lowest.expires_after(std::chrono::seconds(shared_.options.ReadTimeout));
      } else {
        lowest.expires_after(kHandshakeTimeout);
      }
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](beast::error_code ec) { self->OnHandshake(ec); });
    }
  }

  void Close() override {
    if constexpr (kPlain) {
      std::lock_guard lock(own_mutex_);
      if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends a running handler's wait now
    }
    asio::post(stream_.get_executor(), [self = Self()] { self->DoClose(); });
  }

  // Runs on a worker: reads request body bytes through the network thread.
  Result<std::size_t> ReadBodySync(char* data, std::size_t size) {
    for (;;) {
      if (!parser_ || parser_->is_done()) return std::size_t{0};
      if (expect_continue_) {
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::vector<asio::const_buffer> b{asio::buffer(kContinue.data(), kContinue.size())};
        if (auto s = WriteSync(b); !s) return s.error();
      }
      beast::error_code result;
      std::size_t got = 0;
      if constexpr (kPlain) {  // the handler runs on the connection's strand: read here
        auto& body = parser_->get().body();
        body.data = data;
        body.size = size;
        SocketReader reader{*this};
        bhttp::read_some(reader, buffer_, *parser_, result);
        got = size - parser_->get().body().size;
      } else {
        asio::post(stream_.get_executor(), [&, self = Self()] {
          if (closed_) {
            result = asio::error::operation_aborted;
            waiter_.Done();
            return;
          }
          SetDeadline(read_deadline_);
          auto& body = parser_->get().body();
          body.data = data;
          body.size = size;
          bhttp::async_read_some(stream_, buffer_, *parser_, [&, self](beast::error_code ec, std::size_t) {
            got = size - parser_->get().body().size;
            result = ec;
            waiter_.Done();
          });
        });
        waiter_.Wait();
      }
      if (result == bhttp::error::need_buffer) result = {};
      if (result) {
        body_failed_ = true;
        if (result == bhttp::error::partial_message || result == asio::error::eof ||
            result == bhttp::error::end_of_stream) {
          return tarnwick::Error(std::string(kUnexpectedEOF), ErrorKind::Protocol);
        }
        if (result == beast::error::timeout) {
          if constexpr (kPlain) {  // a timed-out connection is done for, as on the asynchronous path
            std::lock_guard lock(own_mutex_);
            ::shutdown(fd_, SHUT_RDWR);
          }
          return tarnwick::Error("i/o timeout");
        }
        if (IsHttpError(result)) {  // malformed framing
          return tarnwick::Error("http: malformed request body: " + result.message(), ErrorKind::Protocol);
        }
        return tarnwick::Error(result.message());
      }
      if (got > 0 || parser_->is_done()) return got;
    }
  }

  // Runs on a worker: writes `buffers` and waits (plain HTTP: on the socket directly; TLS: through
  // the network thread).
  Status WriteSync(const std::vector<asio::const_buffer>& buffers) {
    if constexpr (kPlain) {
      std::vector<iovec> iov;
      iov.reserve(buffers.size());
      for (const auto& b : buffers) iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
      Status s = WriteDirect(iov.data(), iov.size(), 0);
      if (!s) write_failed_ = true;
      return s;
    }
    beast::error_code result;
    asio::post(stream_.get_executor(), [&, self = Self()] {
      if (closed_) {
        result = asio::error::operation_aborted;
        waiter_.Done();
        return;
      }
      SetDeadline(write_deadline_);
      asio::async_write(stream_, buffers, [&, self](beast::error_code ec, std::size_t) {
        result = ec;
        waiter_.Done();
      });
    });
    waiter_.Wait();
    if (result) {
      write_failed_ = true;
      return tarnwick::Error(result == beast::error::timeout ? "i/o timeout" : result.message());
    }
    return Ok();
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  // A blocking read of a plain socket with the read deadline, for the parser's synchronous read.
  struct SocketReader {
    Session& s;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      auto first = *asio::buffer_sequence_begin(buffers);
      for (;;) {
        ssize_t n = ::recv(s.fd_, first.data(), first.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (Status w = s.WaitReady(POLLIN, s.read_deadline_); !w) {
          ec = w.error().Text() == "i/o timeout" ? beast::error_code(beast::error::timeout)
                                                 : beast::error_code(asio::error::connection_aborted);
          return 0;
        }
      }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      std::size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

 public:
  // Runs on a worker of a plain session: writes `lead` (the reply head and buffered body), then
  // `length` bytes of file `fd` from `offset` with sendfile(2), waiting as long as the write
  // time-out allows.
  Status SendFileSync(std::array<iovec, 2>& lead, int fd, std::uint64_t offset, std::uint64_t length) {
    Status s = WriteDirect(lead.data(), lead.size(), MSG_MORE);
    if (!s) {
      write_failed_ = true;
      return s;
    }
    auto off = static_cast<off_t>(offset);
    while (length > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
      ssize_t n = ::sendfile(fd_, fd, &off, chunk);
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        write_failed_ = true;
        return tarnwick::Error("http: file ended before its declared length");
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Status w = WaitWritable(); !w) {
          write_failed_ = true;
          return w;
        }
        continue;
      }
      write_failed_ = true;
      return tarnwick::Error(std::system_category().message(errno));
    }
    return Ok();
  }

 private:
  // Waits for the socket to take more bytes, until the write deadline.
  Status WaitWritable() { return WaitReady(POLLOUT, write_deadline_); }

  // Waits for `events` on the socket until `deadline`.
  Status WaitReady(short events, std::optional<SteadyClock::time_point> deadline) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) return tarnwick::Error("i/o timeout");
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    for (;;) {
      int n = ::poll(&p, 1, timeout_ms);
      if (n > 0) return Ok();  // writable, or an error the next write reports
      if (n == 0) return tarnwick::Error("i/o timeout");
      if (errno != EINTR) return tarnwick::Error(std::system_category().message(errno));
    }
  }

  // Writes every byte of `iov` to the socket from a worker, waiting when the socket is full.
  // `iov` is consumed.
  Status WriteDirect(iovec* iov, std::size_t count, int flags) {
    for (;;) {
      std::size_t pending = WriteNow(iov, count, flags);
      if (write_errno_ != 0) {
        int e = std::exchange(write_errno_, 0);
        return tarnwick::Error(std::system_category().message(e));
      }
      if (pending == 0) return Ok();
      if (Status w = WaitWritable(); !w) return w;
    }
  }

  // Writes what the socket takes now without waiting; gives the bytes still pending and leaves
  // `iov` pointing at them. A failure sets write_errno_.
  std::size_t WriteNow(iovec* iov, std::size_t count, int flags) {
    std::size_t first = 0;
    while (first < count && iov[first].iov_len == 0) ++first;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) write_errno_ = errno;
        break;
      }
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        iov[first].iov_len = 0;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    std::size_t pending = 0;
    for (std::size_t i = first; i < count; ++i) pending += iov[i].iov_len;
    return pending;
  }

  // Runs on a plain session's strand once the handler has returned: writes the end of the reply
  // if the socket takes it at once and waits for the next request; what cannot be written without
  // waiting is written asynchronously, so a slow reader never holds the thread.
  void FinishInline(std::string head, std::string body, bool keep_alive) {
    std::array<iovec, 2> iov{iovec{head.data(), head.size()}, iovec{body.data(), body.size()}};
    std::size_t pending = WriteNow(iov.data(), iov.size(), 0);
    bool failed = std::exchange(write_errno_, 0) != 0;
    if (closed_) return;
    if (failed || shared_.closing) return DoClose();
    if (pending > 0) {
      std::string rest_head(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
      std::string rest_body(static_cast<const char*>(iov[1].iov_base), iov[1].iov_len);
      return WriteFinal(std::move(rest_head), std::move(rest_body), keep_alive);
    }
    if (!keep_alive) {
      if (!head.empty() || !body.empty()) return Linger();
      return DoClose();
    }
    StartRead();
  }

  void SetDeadline(std::optional<SteadyClock::time_point> deadline) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (deadline) {
      lowest.expires_at(*deadline);
    } else {
      lowest.expires_never();
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !shared_.closing) {
        shared_.Log(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
      }
      return DoClose();
    }
    ReadHeader();
  }

  void ReadHeader() {
    if (closed_ || shared_.closing) return DoClose();
    StartRead();
  }

  void StartRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.header_limit));
    parser_->body_limit(boost::none);
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) buffer_.shrink_to_fit();
    read_deadline_.reset();
    if (shared_.options.ReadTimeout > 0) {
      read_deadline_ = SteadyClock::now() + std::chrono::seconds(shared_.options.ReadTimeout);
    }
    if constexpr (kPlain) {
      if (read_deadline_) ArmReadTimer();
      // Wait for readability before reading: a read started at once mostly finds nothing on a
      // kept-alive connection. Pipelined bytes are parsed from the strand's queue, not recursively.
      if (buffer_.size() > 0)
        return asio::post(stream_.get_executor(), [self = Self()] { self->ParseHeader(); });
      return WaitReadable();
    }
    SetDeadline(read_deadline_);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = Self()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void ArmReadTimer() {
    if (!read_timer_) read_timer_.emplace(stream_.get_executor());
    read_timer_->expires_at(*read_deadline_);
    read_timer_->async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->DoClose();
    });
  }

  void WaitReadable() {
    Socket().async_wait(tcp::socket::wait_read,
                        [self = Self()](beast::error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(beast::error_code ec) {
    if (ec || closed_) return DoClose();
    for (;;) {
      auto space = buffer_.prepare(beast::read_size_or_throw(buffer_, 65536));  // small for idle connections
      ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitReadable();
      return DoClose();  // end of stream or reset: nothing to answer
    }
    ParseHeader();
  }

  // Feeds the buffered bytes to the parser; answers the request once its header is complete.
  void ParseHeader() {
    if (closed_) return;
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && !parser_->is_header_done()) return WaitReadable();
    if (read_timer_) read_timer_->cancel();
    OnHeader(ec);
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        shared_.Log(fmt::format("http: request header from {} is too large", remote_));
        return Reject(431);
      }
      if (IsHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        shared_.Log(fmt::format("http: malformed request from {}: {}", remote_, ec.message()));
        return Reject(400);
      }
      return DoClose();  // end of stream, time-out, reset: nothing to answer
    }
    write_deadline_.reset();
    if (shared_.options.WriteTimeout > 0) {
      write_deadline_ = SteadyClock::now() + std::chrono::seconds(shared_.options.WriteTimeout);
    }
    shared_.active_handlers.fetch_add(1);
    handler_self_ = Self();  // the job holds the session through this
    if constexpr (kPlain) {
      // Inline on this thread; the loop's watchdog lends it another runner if the handler blocks.
      detail::Loop* loop = detail::t_loop;
      if (loop) shared_.runners->HandlerStarted(*loop);
      RunHandler();
      if (loop) detail::LoopRunners::HandlerFinished(*loop);
      return;
    }
    shared_.pool->Post([this] { RunHandler(); });  // a pointer: the job needs no allocation
  }

  // Converts the parsed header into a Request; an error means the request is malformed.
  Status BuildRequest(Request& r) {
    const auto& msg = parser_->get();
    r.Method = std::string(msg.method_string());
    r.Target = std::string(msg.target());
    auto url = ParseRequestTarget(r.Target, r.Method == "CONNECT");
    if (!url) return url.error();
    r.URL = std::move(*url);
    r.ProtoMajor = 1;
    r.ProtoMinor = msg.version() >= 11 ? 1 : 0;
    r.Proto = r.ProtoMinor == 1 ? "HTTP/1.1" : "HTTP/1.0";
    int hosts = 0;
    for (const auto& field : msg) {
      std::string_view name = field.name_string();
      if (EqualFold(name, "Host")) {
        ++hosts;
        r.Host = std::string(field.value());
        continue;
      }
      r.Header.Add(name, field.value());
    }
    if (hosts > 1) return tarnwick::Error("too many Host headers", ErrorKind::Protocol);
    if (hosts == 0 && r.ProtoMinor == 1)
      return tarnwick::Error("missing required Host header", ErrorKind::Protocol);
    if (!r.URL.Host.empty()) r.Host = r.URL.Host;
    if (parser_->chunked()) {
      r.ContentLength = -1;
    } else if (auto length = parser_->content_length()) {
      r.ContentLength = static_cast<std::int64_t>(*length);
    } else {
      r.ContentLength = 0;
    }
    r.RemoteAddr = remote_;
    r.TLS = tls_;
    return Ok();
  }

  class ConnBody : public BodySource {
   public:
    explicit ConnBody(Session& s) : s_(s) {}
    Result<std::size_t> Read(char* data, std::size_t size) override { return s_.ReadBodySync(data, size); }

   private:
    Session& s_;
  };

  // Runs on a worker thread.
  void RunHandler() {
    auto self = std::move(handler_self_);
    body_failed_ = false;
    write_failed_ = false;
    std::string final_bytes;
    std::string final_body;
    bool keep_alive = false;
    {
      Request r;
      Status built = BuildRequest(r);
      if (!built) {
        shared_.Log(fmt::format("http: malformed request from {}: {}", remote_, built.error().Text()));
        final_bytes = CannedReply(400, true);
      } else {
        const auto& msg = parser_->get();
        expect_continue_ =
            msg.version() >= 11 && EqualFold(r.Header.Get("Expect"), "100-continue") && !parser_->is_done();
        r.SetBody(std::make_unique<ConnBody>(*this));
        ConnWriter<Stream> w(*this, r.Method == "HEAD", r.ProtoMinor == 1, msg.keep_alive());
        bool handler_failed = true;
        try {
          shared_.options.Handler->ServeHTTP(w, r);
          handler_failed = false;
        } catch (const std::exception& e) {
          shared_.Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
        } catch (...) {
          shared_.Log(fmt::format("http: panic serving {}: unknown exception", remote_));
        }
        if (!handler_failed) {
          std::tie(final_bytes, final_body) = w.Finish();
          keep_alive = w.KeepAlive() && !write_failed_;
        } else if (!w.HeadSent()) {
          final_bytes = CannedReply(500, true);
        }  // else the reply is cut short: closing the connection tells the client
        // Skip a small unread body so that the connection can carry the next request.
        if (keep_alive && !parser_->is_done()) {
          bool can_drain = !expect_continue_ && !body_failed_ && !parser_->chunked() &&
                           r.ContentLength >= 0 && r.ContentLength <= kMaxDrain;
          if (!can_drain && expect_continue_) {
            keep_alive = false;  // the client waits for "100 Continue" that never came
          } else if (can_drain || parser_->chunked()) {
            char sink[16384];
            std::int64_t drained = 0;
            while (!parser_->is_done() && drained <= kMaxDrain) {
              auto n = ReadBodySync(sink, sizeof sink);
              if (!n || *n == 0) break;
              drained += static_cast<std::int64_t>(*n);
            }
            keep_alive = parser_->is_done();
          } else {
            keep_alive = false;
          }
        }
        if (body_failed_) keep_alive = false;
      }
    }  // the request (and any temporary files of its form) ends here
    if constexpr (kPlain) {
      FinishInline(std::move(final_bytes), std::move(final_body), keep_alive);
      shared_.HandlerDone();
      return;
    }
    asio::post(stream_.get_executor(),
               [self = Self(), head = std::move(final_bytes), body = std::move(final_body),
                keep_alive]() mutable { self->WriteFinal(std::move(head), std::move(body), keep_alive); });
    shared_.HandlerDone();
  }

  void WriteFinal(std::string head, std::string body, bool keep_alive) {
    if (closed_) return;
    final_ = std::move(head);
    final_body_ = std::move(body);
    if (final_.empty() && final_body_.empty()) {
      if (keep_alive) return ReadHeader();
      return DoClose();
    }
    SetDeadline(write_deadline_);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(final_), asio::buffer(final_body_)};
    asio::async_write(stream_, buffers, [self = Self(), keep_alive](beast::error_code ec, std::size_t) {
      std::string().swap(self->final_);
      std::string().swap(self->final_body_);
      if (ec) return self->DoClose();
      if (keep_alive) return self->ReadHeader();
      self->Linger();
    });
  }

  // Answers a request that cannot be read further and closes the connection.
  void Reject(int code) {
    final_ = CannedReply(code, true);
    write_deadline_ = SteadyClock::now() + std::chrono::seconds(5);
    SetDeadline(write_deadline_);
    asio::async_write(stream_, asio::buffer(final_), [self = Self()](beast::error_code ec, std::size_t) {
      if (ec) return self->DoClose();
      self->Linger();
    });
  }

  // Ends the sending side and reads what the peer still sends for a short time before closing, so
  // that the reply is not lost to a reset caused by unread input.
  void Linger() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      Socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return DoClose();
      stream_.expires_after(kLingerTime);
      LingerRead();
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = Self()](beast::error_code) { self->DoClose(); });
    }
  }

  void LingerRead() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      linger_buf_.resize(4096);
      stream_.async_read_some(asio::buffer(linger_buf_), [self = Self()](beast::error_code ec, std::size_t) {
        if (ec) return self->DoClose();
        self->LingerRead();
      });
    }
  }

  void DoClose() {
    std::unique_lock lock(own_mutex_, std::defer_lock);
    if constexpr (kPlain) lock.lock();
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    if (read_timer_) read_timer_->cancel();
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  Stream stream_;
  Shared& shared_;
  bool tls_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<SteadyClock::time_point> read_deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  std::string final_;
  std::string final_body_;
  std::string linger_buf_;
  Waiter waiter_;
  std::shared_ptr<Session> handler_self_;  // set while the request's job is queued
  int fd_ = -1;                            // the plain socket's descriptor
  std::mutex own_mutex_;
  std::optional<asio::steady_timer> read_timer_;  // the header read's deadline (plain only)
  bool closed_ = false;                           // written under own_mutex_ (plain)
  int write_errno_ = 0;                           // the failure of the last WriteNow
  // Touched by the worker only while the network thread waits for it.
  bool expect_continue_ = false;
  bool body_failed_ = false;
  bool write_failed_ = false;
};

// The cores this process may run on (its CPU affinity), at least 1.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Result<tcp::endpoint> ResolveAddr(asio::io_context& ioc, std::string_view addr) {
  std::string host, port;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return tarnwick::Error(fmt::format("listen tcp {}: missing port in address", addr));
  }
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "80";
  if (host.empty()) {
    std::uint16_t number = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || p != port.data() + port.size()) {
      return tarnwick::Error(fmt::format("listen tcp {}: unknown port", addr));
    }
    return tcp::endpoint(tcp::v6(), number);
  }
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return tarnwick::Error(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions options) {
    shared.options = std::move(options);
    if (shared.options.MaxHeaderBytes > 0) {
      shared.header_limit = static_cast<std::size_t>(
          std::min<std::int64_t>(shared.options.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max()));
    }
    int threads = std::max(1, shared.options.NetworkThreads);
    for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<detail::Loop>());
  }

  Status Listen() {
    std::lock_guard lock(mutex);
    if (acceptor) return Ok();
    if (closed) return ErrServerClosed;
    auto endpoint = ResolveAddr(loops[0]->context, shared.options.Addr);
    if (!endpoint) return endpoint.error();
    auto acc = std::make_unique<tcp::acceptor>(loops[0]->context);
    beast::error_code ec;
    auto fail = [&](std::string_view what) {
      return tarnwick::Error(fmt::format("listen tcp {}: {}: {}", shared.options.Addr, what, ec.message()));
    };
    acc->open(endpoint->protocol(), ec);
    if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
      *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());  // no IPv6 here: all IPv4 interfaces
      ec = {};
      acc->open(endpoint->protocol(), ec);
    }
    if (ec) return fail("socket");
    if (endpoint->address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(*endpoint, ec);
    if (ec) return fail("bind");
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    port = acc->local_endpoint(ec).port();
    acceptor = std::move(acc);
    return Ok();
  }

  template <class MakeSession>
  Status Serve(MakeSession make_session) {
    if (!shared.options.Handler) return tarnwick::Error("http: server has no handler");
    if (auto s = Listen(); !s) return s;
    {
      std::lock_guard lock(mutex);
      if (closed) return ErrServerClosed;
      if (serving) return tarnwick::Error("http: server is already serving");
      serving = true;
    }
    // As many handler threads awake as there are cores to run them (more are woken when they block).
    int awake = std::max(static_cast<int>(loops.size()), UsableCores());
    shared.pool = std::make_unique<detail::WorkerPool>(shared.options.Workers, awake);
    std::vector<detail::Loop*> loop_list;
    for (auto& loop : loops) loop_list.push_back(loop.get());
    shared.runners = std::make_unique<detail::LoopRunners>(loop_list, shared.options.Workers);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(loop->context));
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { detail::LoopRunners::RunOwn(*loop); });

    std::function<void()> accept;
    std::size_t next = 0;
    std::optional<asio::steady_timer> retry_timer;
    retry_timer.emplace(loops[0]->context);
    auto& retry = *retry_timer;
    accept = [&] {
      // A strand per connection: a loop may have several runners while a handler blocks.
      auto& target = loops[next++ % loops.size()]->context;
      acceptor->async_accept(asio::make_strand(target), [&](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted || shared.closing) return;
          shared.Log(fmt::format("http: Accept error: {}; retrying in 5ms", ec.message()));
          retry.expires_after(std::chrono::milliseconds(5));
          retry.async_wait([&](beast::error_code wait_ec) {
            if (!wait_ec) accept();
          });
          return;
        }
        make_session(std::move(socket));
        accept();
      });
    };
    asio::post(loops[0]->context, accept);

    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return closed; });
    }
    // Close: no new connections, every open one closed, running handlers finished.
    asio::post(loops[0]->context, [&] {
      beast::error_code ec;
      acceptor->close(ec);
      retry.cancel();
    });
    CloseSessions();
    {
      std::unique_lock lock(shared.idle_mutex);
      shared.idle_cv.wait(lock, [&] { return shared.active_handlers.load() == 0; });
    }
    CloseSessions();  // any opened meanwhile
    shared.pool.reset();
    guards.clear();
    for (auto& loop : loops) loop->context.stop();
    for (auto& t : threads) t.join();
    shared.runners.reset();
    {
      std::lock_guard lock(mutex);
      acceptor.reset();
      retry_timer.reset();
      for (auto& loop : loops) loop = std::make_unique<detail::Loop>();  // drops pending sessions
      serving = false;
    }
    cv.notify_all();
    return ErrServerClosed;
  }

  void CloseSessions() {
    std::vector<std::shared_ptr<SessionBase>> open;
    {
      std::lock_guard lock(shared.sessions_mutex);
      for (auto& [ptr, weak] : shared.sessions) {
        if (auto s = weak.lock()) open.push_back(std::move(s));
      }
    }
    for (auto& s : open) s->Close();
  }

  void Close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      shared.closing = true;
    }
    cv.notify_all();
  }

  void WaitStopped() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !serving; });
  }

  Shared shared;
  std::vector<std::unique_ptr<detail::Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> port{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  impl_->Close();
  impl_->WaitStopped();
}

Status Server::Listen() {
  return impl_->Listen();
}

std::uint16_t Server::Port() const {
  return impl_->port.load();
}

Status Server::ListenAndServe() {
  return impl_->Serve([this](tcp::socket socket) {
    auto session = std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                                impl_->shared, false);
    session->Start();
  });
}

Status Server::ListenAndServeTLS(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::single_dh_use,
                   ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return tarnwick::Error(fmt::format("open {}: {}", cert_file, ec.message()));
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return tarnwick::Error(fmt::format("open {}: {}", key_file, ec.message()));
  if (std::uint16_t v = impl_->shared.options.MinTLSVersion; v != 0) {
    if (v < TLS1_VERSION || v > TLS1_3_VERSION) {
      return tarnwick::Error(fmt::format("tls: unsupported minimum version {}", v));
    }
    SSL_CTX_set_min_proto_version(ctx->native_handle(), v);
  }
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return impl_->Serve([this, ctx](tcp::socket socket) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto session = std::make_shared<Session<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *ctx),
                                                        impl_->shared, true);
    session->Start();
  });
}

void Server::Close() {
  impl_->Close();
}

}  // namespace tarnwick::http
