#pragma once

// Opening the bridge: the WebSocket to the tunnel service that carries the
// bridge's messages. A TCP connection to the service, direct or through the
// chosen proxy's CONNECT tunnel, then TLS with the bridge's configuration for
// a wss:// address, then the opening handshake, which must agree on the
// "orlun" subprotocol. No stage has a time limit of its own: the caller
// bounds the whole opening. Dropping the call closes what it has opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "orlun/error.hpp"
#include "orlun/http_proxy.hpp"
#include "orlun/http_proxy_io.hpp"
#include "orlun/tls.hpp"
#include "orvel_core/result.hpp"

namespace orlun::tls {

// The bridge: a WebSocket client over the connection (itself TLS to the
// service for a wss:// address). Messages up to 64 MiB are read; writes are
// collected up to 128 KiB.
using BridgeWebSocket = boost::beast::websocket::stream<http_proxy::BoxedIo>;

inline constexpr std::size_t kLargestMessage = 64 * 1024 * 1024;
inline constexpr std::size_t kWriteCollect = 128 * 1024;

// The opening request of the bridge: a GET of the bridge address with these
// headers besides the WebSocket layer's own (Host, Connection, Upgrade,
// Sec-WebSocket-Version and a fresh Sec-WebSocket-Key, which the WebSocket
// layer writes and checks the answer against). It carries no credentials.
struct OpeningRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The subprotocol asked for, when one is.
  std::optional<std::string_view> protocol() const;
};

// The subprotocol of the bridge.
inline constexpr std::string_view kBridgeProtocol = "orlun";

// The bridge's opening request for `url`: the "orlun" subprotocol and the
// user agent.
OpeningRequest opening_request(std::string url);

// Opens the bridge; the service's upgrade answer is not kept.
boost::asio::awaitable<orvel_core::Result<BridgeWebSocket, error::Error>> connect_websocket(
    OpeningRequest request, const Trust& trust, const http_proxy::Proxies& proxies);

}  // namespace orlun::tls

namespace orlun::tunnel {

// How the TLS to the service or the opening handshake failed: the service's
// answer when it did not switch protocols, else the failure's own text.
struct HandshakeFailure {
  struct Refused {
    std::uint16_t status = 0;
    std::string body;  // the bytes received after the answer's head
  };
  std::variant<Refused, std::string> v;
};

// The tunnel's error for a failed opening: a refused upgrade as its status
// message and "(HTTP {status})", anything else as its own text.
error::Error connect_error(const HandshakeFailure& failure);

}  // namespace orlun::tunnel
