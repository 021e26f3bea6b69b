#pragma once

// The server end of one visitor's TLS, run over the two pipes between the
// connection's bridge side and this end: the visitor's records come in
// through one, the records made here leave through the other. Plain text
// goes in and out through read and write, which may run at the same time
// from two coroutines of one strand (one reading, one writing); the
// handshake comes first, alone.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/io_error.hpp"
#include "orlun/tunnel/pipe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/sync.hpp"

struct ssl_st;

namespace orlun::tunnel {

class TlsServer {
 public:
  // A session of `config`; fails only when OpenSSL cannot make one.
  static orvel_core::Result<TlsServer, IoError> make(const ServerConfig& config, pipe::Reader in,
                                                     pipe::Writer out);
  TlsServer(TlsServer&&) noexcept;
  ~TlsServer();

  boost::asio::awaitable<orvel_core::Result<void, IoError>> handshake();
  // Up to into.size() plain bytes, at least one; 0 once the visitor sent its
  // closing alert. The visitor's stream ending without one is an error.
  boost::asio::awaitable<orvel_core::Result<std::size_t, IoError>> read(
      std::span<std::uint8_t> into);
  // Every byte, enciphered and handed to the pipe toward the bridge.
  boost::asio::awaitable<orvel_core::Result<void, IoError>> write(
      std::span<const std::uint8_t> bytes);
  // This side's closing alert, then the end of the pipe toward the bridge.
  // Reading may go on.
  boost::asio::awaitable<orvel_core::Result<void, IoError>> close_sending();

 private:
  TlsServer(ssl_st* ssl, pipe::Reader in, pipe::Writer out);
  // Hands what OpenSSL wrote to the pipe toward the bridge, in order, one
  // writer at a time.
  boost::asio::awaitable<orvel_core::Result<void, IoError>> flush();
  // Gives OpenSSL the visitor's next bytes; false at the end of the stream.
  boost::asio::awaitable<bool> fill();

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orlun::tunnel
