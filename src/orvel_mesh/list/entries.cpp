#include "orvel_mesh/list/entries.hpp"

#include <algorithm>

#include "orvel_mesh/mesh.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mesh::list {

namespace {

// Whether `text` has at most `most` characters (and at least `least`), none
// of them a control character.
bool plain_text(std::string_view text, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const orvel_text::Decoded d = orvel_text::decode(text, i);
    if (orvel_text::is_control(d.c) || ++count > most) return false;
    i += d.len;
  }
  return count >= least;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at least one digit, at most `most`; none when it has
// another character or is larger.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t most) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > most) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Dotted decimal: four parts of 0 to 255, no part with a leading zero.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    const auto value = decimal(digits, 255);
    if (!value) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of 1 to 4 hex digits, the last two of which may be a dotted IPv4
// address when `dotted` allows; from `text`, each group ended by ":" but the
// last. Gives the number of groups read, or -1.
int ipv6_groups(std::string_view text, std::span<std::uint16_t> out, bool dotted) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const auto tail = ipv4(group);
      if (!dotted || !tail || n + 2 > out.size()) return -1;
      out[n++] = static_cast<std::uint16_t>((*tail)[0] << 8 | (*tail)[1]);
      out[n++] = static_cast<std::uint16_t>((*tail)[2] << 8 | (*tail)[3]);
      return static_cast<int>(n);
    }
    if (group.empty() || group.size() > 4 || n == out.size()) return -1;
    std::uint16_t value = 0;
    for (char c : group) {
      const int d = hex_digit(c);
      if (d < 0) return -1;
      value = static_cast<std::uint16_t>(value << 4 | d);
    }
    out[n++] = value;
    if (colon == std::string_view::npos) return static_cast<int>(n);
    text.remove_prefix(colon + 1);
  }
}

// An IPv6 address in its text forms: eight groups, or fewer around one "::"
// that stands for at least one group of zeros. Gives whether it is all zero.
std::optional<bool> ipv6_all_zero(std::string_view text) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  int heads = 0;
  int tails = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    heads = ipv6_groups(text, head, true);
    if (heads != 8) return std::nullopt;
  } else {
    heads = ipv6_groups(text.substr(0, gap), head, false);
    if (heads < 0 || heads > 7) return std::nullopt;
    tails = ipv6_groups(text.substr(gap + 2), std::span(tail).first(static_cast<std::size_t>(7 - heads)), true);
    if (tails < 0) return std::nullopt;
  }
  const auto zero = [](std::uint16_t g) { return g == 0; };
  return std::all_of(head.begin(), head.begin() + heads, zero) && std::all_of(tail.begin(), tail.begin() + tails, zero);
}

// A socket address: an IPv4 address or a bracketed IPv6 address (with an
// optional "%" and scope number), then ":" and a port. Gives whether it may
// be connected to (neither address nor port zero); none when it is no socket
// address at all.
std::optional<bool> socket_reachable(std::string_view text) {
  std::string_view host;
  bool zero = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    if (const std::size_t scope = inside.find('%'); scope != std::string_view::npos) {
      if (!decimal(inside.substr(scope + 1), 0xFFFFFFFFu)) return std::nullopt;
      inside = inside.substr(0, scope);
    }
    const auto all_zero = ipv6_all_zero(inside);
    if (!all_zero) return std::nullopt;
    zero = *all_zero;
    text.remove_prefix(close + 1);
    if (text.empty() || text[0] != ':') return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = ipv4(text.substr(0, colon));
    if (!address) return std::nullopt;
    zero = *address == std::array<std::uint8_t, 4>{};
    text.remove_prefix(colon);
  }
  const auto port = decimal(text.substr(1), 65535);
  if (!port) return std::nullopt;
  return !zero && *port != 0;
}

bool path_char_ok(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("-._~/%:@!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool host_name_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// What follows "https://" or "wss://" when it is no socket address.
bool url_ok(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view path = rest.substr(slash + 1);
    if (!std::all_of(path.begin(), path.end(), path_char_ok)) return false;
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos || port.size() > 5) return false;
    const auto value = decimal(port, 65535);
    if (!value || *value == 0) return false;
  }
  if (ipv4(host)) return true;
  return host_name_ok(host);
}

}  // namespace

bool is_server_id(std::string_view text) { return text.starts_with("s_") && is_hex16(text.substr(2)); }

std::string device_id(const PublicKey& key) { return hex16(sha256({key.bytes})); }

bool name_ok(std::string_view name) { return plain_text(name, 1, 64); }

std::string clean_name(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const orvel_text::Decoded d = orvel_text::decode(raw, i);
    if (!orvel_text::is_control(d.c)) orvel_text::append_utf8(kept, d.c);
    i += d.len;
  }
  const std::string_view trimmed = orvel_text::trim_white_space(kept);
  if (trimmed.empty()) return "Unnamed server";
  std::size_t end = 0;
  for (std::size_t count = 0; end < trimmed.size() && count < 64; ++count) end += orvel_text::decode(trimmed, end).len;
  return std::string(trimmed.substr(0, end));
}

bool address_ok(std::string_view address) {
  std::string_view rest;
  if (address.starts_with("wss://")) {
    rest = address.substr(6);
  } else if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else {
    return socket_reachable(address).value_or(false);
  }
  if (const auto reachable = socket_reachable(rest)) return *reachable;
  return url_ok(rest);
}

bool device_body_ok(const DeviceBody& body) {
  return body.id == device_id(body.key) && name_ok(body.name) && is_server_id(body.added_by);
}

bool facts_body_ok(const FactsBody& body) {
  return body.counter != 0 && name_ok(body.name) && body.addresses.size() <= 16 &&
         std::all_of(body.addresses.begin(), body.addresses.end(), [](const std::string& a) { return address_ok(a); }) &&
         plain_text(body.version, 0, 32);
}

bool removal_body_ok(const RemovalBody& body) {
  return (is_server_id(body.id) || is_hex16(body.id)) && is_server_id(body.by) &&
         std::all_of(body.keep.begin(), body.keep.end(), [](const ServerId& id) { return is_server_id(id); }) &&
         normalized_keep(body.keep).size() <= 64;
}

bool prefer_body_ok(const PreferBody& body) {
  return plain_text(body.account, 1, 128) && (!body.server || is_server_id(*body.server)) && is_server_id(body.by);
}

bool tombstone_ok(const Tombstone& tombstone) {
  const std::string digits = device_id(tombstone.key);
  return tombstone.id == digits || (tombstone.id.size() == 18 && tombstone.id.starts_with("s_") &&
                                    std::string_view(tombstone.id).substr(2) == digits);
}

std::vector<std::string> normalized_keep(std::span<const ServerId> keep) {
  std::vector<std::string> out(keep.begin(), keep.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::set<std::string> keep_set(const RemovalBody& removal) {
  std::set<std::string> out(removal.keep.begin(), removal.keep.end());
  out.insert(removal.by);
  return out;
}

std::set<std::string> common_keep(std::span<const RemovalBody> removals) {
  if (removals.empty()) return {};
  std::set<std::string> out = keep_set(removals.front());
  for (const RemovalBody& removal : removals.subspan(1)) {
    const std::set<std::string> theirs = keep_set(removal);
    std::erase_if(out, [&](const std::string& id) { return !theirs.contains(id); });
  }
  return out;
}

}  // namespace orvel_mesh::list
