#pragma once

// The service's two loopback listeners: the local one, on the first free port
// of a short range (else any), and the tunnel's, on any free port.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <system_error>

#include "orvel_core/result.hpp"

namespace orvel_server::service {

inline constexpr std::uint16_t kFirstPort = 49731;
inline constexpr std::uint16_t kFurtherPorts = 20;

struct Listeners {
  boost::asio::ip::tcp::acceptor local;
  boost::asio::ip::tcp::acceptor tunnel;
  std::uint16_t local_port = 0;
  std::uint16_t tunnel_port = 0;
};

// Binds 127.0.0.1 at `first` or one of the next 20 while they are in use,
// then any free port; any other bind error fails at once.
orvel_core::Result<Listeners, std::error_code> listen(const boost::asio::any_io_executor& ex, std::uint16_t first);

}  // namespace orvel_server::service
