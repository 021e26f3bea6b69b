#include "source_imap/config.hpp"

#include <boost/asio/ip/address.hpp>

#include "orvel_text/ascii.hpp"

namespace source_imap {

bool loopback(std::string_view host) noexcept {
  if (orvel_text::ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace source_imap
