#include "orlun/protocol/names.hpp"

#include "orlun/protocol/routes.hpp"

namespace orlun::protocol::names {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' || c == ':' ||
         c == '_';
}

// An optional "+", then digits (leading zeros allowed), 1 to 65535.
std::optional<std::uint16_t> target_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<Target> parse_target(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = target_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (target.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
  }
  for (char c : host)
    if (!host_char(c)) return std::nullopt;
  return Target{std::string(host), *port};
}

std::optional<std::string> route_for_sni(std::string_view server_name, std::string_view host_name) {
  const std::string name = lower(server_name);
  const std::string host = lower(host_name);
  if (name == host) return std::string("@");
  // At least one character, then ".", then the host name.
  if (name.size() < host.size() + 2) return std::nullopt;
  const std::size_t dot = name.size() - host.size() - 1;
  if (name[dot] != '.' || std::string_view(name).substr(dot + 1) != host) return std::nullopt;
  std::string label = name.substr(0, dot);
  if (!routes::valid_label(label)) return std::nullopt;
  return label;
}

}  // namespace orlun::protocol::names
