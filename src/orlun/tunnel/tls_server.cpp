#include "orlun/tunnel/tls_server.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <utility>

namespace orlun::tunnel {

namespace {

// The size of one hand-over between OpenSSL and a pipe: a whole TLS record.
constexpr std::size_t kStage = 16 * 1024 + 512;

using orvel_core::Err;
using Done = orvel_core::Result<void, IoError>;

// What OpenSSL said of the failure of the call just made (its queue
// emptied): its reasons, never the bytes involved.
IoError tls_failure(int ssl_error) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += ": ";
    if (reason) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text += buf;
    }
  }
  if (text.empty())
    text = ssl_error == SSL_ERROR_SYSCALL ? "unexpected eof while reading" : "TLS failure";
  return IoError::of(std::errc::protocol_error, std::move(text));
}

IoError ended_early() {
  return IoError::of(std::errc::protocol_error, "unexpected eof while reading");
}

}  // namespace

struct TlsServer::State {
  State(SSL* s, BIO* r, BIO* w, pipe::Reader i, pipe::Writer o)
      : ssl(s), rbio(r), wbio(w), in(std::move(i)), out(std::move(o)) {}
  ~State() { SSL_free(ssl); }  // and its two memory BIOs
  SSL* ssl;
  BIO* rbio;  // the visitor's records, for OpenSSL to read
  BIO* wbio;  // the records OpenSSL made, for the pipe
  pipe::Reader in;
  pipe::Writer out;
  std::vector<std::uint8_t> in_stage = std::vector<std::uint8_t>(kStage);
  std::vector<std::uint8_t> out_stage = std::vector<std::uint8_t>(kStage);
  orvel_core::task::Semaphore flushing{1};
  bool in_ended = false;
  bool sending_closed = false;
};

orvel_core::Result<TlsServer, IoError> TlsServer::make(const ServerConfig& config, pipe::Reader in,
                                                       pipe::Writer out) {
  ERR_clear_error();
  SSL* ssl = SSL_new(config.native());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio) {
    IoError failed = tls_failure(SSL_ERROR_SSL);
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return Err(std::move(failed));
  }
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  return TlsServer(ssl, std::move(in), std::move(out));
}

TlsServer::TlsServer(ssl_st* ssl, pipe::Reader in, pipe::Writer out)
    : s_(std::make_unique<State>(ssl, SSL_get_rbio(ssl), SSL_get_wbio(ssl), std::move(in),
                                 std::move(out))) {}

TlsServer::TlsServer(TlsServer&&) noexcept = default;
TlsServer::~TlsServer() = default;

boost::asio::awaitable<Done> TlsServer::flush() {
  State& s = *s_;
  if (s.sending_closed) {
    // Nothing more goes toward the bridge once the closing alert went.
    (void)BIO_reset(s.wbio);
    co_return Done{};
  }
  auto permit = co_await s.flushing.acquire();
  for (;;) {
    const int n = BIO_read(s.wbio, s.out_stage.data(), static_cast<int>(s.out_stage.size()));
    if (n <= 0) break;
    auto wrote = co_await s.out.write_all(
        std::span<const std::uint8_t>(s.out_stage.data(), static_cast<std::size_t>(n)));
    if (!wrote) co_return Err(IoError::of(wrote.error()));
  }
  co_return Done{};
}

boost::asio::awaitable<bool> TlsServer::fill() {
  State& s = *s_;
  if (s.in_ended) co_return false;
  const std::size_t n = co_await s.in.read(s.in_stage);
  if (n == 0) {
    // From now on OpenSSL reads the end of the stream, not "try later".
    BIO_set_mem_eof_return(s.rbio, 0);
    s.in_ended = true;
    co_return false;
  }
  BIO_write(s.rbio, s.in_stage.data(), static_cast<int>(n));
  co_return true;
}

boost::asio::awaitable<Done> TlsServer::handshake() {
  State& s = *s_;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    std::optional<IoError> failed;
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) failed = tls_failure(e);
    // The server's flight, or the alert of a failure, goes to the visitor.
    auto flushed = co_await flush();
    if (failed) co_return Err(std::move(*failed));
    if (!flushed) co_return Err(std::move(flushed).error());
    if (r == 1) co_return Done{};
    if (s.in_ended) co_return Err(ended_early());
    co_await fill();
  }
}

boost::asio::awaitable<orvel_core::Result<std::size_t, IoError>> TlsServer::read(
    std::span<std::uint8_t> into) {
  State& s = *s_;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(s.ssl, into.data(), into.size(), &n);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    std::optional<IoError> failed;
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN)
      failed = tls_failure(e);
    // Reading may make records of its own (tickets, key updates, alerts).
    if (BIO_ctrl_pending(s.wbio) > 0) {
      auto flushed = co_await flush();
      if (!flushed && !failed) failed = std::move(flushed).error();
    }
    if (failed) co_return Err(std::move(*failed));
    if (r == 1) co_return n;
    if (e == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (s.in_ended) co_return Err(ended_early());
    co_await fill();
  }
}

boost::asio::awaitable<Done> TlsServer::write(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  while (!bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kStage);
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(s.ssl, bytes.data(), part, &n);
    if (r != 1) co_return Err(tls_failure(SSL_get_error(s.ssl, r)));
    bytes = bytes.subspan(n);
    auto flushed = co_await flush();
    if (!flushed) co_return std::move(flushed);
  }
  co_return Done{};
}

boost::asio::awaitable<Done> TlsServer::close_sending() {
  State& s = *s_;
  ERR_clear_error();
  const int r = SSL_shutdown(s.ssl);
  if (r < 0) co_return Err(tls_failure(SSL_get_error(s.ssl, r)));
  auto flushed = co_await flush();
  s.sending_closed = true;
  s.out.shutdown();
  co_return std::move(flushed);
}

}  // namespace orlun::tunnel
