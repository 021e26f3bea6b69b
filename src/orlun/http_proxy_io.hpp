#pragma once

// The bridge's byte stream and how it is opened: a TCP connection to the
// tunnel service, or one through the CONNECT tunnel of an http:// or
// https:// proxy (TLS to the proxy with the bridge's configuration). The
// proxy's credentials go only into the CONNECT request: texts and events
// name a proxy by its authority.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "orlun/error.hpp"
#include "orlun/http_proxy.hpp"
#include "orlun/tls.hpp"
#include "orvel_core/result.hpp"

namespace orlun::http_proxy {

using ErrorCode = boost::system::error_code;
using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(ErrorCode)>;

// A handler as an IoHandler or DoneHandler, allocated with the standard
// allocator. A handler's own allocator may belong to a handler it holds
// (an erased one, as TLS over a boxed stream gives), which is freed before
// the outer one: Asio's erased handler would deallocate through it after
// that, when pending operations are destroyed at a runtime's end.
template <class Erased, class Handler>
Erased erased(Handler&& handler) {
  return Erased(boost::asio::bind_allocator(std::allocator<void>(), std::forward<Handler>(handler)));
}

// A byte stream the bridge runs on: a TCP connection, or TLS over one. Writes
// go straight to the connection, so there is nothing to flush. An Io may be
// moved to another thread between operations.
class Io {
 public:
  virtual ~Io() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void read_some(boost::asio::mutable_buffer into, IoHandler done) = 0;
  virtual void write_some(boost::asio::const_buffer from, IoHandler done) = 0;
  // Ends this side's sending (for TLS, its close notification first).
  virtual void shutdown(DoneHandler done) = 0;
  // Closes the connection at once.
  virtual void close() = 0;
};

// An owned Io as an Asio stream, so the WebSocket layer and Asio's composed
// operations run on it. Dropping it closes the connection.
class BoxedIo {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = BoxedIo;

  explicit BoxedIo(std::unique_ptr<Io> io) : io_(std::move(io)) {}
  BoxedIo(BoxedIo&&) noexcept = default;
  BoxedIo& operator=(BoxedIo&&) noexcept = default;

  executor_type get_executor() { return io_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  Io& io() { return *io_; }
  std::unique_ptr<Io> release() && { return std::move(io_); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          if (b.size() == 0) return complete_empty(erased<IoHandler>(std::move(handler)));
          io_->read_some(b, erased<IoHandler>(std::move(handler)));
        },
        token, first_non_empty<boost::asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) {
          if (b.size() == 0) return complete_empty(erased<IoHandler>(std::move(handler)));
          io_->write_some(b, erased<IoHandler>(std::move(handler)));
        },
        token, first_non_empty<boost::asio::const_buffer>(buffers));
  }

 private:
  // A stream reads and writes at least one byte of its first non-empty
  // buffer; with none there is nothing to do.
  template <class B, class Buffers>
  static B first_non_empty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (B b(*it); b.size() > 0) return b;
    return B();
  }
  void complete_empty(IoHandler handler) {
    boost::asio::post(io_->executor(), [h = std::move(handler)]() mutable { std::move(h)(ErrorCode(), 0); });
  }

  std::unique_ptr<Io> io_;
};

// Ends a WebSocket over a BoxedIo, and closes one at once (found by the
// WebSocket layer by name).
inline void beast_close_socket(BoxedIo& stream) { stream.io().close(); }
void teardown(boost::beast::role_type role, BoxedIo& stream, ErrorCode& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, BoxedIo& stream, Handler&& handler) {
  stream.io().shutdown(erased<DoneHandler>(std::forward<Handler>(handler)));
}

// The longest answer head a proxy may send, its closing empty line included.
inline constexpr std::size_t kLongestProxyHead = 16384;

// A connection to host and port (a name, or an IP address without brackets),
// direct or through the proxy `proxies` chooses; `secure` when it will carry
// TLS.
boost::asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, error::Error>> open(std::string host, std::uint16_t port,
                                                                                   bool secure,
                                                                                   const tls::Trust& trust,
                                                                                   const Proxies& proxies);

// A connection to host and port through the CONNECT tunnel of `proxy`.
boost::asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, error::Error>> tunnel(Proxy proxy, std::string host,
                                                                                     std::uint16_t port,
                                                                                     const tls::Trust& trust);

// Reads a proxy's answer head one byte at a time, so that nothing after it
// is taken from the tunnelled stream, and gives its status code. The I/O
// errors: "unexpected end of file", "response head too long", "invalid
// response".
boost::asio::awaitable<orvel_core::Result<std::uint16_t, std::error_code>> read_status(Io& stream);

// TLS with `config` over `inner`, for the server `host` (a name, or an IP
// address without brackets); the reason when the handshake fails.
boost::asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, std::string>> tls_client(std::unique_ptr<Io> inner,
                                                                                        const tls::ClientConfig& config,
                                                                                        std::string host);

// The status code of a complete answer head (ending with the empty line);
// none when it is not a valid HTTP/1.x status line.
std::optional<std::uint16_t> head_status(std::string_view head);

// The I/O errors of read_status, as errors of their own category.
enum class ReadStatusError { UnexpectedEof = 1, HeadTooLong, InvalidResponse };
std::error_code make_error_code(ReadStatusError e);

}  // namespace orlun::http_proxy

template <>
struct std::is_error_code_enum<orlun::http_proxy::ReadStatusError> : std::true_type {};
