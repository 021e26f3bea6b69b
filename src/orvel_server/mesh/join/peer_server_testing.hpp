#pragma once

// A peer listener for the pairing tests: TLS on 127.0.0.1 with a mesh
// identity's certificate, asking each client for its own, and every request
// handed to the test's handler with the key the client proved and the
// address it came from. Its own thread; test code only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "orvel_mesh/identity.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::join::testing {

using PeerHandler = std::function<boost::asio::awaitable<http::Answer>(
    http::Request, std::optional<orvel_mesh::identity::PublicKey>, boost::asio::ip::address)>;

class PeerServer {
 public:
  PeerServer(const tls::Own& own, PeerHandler handler);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool ok() const;
  std::uint16_t port() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A loopback port nothing listens on (bound, then let go).
std::uint16_t closed_port();

}  // namespace orvel_server::mesh::join::testing
