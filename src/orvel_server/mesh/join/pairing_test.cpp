#include "orvel_server/mesh/join/pairing.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/spawn.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/join/joining.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/join/pairing_testing.hpp"

namespace orvel_server::mesh::join::pairing_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Machine;
namespace id = orvel_mesh::identity;
namespace ip = boost::asio::ip;

const ip::address kHearer = ip::make_address("127.0.0.1");

std::string text(const id::Nonce& bytes) { return id::base64url(std::span<const std::uint8_t>(bytes)); }

// Opens `a`'s offer window for askers from 127.0.0.1 and 127.0.0.2.
void offer(Machine& a) {
  a.tailnet(R"({"BackendState":"Running","Self":{"UserID":7,"TailscaleIPs":["100.64.0.1"]},"Peer":{)"
            R"("p":{"UserID":7,"Online":true,"TailscaleIPs":["127.0.0.1","127.0.0.2"]}}})");
  ASSERT_TRUE(offering(a.core, Window::Offer, true));
  ASSERT_TRUE(eventually([&] { return a.core->offers().lock()->hearers.has_value(); }));
}

// One asking computer's side of the exchange, held by the test.
struct Asker {
  id::PublicKey key;
  id::Nonce nonce = *random_nonce();
  std::string committed() const { return text(id::commitment(key, nonce)); }
  PairOpened opened() const { return {.nonce = text(nonce)}; }
};

Asker asker() { return Asker{.key = id::testing::Signer().public_key()}; }

orvel_core::Result<PairSaid, Refusal> ask(Machine& a, const Asker& b, std::string name = "laptop",
                                          ip::address from = kHearer) {
  return pair_asked(*a.core, from, b.key, {.name = std::move(name), .committed = b.committed()});
}

TEST(PairingHandshake, TheRevealedNonceMustMatchTheCommitment) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  offer(a);
  const Asker b = asker();

  auto said = ask(a, b, " \u200b ");
  ASSERT_TRUE(said);
  EXPECT_TRUE(pairing_id_ok(said->pairing));
  auto theirs = read_nonce(said->nonce);
  ASSERT_TRUE(theirs);
  auto view = pairing(*a.core, said->pairing);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, (orvel_api::mesh::Pairing{.id = said->pairing, .name = "Computer", .incoming = true, .code = {},
                                             .state = PairingState::Waiting, .expires_in = 120, .invite = {}}));

  // Another nonce than the committed one refuses the pairing for good.
  Asker liar = b;
  liar.nonce = *random_nonce();
  EXPECT_EQ(pair_opened(*a.core, said->pairing, b.key, liar.opened()).error(), (Refusal{"pair", 400}));
  EXPECT_EQ(pairing(*a.core, said->pairing)->state, PairingState::Refused);
  EXPECT_EQ(pair_opened(*a.core, said->pairing, b.key, b.opened()).error(), (Refusal{"pair", 404}));

  // The right one gives the code the asker computes with its own nonce first.
  auto again = ask(a, b);
  ASSERT_TRUE(again);
  EXPECT_EQ(pair_opened(*a.core, again->pairing, b.key, {.nonce = "short"}).error(), (Refusal{"pair", 400}));
  EXPECT_EQ(pair_opened(*a.core, again->pairing, id::testing::Signer().public_key(), b.opened()).error(),
            (Refusal{"pair", 404}))
      << "another computer's pairing";
  ASSERT_TRUE(pair_opened(*a.core, again->pairing, b.key, b.opened()));
  const auto code = id::confirm_code(b.key, b.nonce, a.key(), *read_nonce(again->nonce));
  ASSERT_TRUE(code);
  EXPECT_EQ(pairing(*a.core, again->pairing)->code, *code);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_EQ(pair_opened(*a.core, again->pairing, b.key, b.opened()).error(), (Refusal{"pair", 409}));
  EXPECT_EQ(pairing(*a.core, again->pairing)->code, *code);
}

