// The listener: binds the address, accepts connections onto the network loops and starts a
// session for each; Close stops it and waits for running handlers.
#include "http/server.h"

#include "http/serve.h"
#include "http/session.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <sched.h>
#include <unistd.h>
#include <boost/asio/ssl/context.hpp>

#include <charconv>
#include <ctime>
#include <thread>

namespace tarnwick::http {

// Turns ServerOptions into limits shared by the sessions, binds one listening socket and runs a
// network loop per thread, each accepting its own connections. Helpers ahead of the listener check
// a parsed header, copy it into a Request and format small replies; the sessions call them between
// reading and handling. Serve blocks its caller until Close sets a flag, then winds down in a
// fixed order: acceptors, sessions, running handlers, threads, loops. A mutex and condition
// variable carry the closed and serving flags between those calls, and a closed server stays
// closed.
const Error ErrServerClosed("http: Server closed");

namespace detail {

// An IPv4 client of a dual-stack listener appears as a v4-mapped IPv6 address; it is turned back
// first, so that it prints in dotted form. Real IPv6 addresses get brackets, which keep their own
// colons apart from the port's.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

PendingReply CannedReply(int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  PendingReply reply;
  // The head takes its length from `text`, so it must be formatted before the text is moved into
  // the body.
  reply.head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n",
      text, text.size());
  reply.body.push_back(Segment{.bytes = std::move(text)});
  reply.keep_alive = false;
  return reply;
}

// Each thread has its own cache, so no lock is needed. The reference stays good on that thread,
// but its text changes at the first call in another second. The test is for inequality, so a clock
// set back also gives a fresh date.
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

// Serves both the header and the body phase: a header or buffer over its limit gives 431, a body
// over MaxBodyBytes 413, and any other parse error 400.
int StatusForParseError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

// Runs once the header is complete and before body bytes are read. `why` is for the log; the
// client sees the status alone. A target of exactly 65536 bytes passes, one of 65537 gives 414.
int CheckRequestHeader(const RequestMessage& msg, std::string& why) {
  if (msg.target().size() > kMaxTargetBytes) {
    why = "request target too long";
    return 414;
  }
  // Repeated Transfer-Encoding fields are counted, not merged, because more than one is refused
  // below.
  int codings = 0;
  bool has_length = false;
  std::string_view coding;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::transfer_encoding) {
      ++codings;
      coding = field.value();
    } else if (field.name() == bhttp::field::content_length) {
      has_length = true;
    }
  }
  // Without Transfer-Encoding the body's length is the parser's matter, from Content-Length or
  // none.
  if (codings == 0) return 0;
  // Only chunked is implemented; anything else could make the body the next request (smuggling).
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  // The whole value must be "chunked": a list such as "gzip, chunked" is refused, and so is
  // chunked beside a Content-Length or in an HTTP/1.0 request.
  if (codings > 1 || has_length || msg.version() < 11 || !EqualFold(coding, "chunked")) {
    why = "unsupported Transfer-Encoding";
    return 400;
  }
  return 0;
}

// `r` may still hold the connection's last request, so each field handled here is assigned or
// cleared on the way to success. On an error it is left partly filled, and the session answers 400
// without calling the handler. The session itself sets RemoteAddr, TLS, TempDir and the body.
Status BuildRequest(const RequestParser& parser, Request& r) {
  const auto& msg = parser.get();
  // Strings are copied, since the session drops the parser before the handler runs.
  r.Method.assign(msg.method_string());
  r.Target.assign(msg.target());
  TW_TRY(ParseRequestTarget(r.Target, r.Method == "CONNECT", r.URL));
  r.ProtoMajor = 1;
  r.ProtoMinor = msg.version() >= 11 ? 1 : 0;
  r.Proto.assign(r.ProtoMinor == 1 ? "HTTP/1.1" : "HTTP/1.0");
  int hosts = 0;
  r.Host.clear();
  // Fields go into slots 0, 1, 2 and so on, over those of the last request, and Truncate then cuts
  // at the count. After a request with 12 fields, one with 8 would otherwise still show four old
  // ones. Host is kept out of Header and goes to r.Host.
  std::size_t fields = 0;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::host) {  // the parser knows the name whatever its case
      ++hosts;
      r.Host.assign(field.value());
      continue;
    }
    r.Header.Overwrite(fields++, field.name_string(), field.value());
  }
  r.Header.Truncate(fields);
  if (hosts > 1) return tarnwick::Error("too many Host headers", ErrorKind::Protocol);
  if (hosts == 0 && r.ProtoMinor == 1)
    return tarnwick::Error("missing required Host header", ErrorKind::Protocol);
  // A host in the target itself wins over the Host header. The count checks come first, so an
  // HTTP/1.1 request with such a target still needs its one Host header.
  if (!r.URL.Host.empty()) r.Host.assign(r.URL.Host);
  // -1 stands for a chunked body, whose length is unknown at this point; 0 for no announced body.
  if (parser.chunked()) {
    r.ContentLength = -1;
  } else if (auto length = parser.content_length()) {
    r.ContentLength = static_cast<std::int64_t>(*length);
  } else {
    r.ContentLength = 0;
  }
  return Ok();
}

}  // namespace detail

