#include "orvel_server/mesh/join/offers.hpp"

#include <gtest/gtest.h>

#include "orvel_server/mesh/join/pairing.hpp"
#include "orvel_server/mesh/join/pairing_testing.hpp"

namespace orvel_server::mesh::join::offers_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Machine;
namespace ip = boost::asio::ip;

std::string status(std::string_view self, std::string_view peers) {
  return std::string(R"({"BackendState":"Running","Self":{"UserID":7,"TailscaleIPs":[")") + std::string(self) +
         R"("]},"Peer":{)" + std::string(peers) + "}}";
}

std::string peer(std::string_view key, int user, std::string_view ip) {
  return "\"" + std::string(key) + R"(":{"UserID":)" + std::to_string(user) + R"(,"Online":true,"TailscaleIPs":[")" +
         std::string(ip) + R"("]})";
}

bool hears(Machine& m, std::string_view address) { return m.core->offers().may_hear(ip::make_address(address)); }

Pair waiting(Machine& m, bool incoming) {
  Pair p;
  p.name = incoming ? "asker" : "offerer";
  p.incoming = incoming;
  p.code = "012345";
  p.until = m.at.load() + kPairWait;
  return p;
}

TEST(PairingOffers, WindowsDecideWhoHearsTheOffer) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  a.tailnet(status("100.64.0.1", peer("p1", 7, "100.64.0.2") + "," + peer("p2", 8, "100.64.0.3")));

  auto closed = offering(a.core, Window::Offer, false);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
  auto looking = offering(a.core, Window::Look, true);
  ASSERT_TRUE(looking);
  EXPECT_EQ(*looking, 60u);
  ASSERT_TRUE(eventually([&] { return a.core->offers().lock()->hearers.has_value(); }));
  EXPECT_EQ(*a.core->offers().lock()->hearers, std::vector{ip::make_address_v4("100.64.0.2")});
  EXPECT_FALSE(hears(a, "100.64.0.2")) << "only the offer window lets others hear";
  EXPECT_FALSE(a.core->wants_listener());

  ASSERT_TRUE(offering(a.core, Window::Offer, true));
  EXPECT_TRUE(hears(a, "100.64.0.2"));
  EXPECT_FALSE(hears(a, "100.64.0.3")) << "another tailnet user";
  EXPECT_FALSE(hears(a, "fd7a:115c:a1e0::2"));
  EXPECT_TRUE(a.core->wants_listener());

  // Opening again within the minute moves its end on.
  a.pass(30s);
  ASSERT_TRUE(offering(a.core, Window::Offer, true));
  a.pass(59s);
  EXPECT_TRUE(a.core->offers().offering());
  a.pass(1s);
  EXPECT_FALSE(a.core->offers().offering());
  EXPECT_FALSE(hears(a, "100.64.0.2"));

  ASSERT_TRUE(offering(a.core, Window::Offer, true));
  ASSERT_TRUE(offering(a.core, Window::Offer, false));
  EXPECT_FALSE(hears(a, "100.64.0.2"));
  EXPECT_FALSE(a.core->wants_listener());
}

TEST(PairingOffers, OpeningNeedsAUsableMesh) {
  auto rt = testing::runtime();
  Machine copy(*rt, "copy", true);
  auto refused = offering(copy.core, Window::Offer, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Refusal{"copied", 409}));
  EXPECT_FALSE(copy.core->offers().offering());
  EXPECT_TRUE(offering(copy.core, Window::Offer, false));
}

TEST(PairingOffers, TheFirstToolThatTellsWins) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  const auto garbled = a.tool("garbled", "not a status");
  const auto first = a.tool("first", status("100.64.0.1", peer("p", 7, "100.64.0.5")));
  const auto second = a.tool("second", status("100.64.0.1", peer("p", 7, "100.64.0.6")));
  using V = std::vector<ip::address_v4>;
  EXPECT_EQ(tailnet_peers({.paths = {(a.dir / "missing").string(), garbled, first, second}, .fallback = second}),
            V{ip::make_address_v4("100.64.0.5")});
  EXPECT_EQ(tailnet_peers({.paths = {garbled}, .fallback = second}), V{ip::make_address_v4("100.64.0.6")});
  EXPECT_EQ(tailnet_peers({.paths = {garbled}, .fallback = garbled}), std::nullopt);
}

