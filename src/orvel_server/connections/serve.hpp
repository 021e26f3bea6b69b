#pragma once

// Serving the connections of one listener over HTTP/1.1: the accept loop
// under the door's admission pool, and one task per connection that reads
// each request head, hands the request to the router and writes its answer
// (or hands the connection over to a WebSocket or a streamed answer).
//
// Bounded input: a request head (request line and headers) over the read
// buffer's 65536 bytes is answered 414 when the request line alone does not
// fit, 431 otherwise; a malformed head 400; a head that takes longer than the
// header time-out (also an idle kept-alive connection) ends the connection
// without an answer. Bodies are read by the handlers, each under its own
// limits; a body a handler left unread ends the connection after its answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "orvel_core/task/watch.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::connections {

namespace asio = boost::asio;

struct Settings {
  std::size_t read_limit = 65536;  // the read buffer, and so the largest request head
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(120);
  // Writing one answer, or one part of a streamed one, to a client that does
  // not read.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
  // How often a connection checks that its place holds a standing that
  // stands, and how long it is given to close once a check failed.
  std::chrono::steady_clock::duration check_every = std::chrono::seconds(30);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(15);
};

// Accepts connections on the listener and serves each with the router under
// the door's pool (a connection that never signs in, or whose principal
// falls, is asked to close at its next check and cut after the grace), until the drain signal turns true (or its sender goes):
// then it stops accepting, lets each connection finish the request it is on
// (idle ones end at once) and returns when all have ended. Aborting it ends
// every connection it serves.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, http::Handler router, std::shared_ptr<Places> places,
                            orvel_core::task::WatchReceiver<bool> drain, std::size_t door, Settings settings = {});

}  // namespace orvel_server::connections
