#include "http/tls_stream.h"

#include <sys/socket.h>

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarnwick::http::detail {

namespace asio = boost::asio;

// The calling thread's buffers: ciphertext not yet sent, and plaintext that waits for a record
// to fill, both of the stream `owner`. They are empty whenever a stream operation returns or
// suspends; what an operation abandoned on an error is dropped when another stream takes them
// (streams are told apart by an id that is never reused, unlike an address).
struct ThreadBuffers {
  std::uint64_t owner = 0;
  std::string ciphertext;
  std::string plaintext;
};
namespace {

thread_local ThreadBuffers t_buffers;
std::atomic<std::uint64_t> g_next_id{1};

// A stream buffer larger than this is freed once sent, so a connection that was slow once keeps
// no large buffer while idle.
constexpr std::size_t kKeepUnsent = 16 << 10;

}  // namespace

BIO_METHOD* TlsStream::Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick tls socket");
    if (!m) return m;
    BIO_meth_set_write(m, &TlsStream::BioWrite);
    BIO_meth_set_read(m, &TlsStream::BioRead);
    BIO_meth_set_ctrl(m, &TlsStream::BioCtrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

TlsStream::TlsStream(tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {
  BIO_METHOD* method = Method();
  if (!method) return;
  ssl_ = SSL_new(context);
  if (!ssl_) return;
  BIO* bio = BIO_new(method);
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO for both ways; the SSL owns it
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (t_buffers.owner == id_) t_buffers.owner = 0;
  if (ssl_) SSL_free(ssl_);
}

std::string& TlsStream::ThreadCiphertext() {
  return Mine().ciphertext;
}

std::string& TlsStream::ThreadPlaintext() {
  return Mine().plaintext;
}

__attribute__((noinline)) char* TlsStream::ThreadReadBuffer(std::size_t size) {
  thread_local std::string buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

// Not inlined: a coroutine that resumes on another thread must not keep the first one's buffers.
__attribute__((noinline)) ThreadBuffers& TlsStream::Mine() {
  if (t_buffers.owner != id_) {
    t_buffers.owner = id_;
    t_buffers.ciphertext.clear();
    t_buffers.plaintext.clear();
  }
  return t_buffers;
}

std::string& TlsStream::Sink() {
  return unsent_.empty() ? ThreadCiphertext() : unsent_;
}

int TlsStream::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  self->Sink().append(data, static_cast<std::size_t>(size));
  return size;
}

int TlsStream::BioRead(BIO* bio, char* data, int size) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (self->drained_) {
    BIO_set_retry_read(bio);
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(self->socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    // A short read emptied the socket: what comes later raises a readiness event (edge-triggered),
    // so asking again before that would only cost a failing system call.
    if (n > 0 && n < size) self->drained_ = true;
    if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long TlsStream::BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

TlsStream::error_code TlsStream::ErrorOf(int result) {
  int kind = SSL_get_error(ssl_, result);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  if (kind == SSL_ERROR_SYSCALL) {
    if (errno != 0) return error_code(errno, boost::system::system_category());
    return asio::error::eof;
  }
  return asio::error::connection_aborted;
}

bool TlsStream::Drain() {
  int fd = socket_.native_handle();
  auto send = [fd](const std::string& bytes, std::size_t& from) {
    while (from < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        from += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  };
  if (!unsent_.empty()) {
    if (!send(unsent_, unsent_from_)) return false;
    if (unsent_from_ < unsent_.size()) return true;
    if (unsent_.capacity() > kKeepUnsent)
      std::string().swap(unsent_);
    else
      unsent_.clear();
    unsent_from_ = 0;
  }
  // With the stream's buffer empty, new records went to the thread's.
  std::string& ciphertext = ThreadCiphertext();
  if (ciphertext.empty()) return true;
  std::size_t from = 0;
  bool ok = send(ciphertext, from);
  if (ok && from < ciphertext.size()) unsent_.assign(ciphertext, from);
  ciphertext.clear();
  return ok;
}

std::size_t TlsStream::Unsent() const {
  if (!unsent_.empty()) return unsent_.size() - unsent_from_;
  return t_buffers.owner == id_ ? t_buffers.ciphertext.size() : 0;
}

bool TlsStream::Put(const void* data, std::size_t size) {
  if (!ssl_) return false;
  auto* bytes = static_cast<const char*>(data);
  std::string& held = ThreadPlaintext();
  // A write's result is its return value (never SSL_get_error), so the error queue is cleared
  // only after a failure.
  auto encrypt = [this](const char* p, std::size_t n) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, p, n, &written) == 1 && written == n) return true;
    ERR_clear_error();
    return false;
  };
  if (!held.empty()) {
    std::size_t take = std::min(size, kRecordBytes - held.size());
    held.append(bytes, take);
    bytes += take;
    size -= take;
    if (held.size() < kRecordBytes) return true;
    bool ok = encrypt(held.data(), held.size());
    held.clear();
    if (!ok) return false;
  }
  // Whole records straight from the caller's bytes; the tail waits for more.
  std::size_t whole = size - size % kRecordBytes;
  if (whole > 0 && !encrypt(bytes, whole)) return false;
  held.assign(bytes + whole, size - whole);
  return true;
}

bool TlsStream::EndRecords() {
  std::string& held = ThreadPlaintext();
  if (held.empty()) return true;
  if (!ssl_) {
    held.clear();
    return false;
  }
  std::size_t written = 0;
  bool ok = SSL_write_ex(ssl_, held.data(), held.size(), &written) == 1 && written == held.size();
  if (!ok) ERR_clear_error();
  held.clear();
  return ok;
}

asio::awaitable<bool> TlsStream::Flush(BeforeWait before_wait) {
  for (;;) {
    if (!Drain()) {
      ThreadPlaintext().clear();
      co_return false;
    }
    if (unsent_.empty()) co_return true;
    // About to wait: nothing may stay in the thread's buffers.
    if (!EndRecords()) co_return false;
    if (!Drain()) co_return false;
    if (before_wait.call) before_wait.call(before_wait.arg);
    error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

asio::awaitable<void> TlsStream::Handshake(error_code& ec) {
  if (!ssl_) {
    ec = asio::error::no_memory;
    co_return;
  }
  for (;;) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      ec = {};
      if (!Drain()) ec = asio::error::connection_reset;
      co_return;  // what a full socket left unsent goes before the next read or reply
    }
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      ec = ErrorOf(result);
      (void)Drain();  // the alert that tells the client why, when the socket takes it
      ThreadCiphertext().clear();
      co_return;
    }
    if (!co_await Flush({})) {
      ec = asio::error::connection_reset;
      co_return;
    }
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    drained_ = false;
    if (ec) co_return;
  }
}

asio::awaitable<std::size_t> TlsStream::async_read_some(asio::mutable_buffer buffer, Redirect token) {
  error_code& ec = token.ec_;
  ec = {};
  if (!ssl_) {
    ec = asio::error::no_memory;
    co_return 0;
  }
  auto* out = static_cast<char*>(buffer.data());
  std::size_t room = buffer.size();
  if (room == 0) co_return 0;
  for (;;) {
    // Records the peer's messages call for (a key update's answer) are sent before any wait.
    if (!unsent_.empty() && !co_await Flush({})) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    ERR_clear_error();
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, out, room, &got);
    if (result == 1) {
      // Records OpenSSL already holds are taken too, without another system call.
      while (got < room && SSL_has_pending(ssl_)) {
        std::size_t more = 0;
        if (SSL_read_ex(ssl_, out + got, room - got, &more) != 1) {
          ERR_clear_error();
          break;
        }
        got += more;
      }
      if (!Drain()) ec = asio::error::connection_reset;
      co_return ec ? 0 : got;
    }
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      ec = ErrorOf(result);
      (void)Drain();
      ThreadCiphertext().clear();
      co_return 0;
    }
    if (!Drain()) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    if (!unsent_.empty()) continue;  // flushed above, with waits
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    drained_ = false;
    if (ec) co_return 0;
  }
}

asio::awaitable<bool> TlsStream::CloseNotify(BeforeWait before_wait) {
  if (!ssl_ || !EndRecords()) co_return false;
  ERR_clear_error();
  int result = SSL_shutdown(ssl_);  // 0: sent, the peer's not yet seen (and not awaited)
  ERR_clear_error();
  if (result < 0) {
    ThreadCiphertext().clear();
    co_return false;
  }
  co_return co_await Flush(before_wait);
}

}  // namespace tarnwick::http::detail
