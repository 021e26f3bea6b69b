#include "orvel_api/mesh_reach.hpp"

#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_api::mesh {

namespace {

// A decimal number of 1 to `most` digits no greater than `max`; a leading
// zero only when `zeros` (ports) or for 0 itself.
std::optional<uint32_t> reach_number(std::string_view text, std::size_t most, uint32_t max, bool zeros) {
  if (text.empty() || text.size() > most) return std::nullopt;
  if (!zeros && text.size() > 1 && text.front() == '0') return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

struct SocketV4 {
  std::array<uint32_t, 4> octets{};
  uint32_t port = 0;
};

// An IPv4 address in dotted decimal, a colon and a port.
std::optional<SocketV4> reach_socket(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SocketV4 out;
  auto port = reach_number(text.substr(colon + 1), 5, 65535, true);
  if (!port) return std::nullopt;
  out.port = *port;
  std::string_view host = text.substr(0, colon);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = reach_number(host.substr(0, dot), 3, 255, false);
    if (!octet) return std::nullopt;
    out.octets[i] = *octet;
    host.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

bool reach_host_name(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  bool letter = false;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      letter = false;
      continue;
    }
    const bool lower = c >= 'a' && c <= 'z';
    if (!lower && !(c >= '0' && c <= '9') && c != '-') return false;
    if (++label > 63) return false;
    letter = letter || lower;
  }
  return label != 0 && letter;
}

// Dropped from names: controls and the invisible format characters that can
// hide or reorder text.
bool invisible(char32_t c) {
  return orvel_text::is_control(c) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

std::optional<Address> address(std::string_view text) {
  constexpr std::string_view kScheme = "wss://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  const std::string_view target = text.substr(kScheme.size());
  if (target.size() <= 21) {
    if (auto socket = reach_socket(target)) {
      if (socket->port < 1024) return std::nullopt;
      const uint32_t a = socket->octets[0];
      const uint32_t b = socket->octets[1];
      Via via;
      if (a == 100 && b >= 64 && b <= 127)
        via = Via::Tailnet;
      else if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168))
        via = Via::Lan;
      else
        return std::nullopt;
      std::string url(kScheme);
      for (std::size_t i = 0; i < 4; ++i) {
        if (i) url += '.';
        url += std::to_string(socket->octets[i]);
      }
      url += ':';
      url += std::to_string(socket->port);
      return Address{via, std::move(url), Trust::Key};
    }
  }
  if (!reach_host_name(target)) return std::nullopt;
  return Address{Via::Tunnel, std::string(text), Trust::Web};
}

std::string clean(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size() && count < 64;) {
    const auto d = orvel_text::decode(name, i);
    if (!invisible(d.c)) {
      orvel_text::append_utf8(kept, d.c);
      ++count;
    }
    i += d.len;
  }
  std::string out(orvel_text::trim_white_space(kept));
  if (out.empty()) out = "Computer";
  return out;
}

}  // namespace orvel_api::mesh
