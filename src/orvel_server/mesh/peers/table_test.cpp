// The peer table's rules without the network: when a peer counts as
// reachable, which claims this server tells, how the table follows the
// list, and what it keeps of the followers and of sleep.

#include "orvel_server/mesh/peers/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"
#include "orvel_server/mesh/tls.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::peers {
namespace table_test {

using namespace std::chrono_literals;
using mesh::testing::MeshRig;
using orvel_mesh::identity::testing::Signer;
using testing::claim;
using testing::released;
using testing::Role;

TEST(PeerTable, APeerIsReachableForLessThan45SecondsAfterItsLastWord) {
  const Signer signer;
  auto peer = testing::apart("s_peer", signer.public_key());
  EXPECT_FALSE(peer->reachable());  // never heard
  peer->mark();
  const auto at = *peer->heard().at;
  EXPECT_TRUE(peer->reachable(at + 44900ms));
  EXPECT_FALSE(peer->reachable(at + 45s));
  EXPECT_GT(peer->heard().ms, 0u);

  // A request that ended without an answer makes it silent at once; the
  // next word brings it back.
  peer->failed();
  EXPECT_FALSE(peer->reachable(at + 2s));
  peer->mark();
  EXPECT_TRUE(peer->reachable(*peer->heard().at + 2s));

  // Claims told by it replace the earlier ones and count as a word.
  peer->failed();
  peer->told({claim("a1", "s_peer")});
  EXPECT_TRUE(peer->reachable());
  EXPECT_EQ(peer->heard().claims, std::vector<Claim>{claim("a1", "s_peer")});
}

TEST(PeerTable, OwnClaimsAreTheEnginesWithReleasesInTheirPlace) {
  MeshRig rig;
  rig.serve();
  const std::string me = *rig.core->id();
  const Claim a = claim("a", me, Role::Lead, 4);
  const Claim b = claim("b", me, Role::Follow, 2);
  const Claim a_released = released(a, 4);
  struct Case {
    const char* name;
    std::vector<Claim> engine;
    std::vector<Claim> announced;
    std::vector<Claim> told;
  };
  const std::vector<Case> cases = {
      {"the engine's alone", {a, b}, {}, {a, b}},
      {"an announced claim that is no release is ignored", {a, b}, {claim("a", me, Role::Follow, 9)}, {a, b}},
      {"an announced release replaces the engine's", {a, b}, {a_released}, {a_released, b}},
      {"an account the engine does not list is not told", {a, b}, {released(claim("c", me), 1)}, {a, b}},
      {"without engine claims every announced one is told", {}, {claim("a", me, Role::Follow, 9), a_released},
       {a_released}},
      {"the later of two engine claims of an account", {b, claim("b", me, Role::Lead, 3)}, {},
       {claim("b", me, Role::Lead, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    rig.told->set_claims(c.engine);
    for (const auto& x : c.announced) (void)table.announce(x);
    EXPECT_EQ(table.own_claims(*rig.core), c.told);
  }

  // Without every announced claim being a release: the last announcement
  // of an account counts, told unchanged.
  Table table;
  rig.told->set_claims({});
  (void)table.announce(a_released);
  (void)table.announce(claim("a", me, Role::Follow, 9));
  EXPECT_EQ(table.own_claims(*rig.core), std::vector<Claim>{claim("a", me, Role::Follow, 9)});

  // A mesh that is not loaded tells nothing.
  orvel_testing::TempDir copy;
  auto off = Core::make(rig.rt->executor(), copy.path(), "2.0.0", mesh::testing::computer("desk"), true, false);
  off->set_served(rig.served());
  (void)table.announce(a);
  EXPECT_TRUE(table.own_claims(*off).empty());
}

TEST(PeerTable, ALettingGoClaimIsToldForLessThanAMinute) {
  MeshRig rig;
  rig.serve();
  const std::string me = *rig.core->id();
  const Claim a = claim("a", me, Role::Lead, 4);
  const Claim gone = released(a, 4);
  rig.told->set_claims({a});
  Table table;
  const auto at = orvel_core::task::Clock::now();
  // Only releases with a final seq are let go.
  EXPECT_FALSE(table.letting_go({claim("a", me, Role::Lead, 4), released(a, std::nullopt)}, at));
  EXPECT_EQ(table.own_claims(*rig.core, at), std::vector<Claim>{a});
  EXPECT_TRUE(table.letting_go({gone, released(claim("z", me), 1)}, at));
  EXPECT_EQ(table.own_claims(*rig.core, at + 59900ms), std::vector<Claim>{gone});
  EXPECT_EQ(table.own_claims(*rig.core, at + 60s), std::vector<Claim>{a});
  // Dropped for good, not only hidden.
  EXPECT_EQ(table.own_claims(*rig.core, at + 1s), std::vector<Claim>{a});

  // A wake from sleep drops the letting-go claims and the announced
  // releases, and keeps the other announcements.
  EXPECT_TRUE(table.letting_go({gone}, at));
  rig.told->set_claims({});
  (void)table.announce(released(claim("b", me), 3));
  (void)table.announce(claim("c", me, Role::Follow, 1));
  table.woke();
  EXPECT_EQ(table.own_claims(*rig.core, at), std::vector<Claim>{claim("c", me, Role::Follow, 1)});
}

TEST(PeerTable, AnAnnouncementIsNewsUnlessOnlyItsSeqMoved) {
  Table table;
  const Claim a = claim("a", "s_me", Role::Lead, 1);
  EXPECT_TRUE(table.announce(a));
  EXPECT_FALSE(table.announce(claim("a", "s_me", Role::Lead, 2)));
  EXPECT_TRUE(table.announce(claim("a", "s_me", Role::Follow, 2)));
  EXPECT_TRUE(table.announce(claim("b", "s_me", Role::Follow, 2)));
}

TEST(PeerTable, FollowsTheListsServers) {
  MeshRig rig;
  // Without the service state nobody is kept in touch with.
  const Signer laptop_key, tower_key;
  const std::string laptop = testing::admit(*rig.core, laptop_key.public_key(), "laptop");
  EXPECT_FALSE(rig.core->peers().get(laptop));

  rig.serve();
  const std::string tower = testing::admit(*rig.core, tower_key.public_key(), "tower");
  auto& table = rig.core->peers();
  auto first = table.get(laptop);
  ASSERT_TRUE(first);
  ASSERT_TRUE(table.get(tower));
  EXPECT_EQ(first->key(), laptop_key.public_key());
  EXPECT_EQ(first->own_key(), testing::key_of(*rig.core));
  EXPECT_EQ(first->kind(), orvel_mesh::list::Kind::Portable);
  EXPECT_EQ(table.all().size(), 2u);

  // Never heard: listed without a time, though its wall-clock time is 0.
  auto seen = table.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.at(laptop).last_ms, std::nullopt);
  first->mark();
  EXPECT_EQ(table.seen().at(laptop).last_ms, first->heard().ms);
  auto roster = table.roster();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].id, std::min(laptop, tower));
  for (const auto& r : roster) EXPECT_EQ(r.quiet.has_value(), r.id == laptop);

  // Claims from a server the table does not hold are dropped.
  table.claims_from("s_nobody", {claim("a", "s_nobody")});
  EXPECT_FALSE(table.get("s_nobody"));
  table.claims_from(laptop, {claim("a", laptop)});
  EXPECT_EQ(first->heard().claims, std::vector<Claim>{claim("a", laptop)});

  // An unchanged list keeps its peers.
  table.reconcile(*rig.core);
  EXPECT_EQ(table.get(laptop), first);

  // The same id with another key: made afresh, pinned to the new key; the
  // old peer forgets where it answered.
  first->answered_at(Address(boost::asio::ip::make_address("100.64.0.8"), 49741));
  const Signer other_key;
  (void)rig.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
    for (auto& s : own.list.settled_servers)
      if (s.id == laptop) s.key = other_key.public_key();
    return Change<bool>{true, {}};
  });
  auto second = table.get(laptop);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->key(), other_key.public_key());
  EXPECT_EQ(first->heard().addr, std::nullopt);

  // A new key of this server's own makes every peer afresh.
  auto tower_before = table.get(tower);
  auto made = orvel_mesh::identity::Identity::generate();
  ASSERT_TRUE(made);
  auto identity = std::make_shared<const orvel_mesh::identity::Identity>(std::move(made->identity));
  auto certified = tls::Own::make(*identity);
  ASSERT_TRUE(certified);
  (void)rig.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
    // The entry of this server follows its new key.
    const std::string was = own.id();
    for (auto& s : own.list.settled_servers)
      if (s.id == was) {
        s.id = identity->id();
        s.key = identity->public_key();
      }
    own.identity = identity;
    own.tls = std::make_shared<const tls::Own>(*certified);
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(table.get(tower));
  EXPECT_NE(table.get(tower), tower_before);
  EXPECT_EQ(table.get(tower)->own_key(), identity->public_key());

  // A server that leaves takes its asked positions and its address along.
  table.asked_past(tower, "a1", 5);
  table.asked_past(laptop, "a1", 7);
  auto leaving = table.get(tower);
  leaving->answered_at(Address(boost::asio::ip::make_address("100.64.0.9"), 49741));
  (void)rig.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, int> {
    std::erase_if(own.list.settled_servers, [&](const auto& s) { return s.id == tower; });
    return Change<bool>{true, {}};
  });
  EXPECT_FALSE(table.get(tower));
  EXPECT_EQ(leaving->heard().addr, std::nullopt);
  EXPECT_EQ(table.asked(tower, "a1"), std::nullopt);
  EXPECT_EQ(table.asked(laptop, "a1"), 7u);

  table.clear();
  EXPECT_TRUE(table.all().empty());
}

