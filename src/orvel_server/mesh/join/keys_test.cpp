// The device-key routes over the mesh's handler rig: a real password file,
// guard and mesh core, with requests made in memory as the connection hands
// them over and devices that sign with their own OpenSSL keys.

#include "orvel_server/mesh/join/keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel_api/mesh_keys.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/challenges.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"

namespace device_keys_test {

namespace api = orvel_api::mesh;
namespace auth = orvel_server::auth;
namespace http = orvel_server::http;
namespace identity = orvel_mesh::identity;
namespace join = orvel_server::mesh::join;
namespace list = orvel_mesh::list;
namespace mesh = orvel_server::mesh;
using Signer = identity::testing::Signer;

const std::string kHost = "127.0.0.1:" + std::to_string(http::testing::kPort);
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kBadSignature = R"({"error":"signature"})";

std::string text(const std::vector<std::uint8_t>& bytes) {
  return identity::base64url(std::span<const std::uint8_t>(bytes));
}

// The mesh rig with a device of the list, whose failed sign-ins never wait:
// its password file is opened again with a monotonic clock that moves a
// minute at every reading, so no failure counts towards a back-off.
struct KeyRig {
  mesh::testing::MeshRig rig;
  Signer phone;
  std::string phone_id = list::device_id(phone.public_key());

  // Run at the password file's next reading of the wall clock, once: what
  // happens meanwhile, while a record is being made.
  std::shared_ptr<std::function<void()>> at_next_reading = std::make_shared<std::function<void()>>();

  KeyRig() {
    rig.serve();
    auto clock = auth::Clock::system();
    auto minutes = std::make_shared<std::atomic<int>>(0);
    clock.monotonic = [minutes] { return std::chrono::steady_clock::time_point{} + std::chrono::minutes(++*minutes); };
    clock.now_ms = [wall = clock.now_ms, at = at_next_reading] {
      if (auto f = std::exchange(*at, nullptr)) f();
      return wall();
    };
    auto opened = auth::Auth::open(rig.door.dir.path(), clock);
    EXPECT_TRUE(opened);
    auto& served = *rig.door.served;
    served.auth = *opened;
    auto [tx, rx] = orvel_core::task::watch<orvel_server::tunnel::Status>(orvel_server::tunnel::Off{});
    rig.door.tunnel.emplace(std::move(tx));
    auto guard = orvel_server::guard::Guard::make(served.auth, http::testing::kSecret, http::testing::kPort,
                                                  std::move(rx));
    EXPECT_TRUE(guard);
    served.guard = (*guard)->with_mesh(rig.core);
    auto g = served.guard;
    rig.door.places = std::make_shared<orvel_server::connections::Places>(
        1024, [g](const orvel_server::guard::Standing& s) { return g->stands(s); });
    EXPECT_TRUE(rig.core->add_device("Phone", phone.public_key()));
  }

  std::string server() const { return rig.core->id().value_or(""); }

  http::Answer challenge(const std::string& device) {
    return http::testing::run(join::challenge(rig.served(), rig.door.request("POST", "/auth/key/challenge", {},
                                                                              R"({"device":")" + device + "\"}")));
  }
  // A nonce the challenge route gave the device, as text.
  std::string nonce(const std::string& device) {
    auto a = challenge(device);
    EXPECT_EQ(a.status, 200u) << a.body;
    auto c = orvel_core::json::from_text<api::Challenge>(a.body);
    return c ? c->nonce : std::string();
  }
  // The session proof of `signer` over the nonce text and host.
  std::string proof(const Signer& signer, const std::string& nonce_text, const std::string& host = kHost) const {
    auto bytes = identity::from_base64url(nonce_text);
    identity::Nonce nonce{};
    if (bytes && bytes->size() == nonce.size()) std::copy(bytes->begin(), bytes->end(), nonce.begin());
    return text(signer.sign(identity::device_proof(server(), host, nonce)));
  }
  http::Request session_request(const api::KeySessionRequest& asked, const std::string& host = kHost) const {
    return rig.door.request("POST", "/auth/key/session", {{"Host", host}}, orvel_core::json::to_text(asked));
  }
  http::Answer session(http::Request r) { return http::testing::run(join::session(rig.served(), std::move(r))); }
  http::Answer session(const api::KeySessionRequest& asked) { return session(session_request(asked)); }

