// Fuzzes the readers of outside text on a connection's way in: a route's
// target, the TLS server name against a host name (the input split at its
// first zero byte), and the visitor's address of an "open" with the PROXY
// headers made from it. Never crash; what is read reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orlun/protocol/names.hpp"
#include "orlun/protocol/proxy.hpp"
#include "orlun/protocol/routes.hpp"

namespace {

namespace names = orlun::protocol::names;
namespace proxy = orlun::protocol::proxy;
namespace routes = orlun::protocol::routes;

void require(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto target = names::parse_target(in)) {
    require(!target->host.empty() && target->port >= 1);
    require(routes::Route::validate(routes::Route{std::string(in), {}}, "web").has_value());
  }

  const std::size_t zero = std::min(in.find('\0'), in.size());
  const std::string_view server_name = in.substr(0, zero);
  const std::string_view host_name = zero < in.size() ? in.substr(zero + 1) : std::string_view("h.example");
  if (auto route = names::route_for_sni(server_name, host_name)) {
    require(routes::valid_route_name(*route));
    const std::string again = *route == "@" ? std::string(host_name) : *route + "." + lower(host_name);
    require(names::route_for_sni(again, host_name) == route);
  }

  const auto peer = proxy::parse_peer(in);
  if (peer) {
    const std::string address = peer->address.text();
    const std::string written =
        (peer->address.v6 ? "[" + address + "]" : address) + ":" + std::to_string(peer->port);
    require(proxy::parse_peer(written) == peer);
  }
  const std::string v1 = proxy::header(routes::ProxyVersion::V1, in, in);
  require(v1.ends_with("\r\n") && v1.size() <= 107);
  const std::string v2 = proxy::header(routes::ProxyVersion::V2, in, in);
  const std::size_t addresses = !peer ? 0 : peer->address.v6 ? 36 : 12;
  const std::size_t tlv = !in.empty() && in.size() <= 255 ? 3 + in.size() : 0;
  require(v2.size() == 16 + addresses + tlv);
  require(static_cast<std::size_t>(static_cast<std::uint8_t>(v2[14]) << 8 | static_cast<std::uint8_t>(v2[15])) ==
          addresses + tlv);
  return 0;
}