TEST(PairingOffers, EveryAccessSweeps) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  ASSERT_TRUE(offering(a.core, Window::Offer, true));
  {
    auto held = a.core->offers().lock();
    held->pairs.emplace("in", waiting(a, true));
    held->pairs.emplace("out", waiting(a, false));
    held->found.emplace("offer", Found{.name = "laptop", .seen = held->now, .address = {}, .key = {}});
  }
  EXPECT_EQ(pairing(*a.core, "in")->expires_in, 120u);

  // Closing the offer window expires the incoming pairing at the next
  // access; the outgoing one waits on.
  ASSERT_TRUE(offering(a.core, Window::Offer, false));
  auto in = pairing(*a.core, "in");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->state, PairingState::Expired);
  EXPECT_EQ(in->expires_in, 0u);
  EXPECT_EQ(pairing(*a.core, "out")->state, PairingState::Waiting);

  a.pass(19s);
  EXPECT_EQ(a.core->offers().lock()->found.size(), 1u);
  a.pass(1s);
  EXPECT_TRUE(a.core->offers().lock()->found.empty());

  a.pass(279s);  // 299 s after the incoming pairing ended
  EXPECT_TRUE(pairing(*a.core, "in"));
  EXPECT_EQ(pairing(*a.core, "out")->state, PairingState::Expired) << "past its 120 s";
  a.pass(1s);
  EXPECT_FALSE(pairing(*a.core, "in"));
  EXPECT_TRUE(pairing(*a.core, "out"));
}

TEST(PairingOffers, CodesThatCameThroughAPairing) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  Machine b(*rt, "laptop");
  const std::string code = "BBBBBBBBBBBBBBBBBBBBBB";
  a.core->offers().lock()->pairs.emplace("ask", waiting(a, false));

  EXPECT_FALSE(a.core->offers().unconfirmed(code)) << "never came through a pairing";
  const std::string link = b.link(code);
  end_pairing(*a.core, "ask", PairingState::Confirmed, link);
  EXPECT_TRUE(a.core->offers().unconfirmed(code)) << "not confirmed here";
  EXPECT_EQ(pairing(*a.core, "ask")->invite, std::nullopt);
  ASSERT_TRUE(answer_here(*a.core, "ask", true));
  EXPECT_FALSE(a.core->offers().unconfirmed(code));
  EXPECT_EQ(pairing(*a.core, "ask")->invite, link) << "shown once confirmed here";

  ASSERT_TRUE(take_back(*a.core, "ask"));
  EXPECT_TRUE(a.core->offers().unconfirmed(code)) << "its pairing is gone";
  a.pass(1799s);
  EXPECT_TRUE(a.core->offers().unconfirmed(code));
  a.pass(1s);
  EXPECT_FALSE(a.core->offers().unconfirmed(code));
}

TEST(PairingOffers, ListsInIdOrderAndScansAtMostEveryFourSeconds) {
  auto rt = testing::runtime();
  Machine a(*rt, "desk");
  {
    auto held = a.core->offers().lock();
    held->found.emplace("b", Found{.name = "two", .seen = held->now, .address = {}, .key = {}});
    held->found.emplace("a", Found{.name = "one", .seen = held->now, .address = {}, .key = {}});
    held->pairs.emplace("z", waiting(a, false));
    held->pairs.emplace("y", waiting(a, false));
  }
  auto scanned = [&] { return a.core->offers().lock()->scanned_at; };
  auto listed = offers(a.core);
  ASSERT_EQ(listed.offers.size(), 2u);
  EXPECT_EQ(listed.offers[0], (orvel_api::mesh::Offer{"a", "one"}));
  EXPECT_EQ(listed.offers[1].id, "b");
  ASSERT_EQ(listed.pairings.size(), 2u);
  EXPECT_EQ(listed.pairings[0].id, "y");
  EXPECT_EQ(scanned(), std::nullopt) << "no window open";

  ASSERT_TRUE(offering(a.core, Window::Look, true));
  (void)offers(a.core);
  const auto first = scanned();
  ASSERT_TRUE(first);
  a.pass(3900ms);
  (void)offers(a.core);
  EXPECT_EQ(scanned(), first);
  a.pass(100ms);
  (void)offers(a.core);
  EXPECT_EQ(scanned(), a.at.load());
}

}  // namespace
}  // namespace orvel_server::mesh::join::offers_test
