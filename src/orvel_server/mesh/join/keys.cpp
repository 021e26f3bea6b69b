#include "orvel_server/mesh/join/keys.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/list.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/admission.hpp"
#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/pair.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/admit.hpp"
#include "orvel_server/mesh/join/challenges.hpp"

namespace orvel_server::mesh::join {

namespace {

namespace api = orvel_api::mesh;
namespace identity = orvel_mesh::identity;
using http::Answer;
using orvel_core::Err;

constexpr unsigned kRefused = 401;
constexpr unsigned kCannotVouch = 409;
constexpr unsigned kUnsaved = 500;

// The Host value a proof names: the request's first, when it is visible text.
std::optional<std::string_view> host_of(const http::Headers& headers) {
  auto host = headers.get("host");
  if (!host || !http::visible(*host)) return std::nullopt;
  return host;
}

std::optional<Challenges::Nonce> nonce_of(std::string_view text) {
  auto bytes = unbase64(text, kLongestNonce);
  Challenges::Nonce nonce{};
  if (!bytes || bytes->size() != nonce.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), nonce.begin());
  return nonce;
}

// Whether `signature` proves that the holder of `key` claims it for the
// device `caller` at this server under the request's Host.
bool claimed(const http::Served& served, const http::Headers& headers, std::string_view caller,
             const identity::PublicKey& key, const std::optional<std::string>& signature) {
  const auto server = served.core->id();
  const auto host = host_of(headers);
  if (!server || !host || !signature) return false;
  const auto bytes = unbase64(*signature, http::kLongestSignature);
  return bytes && identity::verify(key, identity::key_claim_proof(*server, caller, *host), *bytes);
}

// A session as both key routes answer it; the device always as a token's.
api::KeySession answer_of(const auth::Session& s) {
  const auth::Device& d = s.device;
  return {s.token, s.expires_s, api::SignedInDevice{d.id, d.name, d.created_ms, d.seen_ms, d.expires_s, "token", d.by}};
}

}  // namespace

http::Answer added(const orvel_core::Result<void, DeviceRefusal>& outcome) {
  if (outcome.has_value()) return http::empty(204);
  switch (outcome.error()) {
    case DeviceRefusal::Off:
      return http::error(409, "off");
    case DeviceRefusal::Key:
      return http::error(409, "key");
    case DeviceRefusal::Many:
      return http::error(429, "many");
  }
  return http::empty(500);
}

orvel_core::Result<auth::Session, unsigned> key_session(const http::Served& served, const http::Headers& headers,
                                                        const api::KeySessionRequest& asked) {
  Core& core = *served.core;
  if (!device_id(asked.device)) return Err(kRefused);
  const auto device = core.device(asked.device);
  if (!device) return Err(kRefused);
  const auto nonce = nonce_of(asked.nonce);
  if (!nonce) return Err(kRefused);
  const auto signature = unbase64(asked.signature, http::kLongestSignature);
  if (!signature) return Err(kRefused);
  const auto server = core.id();
  if (!server) return Err(kRefused);
  const auto host = host_of(headers);
  if (!host) return Err(kRefused);
  Challenges* store = served.challenges.get();
  if (store == nullptr || !store->good(device->id, *nonce)) return Err(kRefused);
  if (!identity::verify(device->key, identity::device_proof(*server, *host, *nonce), *signature))
    return Err(kRefused);
  // Between the check and here another request may have spent it; only one
  // of them gets a session.
  if (!store->spend(*nonce)) return Err(kRefused);
  const auto until = core.vouches_until();
  if (!until) return Err(kCannotVouch);
  auto issued =
      served.auth->issue_for_key(device->id, device->name, device->key.text(), static_cast<std::uint64_t>(*until));
  if (!issued) return Err(issued.error().refused ? kRefused : kUnsaved);
  core.devices_gone(issued->dropped);
  // Removed from the list while its session was made: the session goes too.
  if (!core.device(device->id)) {
    (void)served.auth->revoke(device->id);
    return Err(kRefused);
  }
  return std::move(*issued);
}