TEST(PairingHandshake, WhoMayAsk) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  const Asker b = asker();
  EXPECT_EQ(ask(a, b).error(), (Refusal{"offer", 404})) << "no offer open";
  offer(a);

  struct Case {
    const char* name;
    ip::address from;
    id::PublicKey key;
    std::string committed;
    Refusal refusal;
  };
  const std::string padded = b.committed() + "=";
  const std::string short_bytes = id::base64url(std::string(31, 'x')) + "=";
  const Case cases[] = {
      {"not a hearer", ip::make_address("127.0.0.3"), b.key, b.committed(), {"offer", 404}},
      {"over IPv6", ip::make_address("::1"), b.key, b.committed(), {"offer", 404}},
      {"padded commitment", kHearer, b.key, padded, {"pair", 400}},
      {"43 characters of fewer bytes", kHearer, b.key, short_bytes, {"pair", 400}},
      {"this computer itself", kHearer, a.key(), b.committed(), {"already", 409}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pair_asked(*a.core, c.from, c.key, {.name = "x", .committed = c.committed});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.refusal);
  }

  // A server already in this computer's mesh.
  const Asker member = asker();
  auto listed = a.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    orvel_mesh::list::Server s{.id = id::server_id(member.key), .name = "member",
                               .kind = orvel_mesh::list::Kind::Portable, .key = member.key, .added_by = own.id(),
                               .added_ms = now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(ask(a, member).error(), (Refusal{"already", 409}));

  // The same computer asking again replaces its waiting pairing.
  auto first = ask(a, b);
  auto second = ask(a, b, "laptop", ip::make_address("127.0.0.2"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->pairing, second->pairing);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(pairing(*a.core, first->pairing)->state, PairingState::Expired);
  EXPECT_EQ(pairing(*a.core, second->pairing)->state, PairingState::Waiting);

  // Two waiting from two computers: a third is turned away, and so is
  // anyone once eight pairings are kept, ended ones included.
  const Asker c = asker();
  auto from_c = ask(a, c);
  ASSERT_TRUE(from_c);
  EXPECT_EQ(ask(a, asker()).error(), (Refusal{"busy", 503}));
  ASSERT_TRUE(pair_taken_back(*a.core, from_c->pairing, c.key));
  for (int i = 0; i < 5; ++i) {
    const Asker d = asker();
    auto made = ask(a, d);
    ASSERT_TRUE(made) << i;
    ASSERT_TRUE(pair_taken_back(*a.core, made->pairing, d.key));
  }
  EXPECT_EQ(a.core->offers().lock()->pairs.size(), 8u);
  EXPECT_EQ(ask(a, b).error(), (Refusal{"busy", 503}));
  EXPECT_EQ(pairing(*a.core, second->pairing)->state, PairingState::Expired)
      << "a busy answer still ends the same computer's earlier pairing";
}

TEST(PairingHandshake, TheOfferingSideConfirmsWithABoundInvitation) {
  auto rt = testing::runtime();
  http::testing::ServedRig rig;
  Machine a(*rt, "desk");
  rig.served->core = a.core;
  a.core->set_bound({{ip::make_address("100.64.0.1"), 49741}});
  offer(a);
  const Asker b = asker();
  auto said = ask(a, b);
  ASSERT_TRUE(said);
  const std::string pairing_id = said->pairing;
  auto answer_now = [&](bool confirm) {
    auto core = a.core;
    std::shared_ptr<const http::Served> served = rig.served;
    return testing::on(*rt, answer(std::move(core), std::move(served), pairing_id, confirm));
  };

  EXPECT_EQ(answer_now(true).error(), (Refusal{"wrong", 409})) << "no code before the asker opens";
  ASSERT_TRUE(pair_opened(*a.core, pairing_id, b.key, b.opened()));

  // The asker's long poll learns the end as soon as there is one.
  auto poll = orvel_core::task::spawn(rt->executor(), pair_end(a.core, pairing_id, b.key));
  auto confirmed = answer_now(true);
  ASSERT_TRUE(confirmed) << confirmed.error().word;
  EXPECT_EQ(confirmed->state, PairingState::Confirmed);
  EXPECT_EQ(confirmed->invite, std::nullopt) << "the offering side never shows its invitation";
  auto ended = poll.blocking_join();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->state, PairingState::Confirmed);
  ASSERT_TRUE((*ended)->invite);
  auto invite = decode(*(*ended)->invite);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->server.key, a.key());
  EXPECT_EQ(a.core->invites().check(invite->code, b.key), std::nullopt);
  EXPECT_EQ(a.core->invites().check(invite->code, std::nullopt), (Refusal{"wrong", 410}));
  EXPECT_EQ(a.core->invites().check(invite->code, id::testing::Signer().public_key()), (Refusal{"wrong", 410}));

  EXPECT_EQ(answer_now(true).error(), (Refusal{"used", 409}));
  EXPECT_EQ(answer_now(false).error(), (Refusal{"used", 409}));
  ASSERT_TRUE(pair_taken_back(*a.core, pairing_id, b.key));
  EXPECT_EQ(pairing(*a.core, pairing_id)->state, PairingState::Confirmed) << "only a waiting pairing is taken back";
}