TEST(PeerTable, AskedPositionsMoveTheirWatch) {
  Table table;
  auto moved = table.asked_moved();
  EXPECT_FALSE(*moved.has_changed());
  table.asked_past("s_b", "a1", 3);
  EXPECT_TRUE(*moved.has_changed());
  EXPECT_EQ(table.asked("s_b", "a1"), 3u);
  table.asked_past("s_b", "a1", 2);  // replaced, whatever its value
  EXPECT_EQ(table.asked("s_b", "a1"), 2u);
  EXPECT_EQ(table.asked("s_b", "a2"), std::nullopt);
}

TEST(PeerTable, LettingGoRecordsOnlyReleasesAndWaitsForNobodyUnasked) {
  MeshRig rig;
  rig.serve();
  const std::string me = *rig.core->id();
  const Claim a = claim("a", me, Role::Lead, 4);
  rig.told->set_claims({a});
  auto& table = rig.core->peers();
  rig.run(table.let_go(rig.core, {a, released(a, std::nullopt)}));
  EXPECT_EQ(table.own_claims(*rig.core), std::vector<Claim>{a});
  // Nobody asked for the account's changes: nothing to wait for.
  rig.run(table.let_go(rig.core, {released(a, 4)}));
  EXPECT_EQ(table.own_claims(*rig.core), std::vector<Claim>{released(a, 4)});
}

TEST(PeerTable, GoodbyeLetsEveryLeadGo) {
  MeshRig rig;
  rig.serve();
  const std::string me = *rig.core->id();
  const Claim lead = claim("a", me, Role::Lead, 7);
  const Claim follow = claim("b", me, Role::Follow, 3);
  const Claim gone = released(claim("c", me, Role::Lead, 5), 5);
  rig.told->set_claims({lead, follow, gone});
  rig.run(rig.core->peers().goodbye(rig.core));
  EXPECT_EQ(rig.core->peers().own_claims(*rig.core), (std::vector<Claim>{released(lead, 7), follow, gone}));
}

}  // namespace table_test
}  // namespace orvel_server::mesh::peers