namespace {

using namespace detail;

// A port given as text: decimal digits for a number from 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Five digits at most, so the value cannot overflow before the range check: "65536" gets through
  // here and fails below. The end pointer test refuses trailing text, as in "80x".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits at the last colon, so an IPv6 host is written in brackets, which are removed here.
// "localhost:" means port 80, while "localhost" without a colon is an error. Name lookup blocks
// the calling thread, and the first address found is the one used.
Result<tcp::endpoint> ResolveAddr(asio::io_context& ioc, std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return tarnwick::Error(fmt::format("listen tcp {}: missing port in address", addr));
  }
  std::string host(addr.substr(0, colon));
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty()) port_text = "80";
  auto port = ParsePort(port_text);
  if (!port) return tarnwick::Error(fmt::format("listen tcp {}: invalid port \"{}\"", addr, port_text));
  // The IPv6 wildcard stands for all interfaces; Listen makes it take IPv4 too, or falls back to
  // IPv4 alone.
  if (host.empty()) return tcp::endpoint(tcp::v6(), *port);
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return tarnwick::Error(fmt::format("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

// Zero and negative counts both give the fallback.
SteadyClock::duration Seconds(int n, std::chrono::seconds fallback) {
  return n > 0 ? SteadyClock::duration(std::chrono::seconds(n)) : SteadyClock::duration(fallback);
}

}  // namespace

// The mutex guards `closed` and `serving`, and `cv` announces their changes. Sessions hold
// references to `shared` and to their loop's list, so both must outlive them.
struct Server::Impl {
  explicit Impl(ServerOptions options) {
    shared.options = std::move(options);
    auto& o = shared.options;
    // The parser takes its header limit as 32 bits, hence the cap. Zero or a negative option
    // leaves the default of 1 MiB.
    if (o.MaxHeaderBytes > 0) {
      shared.header_limit = static_cast<std::size_t>(
          std::min<std::int64_t>(o.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max()));
    }
    // Room for a whole header (or chunk line, or trailer) and one read beyond it.
    shared.buffer_limit = shared.header_limit + kReadChunk;
    shared.body_memory = static_cast<std::size_t>(std::max<std::int64_t>(o.MaxBodyMemory, 0));
    // The budget for all connections is at least one body's own limit: with MaxBodyMemory at 10
    // MiB it is 256 MiB, at 512 MiB it is 512 MiB.
    shared.memory = std::make_unique<MemoryBudget>(std::max<std::int64_t>(kMemoryBudget, o.MaxBodyMemory));
    if (o.MaxBodyBytes > 0) shared.max_body = static_cast<std::uint64_t>(o.MaxBodyBytes);
    shared.idle_timeout = Seconds(o.ReadTimeout, kDefaultIdleTimeout);
    shared.request_timeout = Seconds(o.ReadTimeout, kDefaultRequestTimeout);
    shared.write_timeout = Seconds(o.WriteTimeout, kDefaultWriteTimeout);
    // At least one loop must exist, because Listen binds on loops[0]. Loops and session lists
    // share their index.
    int threads = std::max(1, o.NetworkThreads);
    for (int i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<Loop>());
      session_lists.push_back(std::make_unique<SessionList>());
    }
  }

  // Does nothing when already bound, so Serve can call it after the caller has. The socket is
  // built in a local and stored at the end, so a failed attempt leaves nothing behind and may be
  // repeated.
  Status Listen() {
    std::lock_guard lock(mutex);
    if (acceptor) return Ok();
    if (closed) return ErrServerClosed;
    auto endpoint = ResolveAddr(loops[0]->context, shared.options.Addr);
    if (!endpoint) return endpoint.error();
    auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(loops[0]->context));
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
    // Must come before bind. It lets the one IPv6 socket take IPv4 connections as well.
    if (endpoint->address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(*endpoint, ec);
    if (ec) return fail("bind");
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    // Read back from the socket, because port 0 lets the system choose.
    port = acc->local_endpoint(ec).port();
    acceptor = std::move(acc);
    return Ok();
  }

  // Accepts on one loop: the listening socket (or a duplicate of it) registered with that loop,
  // on a strand of it, with a timer that retries after an accept error (out of descriptors).
  struct LoopAcceptor {
    std::size_t index;
    // Null on a loop that could not get its duplicate descriptor.
    std::unique_ptr<tcp::acceptor> socket;
    // Optional because a timer needs an executor to be built. Its strand is also where shutdown is
    // posted, even for a loop without a socket.
    std::optional<asio::steady_timer> retry;
  };

  // Accepts the next connection on `a`'s loop and starts its session there.
  void Accept(LoopAcceptor& a) {
    auto& context = loops[a.index]->context;
    // One accept is pending per loop, and the new socket gets a strand of its own on the same
    // loop. The handler keeps a reference to `a`, so `a` must stay in place until the loops have
    // stopped.
    a.socket->async_accept(asio::make_strand(context), [this, &a](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // Returning without a new accept ends this loop's chain of accepts.
        if (ec == asio::error::operation_aborted || shared.closing) return;
        shared.Log(fmt::format("http: Accept error: {}; retrying in 5ms", ec.message()));
        a.retry->expires_after(std::chrono::milliseconds(5));
        a.retry->async_wait([this, &a](beast::error_code wait_ec) {
          if (!wait_ec && !shared.closing) Accept(a);
        });
        return;
      }
      // Called from several loop threads at once; Serve sets the function before they start and
      // leaves it alone while they run.
      make_session(std::move(socket), *session_lists[a.index]);
      Accept(a);
    });
  }

  using MakeSession = std::function<void(tcp::socket, SessionList&)>;

  // Every loop accepts for itself, so that a connection is accepted, served and freed on one
  // loop's thread: its memory never goes back to another thread's allocator (where frees from
  // several threads contend for one lock), no accept waits for a busy loop, and whichever loop
  // is idle takes the next connection.
  Status Serve(MakeSession make) {
    if (!shared.options.Handler) return tarnwick::Error("http: server has no handler");
    if (auto s = Listen(); !s) return s;
    {
      std::lock_guard lock(mutex);
      // Checked again, since Close may have come after Listen let go of the mutex.
      if (closed) return ErrServerClosed;
      if (serving) return tarnwick::Error("http: server is already serving");
      serving = true;
    }
    make_session = std::move(make);
    // Sized once and not grown, because pending handlers refer to its elements.
    std::vector<LoopAcceptor> acceptors(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
      auto& a = acceptors[i];
      a.index = i;
      // Loop 0 takes the strand of the bound acceptor, so that its accepts, retries and closing
      // run one at a time.
      a.retry.emplace(i == 0 ? acceptor->get_executor() : asio::make_strand(loops[i]->context));
      if (i == 0) continue;
      a.socket = std::make_unique<tcp::acceptor>(a.retry->get_executor());
      beast::error_code ec;
      // The duplicates refer to the same listening socket and so share its queue of connections.
      // Close-on-exec keeps them out of programs the process starts.
      int fd = ::fcntl(acceptor->native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) a.socket->assign(acceptor->local_endpoint(ec).protocol(), fd, ec);
      if (fd < 0 || ec) {
        if (fd >= 0 && !a.socket->is_open()) ::close(fd);
        a.socket.reset();  // this loop serves the connections of its sessions only
      }
    }
    acceptors[0].socket = std::move(acceptor);

    std::vector<Loop*> loop_list;
    for (auto& loop : loops) loop_list.push_back(loop.get());
    auto log = [this](std::string_view m) { shared.Log(m); };
    runners = std::make_unique<LoopRunners>(loop_list, shared.options.Workers, log);
    shared.runners = runners.get();
    // Without a guard a loop with no pending work, such as one without an acceptor, would return
    // from its run at once.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(loop->context));
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop, log] { LoopRunners::RunOwn(*loop, log); });
    for (auto& a : acceptors) {
      if (a.socket) asio::post(a.socket->get_executor(), [this, &a] { Accept(a); });
    }

    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return closed; });
    }
    // Close: no new connections, every open one closed, running handlers finished.
    for (auto& a : acceptors) {
      // Posted, because a socket and its timer may not be touched from this thread while their
      // strand uses them.
      asio::post(a.retry->get_executor(), [&a] {
        beast::error_code ec;
        if (a.socket) a.socket->close(ec);
        a.retry->cancel();
      });
    }
    CloseSessions();
    {
      // The loops still run during this wait, so handlers can finish and count themselves out.
      // Stopping first could leave the count above zero for good.
      std::unique_lock lock(shared.idle_mutex);
      shared.idle_cv.wait(lock, [&] { return shared.active_handlers.load() == 0; });
    }
    CloseSessions();  // any opened meanwhile
    guards.clear();
    for (auto& loop : loops) loop->context.stop();
    for (auto& t : threads) t.join();
    // Cleared after the join, when no loop thread can still read it.
    shared.runners = nullptr;
    runners.reset();
    {
      std::lock_guard lock(mutex);
      // Acceptors and timers belong to the loops' contexts, so they go before the loops are
      // replaced.
      acceptors.clear();
      // Drops pending sessions (which leave their lists) before the lists.
      for (auto& loop : loops) loop = std::make_unique<Loop>();
      serving = false;
    }
    cv.notify_all();
    return ErrServerClosed;
  }

  // Each Close is posted to its session's strand, so connections may still be open on return. Open
  // gives shared pointers, which keep a session alive until its Close is posted.
  void CloseSessions() {
    for (auto& list : session_lists) {
      for (auto& s : list->Open()) s->Close();
    }
  }

  // The flags change under the mutex so that Serve cannot test `closed`, miss the notification and
  // then sleep. Nothing sets them back.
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
  // Members are destroyed in reverse order, so the lists go before the loops. Serve therefore
  // empties the loops itself: a pending session's destructor still reaches for its list.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<SessionList>> session_lists;  // one per loop
  std::unique_ptr<LoopRunners> runners;
  std::unique_ptr<tcp::acceptor> acceptor;  // bound by Listen; loop 0's while serving
  MakeSession make_session;
  std::atomic<std::uint16_t> port{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Waits for Serve to wind down, which waits for running handlers; a handler that destroyed its own
// server would wait for itself.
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
  // The session is kept alive by its own pending operations after Start, not by the list, which
  // holds plain pointers.
  return impl_->Serve([this](tcp::socket socket, detail::SessionList& list) {
    auto session = std::make_shared<Session<tcp::socket>>(std::move(socket), impl_->shared, list);
    session->Start();
  });
}

// Certificate, key and version are checked before Serve binds, so an error in them leaves the port
// untaken unless Listen was called earlier.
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
  SSL_CTX* native = ctx->native_handle();
  if (std::uint16_t v = impl_->shared.options.MinTLSVersion; v != 0) {
    if (v < TLS1_VERSION || v > TLS1_3_VERSION) {
      return tarnwick::Error(fmt::format("tls: unsupported minimum version {}", v));
    }
    SSL_CTX_set_min_proto_version(native, v);
  }
  // A client may not renegotiate (a costly handshake it could repeat at will on one connection):
  // OpenSSL 3 refuses it by default, and this keeps it so.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // Buffers are freed while a connection is idle; a read takes what the socket holds, not one
  // record header at a time.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(native, 1);
  // Sessions get the bare SSL_CTX pointer. The captured `ctx` keeps it alive, as this function is
  // stored in make_session beyond the end of Serve.
  return impl_->Serve([this, ctx](tcp::socket socket, detail::SessionList& list) {
    auto session =
        std::make_shared<Session<TlsStream>>(std::move(socket), impl_->shared, list, ctx->native_handle());
    session->Start();
  });
}

void Server::Close() {
  impl_->Close();
}

}  // namespace tarnwick::http
