#include "orvel_server/mesh/join/pairing.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/join/joining.hpp"
#include "orvel_server/mesh/join/offers.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace task = orvel_core::task;
namespace id = orvel_mesh::identity;
using orvel_core::Err;

Refusal refuse(std::string_view word, std::uint16_t status) { return Refusal{std::string(word), status}; }

bool same(const orvel_mesh::Digest& a, const orvel_mesh::Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// What the other side of an asking pairing needs to hear it was taken back.
struct Told {
  Pair::Peer peer;
  id::PublicKey key;
};

void tell(Core& core, std::optional<Told> told) {
  if (!told) return;
  auto own = core.with([](const Own& o) { return o.tls; });
  tell_taken_back(core, told->peer.address, told->peer.pairing, own ? *own : nullptr, told->key);
}

}  // namespace

void Pair::bump() {
  changes.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

void Pair::end(PairingState to, Instant now) {
  state = to;
  until = now + kPairKept;
  bump();
}

orvel_api::mesh::Pairing said(std::string_view pairing_id, const Pair& pair, Instant now) {
  orvel_api::mesh::Pairing view;
  view.id = std::string(pairing_id);
  view.name = pair.name;
  view.incoming = pair.incoming;
  view.code = pair.code;
  view.state = pair.state;
  if (pair.state == PairingState::Waiting && pair.until > now)
    view.expires_in = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(pair.until - now).count());
  if (!pair.incoming && pair.confirmed_here) view.invite = pair.invite;
  return view;
}

orvel_core::Result<PairSaid, Refusal> pair_asked(Core& core, const boost::asio::ip::address& caller,
                                                 const id::PublicKey& key, const PairAsked& asked) {
  auto& offers = core.offers();
  if (!offers.may_hear(caller)) return Err(refuse("offer", 404));
  auto committed = read_nonce(asked.committed);
  if (!committed) return Err(refuse("pair", 400));
  auto known = core.with([&](const Own& own) {
    const bool listed = std::any_of(own.list.settled_servers.begin(), own.list.settled_servers.end(),
                                    [&](const auto& s) { return s.key == key; });
    return std::make_pair(own.identity->public_key(), listed);
  });
  if (!known) return Err(refuse("offer", 404));
  if (key == known->first || known->second) return Err(refuse("already", 409));
  auto pairing_id = random_id();
  auto nonce = pairing_id ? random_nonce() : std::nullopt;
  if (!nonce) return Err(refuse("random", 500));

  auto held = offers.lock();
  for (auto& [_, pair] : held->pairs)
    if (pair.incoming && pair.state == PairingState::Waiting && pair.key == key)
      pair.end(PairingState::Expired, held->now);
  const auto waiting = std::count_if(held->pairs.begin(), held->pairs.end(), [](const auto& kv) {
    return kv.second.incoming && kv.second.state == PairingState::Waiting;
  });
  if (waiting >= static_cast<std::ptrdiff_t>(kMostWaitingIncoming) || held->pairs.size() >= kMostPairs)
    return Err(refuse("busy", 503));
  Pair pair;
  pair.name = orvel_api::mesh::clean(asked.name);
  pair.key = key;
  pair.committed = *committed;
  pair.nonce = *nonce;
  pair.incoming = true;
  pair.until = held->now + kPairWait;
  if (!held->pairs.try_emplace(*pairing_id, std::move(pair)).second) return Err(refuse("random", 500));
  return PairSaid{.pairing = *pairing_id, .nonce = id::base64url(std::span<const std::uint8_t>(*nonce))};
}

orvel_core::Result<void, Refusal> pair_opened(Core& core, std::string_view pairing_id, const id::PublicKey& key,
                                              const PairOpened& opened) {
  auto nonce = read_nonce(opened.nonce);
  if (!nonce) return Err(refuse("pair", 400));
  auto own = core.with([](const Own& o) { return o.identity->public_key(); });
  if (!own) return Err(refuse("pair", 404));
  auto held = core.offers().lock();
  auto p = held->pairs.find(std::string(pairing_id));
  if (p == held->pairs.end() || !p->second.incoming || !(p->second.key == key) ||
      p->second.state != PairingState::Waiting)
    return Err(refuse("pair", 404));
  Pair& pair = p->second;
  auto committed = std::exchange(pair.committed, std::nullopt);
  if (!committed) return Err(refuse("pair", 409));
  auto code = id::confirm_code(key, *nonce, *own, pair.nonce);
  if (!same(id::commitment(key, *nonce), *committed) || !code) {
    pair.end(PairingState::Refused, held->now);
    return Err(refuse("pair", 400));
  }
  pair.code = std::move(*code);
  pair.bump();
  return {};
}

orvel_core::Result<void, Refusal> pair_taken_back(Core& core, std::string_view pairing_id,
                                                  const id::PublicKey& key) {
  auto held = core.offers().lock();
  auto p = held->pairs.find(std::string(pairing_id));
  if (p == held->pairs.end() || !p->second.incoming || !(p->second.key == key)) return Err(refuse("pair", 404));
  if (p->second.state == PairingState::Waiting) p->second.end(PairingState::Expired, held->now);
  return {};
}

