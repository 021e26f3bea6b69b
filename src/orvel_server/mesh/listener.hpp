#pragma once

// The peer listener: the TLS listener through which the person's other
// computers reach this one, run as one of the mesh's tasks for as long as the
// service runs.
//
// While the core wants it, it keeps one listening socket on each address
// the reach settings allow (the tailnet address, the private LAN addresses),
// each on the first free port of 49741 to 49761, and tells the core where
// it is bound. A tailnet socket serves only tailnet peers and a LAN socket
// only LAN peers; every connection takes a place in the mesh's pool of
// connections, proves its TLS handshake within 10 s and is then served as
// HTTP/1.1, each request going to the peer router with the connection's
// `Proved`. It looks again at its addresses, settings and key whenever the
// mesh changes or is woken, and every 10 s while it is wanted. All its tasks
// run on the service's runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_mesh/identity.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::connections {
class Places;
}
namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::listener {

// What a peer connection proved of its client, handed with every request it
// carries: the key of the one certificate it sent (none without one) and the
// address it came from.
struct Proved {
  std::optional<orvel_mesh::identity::PublicKey> key;
  boost::asio::ip::address peer;
};

inline constexpr std::uint16_t kFirstPort = 49741;
inline constexpr std::uint16_t kLastPort = 49761;
inline constexpr std::chrono::seconds kHandshake{10};
inline constexpr std::chrono::seconds kLookAgain{10};

// What an address is to the listener: of the tailnet (100.64.0.0/10), of a
// private LAN (10/8, 172.16/12, 192.168/16), or neither (any other IPv4
// address, every IPv6 one).
enum class Kind : std::uint8_t { None, Tailnet, Lan };
Kind kind_of(const boost::asio::ip::address& address);

// A listening socket at `address` on the first port of the range that can
// be bound; none for 0.0.0.0 and when every port is taken.
std::optional<boost::asio::ip::tcp::acceptor> bind(const boost::asio::any_io_executor& executor,
                                                   const boost::asio::ip::address_v4& address);

// The addresses to listen on under the given reach settings (this
// computer's, `reach::system_addresses`, for the service).
using Addresses = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address_v4>>(
    orvel_api::mesh::Reach)>;

// The listen loop: one pass on each wake-up (the closed flag, the core's
// listener check, a change of the mesh, and every 10 s while the listener
// is wanted), each opening the sockets of new addresses, closing those of
// addresses gone, of an old key or whose task ended, and telling the core
// the addresses it is bound at, in numeric order. Once the mesh closes the
// core is told of none and every socket closes.
boost::asio::awaitable<void> listen(std::shared_ptr<const http::Served> served, std::shared_ptr<Core> core,
                                    std::shared_ptr<connections::Places> places,
                                    orvel_core::task::WatchReceiver<bool> closed, Addresses addresses);

// Serves the peer routes until the mesh's closed flag is set (or its sender
// is gone), listening where the core's state asks for it and telling the
// core where it is bound. Beside it, every change of the mesh ends the peer
// connections whose server is no longer a member.
boost::asio::awaitable<void> run(std::shared_ptr<const http::Served> served, std::shared_ptr<Core> core,
                                 std::shared_ptr<connections::Places> places,
                                 orvel_core::task::WatchReceiver<bool> closed);

}  // namespace orvel_server::mesh::listener
