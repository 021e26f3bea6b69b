#pragma once

// The two streams the probe's client runs over. Apart from conn.hpp so that
// only the files that open a connection see Asio's socket and TLS types.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "source_imap/facts/conn.hpp"

namespace source_imap::facts {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The plain socket, borrowed: it must outlive the Io (STARTTLS takes it
// back for the TLS layer once the plain client is gone).
std::unique_ptr<Io> socket_io(boost::asio::ip::tcp::socket& socket);

// A TLS stream whose handshake is done, with the context it was made from.
std::unique_ptr<Io> tls_io(std::shared_ptr<boost::asio::ssl::context> context, TlsStream stream);

}  // namespace source_imap::facts

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "source_imap/config.hpp"

namespace source_imap::facts {

// The TLS part of opening: trust (the platform's store, or a test profile's
// own authority for a loopback host), the host name as written, the
// handshake within its limit.
boost::asio::awaitable<orvel_core::Result<std::unique_ptr<Io>, Message>> tls(
    boost::asio::ip::tcp::socket socket, const Config& config, const Limits& limits = {});

}  // namespace source_imap::facts
