#pragma once

// A connection over TLS, served as every connection is once its handshake is
// done: the connections of the mesh's peer listener. The TLS configuration
// and what the handshake proved are the caller's; this layer only runs the
// handshake and hands over the session. No header here names Beast.

#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "orvel_server/connections/ending.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/connections/serve.hpp"
#include "orvel_server/http/message.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvel_server::connections {

// The router of a connection whose handshake succeeded, made from its TLS
// session (which the caller may read but must not keep).
using Secured = std::function<http::Handler(const SSL* session)>;

// Runs the server side of the TLS handshake on `socket` with `context`
// within `handshake` (giving it up as soon as `ending` ends), then serves
// the connection's requests with the router `secured` makes, as `serve`
// serves a plain one: the standing checks, the limits of `settings`, a
// graceful close when `ending` drains. A failed or late handshake closes
// the socket without a byte of HTTP. WebSocket upgrades are answered 501.
// `context` must outlive the call.
asio::awaitable<void> serve_secure(asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
                                   std::shared_ptr<Place> place, Secured secured, std::shared_ptr<Ending> ending,
                                   std::chrono::steady_clock::duration handshake, Settings settings = {});

}  // namespace orvel_server::connections