  // The key claim of `signer` for the device record `caller`.
  std::string claim(const Signer& signer, const std::string& caller, const std::string& host = kHost) const {
    return text(signer.sign(identity::key_claim_proof(server(), caller, host)));
  }
  http::Answer register_key(const std::string& token, const std::string& body, const std::string& host = kHost) {
    return http::testing::run(join::device_key(
        rig.served(),
        rig.door.request("POST", "/api/devices/key", {{"Host", host}, {"Authorization", "Bearer " + token}}, body)));
  }
  std::optional<auth::Device> record(const std::string& id) const {
    for (auto& d : rig.served()->auth->devices())
      if (d.id == id) return d;
    return std::nullopt;
  }
};

std::string key_body(const Signer& key, const std::optional<std::string>& signature) {
  return orvel_core::json::to_text(api::DeviceKey{key.public_key().text(), signature});
}

TEST(DeviceKeys, AChallengeTradedForASessionThatSignsTheConnectionIn) {
  KeyRig k;
  auto a = k.challenge(k.phone_id);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  auto c = orvel_core::json::from_text<api::Challenge>(a.body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce.size(), 43u);
  EXPECT_EQ(c->server, k.server());
  EXPECT_EQ(c->expires_in, 60u);

  const api::KeySessionRequest asked{k.phone_id, c->nonce, k.proof(k.phone, c->nonce)};
  auto r = k.session_request(asked);
  const auto place = r.place;
  EXPECT_FALSE(place->known());
  auto opened = k.session(std::move(r));
  ASSERT_EQ(opened.status, 200u) << opened.body;
  auto s = orvel_core::json::from_text<api::KeySession>(opened.body);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device.id, k.phone_id);
  EXPECT_EQ(s->device.name, "Phone");
  EXPECT_EQ(s->device.kind, "token");
  EXPECT_EQ(s->device.by, std::nullopt);
  const auto now_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  EXPECT_GT(s->expires, now_s + 86'000);
  EXPECT_LE(s->expires, now_s + 86'401);
  EXPECT_TRUE(place->known());

  auto verified = k.rig.served()->auth->verify(s->token, auth::SessionKind::Token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->id, k.phone_id);
  EXPECT_TRUE(verified->by_key);
  EXPECT_EQ(verified->key, k.phone.public_key().text());

  // The same proof again: its nonce is spent.
  auto replayed = k.session(asked);
  EXPECT_EQ(replayed.status, 401u);
  EXPECT_EQ(replayed.body, kUnauthorized);
}

TEST(DeviceKeys, ChallengesOnlyForDevicesOfTheList) {
  KeyRig k;
  std::string upper = k.phone_id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == k.phone_id) upper[0] = 'G';
  const struct {
    const char* name;
    std::string device;
  } cases[] = {
      {"upper-case letters", upper},
      {"15 characters", k.phone_id.substr(0, 15)},
      {"17 characters", k.phone_id + "0"},
      {"a device not in the list", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = k.challenge(c.device);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, kUnauthorized);
  }
  const char* bodies[] = {"", "[]", R"({"device":5})", R"({"name":"x"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto a = http::testing::run(join::challenge(k.rig.served(), k.rig.door.request("POST", "/auth/key/challenge", {}, body)));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "");
  }
  // Without a store there is no challenge.
  k.rig.door.served->challenges.reset();
  EXPECT_EQ(k.challenge(k.phone_id).status, 401u);
}

TEST(DeviceKeys, RefusedChallengesCountAsFailedSignIns) {
  // The rig's own clock: three failures are free, the fourth waits.
  mesh::testing::MeshRig rig;
  rig.serve();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(http::testing::run(join::challenge(rig.served(), rig.door.request("POST", "/auth/key/challenge", {},
                                                                                R"({"device":"0123456789abcdef"})")))
                  .status,
              401u);
  EXPECT_EQ(rig.served()->auth->note_failure(), std::chrono::milliseconds(250));
}

