#include "orlun/protocol/proxy.hpp"

#include <gtest/gtest.h>

namespace orlun::protocol::proxy {
namespace proxy_test {

using routes::ProxyVersion;

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

// An IPv6 address from its eight groups.
Address v6(std::array<std::uint16_t, 8> groups) {
  Address out{true, {}};
  for (int i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out += static_cast<char>(c);
  return out;
}

TEST(ProxyHeader, Peers) {
  const Address doc6 = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  struct Case {
    std::string_view peer;
    std::optional<Peer> want;
  };
  const Case cases[] = {
      {"203.0.113.7:51234", Peer{v4(203, 0, 113, 7), 51234}},
      {"[::ffff:203.0.113.7]:51234", Peer{v4(203, 0, 113, 7), 51234}},
      {"::ffff:203.0.113.7", Peer{v4(203, 0, 113, 7), 0}},
      {"[2001:db8::1]:443", Peer{doc6, 443}},
      {"2001:db8::1", Peer{doc6, 0}},
      {"203.0.113.7", Peer{v4(203, 0, 113, 7), 0}},
      {"203.0.113.7:0", Peer{v4(203, 0, 113, 7), 0}},
      {"203.0.113.7:00443", Peer{v4(203, 0, 113, 7), 443}},
      {"[2001:db8::1]", std::nullopt},
      {"host:80", std::nullopt},
      {"203.0.113.7:", std::nullopt},
      {"203.0.113.7:123456", std::nullopt},
      {"203.0.113.7:65536", std::nullopt},
      {"203.0.113.7:+80", std::nullopt},
      {"[203.0.113.7]:80", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"203.0.113:80", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(parse_peer(c.peer), c.want);
  }
}

TEST(ProxyHeader, Ports) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("00080"), 80);
  for (std::string_view bad : {"", "65536", "000080", "+1", "-1", "1a", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_port(bad));
  }
}

TEST(ProxyHeader, AddressTextIsTheCompressedForm) {
  struct Case {
    Address address;
    std::string text;
  };
  const Case cases[] = {
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v4(255, 1, 20, 3), "255.1.20.3"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0, 1}), "2001:db8:aaaa:bbbb:cccc:dddd:0:1"},
      {v6({0, 0, 0, 0, 0, 0, 0x102, 0x304}), "::102:304"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address.text(), c.text);
  }
}

TEST(ProxyHeader, TextForm) {
  EXPECT_EQ(header(ProxyVersion::V1, "203.0.113.7:51234", "web"), "PROXY TCP4 203.0.113.7 0.0.0.0 51234 443\r\n");
  EXPECT_EQ(header(ProxyVersion::V1, "[2001:db8::1]:443", ""), "PROXY TCP6 2001:db8::1 :: 443 443\r\n");
  EXPECT_EQ(header(ProxyVersion::V1, "[::ffff:10.0.0.1]:9", ""), "PROXY TCP4 10.0.0.1 0.0.0.0 9 443\r\n");
  EXPECT_EQ(header(ProxyVersion::V1, "x", "web"), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(header(ProxyVersion::V1, "x", "").size(), 15u);
}

TEST(ProxyHeader, BinaryForm) {
  const std::string signature = bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});
  EXPECT_EQ(header(ProxyVersion::V2, "x", ""), signature + bytes({0x20, 0x00, 0x00, 0x00}));
  EXPECT_EQ(header(ProxyVersion::V2, "x", "ab"), signature + bytes({0x20, 0x00, 0x00, 0x05, 0x02, 0x00, 0x02}) + "ab");
  EXPECT_EQ(header(ProxyVersion::V2, "203.0.113.7:51234", "web"),
            bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
                   0x00, 0x12, 0xCB, 0x00, 0x71, 0x07, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x22, 0x01, 0xBB,
                   0x02, 0x00, 0x03, 0x77, 0x65, 0x62}));
  EXPECT_EQ(header(ProxyVersion::V2, "203.0.113.7:51234", "a.example").size(), 40u);

  std::string six = signature + bytes({0x21, 0x21, 0x00, 0x24, 0x20, 0x01, 0x0d, 0xb8});
  six += std::string(11, '\0') + bytes({0x01}) + std::string(16, '\0') + bytes({0x01, 0xBB, 0x01, 0xBB});
  EXPECT_EQ(header(ProxyVersion::V2, "[2001:db8::1]:443", ""), six);

  const std::string kept(255, 'a'), left_out(256, 'a');
  const std::string with = header(ProxyVersion::V2, "203.0.113.7:1", kept);
  EXPECT_EQ(with.size(), 16u + 12 + 3 + 255);
  EXPECT_EQ(with.substr(14, 2), bytes({0x01, 0x0E}));  // 12 + 3 + 255
  EXPECT_EQ(with.substr(28, 3), bytes({0x02, 0x00, 0xFF}));
  EXPECT_EQ(header(ProxyVersion::V2, "203.0.113.7:1", left_out).size(), 28u);
}

}  // namespace proxy_test
}  // namespace orlun::protocol::proxy
