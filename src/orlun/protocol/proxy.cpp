#include "orlun/protocol/proxy.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace orlun::protocol::proxy {

namespace {

constexpr std::uint16_t kDestinationPort = 443;
constexpr std::string_view kSignature{"\r\n\r\n\0\r\nQUIT\n", 12};

std::optional<Address> ipv4(std::string_view text) {
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<Address> ipv6(std::string_view text) {
  const std::string s(text);
  Address a{true, {}};
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
Address unmapped(Address a) {
  if (!a.v6) return a;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return a;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return a;
  Address v4;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
  return v4;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

std::string Address::text() const {
  char buf[40];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal runs.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Peer> parse_peer(std::string_view peer) {
  if (auto a = ipv4(peer)) return Peer{*a, 0};
  if (auto a = ipv6(peer)) return Peer{unmapped(*a), 0};
  if (!peer.empty() && peer.front() == '[') {
    const std::size_t close = peer.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto a = ipv6(peer.substr(1, close - 1));
    auto port = parse_port(peer.substr(close + 2));
    if (!a || !port) return std::nullopt;
    return Peer{unmapped(*a), *port};
  }
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = ipv4(peer.substr(0, colon));
  auto port = parse_port(peer.substr(colon + 1));
  if (!a || !port) return std::nullopt;
  return Peer{*a, *port};
}

std::string header(routes::ProxyVersion version, std::string_view peer, std::string_view authority) {
  const std::optional<Peer> source = parse_peer(peer);
  std::string out;
  if (version == routes::ProxyVersion::V1) {
    if (!source) return "PROXY UNKNOWN\r\n";
    const bool v6 = source->address.v6;
    out = v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
    out += source->address.text();
    out += v6 ? " :: " : " 0.0.0.0 ";
    out += std::to_string(source->port);
    out += " 443\r\n";
    return out;
  }
  const bool with_authority = !authority.empty() && authority.size() <= 255;
  const std::size_t addresses = !source ? 0 : source->address.v6 ? 36 : 12;
  const std::size_t tlv = with_authority ? 3 + authority.size() : 0;
  out.reserve(16 + addresses + tlv);
  out.append(kSignature);
  out += static_cast<char>(source ? 0x21 : 0x20);
  out += static_cast<char>(!source ? 0x00 : source->address.v6 ? 0x21 : 0x11);
  put16(out, static_cast<std::uint16_t>(addresses + tlv));
  if (source) {
    const std::size_t n = source->address.v6 ? 16 : 4;
    out.append(reinterpret_cast<const char*>(source->address.bytes.data()), n);
    out.append(n, '\0');
    put16(out, source->port);
    put16(out, kDestinationPort);
  }
  if (with_authority) {
    out += '\x02';
    put16(out, static_cast<std::uint16_t>(authority.size()));
    out.append(authority);
  }
  return out;
}

}  // namespace orlun::protocol::proxy