TEST(DeviceKeys, FailedProofsAreRefusedAndSpendNothing) {
  KeyRig k;
  Signer tablet, stranger;
  ASSERT_TRUE(k.rig.core->add_device("Tablet", tablet.public_key()));
  const std::string tablet_id = list::device_id(tablet.public_key());
  const std::string nonce = k.nonce(k.phone_id);
  const std::string signature = k.proof(k.phone, nonce);
  std::string upper = k.phone_id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == k.phone_id) upper[0] = 'G';
  // A nonce made for the tablet, signed by the phone as its own.
  const std::string tablets = k.nonce(tablet_id);
  // A nonce of a store from before a restart.
  join::Challenges before;
  auto old = before.give(k.phone_id);
  ASSERT_TRUE(old);
  const std::string restarted = identity::base64url(std::span<const std::uint8_t>(*old));

  struct Case {
    const char* name;
    api::KeySessionRequest asked;
    std::string host = kHost;
  };
  const std::vector<Case> cases = {
      {"upper-case letters in the device id", {upper, nonce, signature}},
      {"a device id of 15 characters", {k.phone_id.substr(0, 15), nonce, signature}},
      {"a device id of 17 characters", {k.phone_id + "0", nonce, signature}},
      {"a device not in the list", {"0123456789abcdef", nonce, signature}},
      {"a nonce of 44 characters", {k.phone_id, nonce + "A", signature}},
      {"a padded nonce", {k.phone_id, nonce + "=", signature}},
      {"a nonce of 31 bytes", {k.phone_id, nonce.substr(0, 41), signature}},
      {"a nonce over 64 characters", {k.phone_id, nonce + nonce, signature}},
      {"a nonce made for another device", {k.phone_id, tablets, k.proof(k.phone, tablets)}},
      {"a nonce from before a restart", {k.phone_id, restarted, k.proof(k.phone, restarted)}},
      {"a proof for another host", {k.phone_id, nonce, k.proof(k.phone, nonce, "127.0.0.1:1")}},
      {"a proof by another key", {k.phone_id, nonce, k.proof(stranger, nonce)}},
      {"the tablet's proof as the phone", {k.phone_id, nonce, k.proof(tablet, nonce)}},
      {"a signature that is not base64", {k.phone_id, nonce, signature + "="}},
      {"a signature over 128 characters", {k.phone_id, nonce, signature + std::string(129, 'A')}},
      {"an empty signature", {k.phone_id, nonce, ""}},
      {"a Host with a control character", {k.phone_id, nonce, k.proof(k.phone, nonce, "127.0.0.1\x01")},
       "127.0.0.1\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = k.session(k.session_request(c.asked, c.host));
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.body, kUnauthorized);
  }
  auto no_host = k.session_request({k.phone_id, nonce, signature});
  no_host.headers.erase("Host");
  EXPECT_EQ(k.session(std::move(no_host)).status, 401u);

  const char* bodies[] = {"", "{}", R"({"device":"x","nonce":"y"})", R"({"device":1,"nonce":"y","signature":"z"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto a = k.session(k.rig.door.request("POST", "/auth/key/session", {}, body));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_TRUE(k.rig.served()->auth->devices().empty());
  // The nonce was never spent.
  EXPECT_EQ(k.session({k.phone_id, nonce, signature}).status, 200u);
}

TEST(DeviceKeys, AServerThatCannotVouchAnswersStaleListAndSpendsTheNonce) {
  KeyRig k;
  Signer laptop;
  const auto key = laptop.public_key();
  auto added = k.rig.core->change([&](mesh::Own& own) -> orvel_core::Result<mesh::Change<bool>, orvel_mesh::Error> {
    list::Server s{.id = identity::server_id(key), .name = "laptop", .kind = list::Kind::Portable, .key = key,
                   .added_by = own.id(), .added_ms = mesh::now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return mesh::Change<bool>{true, {}};
  });
  ASSERT_TRUE(added && *added);
  ASSERT_FALSE(k.rig.core->vouches_until());

  const std::string nonce = k.nonce(k.phone_id);
  const api::KeySessionRequest asked{k.phone_id, nonce, k.proof(k.phone, nonce)};
  auto stale = k.session(asked);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"stale_list"})");
  k.rig.core->compared();
  EXPECT_EQ(k.session(asked).status, 401u);

  const std::string fresh = k.nonce(k.phone_id);
  EXPECT_EQ(k.session({k.phone_id, fresh, k.proof(k.phone, fresh)}).status, 200u);
}

// A device taken out of the list while its session was being made gets no
// session: its new record is revoked and the request refused.
TEST(DeviceKeys, ADeviceRemovedWhileItsSessionIsMadeGetsNone) {
  KeyRig k;
  const std::string nonce = k.nonce(k.phone_id);
  const api::KeySessionRequest asked{k.phone_id, nonce, k.proof(k.phone, nonce)};
  bool removed = false;
  *k.at_next_reading = [&] {
    auto out = k.rig.core->change([&](mesh::Own& own) -> orvel_core::Result<mesh::Change<bool>, orvel_mesh::Error> {
      auto left = own.list.remove(*own.identity, k.phone_id, {}, mesh::now_ms());
      return mesh::Change<bool>{!left.empty(), {}};
    });
    removed = out && *out && (*out)->value;
  };
  auto a = k.session(asked);
  ASSERT_TRUE(removed);
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, kUnauthorized);
  EXPECT_FALSE(k.record(k.phone_id));
  EXPECT_TRUE(k.rig.served()->auth->by_key().empty());
}

