#include "orvel_server/mesh/addresses.hpp"

#include <gtest/gtest.h>

namespace orvel_server::mesh::reach {
namespace addresses_test {

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(ListeningAddresses, TheListingIsReadLineByLine) {
  const std::string listing =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\r\n"
      "2: eth0    inet 100.70.0.1/24 brd 100.70.0.255 scope global eth0\n"
      "3: tun0    inet 10.8.0.1 peer 10.8.0.2/32 scope global tun0\n"
      "4: wlan0    inet6 fe80::1/64 scope link\n"
      "5: eth1    inet 10.1.2.3/8 scope global eth1\n"
      "6: eth2    inet not.an.address/24 brd 1.2.3.4\n"
      "7: eth3    inet\n";
  const auto read = ip_addr(listing);
  Interfaces want;
  want["lo"] = {{Address::loopback()}, true, false, false};
  want["eth0"] = {{boost::asio::ip::make_address_v4("192.168.1.20"), boost::asio::ip::make_address_v4("100.70.0.1")},
                  true, false, true};
  want["tun0"] = {{boost::asio::ip::make_address_v4("10.8.0.1")}, true, true, false};
  want["eth1"] = {{boost::asio::ip::make_address_v4("10.1.2.3")}, true, false, false};
  EXPECT_EQ(read, want);
  // tun0 is point-to-point, eth1 has no broadcast, 100.70.0.1 is no LAN
  // address, no tunnel interface is named as one.
  EXPECT_EQ(texts(lan_addresses(read)), std::vector<std::string>{"192.168.1.20"});
  EXPECT_TRUE(tunnel_addresses(read).empty());
}

TEST(ListeningAddresses, TheReachSettingsChooseAmongTunnelAndLanAddresses) {
  const std::string one_tunnel =
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"
      "3: tailscale0    inet 100.101.1.2/32 scope global tailscale0\n"
      "4: wlan0    inet 172.32.0.5/16 brd 172.32.255.255 scope global wlan0\n"
      "5: enp3s0    inet 10.0.0.9/8 brd 10.255.255.255 scope global enp3s0\n";
  const std::string two_tunnels =
      "3: tailscale0    inet 100.64.0.7/32 scope global tailscale0\n"
      "4: utun3    inet 100.80.0.9 peer 100.80.0.10/32 scope global utun3\n"
      "5: utun4    inet 100.90.0.1/32 scope global utun4\n"
      "6: tailscal    inet 100.91.0.1/32 scope global tailscal\n";
  using V = std::vector<std::string>;
  using Own = std::optional<std::vector<Address>>;
  const Own none;
  const Own only_utun = std::vector<Address>{boost::asio::ip::make_address_v4("100.80.0.9")};
  struct Case {
    const char* name;
    const std::string& listing;
    orvel_api::mesh::Reach reach;
    Own own;
    V want;
    bool asked;
  };
  const Case cases[] = {
      {"both settings: the tunnel first", one_tunnel, {true, true}, only_utun, V{"100.101.1.2", "10.0.0.9", "192.168.1.20"},
       false},
      {"the tailnet alone", one_tunnel, {true, false}, none, V{"100.101.1.2"}, false},
      {"the LAN alone", one_tunnel, {false, true}, none, V{"10.0.0.9", "192.168.1.20"}, false},
      {"neither", one_tunnel, {false, false}, none, V{}, false},
      {"two tunnels, the tool knows its own", two_tunnels, {true, false}, only_utun, V{"100.80.0.9"}, true},
      {"two tunnels, the tool silent", two_tunnels, {true, false}, none, V{"100.64.0.7", "100.80.0.9"}, true},
      {"two tunnels, the LAN only", two_tunnels, {false, true}, only_utun, V{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    const OwnTailnet own = [&] {
      asked = true;
      return c.own;
    };
    EXPECT_EQ(texts(choose(c.reach, ip_addr(c.listing), own)), c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace addresses_test
}  // namespace orvel_server::mesh::reach
