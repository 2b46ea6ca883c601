// One connection, plain or TLS: a single session template over the stream type. The session owns
// all socket I/O and runs as a coroutine on its connection's strand. It reads a request header and
// then the whole body (memory up to a limit, the rest spooled to a temporary file), runs the
// handler inline on the network thread, and writes the reply the handler left in its writer. Every
// wait has a deadline: idle keep-alive, the request header, each body read, each write, the TLS
// handshake and shutdown. No wait holds a thread.
#pragma once

#include "http/conn_writer.h"
#include "http/field_arena.h"
#include "http/loop_runners.h"
#include "http/request.h"
#include "http/server.h"
#include "http/tls_stream.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarnwick::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t kDefaultHeaderLimit = 1 << 20;
inline constexpr std::size_t kMaxTargetBytes = 64 << 10;  // longer request targets get 414
inline constexpr int kMaxHeaderFields = 1000;             // more header lines get 431
inline constexpr std::size_t kReadChunk = 64 << 10;       // most bytes read at once
inline constexpr std::size_t kKeptFileChunk = 1 << 20;    // most bytes of a kept file sent at once
inline constexpr std::size_t kKeepBuffer = 16 << 10;      // an empty buffer larger than this is freed
// Ciphertext a TLS reply gathers before it is sent: a 64 KiB file and its head leave in one send.
inline constexpr std::size_t kTlsBatchBytes = 80 << 10;
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr auto kTlsShutdownTimeout = std::chrono::seconds(5);
// Body and reply bytes all connections may hold in memory; the rest go to temporary files.
inline constexpr std::int64_t kMemoryBudget = std::int64_t{256} << 20;

// The parser of a request header and body; its fields live in the connection's arena.
using RequestParser = bhttp::request_parser<bhttp::buffer_body, FieldAllocator<char>>;
using RequestMessage = RequestParser::value_type;

// State shared by the listener and every session of one server.
struct Shared {
  ServerOptions options;
  std::size_t header_limit = kDefaultHeaderLimit;
  std::size_t buffer_limit = kDefaultHeaderLimit;  // the connection's read buffer
  std::size_t body_memory = 0;                     // body bytes held in memory before spooling
  boost::optional<std::uint64_t> max_body;         // none: unlimited
  SteadyClock::duration idle_timeout{};
  SteadyClock::duration request_timeout{};
  SteadyClock::duration write_timeout{};
  std::unique_ptr<MemoryBudget> memory;
  LoopRunners* runners = nullptr;
  std::atomic<int> active_handlers{0};
  std::atomic<bool> closing{false};
  std::mutex idle_mutex;
  std::condition_variable idle_cv;

