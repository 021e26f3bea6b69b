// The asking side of a pairing: connecting to an offer this computer found,
// the exchange of commitment and nonces with the offering computer, and the
// wait for its verdict.

#include <algorithm>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/connect.hpp"
#include "orvel_server/mesh/join/joining.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace task = orvel_core::task;
namespace id = orvel_mesh::identity;
using orvel_core::Err;
using boost::asio::ip::tcp;

constexpr std::chrono::seconds kPostLimit{8};
constexpr std::chrono::seconds kPollLimit{28};
constexpr std::chrono::seconds kPollAgain{2};
constexpr int kMostFailedPolls = 5;
constexpr std::uint64_t kAnswerBody = 262'144;

Refusal refuse(std::string_view word, std::uint16_t status) { return Refusal{std::string(word), status}; }

// Reads the offering computer's verdict until the pairing has an end.
asio::awaitable<void> wait_for_end(std::shared_ptr<Core> core, peers::Client client, tcp::endpoint at,
                                   std::string theirs, std::string mine, id::PublicKey key) {
  int failures = 0;
  for (;;) {
    {
      auto held = core->offers().lock();
      auto p = held->pairs.find(mine);
      if (p == held->pairs.end() || p->second.state != PairingState::Waiting) co_return;
    }
    peers::Call call{.method = peers::Method::Get,
                     .url = url(at, "/mesh/v1/pair/" + theirs),
                     .headers = {},
                     .body = std::nullopt,
                     .time_limit = kPollLimit};
    auto answer = co_await client.send(std::move(call));
    std::optional<PairEnd> end;
    if (answer && answer->status() == 404) {
      end_pairing(*core, mine, PairingState::Expired, std::nullopt);
      co_return;
    }
    if (answer && answer->status() == 200) {
      auto body = co_await peers::read(std::move(*answer), kAnswerBody);
      if (body)
        if (auto read = read_body<PairEnd>(*body)) end = std::move(*read);
    }
    if (!end) {
      if (++failures > kMostFailedPolls) {
        end_pairing(*core, mine, PairingState::Expired, std::nullopt);
        co_return;
      }
      co_await task::sleep(kPollAgain);
      continue;
    }
    switch (end->state) {
      case PairingState::Waiting: continue;
      case PairingState::Confirmed: {
        // The invitation must come from the computer the code was shown for.
        std::optional<orvel_mesh::invite::Invite> invite;
        if (end->invite)
          if (auto read = decode(*end->invite)) invite = std::move(*read);
        if (!invite || !(invite->server.key == key)) {
          end_pairing(*core, mine, PairingState::Refused, std::nullopt);
        } else {
          end_pairing(*core, mine, PairingState::Confirmed, std::move(end->invite));
        }
        co_return;
      }
      case PairingState::Refused:
      case PairingState::Expired: end_pairing(*core, mine, end->state, std::nullopt); co_return;
    }
  }
}

// One call whose answer nobody reads.
asio::awaitable<void> send_once(peers::Client client, peers::Call call) {
  (void)co_await client.send(std::move(call));
}

}  // namespace

std::string url(const tcp::endpoint& at, std::string_view path) {
  const auto a = at.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return "https://" + host + ":" + std::to_string(at.port()) + std::string(path);
}

asio::awaitable<orvel_core::Result<std::string, Refusal>> post(const peers::Client& client, tcp::endpoint at,
                                                               std::string path, std::string json) {
  peers::Call call{.method = peers::Method::Post,
                   .url = url(at, path),
                   .headers = {},
                   .body = peers::Body::json(std::move(json)),
                   .time_limit = kPostLimit};
  auto answer = co_await client.send(std::move(call));
  if (!answer) co_return Err(refuse("unreachable", 502));
  switch (answer->status()) {
    case 200:
    case 204: {
      auto body = co_await peers::read(std::move(*answer), kAnswerBody);
      if (!body) co_return Err(refuse("answer", 502));
      co_return std::move(*body);
    }
    case 503: co_return Err(refuse("declined", 409));
    case 409: co_return Err(refuse("already", 409));
    case 404: co_return Err(refuse("expired", 404));
    default: co_return Err(refuse("answer", 502));
  }
}

