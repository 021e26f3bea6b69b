#include "orlun/http_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/url/parse.hpp>

#include "orvel_text/utf8.hpp"

namespace orlun::http_proxy {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An address as bytes: 4 for IPv4, 16 for IPv6.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

std::optional<Ip> parse_ip(std::string_view text) {
  const std::string s(text);
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

struct Network {
  Ip base;
  int prefix = 0;  // in bits

  bool contains(const Ip& ip) const {
    if (ip.size != base.size) return false;
    int bits = prefix;
    for (int i = 0; i < ip.size && bits > 0; ++i, bits -= 8) {
      const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
      if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto ip = parse_ip(text);
    if (!ip) return std::nullopt;
    return Network{*ip, ip->size * 8};
  }
  auto ip = parse_ip(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > ip->size * 8) return std::nullopt;
  return Network{*ip, prefix};
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The upper-case variable, or the lower-case one when the first is unset
// or not UTF-8; empty when both are unset.
std::string setting(const char* upper, const char* lower_name) {
  if (const char* v = std::getenv(upper); v && orvel_text::valid_utf8(v)) return v;
  if (const char* v = std::getenv(lower_name)) return v;
  return {};
}

}  // namespace

struct Proxies::Matcher {
  std::optional<Proxy> http;
  std::optional<Proxy> https;
  std::vector<Network> ips;
  std::vector<std::string> domains;  // in lower case
};

std::string Proxy::uri() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += "/";
  return out;
}

std::optional<Proxy> parse_proxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Proxy p;
  p.scheme = lower(u.scheme());
  static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5",
                                                                "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), p.scheme) == kSchemes.end()) return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  p.host = std::string(u.encoded_host());
  if (u.has_port()) {
    if (u.port().empty()) {
      // "host:" names no port.
    } else if (u.port_number() == 0 && u.port() != "0") {
      return std::nullopt;
    } else {
      p.port = u.port_number();
    }
  }
  if (u.has_userinfo()) {
    const std::string user = lossy(u.user());
    const std::optional<std::string> password =
        u.has_password() ? std::optional<std::string>(lossy(u.password())) : std::nullopt;
    if (p.socks()) p.authorization = Proxy::Socks{user, password.value_or("")};
    else p.authorization = Proxy::Basic{"Basic " + base64(user + ":" + password.value_or(""))};
  }
  return p;
}

Proxies::Proxies() : m_(std::make_shared<const Matcher>()) {}

Proxies Proxies::from_env() {
  auto m = std::make_shared<Matcher>();
  const std::string all = setting("ALL_PROXY", "all_proxy");
  const std::string http = setting("HTTP_PROXY", "http_proxy");
  const std::string https = setting("HTTPS_PROXY", "https_proxy");
  const std::string no = setting("NO_PROXY", "no_proxy");
  // A CGI program's HTTP_PROXY may be a request header in disguise.
  if (std::getenv("REQUEST_METHOD")) return Proxies(std::move(m));
  const auto all_p = parse_proxy(all);
  m->http = parse_proxy(http);
  if (!m->http) m->http = all_p;
  m->https = parse_proxy(https);
  if (!m->https) m->https = all_p;
  std::string_view rest(no);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (auto net = parse_network(entry)) m->ips.push_back(*net);
    else if (!entry.empty()) m->domains.push_back(lower(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Proxies(std::move(m));
}

std::optional<Proxy> Proxies::intercept(std::string_view host, std::uint16_t port, bool secure) const {
  const std::string address = std::string(secure ? "https" : "http") + "://" + authority(host, port) + "/";
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const std::string h = lower(unbracket(parsed->encoded_host()));
  if (auto ip = parse_ip(h)) {
    for (const auto& n : m_->ips)
      if (n.contains(*ip)) return std::nullopt;
  } else {
    for (const std::string& d : m_->domains) {
      if (d == "*" || h == d) return std::nullopt;
      if (d.front() == '.' && h == std::string_view(d).substr(1)) return std::nullopt;
      if (h.size() > d.size() && h.ends_with(d) && (d.front() == '.' || h[h.size() - d.size() - 1] == '.'))
        return std::nullopt;
    }
  }
  return secure ? m_->https : m_->http;
}

std::string authority(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace orlun::http_proxy