TEST(DeviceKeys, AFullSpentSetRefusesAValidProof) {
  KeyRig k;
  for (std::uint32_t i = 0; i < join::kSpentMost; ++i) {
    join::Challenges::Nonce n{};
    n[0] = static_cast<std::uint8_t>(i >> 8);
    n[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(k.rig.served()->challenges->spend(n));
  }
  const std::string nonce = k.nonce(k.phone_id);
  auto a = k.session({k.phone_id, nonce, k.proof(k.phone, nonce)});
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, kUnauthorized);
}

TEST(DeviceKeys, ASessionThatCannotBeSavedIs500) {
  KeyRig k;
  const std::string nonce = k.nonce(k.phone_id);
  k.rig.door.break_file();
  auto a = k.session({k.phone_id, nonce, k.proof(k.phone, nonce)});
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "");
}

TEST(DeviceKeys, ARegisteredKeyTakesOverTheTokenRecord) {
  KeyRig k;
  const auto paired = k.rig.door.session(auth::SessionKind::Token);
  ASSERT_FALSE(paired.token.empty());
  Signer laptop;
  const std::string laptop_id = list::device_id(laptop.public_key());
  auto a = k.register_key(paired.token, key_body(laptop, k.claim(laptop, paired.device.id)));
  ASSERT_EQ(a.status, 200u) << a.body;
  auto s = orvel_core::json::from_text<api::KeySession>(a.body);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device.id, laptop_id);
  EXPECT_EQ(s->device.name, "device");
  EXPECT_EQ(s->device.kind, "token");

  const auto listed = k.rig.core->device(laptop_id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "device");
  EXPECT_EQ(listed->added_by, k.server());
  EXPECT_FALSE(k.record(paired.device.id));
  const auto moved = k.record(laptop_id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->key, laptop.public_key().text());
  EXPECT_FALSE(moved->by_key);
  auto verified = k.rig.served()->auth->verify(s->token, auth::SessionKind::Token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->id, laptop_id);

  // The registered key now opens sessions by challenge.
  const std::string nonce = k.nonce(laptop_id);
  EXPECT_EQ(k.session({laptop_id, nonce, k.proof(laptop, nonce)}).status, 200u);
}

TEST(DeviceKeys, ARecordThatCannotBeSavedIs500) {
  KeyRig k;
  const auto paired = k.rig.door.session(auth::SessionKind::Token);
  Signer laptop;
  k.rig.door.break_file();
  auto a = k.register_key(paired.token, key_body(laptop, k.claim(laptop, paired.device.id)));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "");
}

TEST(DeviceKeys, KeyRegistrationRefusals) {
  KeyRig k;
  const auto paired = k.rig.door.session(auth::SessionKind::Token);
  Signer laptop, stranger;
  const std::string claim = k.claim(laptop, paired.device.id);
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
    std::string host = kHost;
  };
  const std::vector<Case> cases = {
      {"no body", "", 400, ""},
      {"no key", R"({"signature":"x"})", 400, ""},
      {"a key that is no key", R"({"key":"AAAA","signature":")" + claim + "\"}", 400, ""},
      {"a key text over 128 characters", R"({"key":")" + laptop.public_key().text() + std::string(42, 'A') +
                                             R"(","signature":")" + claim + "\"}",
       400, ""},
      {"no signature", key_body(laptop, std::nullopt), 401, kBadSignature},
      {"a null signature", R"({"key":")" + laptop.public_key().text() + R"(","signature":null})", 401,
       kBadSignature},
      {"a claim signed by another key", key_body(laptop, k.claim(stranger, paired.device.id)), 401, kBadSignature},
      {"a claim for another device", key_body(laptop, k.claim(laptop, "0123456789abcdef")), 401, kBadSignature},
      {"a claim for another host", key_body(laptop, k.claim(laptop, paired.device.id, "127.0.0.1:1")), 401,
       kBadSignature},
      {"a padded signature", key_body(laptop, claim + "="), 401, kBadSignature},
      {"a signature over 128 characters", key_body(laptop, claim + std::string(129 - claim.size(), 'A')), 401,
       kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = k.register_key(paired.token, c.body, c.host);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_FALSE(k.rig.core->device(list::device_id(laptop.public_key())));
  EXPECT_TRUE(k.record(paired.device.id));

  // Not signed in; the local application; a browser with a cookie.
  EXPECT_EQ(k.register_key("x.1.y", key_body(laptop, claim)).body, kUnauthorized);
  auto local = http::testing::run(
      join::device_key(k.rig.served(), k.rig.door.local("POST", "/api/devices/key", {}, key_body(laptop, claim))));
  EXPECT_EQ(local.status, 403u);
  const auto browser = k.rig.door.session(auth::SessionKind::LoopbackCookie);
  auto cookie = http::testing::run(join::device_key(
      k.rig.served(),
      k.rig.door.request("POST", "/api/devices/key",
                         {{"Cookie", k.rig.door.cookie(browser)}, {"Origin", "http://" + kHost}},
                         key_body(laptop, k.claim(laptop, browser.device.id)))));
  EXPECT_EQ(cookie.status, 403u);
  EXPECT_EQ(cookie.body, "");
}

