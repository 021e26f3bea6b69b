#include "orvel_server/guard/authority.hpp"

#include <charconv>

namespace orvel_server::guard {

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool header_text(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::optional<Authority> Authority::parse(std::string_view text) {
  if (text.empty() || !visible_ascii(text)) return std::nullopt;
  auto colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) {
    auto rest = text.substr(colon + 1);
    if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    port = static_cast<std::uint16_t>(n);
  }
  if (host.empty() || host.back() == '.') return std::nullopt;
  Authority a;
  a.host.reserve(host.size());
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return std::nullopt;
    a.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  a.port = port;
  return a;
}

std::string Authority::text() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string cookie_name(std::string_view authority, bool secure) {
  std::string name = secure ? "__Host-orvel_session" : "orvel_session";
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && port != 80 && port != 443) {
      name += "_";
      name += digits;
    }
  }
  return name;
}

}  // namespace orvel_server::guard