  void Log(std::string_view message) const {
    try {
      if (options.ErrorLog) return options.ErrorLog(message);
    } catch (...) {
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  // Only Close waits for the handlers to finish, and it sets `closing` before it looks at the
  // count: a handler that saw no `closing` left a count Close reads afterwards.
  void HandlerDone() {
    if (active_handlers.fetch_sub(1) == 1 && closing.load()) {
      std::lock_guard lock(idle_mutex);
      idle_cv.notify_all();
    }
  }
};

// Text of the exception `e`, for logs.
inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

class SessionBase;

// The open sessions of one network loop, so that Close can end them. One list per loop: a
// session joins and leaves the list on its own loop, which keeps its lock uncontended.
class SessionList {
 public:
  void Add(SessionBase& s);
  void Remove(SessionBase& s);
  // The sessions still open; from any thread.
  std::vector<std::shared_ptr<SessionBase>> Open();

 private:
  std::mutex mutex_;
  SessionBase* first_ = nullptr;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection; from any thread.
  virtual void Close() = 0;

 private:
  friend class SessionList;
  SessionBase* prev_ = nullptr;  // links of the SessionList, under its lock
  SessionBase* next_ = nullptr;
};

inline void SessionList::Add(SessionBase& s) {
  std::lock_guard lock(mutex_);
  s.next_ = first_;
  if (first_) first_->prev_ = &s;
  first_ = &s;
}

inline void SessionList::Remove(SessionBase& s) {
  std::lock_guard lock(mutex_);
  if (s.prev_)
    s.prev_->next_ = s.next_;
  else if (first_ == &s)
    first_ = s.next_;
  if (s.next_) s.next_->prev_ = s.prev_;
  s.prev_ = s.next_ = nullptr;
}

inline std::vector<std::shared_ptr<SessionBase>> SessionList::Open() {
  std::vector<std::shared_ptr<SessionBase>> open;
  std::lock_guard lock(mutex_);
  // A session being destroyed is still listed until its destructor takes the lock; it gives none.
  for (SessionBase* s = first_; s; s = s->next_) {
    if (auto live = s->weak_from_this().lock()) open.push_back(std::move(live));
  }
  return open;
}

std::string FormatEndpoint(const tcp::endpoint& ep);
// A short plain-text reply "<code> <text>" that closes the connection.
PendingReply CannedReply(int code);
// The "Date" header value, formatted at most once a second per thread.
const std::string& DateNow();
// The status for a request the parser refused.
int StatusForParseError(const beast::error_code& ec);
// Checks a complete request header: 0 when it may be served, else the status to refuse it with.
int CheckRequestHeader(const RequestMessage& msg, std::string& why);
// Fills `r` (new, or recycled from the connection's last request) from a parsed header; an error
// means the request is malformed.
Status BuildRequest(const RequestParser& parser, Request& r);

// `Stream` is tcp::socket or TlsStream.
template <class Stream>
class Session final : public SessionBase {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `tls_context` (TLS only) outlives the session.
  Session(tcp::socket socket, Shared& shared, SessionList& list, SSL_CTX* tls_context = nullptr)
      : stream_(OpenStream(std::move(socket), tls_context)),
        shared_(shared),
        list_(list),
        tls_(kTls),
        timer_(stream_.get_executor()),
        buffer_(shared.buffer_limit) {}

  ~Session() override { list_.Remove(*this); }

  void Start() {
    beast::error_code ec;
    auto remote = Socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatEndpoint(remote);
    Socket().set_option(tcp::no_delay(true), ec);
    Socket().non_blocking(true, ec);
    list_.Add(*this);
    if (shared_.closing) return DoClose();
    asio::co_spawn(stream_.get_executor(), Run(), [self = Self()](std::exception_ptr e) {
      if (e)
        self->shared_.Log(
            fmt::format("http: connection from {} failed: {}", self->remote_, ExceptionText(e)));
      self->DoClose();
    });
  }

  void Close() override {
    asio::post(stream_.get_executor(), [self = Self()] { self->DoClose(); });
  }

 private:
  // The token of the socket's and timers' operations: awaited as they are (no coroutine frame of
  // their own), their error given as a value.
  static constexpr auto kAwait = asio::as_tuple(asio::deferred);

  static Stream OpenStream(tcp::socket socket, SSL_CTX* tls_context) {
    if constexpr (kTls)
      return Stream(std::move(socket), tls_context);
    else
      return socket;
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  tcp::socket& Socket() {
    if constexpr (kTls)
      return stream_.Socket();
    else
      return stream_;
  }

  asio::awaitable<void> Run() {
    if constexpr (kTls) {
      SetDeadline(shared_.request_timeout);
      beast::error_code ec;
      co_await stream_.Handshake(ec);
      if (ec) {
        if (!closed_ && !shared_.closing) {
          shared_.Log(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
        }
        co_return;
      }
    }
    while (!closed_ && !shared_.closing) {
      int refused = co_await ReadRequest();
      if (refused < 0) co_return;  // the peer left, broke off or timed out: nothing to answer
      if (refused > 0) {
        parser_.reset();
        spool_.reset();
        reply_ = CannedReply(refused);
      } else {
        Serve();
        if (cut_) co_return;  // the peer is gone: the reply has nowhere to go
      }
      if (reply_.delay.count() > 0) {
        NoDeadline();
        asio::steady_timer delay(stream_.get_executor());
        delay_timer_ = &delay;
        delay.expires_after(reply_.delay);
        beast::error_code ec;
        std::tie(ec) = co_await delay.async_wait(kAwait);
        delay_timer_ = nullptr;
        if (closed_) co_return;
      }
      if (shared_.closing) co_return;  // Close ends every connection, even between handler and reply
      bool keep_alive = reply_.keep_alive;
      bool sent = false;
      if constexpr (kTls) {
        sent = co_await SendReply();
      } else {
        // A reply of a few pieces in memory mostly goes at once: no coroutine of its own then.
        Gather unsent;
        if (!GatherReply(unsent))
          sent = co_await SendReply();
        else if (int now = SendNow(unsent, false); now != 0)
          sent = now > 0 && !closed_;
        else
          sent = co_await SendRest(unsent, false) && !closed_;
      }
      room_.TakeBack(reply_);
      reply_ = {};  // its files and its share of the memory budget are let go now
      if (!sent) co_return;
      if (!keep_alive) {
        co_await Linger();
        co_return;
      }
    }
  }

  // Reads one request header and its whole body. Gives 0 when the request is ready to serve, a
  // status when it must be refused (and the connection closed), -1 when there is nothing to answer.
  asio::awaitable<int> ReadRequest() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldAllocator<char>(&field_arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(shared_.header_limit));
    parser_->body_limit(shared_.max_body);
    header_lines_ = 0;
    header_bytes_ = 0;
    scanned_ = 0;
    header_end_seen_ = false;
    if (buffer_.size() == 0) {
      if (buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
      SetDeadline(shared_.idle_timeout);
      if (!co_await ReadMore(true)) co_return -1;
    }
    SetDeadline(shared_.request_timeout);  // for the whole header
    for (;;) {
      if (int status = PutHeader(); status != 0) co_return status;
      if (parser_->is_header_done()) break;
      if (buffer_.size() >= buffer_.max_size()) co_return 431;
      if (!co_await ReadMore(true)) co_return -1;
    }
    std::string why;
    if (int status = CheckRequestHeader(parser_->get(), why); status != 0) {
      shared_.Log(fmt::format("http: refused request from {}: {}", remote_, why));
      co_return status;
    }
    if (parser_->is_done()) co_return 0;  // no body: no spool
    // A body announced larger than memory may hold goes to its file from the first byte: held in
    // memory first it would only be copied out again, and leave its buffer in the thread's heap.
    std::size_t body_memory = shared_.body_memory;
    if (auto length = parser_->content_length(); length && *length > body_memory) body_memory = 0;
    spool_.emplace(shared_.options.TempDir, body_memory, shared_.memory.get());
    const auto& msg = parser_->get();
    if (msg.version() >= 11 && EqualFold(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::array<asio::const_buffer, 1> out{asio::buffer(kContinue.data(), kContinue.size())};
      if (!co_await WriteBuffers(out.data(), out.size(), false)) co_return -1;
    }
    for (;;) {
      if (int status = PutBody(); status != 0) co_return status;
      if (parser_->is_done()) co_return 0;
      if (buffer_.size() >= buffer_.max_size()) co_return 431;  // a chunk line or trailer too long
      SetDeadline(shared_.request_timeout);                     // each body read must make progress in time
      // A body is read in large pieces: the buffer left by the header may hold only 512 bytes, a
      // system call each. The next request's start gives the room back.
      if (const std::size_t room = std::min(kReadChunk, buffer_.max_size()); buffer_.capacity() < room)
        buffer_.reserve(room);
      if (!co_await ReadMore(false)) co_return KeepsCutBody() ? 0 : -1;
    }
  }

  // A body the peer ended early (closed, broke off, timed out) goes to the handler when the server
  // is told to keep such bodies for this request; never while the server closes.
  bool KeepsCutBody() {
    const auto& options = shared_.options;
    if (shared_.closing || !options.KeepCutBody) return false;
    const auto& msg = parser_->get();
    cut_ = options.KeepCutBody(msg.method_string(), msg.target());
    return cut_;
  }

  // Feeds buffered bytes to the parser until the header is complete. Counts header lines first,
  // so that a header of many tiny fields is refused before the parser builds them.
  int PutHeader() {
    if (!header_end_seen_) {
      auto data = buffer_.data();
      const char* p = static_cast<const char*>(data.data());
      std::size_t size = data.size();
      for (std::size_t i = scanned_; i < size; ++i) {
        const void* nl = std::memchr(p + i, '\n', size - i);
        if (!nl) break;
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
        // The empty line is told by the bytes before its end, so a read that splits it changes nothing.
        if ((i >= 1 && p[i - 1] == '\n') || (i >= 2 && p[i - 1] == '\r' && p[i - 2] == '\n')) {
          header_end_seen_ = true;
          break;
        }
        if (++header_lines_ > kMaxHeaderFields + 1) return 431;
      }
      scanned_ = size;
    }
    try {
      beast::error_code ec;
      while (buffer_.size() > 0 && !parser_->is_header_done()) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        header_bytes_ += used;
        scanned_ = scanned_ > used ? scanned_ - used : 0;
        if (ec == bhttp::error::need_more) return 0;
        if (ec == bhttp::error::need_buffer && parser_->is_header_done()) return 0;  // body bytes follow
        if (ec) return StatusForParseError(ec);
        if (used == 0) return 0;
      }
    } catch (const std::length_error&) {
      return 431;  // a field too long for the parser
    } catch (const std::exception&) {
      return 400;
    }
    return 0;
  }

  // Feeds buffered bytes to the parser as body, into the spool.
  int PutBody() {
    thread_local std::array<char, 32 << 10> chunk;
    try {
      beast::error_code ec;
      while (!parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        std::size_t got = chunk.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (got > 0) {
          if (Status s = spool_->Append(chunk.data(), got); !s) {
            shared_.Log(
                fmt::format("http: cannot keep the request body from {}: {}", remote_, s.error().Text()));
            return 500;
          }
        }
        if (ec == bhttp::error::need_buffer) continue;
        if (ec == bhttp::error::need_more) return 0;
        if (ec) return StatusForParseError(ec);
        if (used == 0 && got == 0) return 0;
      }
    } catch (const std::length_error&) {
      return 431;  // a trailer field too long for the parser
    } catch (const std::exception&) {
      return 400;
    }
    return 0;
  }

  // Reads more bytes into the buffer, which must have room. False when the peer closed, an error
  // or the deadline ended the connection. A plain socket that holds no buffer first waits for
  // readability (`wait_first`), so that an idle connection that has no buffer gets none. Reads go
  // through the stream's own asynchronous read, which knows when the socket was left empty and then
  // waits for the next readiness event without another system call.
  asio::awaitable<bool> ReadMore(bool wait_first) {
    beast::error_code ec;
    if constexpr (!kTls) {
      if (wait_first && buffer_.capacity() == 0) {
        std::tie(ec) = co_await Socket().async_wait(tcp::socket::wait_read, kAwait);
        if (ec || closed_) co_return false;
      }
    }
    auto space = buffer_.prepare(beast::read_size(buffer_, kReadChunk));
    if (space.size() == 0) co_return false;
    std::size_t n = 0;
    if constexpr (kTls)
      n = co_await stream_.async_read_some(space, TlsStream::Redirect(asio::use_awaitable, ec));
    else
      std::tie(ec, n) = co_await stream_.async_read_some(space, kAwait);
    buffer_.commit(n);
    co_return n > 0 && !closed_;
  }

  // Runs the handler inline on this network thread and keeps its reply in reply_.
  void Serve() {
    shared_.active_handlers.fetch_add(1);
    {
      Request& r = request_;
      Status built = BuildRequest(*parser_, r);
      if (!built) {
        shared_.Log(fmt::format("http: malformed request from {}: {}", remote_, built.error().Text()));
        reply_ = CannedReply(400);
      } else {
        r.RemoteAddr.assign(remote_);
        r.TLS = tls_;
        r.TempDir.assign(shared_.options.TempDir);
        if (spool_) r.SetBody(cut_ ? CutShort(spool_->Finish()) : spool_->Finish());
        spool_.reset();
        const auto& msg = parser_->get();
        ConnWriter w(r.Method == "HEAD", r.ProtoMinor == 1, msg.keep_alive(), shared_.options.TempDir,
                     shared_.memory.get(), &room_);
        parser_.reset();  // the fields are copied into `r`
        Loop* loop = t_loop;
        if (loop && shared_.runners) shared_.runners->HandlerStarted(*loop);
        bool ok = false;
        try {
          shared_.options.Handler->ServeHTTP(w, r);
          ok = true;
        } catch (...) {
          shared_.Log(
              fmt::format("http: panic serving {}: {}", remote_, ExceptionText(std::current_exception())));
        }
        if (loop && shared_.runners) LoopRunners::HandlerFinished(*loop);
        reply_ = ok ? w.Finish(DateNow()) : CannedReply(500);
      }
      // The request's body, its forms and their temporary files end here. Its strings are kept for
      // the next request, unless this header was large: an idle connection holds a few KiB only.
      if (header_bytes_ > kKeepBuffer)
        r = Request();
      else
        r.Recycle();
    }
    parser_.reset();
    spool_.reset();
    shared_.HandlerDone();
  }

  // Writes reply_. False when the connection failed or was closed.
  asio::awaitable<bool> SendReply() {
    const PendingReply& reply = reply_;
    if constexpr (kTls) {
      // Pieces share records and go out in batches; only a full socket makes the session wait.
      if (!co_await PutInBatches(reply.head.data(), reply.head.size())) co_return false;
      for (const Segment& segment : reply.body) {
        if (!segment.file) {
          if (!co_await PutInBatches(segment.bytes.data(), segment.bytes.size())) co_return false;
        } else if (!co_await WriteFile(segment)) {
          co_return false;
        }
      }
      co_return stream_.EndRecords() && co_await stream_.Flush(WriteDeadline()) && !closed_;
    } else {
      std::array<asio::const_buffer, 8> pending;
      std::size_t count = 0;
      pending[count++] = asio::buffer(reply.head);
      for (const Segment& segment : reply.body) {
        if (!segment.file) {
          if (count == pending.size()) {
            if (!co_await WriteBuffers(pending.data(), count, true)) co_return false;
            count = 0;
          }
          pending[count++] = asio::buffer(segment.bytes);
          continue;
        }
        if (count > 0 && !co_await WriteBuffers(pending.data(), count, true)) co_return false;
        count = 0;
        if (!co_await WriteFile(segment)) co_return false;
      }
      if (count > 0 && !co_await WriteBuffers(pending.data(), count, false)) co_return false;
      co_return !closed_;
    }
  }

  // The part of a gathered write on a plain socket not yet sent.
  struct Gather {
    std::array<iovec, 8> iov;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // Puts the whole of reply_ into `g` when it is in memory in no more pieces than a gather takes.
  bool GatherReply(Gather& g) const {
    if (reply_.body.size() >= g.iov.size()) return false;
    g.iov[g.count++] = iovec{const_cast<char*>(reply_.head.data()), reply_.head.size()};
    for (const Segment& segment : reply_.body) {
      if (segment.file) return false;
      g.iov[g.count++] = iovec{const_cast<char*>(segment.bytes.data()), segment.bytes.size()};
    }
    return true;
  }

  // Sends what the socket takes of `g` now: 1 when all of it went, 0 when the socket is full (`g`
  // keeps the rest), -1 when the connection failed. `more`: more bytes follow at once.
  int SendNow(Gather& g, bool more) {
    for (;;) {
      while (g.first < g.count && g.iov[g.first].iov_len == 0) ++g.first;
      if (g.first == g.count) return 1;
      msghdr msg{};
      msg.msg_iov = g.iov.data() + g.first;
      msg.msg_iovlen = g.count - g.first;
      ssize_t n =
          ::sendmsg(Socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
      auto left = static_cast<std::size_t>(n);
      while (g.first < g.count && left >= g.iov[g.first].iov_len)
        left -= std::exchange(g.iov[g.first++].iov_len, 0);
      if (g.first < g.count) {
        g.iov[g.first].iov_base = static_cast<char*>(g.iov[g.first].iov_base) + left;
        g.iov[g.first].iov_len -= left;
      }
    }
  }

  // Sends the rest of `g`, waiting whenever the socket is full. False when the connection failed.
  asio::awaitable<bool> SendRest(Gather& g, bool more) {
    for (;;) {
      if (int now = SendNow(g, more); now != 0) co_return now > 0;
      if (!co_await WaitWritable()) co_return false;
    }
  }

  // Writes `count` buffers (consumed). `more`: more bytes follow at once (a plain socket holds a
  // small piece back to send it with them).
  asio::awaitable<bool> WriteBuffers(asio::const_buffer* buffers, std::size_t count, bool more) {
    if constexpr (!kTls) {
      Gather g;
      for (; g.count < count; ++g.count)
        g.iov[g.count] = iovec{const_cast<void*>(buffers[g.count].data()), buffers[g.count].size()};
      co_return co_await SendRest(g, more);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (!stream_.Put(buffers[i].data(), buffers[i].size())) co_return false;
      }
      if (more) co_return true;
      co_return stream_.EndRecords() && co_await stream_.Flush(WriteDeadline()) && !closed_;
    }
  }

  // Encrypts `size` bytes into the TLS stream, sending a batch whenever the next piece would
  // overflow one, so that a connection never holds more than a batch of ciphertext.
  asio::awaitable<bool> PutInBatches(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t piece = std::min(size, kReadChunk);
      if (!co_await MakeRoom(piece) || !stream_.Put(data, piece)) co_return false;
      data += piece;
      size -= piece;
    }
    co_return true;
  }

  // Sends the batch when `more` bytes would overflow it.
  asio::awaitable<bool> MakeRoom(std::size_t more) {
    if (stream_.Unsent() + more <= kTlsBatchBytes) co_return true;
    co_return co_await stream_.Flush(WriteDeadline());
  }

  asio::awaitable<bool> WaitWritable() {
    if (closed_) co_return false;
    SetDeadline(shared_.write_timeout);  // each wait must see progress in time
    beast::error_code ec;
    std::tie(ec) = co_await Socket().async_wait(tcp::socket::wait_write, kAwait);
    co_return !ec && !closed_;
  }

  // What a TLS write calls before each wait for the socket: each wait must see progress in time.
  TlsStream::BeforeWait WriteDeadline() {
    return {[](void* self) {
              auto* s = static_cast<Session*>(self);
              s->SetDeadline(s->shared_.write_timeout);
            },
            this};
  }

  // Writes a file segment: sendfile(2) on a plain socket; over TLS, read into the records of the
  // reply in pieces (sent in batches: the memory held is a batch, whatever the file's size).
  asio::awaitable<bool> WriteFile(const Segment& segment) {
    auto offset = static_cast<off_t>(segment.offset);
    std::uint64_t left = segment.length;
    if constexpr (!kTls) {
      if (segment.keeper != nullptr) co_return co_await CopyKeptFile(segment);
      while (left > 0) {
        if (closed_) co_return false;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30));
        ssize_t n = ::sendfile(Socket().native_handle(), segment.file->fd(), &offset, want);
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) co_return false;  // the file ended before its declared length: cut the reply short
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        if (!co_await WaitWritable()) co_return false;
      }
      co_return true;
    } else {
      while (left > 0) {
        if (closed_) co_return false;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
        if (!co_await MakeRoom(want)) co_return false;
        // Read and encrypted before any wait, so one buffer per thread serves every connection.
        char* piece = TlsStream::ThreadReadBuffer(kReadChunk);
        ssize_t n = ::pread(segment.file->fd(), piece, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;  // the file ended before its declared length: cut the reply short
        offset += n;
        left -= static_cast<std::uint64_t>(n);
        if (!stream_.Put(piece, static_cast<std::size_t>(n))) co_return false;
      }
      co_return true;
    }
  }

  // Writes a file segment whose bytes stay as they are only while its keeper lives, copying them into
  // the socket. sendfile would leave the socket's queue pointing at the file's pages until the peer
  // has read them (on loopback even after they are acknowledged), and the keeper ends with the reply.
  // They are sent from a mapping of the file, so that the one copy is send's own. Where the file
  // cannot be mapped, a piece is read, then sent at once; what the socket did not take is read again
  // after the wait, so that no connection holds the thread's buffer while it waits.
  asio::awaitable<bool> CopyKeptFile(const Segment& segment) {
    const int fd = segment.file->fd();
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = segment.offset - segment.offset % page;
    const std::uint64_t span = segment.offset + segment.length - start;
    void* mapped = MAP_FAILED;
    // A file shorter than the segment is read instead: a mapping would fault past its end.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= start + span)
      mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    struct Unmap {
      void* at;
      std::size_t size;
      ~Unmap() {
        if (at != MAP_FAILED) ::munmap(at, size);
      }
    } unmap{mapped, span};
    const char* view = nullptr;
    if (mapped != MAP_FAILED) {
      ::madvise(mapped, span, MADV_SEQUENTIAL);
      view = static_cast<const char*>(mapped) + (segment.offset - start);
    }
    std::uint64_t done = 0;
    while (done < segment.length) {
      if (closed_) co_return false;
      const std::uint64_t left = segment.length - done;
      const char* piece = nullptr;
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kKeptFileChunk));
      if (view != nullptr) {
        piece = view + done;
      } else {
        char* buffer = TlsStream::ThreadReadBuffer(kReadChunk);
        const ssize_t n =
            ::pread(fd, buffer, std::min(want, kReadChunk), static_cast<off_t>(segment.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;  // the file ended before its declared length: cut the reply short
        piece = buffer;
        want = static_cast<std::size_t>(n);
      }
      const ssize_t sent = ::send(Socket().native_handle(), piece, want,
                                  MSG_NOSIGNAL | MSG_DONTWAIT | (want < left ? MSG_MORE : 0));
      if (sent > 0) {
        done += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
      if (!co_await WaitWritable()) co_return false;
    }
    co_return true;
  }

  // Ends a connection after a reply that closes it: TLS sends its close notification (and does
  // not wait for the peer's); then the socket stops sending and reads what the peer still sends
  // for a short time, so that the reply is not lost to a reset caused by unread input.
  asio::awaitable<void> Linger() {
    beast::error_code ec;
    if constexpr (kTls) {
      SetDeadline(kTlsShutdownTimeout);
      if (!co_await stream_.CloseNotify({}) || closed_) co_return;
    }
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    SetDeadline(kLingerTime);
    if constexpr (kTls) {
      std::array<char, 4096> discard;
      for (;;) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await Socket().async_read_some(asio::buffer(discard), kAwait);
        if (ec || n == 0 || closed_) co_return;
      }
    } else {
      buffer_.clear();
      while (co_await ReadMore(true)) buffer_.clear();
    }
  }

  // The connection's deadline: one timer per session, moved lazily. Setting a later deadline only
  // stores it; the timer, when it fires early, waits again for the stored time.
  void SetDeadline(SteadyClock::duration after) {
    deadline_ = SteadyClock::now() + after;
    if (!armed_ || deadline_ < armed_at_) Arm();
  }
  void NoDeadline() { deadline_ = SteadyClock::time_point::max(); }

  void Arm() {
    armed_ = true;
    armed_at_ = deadline_;
    timer_.expires_at(deadline_);  // cancels a pending wait
    timer_.async_wait([self = Self(), generation = ++timer_generation_](beast::error_code ec) {
      self->OnTimer(ec, generation);
    });
  }

  void OnTimer(beast::error_code ec, std::uint64_t generation) {
    if (generation != timer_generation_) return;  // superseded by a later Arm
    armed_ = false;
    if (ec || closed_ || deadline_ == SteadyClock::time_point::max()) return;
    if (SteadyClock::now() >= deadline_) return DoClose();  // every pending wait ends now
    Arm();
  }

  void DoClose() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    timer_.cancel();
    if (delay_timer_) delay_timer_->cancel();
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  Stream stream_;
  Shared& shared_;
  SessionList& list_;
  bool tls_;
  std::string remote_;
  asio::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point armed_at_{};
  std::uint64_t timer_generation_ = 0;
  bool armed_ = false;
  bool closed_ = false;
  asio::steady_timer* delay_timer_ = nullptr;  // the reply's delay, while it runs
  beast::flat_buffer buffer_;
  FieldArena field_arena_;  // before the parser, which gives its fields back to it
  std::optional<RequestParser> parser_;
  std::optional<BodySpool> spool_;
  Request request_;  // recycled from request to request
  ReplyRoom room_;   // memory of the last reply, for the next
  PendingReply reply_;
  int header_lines_ = 0;
  std::size_t header_bytes_ = 0;  // bytes of the request header
  std::size_t scanned_ = 0;       // header bytes of the buffer already counted
  bool header_end_seen_ = false;
  bool cut_ = false;  // the request's body was ended early by the peer and is served as it is
};

}  // namespace tarnwick::http::detail
