#include "orvel_server/mesh/addresses.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "orvel_core/task/runtime.hpp"
#include "orvel_server/mesh/tailnet.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::mesh::reach {

namespace {

bool in_tailnet(const Address& a) { return (a.to_uint() & 0xFFC00000u) == 0x64400000u; }

bool in_lan(const Address& a) {
  const auto n = a.to_uint();
  return (n & 0xFF000000u) == 0x0A000000u || (n & 0xFFF00000u) == 0xAC100000u || (n & 0xFFFF0000u) == 0xC0A80000u;
}

std::optional<Address> dotted(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// A program's standard output, run as the tailnet tool is (`run`): only when
// it ends with status 0 within the time and its output is UTF-8. Blocking.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  auto ran = run(program, args);
  if (!ran || ran->exit != 0 || !orvel_text::valid_utf8(ran->text)) return std::nullopt;
  return std::move(ran->text);
}

}  // namespace

Interfaces ip_addr(std::string_view listing) {
  Interfaces out;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = orvel_text::split_white_space(line);
    if (words.size() < 4 || words[2] != "inet") continue;
    const auto address = dotted(words[3].substr(0, words[3].find('/')));
    if (!address) continue;
    auto& i = out[std::string(words[1])];
    i.up = true;
    for (auto w : words) {
      if (w == "brd") i.broadcast = true;
      if (w == "peer") i.point_to_point = true;
    }
    i.addresses.push_back(*address);
  }
  return out;
}

std::vector<Address> lan_addresses(const Interfaces& interfaces) {
  std::vector<Address> out;
  for (const auto& [name, i] : interfaces) {
    const bool named = (name.size() >= 2 && name.starts_with("en")) || (name.size() >= 3 && name.starts_with("eth")) ||
                       (name.size() >= 2 && name.starts_with("wl"));
    if (!named || !i.up || !i.broadcast || i.point_to_point) continue;
    for (const auto& a : i.addresses)
      if (in_lan(a)) out.push_back(a);
  }
  return out;
}

std::vector<Address> tunnel_addresses(const Interfaces& interfaces) {
  std::vector<Address> out;
  for (const auto& [name, i] : interfaces) {
    if (name.size() < 4 || !i.up) continue;
    const bool utun = name.starts_with("utun") && i.point_to_point;
    const bool tailscale = name.size() >= 9 && name.starts_with("tailscale");
    if (!utun && !tailscale) continue;
    for (const auto& a : i.addresses)
      if (in_tailnet(a)) out.push_back(a);
  }
  return out;
}

std::vector<Address> choose(const orvel_api::mesh::Reach& reach, const Interfaces& interfaces,
                            const OwnTailnet& own) {
  std::vector<Address> out;
  if (reach.tailnet) {
    out = tunnel_addresses(interfaces);
    if (out.size() >= 2) {
      if (auto mine = own()) {
        std::vector<Address> kept;
        for (const auto& a : *mine)
          if (std::find(out.begin(), out.end(), a) != out.end()) kept.push_back(a);
        out = std::move(kept);
      }
    }
  }
  if (reach.lan)
    for (const auto& a : lan_addresses(interfaces)) out.push_back(a);
  return out;
}

boost::asio::awaitable<std::optional<Interfaces>> interfaces() {
  auto listing = co_await orvel_core::task::spawn_blocking([]() -> std::optional<std::string> {
    std::error_code ec;
    const bool sbin = std::filesystem::exists("/sbin/ip", ec) && !ec;
    return output_of(sbin ? "/sbin/ip" : "ip", {"-4", "-o", "addr", "show"});
  });
  if (!listing) co_return std::nullopt;
  co_return ip_addr(*listing);
}

boost::asio::awaitable<std::vector<Address>> system_addresses(orvel_api::mesh::Reach reach) {
  if (!reach.tailnet && !reach.lan) co_return std::vector<Address>{};
  auto listed = co_await interfaces();
  if (!listed) co_return std::vector<Address>{};
  // The tailnet's own tool is not asked here: with several tunnel addresses
  // every one of them stays.
  const OwnTailnet unknown = [] { return std::optional<std::vector<Address>>(); };
  co_return choose(reach, *listed, unknown);
}

}  // namespace orvel_server::mesh::reach
