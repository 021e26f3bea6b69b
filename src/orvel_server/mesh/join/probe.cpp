// Asking the person's other tailnet computers whether they offer pairing.

#include <algorithm>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::join {

namespace {

constexpr std::chrono::seconds kProbeLimit{3};
constexpr std::uint64_t kOfferBody = 1024;

}  // namespace

asio::awaitable<std::optional<Probed>> probe(boost::asio::ip::tcp::endpoint at) {
  // The server is not known yet: any key is taken, and the one its
  // handshake proved is what the offer is recorded under.
  tls::Slot slot;
  auto config = tls::caller(std::nullopt, tls::Expect(slot));
  if (!config) co_return std::nullopt;
  const auto client = peers::builder(*config).build();
  peers::Call call{.method = peers::Method::Get,
                   .url = "https://" + at.address().to_string() + ":" + std::to_string(at.port()) + "/mesh/v1/offer",
                   .headers = {},
                   .body = std::nullopt,
                   .time_limit = kProbeLimit};
  auto answer = co_await client.send(std::move(call));
  if (!answer || answer->status() != 200) co_return std::nullopt;
  auto body = co_await peers::read(std::move(*answer), kOfferBody);
  if (!body) co_return std::nullopt;
  auto offered = read_body<Offered>(*body);
  if (!offered) co_return std::nullopt;
  auto key = slot.get();
  if (!key) co_return std::nullopt;
  co_return Probed{.name = std::move(offered->name), .key = *key};
}

asio::awaitable<void> find(std::shared_ptr<Core> core, boost::asio::ip::address_v4 address,
                           std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    const boost::asio::ip::tcp::endpoint at(address, port);
    auto heard = co_await probe(at);
    if (!heard) continue;
    // Neither this computer nor one of its own mesh is an offer to pair with.
    const bool ours = core->with([&](const Own& own) {
                            if (heard->key == own.identity->public_key()) return true;
                            return std::any_of(own.list.settled_servers.begin(), own.list.settled_servers.end(),
                                               [&](const auto& s) { return s.key == heard->key; });
                          })
                          .value_or(true);
    if (ours) continue;
    auto held = core->offers().lock();
    auto same = std::find_if(held->found.begin(), held->found.end(),
                             [&](const auto& kv) { return kv.second.key == heard->key; });
    std::string offer_id;
    if (same != held->found.end()) {
      offer_id = same->first;
    } else if (auto fresh = random_id()) {
      offer_id = std::move(*fresh);
    } else {
      co_return;
    }
    held->found.insert_or_assign(offer_id, Found{.name = orvel_api::mesh::clean(heard->name),
                                                 .seen = held->now,
                                                 .address = at,
                                                 .key = heard->key});
    co_return;
  }
}

}  // namespace orvel_server::mesh::join
