// The claim check both sides run on what the other told, the notice as it
// is read, the engine's hand-over, and the waits between contacts.

#include "orvel_server/mesh/peers/claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/mesh/handle.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/keep.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"

namespace orvel_server::mesh::peers {
namespace claims_test {

using namespace std::chrono_literals;
using mesh::testing::MeshRig;
using orvel_mesh::identity::testing::Signer;
using testing::claim;
using testing::released;

TEST(PeerClaims, TheCheckTakesOrRefusesTheWholeList) {
  MeshRig rig;
  rig.serve();
  const Signer laptop_key, tower_key;
  const std::string from = testing::admit(*rig.core, laptop_key.public_key());
  const std::string third = testing::admit(*rig.core, tower_key.public_key(), "tower");
  auto peer = rig.core->peers().get(from);
  ASSERT_TRUE(peer);

  const auto many = [&](std::size_t n) {
    std::vector<Claim> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(claim("a" + std::to_string(i), from));
    return out;
  };
  const auto with = [&](auto change) {
    Claim c = claim("a1", from);
    change(c);
    return std::vector<Claim>{c};
  };
  struct Case {
    const char* name;
    std::vector<Claim> claims;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"64 claims", many(64), true},
      {"65 claims", many(65), false},
      {"an account of letters, a colon, digits, an underscore and hyphens",
       {claim("imap:4711_a-b", from)}, true},
      {"an account with a full stop", {claim("a.b", from)}, false},
      {"an account with an at sign", {claim("me@example", from)}, false},
      {"an account with a space", {claim("a b", from)}, false},
      {"an empty account", {claim("", from)}, false},
      {"an account of 64 bytes", {claim(std::string(64, 'a'), from)}, true},
      {"an account of 65 bytes", {claim(std::string(65, 'a'), from)}, false},
      {"a term of 2^53", with([](Claim& c) { c.term = 9007199254740992u; }), true},
      {"a term past it", with([](Claim& c) { c.term = 9007199254740993u; }), false},
      {"a seq past it", with([](Claim& c) { c.seq = 9007199254740993u; }), false},
      {"a final seq without a release", with([](Claim& c) { c.final_seq = 3; }), false},
      {"a release without a final seq", with([](Claim& c) { c.release = true; }), true},
      {"a release with a final seq past 2^53", {released(claim("a1", from), 9007199254740993u)}, false},
      {"one account twice, the claims alike", {claim("a1", from), claim("a1", from)}, false},
      {"a claim of a third server of the list", {claim("a1", from), claim("a2", third)}, false},
      {"none", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Claim> before = {claim("kept", from)};
    peer->told(before);
    EXPECT_EQ(take_claims(*rig.core, from, c.claims), c.taken);
    EXPECT_EQ(peer->heard().claims, c.taken ? c.claims : before);
  }
}

TEST(PeerClaims, TakenClaimsGoToTheEngineOneByOne) {
  MeshRig rig;
  const Signer laptop_key;
  const std::string from = testing::admit(*rig.core, laptop_key.public_key());
  const std::vector<Claim> claims = {claim("a1", from, testing::Role::Lead, 3), claim("a2", from)};
  // Without the engine they are only stored (here by nobody: no peers yet).
  EXPECT_TRUE(take_claims(*rig.core, from, claims));
  EXPECT_TRUE(rig.told->heard().empty());

  rig.serve();
  while (rig.asks->try_recv()) {
  }
  EXPECT_TRUE(take_claims(*rig.core, from, claims));
  const auto heard = rig.told->heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard.at({"a1", from}).claim, claims[0]);
  EXPECT_EQ(heard.at({"a2", from}).claim, claims[1]);
  int changed = 0;
  while (auto ask = rig.asks->try_recv())
    if (std::holds_alternative<orvel_engine::mesh::Ask::Changed>(ask->v)) ++changed;
  EXPECT_EQ(changed, 2);

  // A refused list reaches nobody.
  EXPECT_FALSE(take_claims(*rig.core, from, {claim("a3", "s_other")}));
  EXPECT_FALSE(rig.told->heard().contains({"a3", "s_other"}));
}

TEST(PeerClaims, TheNoticeAsItIsRead) {
  const std::string one = R"({"account":"a1","server":"s_b","term":2,"role":"lead","signed_in":true,"seq":5,)"
                          R"("caught_up":false,"release":false,"final_seq":null,"ready":true})";
  const auto written = orvel_engine::mesh::read_claims("[" + one + "]");
  ASSERT_TRUE(written) << written.error().message;
  const Told expected{*written, "digest"};
  EXPECT_EQ(orvel_core::json::to_text(expected), R"({"claims":[)" + one + R"(],"list":"digest"})");
  struct Case {
    std::string body;
    std::optional<Told> told;
  };
  const std::vector<Case> cases = {
      {R"({"claims":[)" + one + R"(],"list":"digest"})", expected},
      {R"( {"list":"digest","more":{"x":1},"claims":[)" + one + "]}\n", expected},
      {"[[" + one + R"(],"digest"])", expected},
      {R"({"claims":[],"list":"d"})", Told{{}, "d"}},
      {R"({"claims":[]})", std::nullopt},
      {R"({"list":"d"})", std::nullopt},
      {R"({"claims":[],"list":"d","list":"e"})", std::nullopt},
      {R"({"claims":[],"list":"d"}{})", std::nullopt},
      {R"({"claims":[{"account":"a1"}],"list":"d"})", std::nullopt},
      {R"({"claims":{},"list":"d"})", std::nullopt},
      {"{\"claims\":[],\"list\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_told(c.body), c.told);
  }
}

TEST(PeerClaims, FailedContactsWaitLongerUpTo15Seconds) {
  std::vector<std::chrono::seconds> waits;
  auto back_off = kFirstBackOff;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(back_off);
    back_off = next_back_off(back_off);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
  EXPECT_EQ(kKeepInTouch, 15s);
}

}  // namespace claims_test
}  // namespace orvel_server::mesh::peers
