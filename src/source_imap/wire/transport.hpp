#pragma once

// The two transports of an IMAP connection. Apart from stream.hpp so that
// only the files that make a connection see Asio's socket types.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "source_imap/wire/stream.hpp"

namespace source_imap::wire {

// A connected TCP socket, bytes as they are (tests, and the plain start of
// a connection that STARTTLS upgrades).
std::unique_ptr<Transport> plain_transport(boost::asio::ip::tcp::socket socket);
// The same over a socket the caller keeps, so that the socket outlives the
// plain stream: STARTTLS drops the stream and goes on with the socket.
std::unique_ptr<Transport> borrowed_transport(boost::asio::ip::tcp::socket& socket);

// A TLS stream whose handshake is done.
std::unique_ptr<Transport> tls_transport(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);

}  // namespace source_imap::wire