asio::awaitable<orvel_core::Result<orvel_api::mesh::Pairing, Refusal>> connect(std::shared_ptr<Core> core,
                                                                               std::string offer_id) {
  if (auto reason = core->ready()) co_return Err(refuse(word(*reason), 409));
  std::string name;
  tcp::endpoint at;
  id::PublicKey key;
  {
    auto held = core->offers().lock();
    if (held->pairs.size() >= kMostPairs) co_return Err(refuse("busy", 503));
    auto f = held->found.find(offer_id);
    if (f == held->found.end()) co_return Err(refuse("expired", 404));
    name = f->second.name;
    at = f->second.address;
    key = f->second.key;
  }
  auto mine = core->with([](const Own& own) { return std::make_pair(own.tls, own.identity->public_key()); });
  if (!mine || !mine->first) co_return Err(refuse("off", 409));
  const id::PublicKey own_key = mine->second;
  auto config = tls::caller(*mine->first, tls::Expect(key));
  if (!config) co_return Err(refuse("key", 500));
  const auto client = peers::builder(*config).build();
  auto nonce = random_nonce();
  if (!nonce) co_return Err(refuse("random", 500));
  const orvel_mesh::Digest committed = id::commitment(own_key, *nonce);

  std::string asked;
  write_body(asked, PairAsked{.name = core->name(), .committed = id::base64url(std::span<const std::uint8_t>(committed))});
  std::string ask_path = "/mesh/v1/pair";
  auto said_body = co_await post(client, at, std::move(ask_path), std::move(asked));
  if (!said_body) co_return Err(std::move(said_body.error()));
  auto said_back = read_body<PairSaid>(*said_body);
  std::optional<id::Nonce> theirs;
  if (said_back) theirs = read_nonce(said_back->nonce);
  if (!theirs || !pairing_id_ok(said_back->pairing)) co_return Err(refuse("answer", 502));

  std::string opened;
  write_body(opened, PairOpened{.nonce = id::base64url(std::span<const std::uint8_t>(*nonce))});
  std::string open_path = "/mesh/v1/pair/" + said_back->pairing + "/open";
  auto open_body = co_await post(client, at, std::move(open_path), std::move(opened));
  if (!open_body) co_return Err(std::move(open_body.error()));

  auto code = id::confirm_code(own_key, *nonce, key, *theirs);
  if (!code) co_return Err(refuse("key", 500));
  auto pairing_id = random_id();
  if (!pairing_id) co_return Err(refuse("random", 500));

  Pair pair;
  pair.name = std::move(name);
  pair.code = std::move(*code);
  pair.peer = Pair::Peer{.address = at, .pairing = said_back->pairing};
  pair.nonce = *nonce;
  pair.key = key;
  orvel_api::mesh::Pairing view;
  {
    auto held = core->offers().lock();
    pair.until = held->now + kPairWait;
    view = said(*pairing_id, pair, held->now);
    held->pairs.insert_or_assign(*pairing_id, std::move(pair));
  }
  (void)task::spawn(core->runtime(), wait_for_end(core, client, at, said_back->pairing, *pairing_id, key));
  co_return view;
}

void tell_taken_back(Core& core, tcp::endpoint peer, std::string pairing, std::shared_ptr<const tls::Own> own,
                     id::PublicKey key) {
  std::optional<tls::Own> identity;
  if (own) identity = *own;
  auto config = tls::caller(std::move(identity), tls::Expect(key));
  if (!config) return;
  auto client = peers::builder(*config).build();
  peers::Call call{.method = peers::Method::Delete,
                   .url = url(peer, "/mesh/v1/pair/" + pairing),
                   .headers = {},
                   .body = std::nullopt,
                   .time_limit = kToldWait};
  (void)task::spawn(core.runtime(), send_once(std::move(client), std::move(call)));
}

}  // namespace orvel_server::mesh::join
