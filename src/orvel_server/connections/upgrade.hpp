#pragma once

// The WebSocket side of a connection, apart from the HTTP side so that each
// compiles on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_server/connections/ending.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::connections {

// Answers the upgrade request on the socket (101, no subprotocol, 32 MiB per
// frame and message) and runs the handler's part with the WebSocket; returns
// when that ends, or at once when the handshake fails. The socket's executor
// is the connection's.
boost::asio::awaitable<void> upgrade(boost::asio::ip::tcp::socket socket, const http::Request& request,
                                     http::Upgraded run, Ending& ending);

}  // namespace orvel_server::connections
