#include "orvel_server/mesh/peers/ask.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::peers {

namespace {

namespace task = orvel_core::task;
using orvel_core::Err;

constexpr std::size_t kLongestLead = 64;

using Answered = orvel_core::Result<std::string, PeerError>;

bool in_range(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// Whether this server may call a peer at the address: IPv4, a port of 1024
// or above, on the tailnet, or on a private network while the local
// network is reached.
bool callable(const Address& at, const orvel_api::mesh::Reach& reach) {
  if (!at.address().is_v4() || at.port() < 1024) return false;
  const std::uint32_t a = at.address().to_v4().to_uint();
  if (in_range(a, 0x64400000u, 10)) return true;  // 100.64.0.0/10
  const bool lan = in_range(a, 0x0A000000u, 8) || in_range(a, 0xAC100000u, 12) || in_range(a, 0xC0A80000u, 16);
  return lan && reach.lan;
}

void escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string url_of(const Address& at, const Request& request) {
  std::string url = "https://" + at.address().to_string() + ":" + std::to_string(at.port()) + request.path;
  char sep = '?';
  for (const auto& [key, value] : request.query) {
    url += sep;
    sep = '&';
    escaped(url, key);
    url += '=';
    escaped(url, value);
  }
  return url;
}

// Whether the peer is still the list's server with the key the table holds.
bool still_member(const Core& core, const Peer& peer) { return core.member(peer.key()) == peer.id(); }

// The call itself: each address in turn until one answers.
boost::asio::awaitable<Answered> attempt(std::shared_ptr<Core> core, std::shared_ptr<Peer> peer, Request request,
                                         std::string own_id, std::vector<Address> addresses) {
  for (const auto& at : addresses) {
    if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
    Call call{.method = request.method,
              .url = url_of(at, request),
              .headers = {{"x-orvel-server", own_id}},
              .body = request.body,
              .time_limit = request.time_limit};
    auto sent = co_await peer->client().send(std::move(call));
    if (!sent) {
      if (sent.error().connecting()) continue;
      break;
    }
    if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
    peer->answered_at(at);
    const auto status = sent->status();
    const bool ok = status >= 200 && status <= 299;
    auto body = co_await read(std::move(*sent), ok ? request.limit : kRefusalBody);
    if (!body) {
      peer->failed();
      co_return Err(PeerError(PeerError::Unreachable{}));
    }
    if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
    peer->mark();
    if (ok) co_return std::move(*body);
    co_return Err(refused_error(*core, *peer, status, *body));
  }
  peer->failed();
  co_return Err(PeerError(PeerError::Unreachable{}));
}

// Aborts the call when the wait for it ends, whichever way.
struct AbortOnExit {
  task::JoinHandle<Answered>& handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

std::optional<refused::Why> refused::why(std::string_view body) {
  auto read = orvel_core::json::from_bytes<Why>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::vector<Address>> dial_addresses(const Core& core, const Peer& peer) {
  const auto last = peer.heard().addr;
  struct Facts {
    std::vector<std::string> texts;
    orvel_api::mesh::Reach reach;
  };
  auto facts = core.with([&](const Own& own) -> std::optional<Facts> {
    if (own.removed || peer.id() == own.id()) return std::nullopt;
    for (const auto& s : own.list.settled_servers)
      if (s.id == peer.id()) {
        if (!(s.key == peer.key())) return std::nullopt;
        return Facts{s.facts.addresses, own.reach};
      }
    return std::nullopt;
  });
  if (!facts || !*facts) return std::nullopt;
  auto candidates = Core::addresses_of((*facts)->texts, (*facts)->reach);
  if (!candidates.empty() || !last) {
    if (last) std::stable_partition(candidates.begin(), candidates.end(), [&](const Address& a) { return a == *last; });
    return candidates;
  }
  if (callable(*last, (*facts)->reach)) return std::vector<Address>{*last};
  return std::vector<Address>{};
}

boost::asio::awaitable<orvel_core::Result<std::string, PeerError>> ask(std::shared_ptr<Core> core,
                                                                       std::shared_ptr<Peer> peer, Request request) {
  auto own_id = core->id();
  if (!own_id) co_return Err(PeerError(PeerError::Refused{}));
  auto addresses = dial_addresses(*core, *peer);
  if (!addresses) co_return Err(PeerError(PeerError::Refused{}));

  // The membership watch is subscribed before the first look.
  auto changes = core->changes();
  if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
  auto work = attempt(core, peer, std::move(request), std::move(*own_id), std::move(*addresses));
  auto handle = task::spawn(core->runtime(), std::move(work));
  AbortOnExit guard{handle};
  bool watching = true;
  for (;;) {
    auto got = co_await task::select(task::DisarmMask{watching ? 0u : 1u}, task::changed(changes), task::join(handle));
    if (got.index() == 0) {
      if (!std::get<0>(got)) watching = false;  // no more changes will come
      if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
      continue;
    }
    // The watch wins a tie: a peer that left meanwhile is refused.
    if (!still_member(*core, *peer)) co_return Err(PeerError(PeerError::Refused{}));
    auto joined = std::move(std::get<1>(got));
    if (!joined) co_return Err(PeerError(PeerError::Unreachable{}));
    co_return std::move(*joined);
  }
}

PeerError refused_error(Core& core, const Peer& peer, std::uint16_t status, std::string_view body) {
  const auto reason = refused::why(body);
  switch (status) {
    case 400:
    case 404:
    case 413: return PeerError::Invalid{};
    case 401: return PeerError::Refused{};
    case 403:
      if (reason && reason->error == "removed" && core.is_member(peer.id())) core.told_removed();
      return PeerError::Refused{};
    case 409:
      if (reason && reason->error == "not_lead") {
        std::string lead;
        if (reason->lead && reason->lead->size() <= kLongestLead) lead = *reason->lead;
        return PeerError::NotLead{std::move(lead), reason->term};
      }
      return PeerError::Behind{};
    default: return PeerError::Unreachable{};
  }
}

}  // namespace orvel_server::mesh::peers
