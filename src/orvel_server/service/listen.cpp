#include "orvel_server/service/listen.hpp"

#include <algorithm>

namespace orvel_server::service {

namespace {
using boost::asio::ip::tcp;

std::error_code bind_loopback(tcp::acceptor& a, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
  if (a.is_open()) a.close(ec);
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) a.close();
  return ec;
}
}  // namespace

orvel_core::Result<Listeners, std::error_code> listen(const boost::asio::any_io_executor& ex, std::uint16_t first) {
  tcp::acceptor local(ex);
  bool bound = false;
  for (std::uint32_t offset = 0; offset <= kFurtherPorts; ++offset) {
    auto port = static_cast<std::uint16_t>(std::min<std::uint32_t>(first + offset, 65535));
    auto ec = bind_loopback(local, port);
    if (!ec) {
      bound = true;
      break;
    }
    if (ec != std::errc::address_in_use) return orvel_core::Err(ec);
  }
  if (!bound) {
    if (auto ec = bind_loopback(local, 0)) return orvel_core::Err(ec);
  }
  tcp::acceptor tunnel(ex);
  if (auto ec = bind_loopback(tunnel, 0)) return orvel_core::Err(ec);
  boost::system::error_code ec;
  auto local_port = local.local_endpoint(ec).port();
  if (ec) return orvel_core::Err(std::error_code(ec));
  auto tunnel_port = tunnel.local_endpoint(ec).port();
  if (ec) return orvel_core::Err(std::error_code(ec));
  return Listeners{std::move(local), std::move(tunnel), local_port, tunnel_port};
}

}  // namespace orvel_server::service