boost::asio::awaitable<Answer> challenge(std::shared_ptr<const http::Served> served, http::Request request) {
  auto asked = co_await routes::sent<api::ChallengeRequest>(request.body);
  if (auto* refusal = std::get_if<Answer>(&asked)) co_return std::move(*refusal);
  const std::string& device = std::get<api::ChallengeRequest>(asked).device;
  std::optional<Challenges::Nonce> nonce;
  if (device_id(device) && served->core->device(device) && served->challenges) nonce = served->challenges->give(device);
  auto server = served->core->id();
  if (nonce && server) {
    const auto text = identity::base64url(std::span<const std::uint8_t>(*nonce));
    co_return http::json(200, api::Challenge{text, std::move(*server), kChallengeLife});
  }
  // An unknown device, a malformed id and a store without a key look alike.
  co_await served->guard->serve_wait();
  co_return http::error(401, "unauthorized");
}

boost::asio::awaitable<Answer> session(std::shared_ptr<const http::Served> served, http::Request request) {
  auto asked = co_await routes::sent<api::KeySessionRequest>(request.body);
  if (auto* refusal = std::get_if<Answer>(&asked)) co_return std::move(*refusal);
  auto made = key_session(*served, request.headers, std::get<api::KeySessionRequest>(asked));
  if (!made) {
    const unsigned status = made.error();
    if (status == kRefused) {
      co_await served->guard->serve_wait();
      co_return http::error(401, "unauthorized");
    }
    if (status == kCannotVouch) co_return http::error(409, "stale_list");
    co_return http::empty(status);
  }
  if (request.arrival && request.arrival->place) {
    const guard::Standing standing{guard::Principal::device(made->device.id), request.arrival->host,
                                   served->auth->generation()};
    request.arrival->place->signed_in(standing);
  }
  co_return http::json(200, answer_of(*made));
}

boost::asio::awaitable<Answer> device_key(std::shared_ptr<const http::Served> served, http::Request request) {
  if (!request.arrival) co_return http::empty(500);
  const std::string_view method = request.method;
  auto admitted = co_await http::let_in(*served, method, request.headers, *request.arrival, false);
  if (auto* refusal = std::get_if<Answer>(&admitted)) co_return std::move(*refusal);
  const auto standing = std::get<guard::Standing>(std::move(admitted));
  const std::string& caller = standing.principal.id;
  if (standing.principal.kind != guard::Principal::Kind::Device ||
      served->auth->kind(caller) != auth::SessionKind::Token)
    co_return http::empty(403);

  auto asked = co_await routes::sent<api::DeviceKey>(request.body);
  if (auto* refusal = std::get_if<Answer>(&asked)) co_return std::move(*refusal);
  const auto& sent = std::get<api::DeviceKey>(asked);
  // Signed out, revoked or a new password while the body came in.
  if (auto fallen = http::still_in(*served, standing)) co_return std::move(*fallen);

  std::optional<identity::PublicKey> key;
  if (sent.key.size() <= http::kLongestKeyText) key = identity::PublicKey::parse(sent.key);
  if (!key) co_return http::empty(400);
  if (!claimed(*served, request.headers, caller, *key, sent.signature)) {
    co_await served->guard->serve_wait();
    co_return http::error(401, "signature");
  }

  const auto devices = served->auth->devices();
  const auto record = std::find_if(devices.begin(), devices.end(), [&](const auth::Device& d) { return d.id == caller; });
  if (record == devices.end()) co_return http::empty(401);
  // A key session's record holds the key it proved already.
  if (record->by_key) co_return http::empty(403);
  const std::string text = key->text();
  if (record->key && *record->key != text) co_return http::error(409, "key");

  const auto outcome = served->core->add_device(record->name, *key);
  if (!outcome.has_value()) co_return added(outcome);
  auto taken = served->auth->take_key(caller, text, orvel_mesh::list::device_id(*key));
  if (!taken) co_return taken.error().refused ? http::error(409, "key") : http::empty(500);
  co_return http::json(200, answer_of(*taken));
}

}  // namespace orvel_server::mesh::join