TEST(PairingHandshake, DecliningAndTakingBackOnTheOfferingSide) {
  auto rt = testing::runtime();
  http::testing::ServedRig rig;
  Machine a(*rt, "desk");
  rig.served->core = a.core;
  offer(a);
  const Asker b = asker();
  auto said = ask(a, b);
  ASSERT_TRUE(said);
  ASSERT_TRUE(pair_opened(*a.core, said->pairing, b.key, b.opened()));
  auto answer_now = [&](std::string pairing_id, bool confirm) {
    auto core = a.core;
    std::shared_ptr<const http::Served> served = rig.served;
    return testing::on(*rt, answer(std::move(core), std::move(served), std::move(pairing_id), confirm));
  };
  auto declined = answer_now(said->pairing, false);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->state, PairingState::Refused);
  EXPECT_EQ(answer_now(said->pairing, true).error(), (Refusal{"declined", 409}));
  EXPECT_EQ(answer_now("unknown", true).error(), (Refusal{"expired", 404}));

  // Taken back by the person while the asker's poll waits: the poll ends
  // with the pairing unknown.
  auto again = ask(a, b);
  ASSERT_TRUE(again);
  auto poll = orvel_core::task::spawn(rt->executor(), pair_end(a.core, again->pairing, b.key));
  ASSERT_TRUE(take_back(*a.core, again->pairing));
  auto ended = poll.blocking_join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), (Refusal{"pair", 404}));
  EXPECT_EQ(take_back(*a.core, again->pairing).error(), (Refusal{"expired", 404}));

  // Taken back by the asker: a waiting pairing expires.
  auto third = ask(a, b);
  ASSERT_TRUE(third);
  EXPECT_EQ(pair_taken_back(*a.core, third->pairing, asker().key).error(), (Refusal{"pair", 404}));
  ASSERT_TRUE(pair_taken_back(*a.core, third->pairing, b.key));
  EXPECT_EQ(pairing(*a.core, third->pairing)->state, PairingState::Expired);
  EXPECT_EQ(answer_now(third->pairing, true).error(), (Refusal{"expired", 409}));
}

TEST(PairingHandshake, AWaitingPollAnswersWaitingAtItsDeadline) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  offer(a);
  const Asker b = asker();
  auto said = ask(a, b);
  ASSERT_TRUE(said);
  auto ended = testing::on(*rt, pair_end(a.core, said->pairing, b.key, 50ms));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (PairEnd{.state = PairingState::Waiting, .invite = {}}));
  EXPECT_EQ(testing::on(*rt, pair_end(a.core, said->pairing, asker().key, 50ms)).error(), (Refusal{"pair", 404}));
}

}  // namespace
}  // namespace orvel_server::mesh::join::pairing_test