asio::awaitable<orvel_core::Result<PairEnd, Refusal>> pair_end(std::shared_ptr<Core> core, std::string pairing_id,
                                                               id::PublicKey key, std::chrono::milliseconds hold) {
  const auto deadline = task::Clock::now() + hold;
  for (;;) {
    std::optional<task::WatchReceiver<std::uint64_t>> changed;
    {
      auto held = core->offers().lock();
      auto p = held->pairs.find(pairing_id);
      if (p == held->pairs.end() || !p->second.incoming || !(p->second.key == key))
        co_return Err(refuse("pair", 404));
      const Pair& pair = p->second;
      if (pair.state != PairingState::Waiting || task::Clock::now() >= deadline)
        co_return PairEnd{.state = pair.state, .invite = pair.invite};
      changed = pair.changes.subscribe();
    }
    auto next = task::changed(*changed);
    auto limit = task::sleep_until(deadline);
    (void)co_await task::select(std::move(next), std::move(limit));
  }
}

asio::awaitable<orvel_core::Result<orvel_api::mesh::Pairing, Refusal>> answer(
    std::shared_ptr<Core> core, std::shared_ptr<const http::Served> served, std::string pairing_id, bool confirm) {
  id::PublicKey key;
  {
    auto held = core->offers().lock();
    auto p = held->pairs.find(pairing_id);
    if (p == held->pairs.end()) co_return Err(refuse("expired", 404));
    Pair& pair = p->second;
    switch (pair.state) {
      case PairingState::Confirmed: co_return Err(refuse("used", 409));
      case PairingState::Refused: co_return Err(refuse("declined", 409));
      case PairingState::Expired: co_return Err(refuse("expired", 409));
      case PairingState::Waiting: break;
    }
    if (!pair.code || !pair.incoming) co_return Err(refuse("wrong", 409));
    if (!confirm) {
      pair.end(PairingState::Refused, held->now);
      co_return said(pairing_id, pair, held->now);
    }
    key = pair.key;
  }
  std::optional<id::PublicKey> bound = key;
  auto issued = co_await invite(core, served, std::move(bound));
  if (!issued) co_return Err(std::move(issued.error()));
  auto held = core->offers().lock();
  auto p = held->pairs.find(pairing_id);
  if (p == held->pairs.end() || p->second.state != PairingState::Waiting) co_return Err(refuse("expired", 409));
  Pair& pair = p->second;
  pair.invite = std::move(issued->invite);
  pair.confirmed_here = true;
  pair.end(PairingState::Confirmed, held->now);
  co_return said(pairing_id, pair, held->now);
}

orvel_core::Result<orvel_api::mesh::Pairing, Refusal> answer_here(Core& core, std::string_view pairing_id,
                                                                  bool confirm) {
  std::optional<Told> told;
  orvel_api::mesh::Pairing view;
  {
    auto held = core.offers().lock();
    auto p = held->pairs.find(std::string(pairing_id));
    if (p == held->pairs.end()) return Err(refuse("expired", 404));
    Pair& pair = p->second;
    if (pair.state == PairingState::Refused) return Err(refuse("declined", 409));
    if (pair.state == PairingState::Expired) return Err(refuse("expired", 409));
    if (pair.confirmed_here) return Err(refuse("used", 409));
    if (!pair.code) return Err(refuse("wrong", 409));
    if (confirm) {
      pair.confirmed_here = true;
      return said(pairing_id, pair, held->now);
    }
    pair.invite.reset();
    pair.end(PairingState::Refused, held->now);
    if (pair.peer) told = Told{*pair.peer, pair.key};
    view = said(pairing_id, pair, held->now);
  }
  tell(core, std::move(told));
  return view;
}

void end_pairing(Core& core, std::string_view pairing_id, PairingState state, std::optional<std::string> link) {
  auto held = core.offers().lock();
  auto p = held->pairs.find(std::string(pairing_id));
  if (p == held->pairs.end() || p->second.state != PairingState::Waiting) return;
  std::optional<std::string> code;
  if (link)
    if (auto read = decode(*link)) code = read->code;
  Pair& pair = p->second;
  pair.invite = std::move(link);
  pair.end(state, held->now);
  if (code) held->codes.insert_or_assign(*code, Received{.pairing = std::string(pairing_id), .at = held->now});
}

std::optional<orvel_api::mesh::Pairing> pairing(Core& core, std::string_view pairing_id) {
  auto held = core.offers().lock();
  auto p = held->pairs.find(std::string(pairing_id));
  if (p == held->pairs.end()) return std::nullopt;
  return said(pairing_id, p->second, held->now);
}

orvel_core::Result<void, Refusal> take_back(Core& core, std::string_view pairing_id) {
  std::optional<Told> told;
  {
    auto held = core.offers().lock();
    auto p = held->pairs.find(std::string(pairing_id));
    if (p == held->pairs.end()) return Err(refuse("expired", 404));
    Pair& pair = p->second;
    if (pair.state == PairingState::Waiting) pair.end(PairingState::Expired, held->now);
    if (pair.peer) told = Told{*pair.peer, pair.key};
    held->pairs.erase(p);
  }
  tell(core, std::move(told));
  core.listener_check().notify_one();
  return {};
}

}  // namespace orvel_server::mesh::join