TEST(DeviceKeys, ARecordOfAKeySessionOrWithAnotherKeyKeepsItsKey) {
  KeyRig k;
  Signer laptop;
  // The phone's own key session.
  const std::string nonce = k.nonce(k.phone_id);
  auto opened = orvel_core::json::from_text<api::KeySession>(k.session({k.phone_id, nonce, k.proof(k.phone, nonce)}).body);
  ASSERT_TRUE(opened);
  auto by_key = k.register_key(opened->token, key_body(laptop, k.claim(laptop, k.phone_id)));
  EXPECT_EQ(by_key.status, 403u);
  EXPECT_EQ(by_key.body, "");

  // A record that holds a key already takes no other, and the list is not
  // asked; the same key again is taken as before.
  const auto paired = k.rig.door.session(auth::SessionKind::Token);
  Signer first, second;
  auto taken = orvel_core::json::from_text<api::KeySession>(
      k.register_key(paired.token, key_body(first, k.claim(first, paired.device.id))).body);
  ASSERT_TRUE(taken);
  const std::string first_id = list::device_id(first.public_key());
  ASSERT_EQ(taken->device.id, first_id);
  const std::string list_before = k.rig.core->list_bytes().value_or("");
  auto other = k.register_key(taken->token, key_body(second, k.claim(second, first_id)));
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(other.body, R"({"error":"key"})");
  EXPECT_EQ(k.rig.core->list_bytes().value_or(""), list_before);
  EXPECT_FALSE(k.rig.core->device(list::device_id(second.public_key())));
  auto same = k.register_key(taken->token, key_body(first, k.claim(first, first_id)));
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(k.record(first_id)->key, first.public_key().text());
}

TEST(DeviceKeys, TheListsRefusals) {
  struct Case {
    const char* name;
    orvel_core::Result<void, mesh::DeviceRefusal> outcome;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"added", {}, 204, ""},
      {"off", orvel_core::Err(mesh::DeviceRefusal::Off), 409, R"({"error":"off"})"},
      {"key", orvel_core::Err(mesh::DeviceRefusal::Key), 409, R"({"error":"key"})"},
      {"many", orvel_core::Err(mesh::DeviceRefusal::Many), 429, R"({"error":"many"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = join::added(c.outcome);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }

  KeyRig k;
  // This server's own key is no device's.
  const auto paired = k.rig.door.session(auth::SessionKind::Token);
  const auto own_key = k.rig.core->with([](const mesh::Own& own) { return own.identity->public_key(); });
  ASSERT_TRUE(own_key);
  const std::string claim = identity::key_claim_proof(k.server(), paired.device.id, kHost);
  const auto own_claim = k.rig.core->with([&](const mesh::Own& own) { return text(own.identity->sign(claim)); });
  auto own = k.register_key(paired.token, orvel_core::json::to_text(api::DeviceKey{own_key->text(), *own_claim}));
  EXPECT_EQ(own.status, 409u);
  EXPECT_EQ(own.body, R"({"error":"key"})");

  // Sixteen additions within the hour.
  for (int i = 0; i < 16; ++i) {
    Signer other;
    (void)k.rig.core->add_device("other", other.public_key());
  }
  Signer late;
  auto many = k.register_key(paired.token, key_body(late, k.claim(late, paired.device.id)));
  EXPECT_EQ(many.status, 429u);
  EXPECT_EQ(many.body, R"({"error":"many"})");
  EXPECT_TRUE(k.record(paired.device.id));
}

}  // namespace device_keys_test
