// A server-side TLS stream over a non-blocking TCP socket, with OpenSSL reading the socket itself
// and writing records into memory that the stream sends in batches.
//
// Why not asio::ssl::stream: it passes every record through its own buffers (two extra copies)
// and makes a socket write per record. Here records are encrypted into one buffer and a reply of
// 64 KiB leaves in one send(2); a small reply's head and body share one record.
//
// Ciphertext waits first in a buffer of the calling thread; only what a full socket leaves unsent
// is copied into the stream's own buffer, so a connection holds no buffer except while its client
// is slow to read. For that, every operation leaves the thread's buffer empty when it returns or
// suspends. One operation at a time per stream (the session's coroutine); not thread-safe.
// Renegotiation is off (the context's SSL_OP_NO_RENEGOTIATION); TLS 1.3 key updates are answered.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::http::detail {

struct ThreadBuffers;

class TlsStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using Redirect = boost::asio::redirect_error_t<std::decay_t<decltype(boost::asio::use_awaitable)>>;
  // A call made before each wait for the socket to become writable (the caller's deadline).
  struct BeforeWait {
    void (*call)(void*) = nullptr;
    void* arg = nullptr;
  };

  // Most plaintext one record carries; Put fills records to this size across pieces.
  static constexpr std::size_t kRecordBytes = 16 << 10;

  // `context` must outlive the stream. The stream cannot move: OpenSSL's socket reader points at it.
  TlsStream(tcp::socket socket, SSL_CTX* context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  tcp::socket::executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }

  // The server side of the handshake; `ec` tells why it failed (OpenSSL's reason).
  boost::asio::awaitable<void> Handshake(error_code& ec);

  // Reads decrypted bytes into `buffer` (named like a socket's read so that a session reads plain
  // and TLS streams alike). Gives 0 with `token`'s error set at the end of the stream (a close
  // notification or the peer closing the connection) or on an error.
  boost::asio::awaitable<std::size_t> async_read_some(boost::asio::mutable_buffer buffer, Redirect token);

  // Encrypts `data` into records without sending; a record is held back until it is full or
  // EndRecords is called, so small pieces share records. False when encryption failed.
  bool Put(const void* data, std::size_t size);
  // Encrypts the plaintext held back by Put into a (short) record.
  bool EndRecords();
  // Ciphertext not yet sent.
  std::size_t Unsent() const;
  // Sends every encrypted byte, waiting while the socket is full (EndRecords first when it must
  // wait). False when the connection failed or closed.
  boost::asio::awaitable<bool> Flush(BeforeWait before_wait);

  // A buffer of at least `size` bytes of the calling thread, for bytes read and Put before any
  // wait (a coroutine may resume on another thread, so it asks again after each wait).
  static char* ThreadReadBuffer(std::size_t size);

  // Sends the close notification (not waiting for the peer's); false when it could not be sent.
  boost::asio::awaitable<bool> CloseNotify(BeforeWait before_wait);

 private:
  static int BioWrite(BIO* bio, const char* data, int size);
  static int BioRead(BIO* bio, char* data, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* Method();

  // Where OpenSSL's records go now: the stream's buffer while it holds unsent bytes, else the
  // thread's.
  std::string& Sink();
  // The calling thread's buffers, emptied first when another stream left bytes in them.
  ThreadBuffers& Mine();
  std::string& ThreadCiphertext();
  std::string& ThreadPlaintext();
  // Sends what the socket takes now, then moves what is left in the thread's buffer into the
  // stream's. False on a socket error.
  bool Drain();
  // The error of a failed OpenSSL call that gave `result`.
  error_code ErrorOf(int result);

  tcp::socket socket_;
  std::uint64_t id_;
  SSL* ssl_ = nullptr;
  std::string unsent_;  // ciphertext a full socket left; sent from `unsent_from_` on
  std::size_t unsent_from_ = 0;
  bool drained_ = false;  // the socket was read empty and no readiness event came since
};

}  // namespace tarnwick::http::detail
