// The mesh view the application shows, built from this computer's copy of
// the list, the peer table, the engine's accounts and the service's paired
// devices; and the socket addresses another server may be dialled at.

#include <algorithm>
#include <map>
#include <set>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peers/table.hpp"
#include "orvel_text/without_controls.hpp"

namespace orvel_server::mesh {

namespace {

namespace api = orvel_api::mesh;
namespace list = orvel_mesh::list;

// Announced addresses beyond these are not looked at.
constexpr std::size_t kAddressTexts = 8;
constexpr std::size_t kVersionChars = 80;

api::ServerKind kind_of(list::Kind kind) {
  return kind == list::Kind::Portable ? api::ServerKind::Portable : api::ServerKind::Desktop;
}

// A version as another server states it, without control characters and
// cut to its first 80 characters.
std::string shown_version(std::string_view version) { return orvel_text::without_controls(version, kVersionChars); }

// The addresses of a server: the loopback one first when given, then those
// of the first eight texts that read as addresses.
std::vector<api::Address> shown_addresses(const std::optional<api::Address>& loopback,
                                       const std::vector<std::string>& texts) {
  std::vector<api::Address> out;
  if (loopback) out.push_back(*loopback);
  const std::size_t n = std::min(texts.size(), kAddressTexts);
  for (std::size_t i = 0; i < n; ++i)
    if (auto a = Core::address(texts[i], true)) out.push_back(std::move(*a));
  return out;
}

// The text of an IPv4 socket address after "wss://", as announced.
std::optional<Core::Endpoint> ipv4_endpoint(std::string_view text) {
  constexpr std::string_view kPrefix = "wss://";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const auto rest = text.substr(kPrefix.size());
  if (rest.size() > 21) return std::nullopt;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = rest.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1024 || port > 65535) return std::nullopt;
  return Core::Endpoint(a, static_cast<std::uint16_t>(port));
}

bool in_range(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

}  // namespace

std::optional<api::MeshView> Core::view() const {
  // Everything but the state is read before the lock.
  std::vector<api::AccountView> accounts;
  std::set<std::string> paired_here;  // devices paired with this computer itself
  std::optional<std::uint16_t> port;
  std::optional<std::string> tunnel_host;
  if (auto s = served()) {
    if (s->hub && s->hub->mesh()) accounts = s->hub->mesh()->view().accounts;
    if (s->auth)
      for (const auto& d : s->auth->devices())
        if (d.key && !d.by_key) paired_here.insert(d.id);
    port = s->port;
    const auto status = s->remote.now();
    if (const auto* on = std::get_if<tunnel::On>(&status)) tunnel_host = on->host;
  }
  std::vector<std::string> own_texts = own_addresses();
  if (tunnel_host) own_texts.push_back("wss://" + *tunnel_host);
  const auto seen = peers_->seen();
  const std::string own_name = name();
  const std::int64_t now = now_ms();
  std::optional<api::Address> loopback;
  if (port)
    loopback = api::Address{.via = api::Via::Loopback,
                            .url = "ws://127.0.0.1:" + std::to_string(*port),
                            .trust = api::Trust::Local};

  std::lock_guard lock(state_mutex_);
  const Own* own = own_locked();
  if (!own) return std::nullopt;
  const std::string me = own->id();
  const std::string my_key = own->identity->public_key().text();

  api::MeshView view;
  view.mesh = own->list.mesh;
  view.revision = own->list.version;
  view.this_ = me;
  bool listed = false;
  for (const auto& s : own->list.settled_servers) {
    api::ServerView v;
    v.id = s.id;
    v.kind = kind_of(s.kind);
    v.key = s.key.text();
    if (s.id == me) {
      listed = true;
      v.name = own_name;
      v.version = version_;
      v.protocol = 1;
      v.state = own->removed ? api::ServerState::Removed : api::ServerState::Here;
      v.seen_ms = now;
      v.addresses = shown_addresses(loopback, own_texts);
    } else {
      v.name = display_name(s);
      v.version = shown_version(s.facts.version);
      v.protocol = s.facts.protocol;
      const auto it = seen.find(s.id);
      if (own->removed) {
        v.state = api::ServerState::Removed;
      } else {
        v.state = it != seen.end() && it->second.reachable ? api::ServerState::Connected
                                                            : api::ServerState::Unreachable;
      }
      if (it != seen.end() && it->second.last_ms) v.seen_ms = static_cast<std::int64_t>(*it->second.last_ms);
      v.addresses = shown_addresses(std::nullopt, s.facts.addresses);
    }
    view.servers.push_back(std::move(v));
  }
  if (!listed) {
    api::ServerView v;
    v.id = me;
    v.name = own_name;
    v.kind = kind_of(computer_.kind);
    v.key = my_key;
    v.version = version_;
    v.protocol = 1;
    v.state = api::ServerState::Removed;
    v.seen_ms = now;
    if (loopback) v.addresses.push_back(*loopback);
    view.servers.insert(view.servers.begin(), std::move(v));
  }
  for (const auto& d : own->list.settled_devices) {
    if (own->removed && !paired_here.contains(d.id)) continue;
    view.devices.push_back(api::DeviceView{.id = d.id,
                                           .name = api::clean(d.name),
                                           .key = d.key.text(),
                                           .added_by = d.added_by,
                                           .added_ms = d.added_ms,
                                           .removed_ms = d.removed_ms});
  }
  view.accounts = std::move(accounts);
  if (own->removed) view.removed_by = own->removed_by;
  return view;
}

std::vector<Core::Endpoint> Core::addresses_of(const std::vector<std::string>& texts,
                                               const orvel_api::mesh::Reach& reach) {
  std::vector<Endpoint> out;
  const std::size_t n = std::min(texts.size(), kAddressTexts);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = ipv4_endpoint(texts[i]);
    if (!e) continue;
    const std::uint32_t a = e->address().to_v4().to_uint();
    const bool tailnet = in_range(a, 0x64400000u, 10);  // 100.64.0.0/10
    const bool lan = in_range(a, 0x0A000000u, 8) || in_range(a, 0xAC100000u, 12) || in_range(a, 0xC0A80000u, 16);
    if (tailnet || (lan && reach.lan)) out.push_back(*e);
  }
  return out;
}

}  // namespace orvel_server::mesh
