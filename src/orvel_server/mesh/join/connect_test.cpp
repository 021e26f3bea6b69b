#include "orvel_server/mesh/join/connect.hpp"

#include <gtest/gtest.h>

#include "orvel_server/http/helpers.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/join/invites.hpp"
#include "orvel_server/mesh/join/joining.hpp"
#include "orvel_server/mesh/join/offers.hpp"
#include "orvel_server/mesh/join/pairing.hpp"
#include "orvel_server/mesh/join/pairing_testing.hpp"
#include "orvel_server/mesh/join/peer_server_testing.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::join::connect_test {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Machine;
using testing::PeerServer;
namespace id = orvel_mesh::identity;
namespace ip = boost::asio::ip;
using Answered = boost::asio::awaitable<http::Answer>;

const auto kLoopback = ip::make_address_v4("127.0.0.1");

tls::Own certificate_of(const Machine& m) {
  return **m.core->with([](const Own& own) { return own.tls; });
}

// A computer of its own key that answers every request the same.
struct Stranger {
  id::Identity identity = std::move(id::Identity::generate()->identity);
  PeerServer server;
  explicit Stranger(std::function<http::Answer()> answer)
      : server(*tls::Own::make(identity),
               [answer](http::Request, std::optional<id::PublicKey>, ip::address) -> Answered { co_return answer(); }) {}
};

http::Answer named(std::string body) {
  http::Answer a;
  a.headers.set("content-type", "application/json");
  a.body = std::move(body);
  return a;
}

// A computer that offers pairing: its peer routes on a TLS listener of its
// own, and the service state its invitations are issued through.
struct Offering {
  http::testing::ServedRig rig;
  Machine m;
  PeerServer server;

  Offering(orvel_core::task::Runtime& rt, std::string name)
      : m(rt, std::move(name)), server(certificate_of(m), [this](auto request, auto proved, auto from) {
          return serve(std::move(request), std::move(proved), std::move(from));
        }) {
    rig.served->core = m.core;
    m.core->set_bound({{ip::make_address("100.64.0.1"), 49741}});
    m.tailnet(R"({"BackendState":"Running","Self":{"UserID":7,"TailscaleIPs":["100.64.0.1"]},"Peer":{)"
              R"("p":{"UserID":7,"Online":true,"TailscaleIPs":["127.0.0.1"]}}})");
    EXPECT_TRUE(offering(m.core, Window::Offer, true));
    EXPECT_TRUE(eventually([&] { return m.core->offers().lock()->hearers.has_value(); }));
  }

  // The peer routes of pairing, as the peer listener sends them.
  Answered serve(http::Request request, std::optional<id::PublicKey> proved, ip::address from) {
    std::shared_ptr<const http::Served> served = rig.served;
    routes::Proved said{proved, from};
    const std::string path(request.path());
    const std::string_view pair = "/mesh/v1/pair/";
    if (request.method == "GET" && path == "/mesh/v1/offer")
      co_return co_await routes::peer_offer(std::move(served), std::move(request), std::move(said));
    if (request.method == "POST" && path == "/mesh/v1/pair")
      co_return co_await routes::peer_pair(std::move(served), std::move(request), std::move(said));
    if (!path.starts_with(pair)) co_return http::empty(404);
    std::string rest = path.substr(pair.size());
    if (request.method == "POST" && rest.ends_with("/open")) {
      rest.resize(rest.size() - 5);
      co_return co_await routes::peer_pair_open(std::move(served), std::move(request), std::move(said),
                                                std::move(rest));
    }
    if (request.method == "GET")
      co_return co_await routes::peer_pair_end(std::move(served), std::move(request), std::move(said),
                                               std::move(rest));
    if (request.method == "DELETE")
      co_return co_await routes::peer_pair_back(std::move(served), std::move(request), std::move(said),
                                                std::move(rest));
    co_return http::empty(404);
  }

  // The person's answer here, as the app gives it.
  orvel_core::Result<orvel_api::mesh::Pairing, Refusal> answered(orvel_core::task::Runtime& rt, std::string pairing_id,
                                                                 bool confirm) {
    auto core = m.core;
    std::shared_ptr<const http::Served> served = rig.served;
    return testing::on(rt, answer(std::move(core), std::move(served), std::move(pairing_id), confirm));
  }
  std::optional<orvel_api::mesh::Pairing> incoming() {
    auto held = m.core->offers().lock();
    for (const auto& [pairing_id, pair] : held->pairs)
      if (pair.incoming && pair.state == PairingState::Waiting) return said(pairing_id, pair, held->now);
    return std::nullopt;
  }
};

// The offer id `b` found at the port, or none.
std::optional<std::string> found(orvel_core::task::Runtime& rt, Machine& b, std::uint16_t port) {
  const std::array<std::uint16_t, 1> ports{port};
  auto core = b.core;
  testing::on(rt, find(std::move(core), kLoopback, ports));
  auto listed = b.core->offers().lock();
  for (const auto& [offer_id, f] : listed->found)
    if (f.address.port() == port) return offer_id;
  return std::nullopt;
}

orvel_core::Result<orvel_api::mesh::Pairing, Refusal> connect_now(orvel_core::task::Runtime& rt, Machine& b,
                                                                  std::string offer_id) {
  auto core = b.core;
  return testing::on(rt, connect(std::move(core), std::move(offer_id)));
}

TEST(ConnectingToAnOffer, ProbesThePortsInOrder) {
  auto rt = testing::runtime();
  Offering a(*rt, "desk");
  Machine b(*rt, "laptop");
  Stranger closed([] { return http::empty(404); });
  Stranger blank([] { return named(R"({"name":"  \u200b"})"); });
  Stranger numbered([] { return named(R"({"name":5})"); });
  Stranger long_winded([] { return named(R"({"name":")" + std::string(1014, 'x') + "\"}"); });

  const std::array<std::uint16_t, 5> ports{testing::closed_port(), closed.server.port(), numbered.server.port(),
                                           long_winded.server.port(), a.server.port()};
  auto core = b.core;
  testing::on(*rt, find(std::move(core), kLoopback, ports));
  {
    auto held = b.core->offers().lock();
    ASSERT_EQ(held->found.size(), 1u);
    const auto& [offer_id, f] = *held->found.begin();
    EXPECT_EQ(offer_id.size(), 22u);
    EXPECT_EQ(f.name, "desk");
    EXPECT_EQ(f.address, ip::tcp::endpoint(kLoopback, a.server.port()));
    EXPECT_EQ(f.key, a.m.key());
  }

  // One id per key: found again, it keeps its id; a blank name is "Computer".
  const auto first = found(*rt, b, a.server.port());
  b.pass(5s);
  EXPECT_EQ(found(*rt, b, a.server.port()), first);
  EXPECT_EQ(b.core->offers().lock()->found.at(*first).seen, b.at.load());
  ASSERT_TRUE(found(*rt, b, blank.server.port()));
  EXPECT_EQ(b.core->offers().lock()->found.size(), 2u);
  for (const auto& [_, f] : b.core->offers().lock()->found)
    if (f.key != a.m.key()) {
      EXPECT_EQ(f.name, "Computer");
    }

  // Neither this computer nor a server of its own mesh is an offer.
  Offering self_offer(*rt, "also me");
  EXPECT_FALSE(found(*rt, self_offer.m, self_offer.server.port()));
  const auto a_key = a.m.key();
  const auto a_id = id::server_id(a_key);
  auto listed = b.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    orvel_mesh::list::Server s{.id = a_id, .name = "desk", .kind = orvel_mesh::list::Kind::Desktop, .key = a_key,
                               .added_by = own.id(), .added_ms = now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(listed && *listed);
  b.core->offers().lock()->found.clear();
  EXPECT_FALSE(found(*rt, b, a.server.port()));
}

// A port that reaches this computer itself or a server of its own mesh is
// passed over and the next port is asked; the offer behind it is recorded
// under its own port. A computer whose mesh is off records nothing.
TEST(ConnectingToAnOffer, APassedOverPortLeavesTheNextOneAsked) {
  auto rt = testing::runtime();
  Offering a(*rt, "desk");
  Offering member(*rt, "study");
  Offering self_offer(*rt, "laptop");
  Machine& b = self_offer.m;
  const auto member_key = member.m.key();
  auto listed = b.core->change([&](Own& own) -> orvel_core::Result<Change<bool>, orvel_mesh::Error> {
    orvel_mesh::list::Server s{.id = id::server_id(member_key), .name = "study",
                               .kind = orvel_mesh::list::Kind::Desktop, .key = member_key,
                               .added_by = own.id(), .added_ms = now_ms(), .facts = {}};
    if (auto r = own.list.add_server(*own.identity, s); !r) return orvel_core::Err(r.error());
    return Change<bool>{true, {}};
  });
  ASSERT_TRUE(listed && *listed);
  b.core->offers().lock()->found.clear();
  const std::array<std::uint16_t, 3> ports{self_offer.server.port(), member.server.port(), a.server.port()};
  auto core = b.core;
  testing::on(*rt, find(std::move(core), kLoopback, ports));
  {
    auto held = b.core->offers().lock();
    ASSERT_EQ(held->found.size(), 1u);
    const auto& f = held->found.begin()->second;
    EXPECT_EQ(f.key, a.m.key());
    EXPECT_EQ(f.address, ip::tcp::endpoint(kLoopback, a.server.port()));
  }

  Machine off(*rt, "copy", true);
  ASSERT_TRUE(off.core->off());
  const std::array<std::uint16_t, 1> one{a.server.port()};
  auto off_core = off.core;
  testing::on(*rt, find(std::move(off_core), kLoopback, one));
  EXPECT_TRUE(off.core->offers().lock()->found.empty());
}

TEST(ConnectingToAnOffer, BothScreensShowOneCodeAndTheAskerGetsABoundInvitation) {
  auto rt = testing::runtime();
  Offering a(*rt, "desk");
  Machine b(*rt, "laptop");
  const auto offer_id = found(*rt, b, a.server.port());
  ASSERT_TRUE(offer_id);

  auto made = connect_now(*rt, b, *offer_id);
  ASSERT_TRUE(made) << made.error().word;
  EXPECT_FALSE(made->incoming);
  EXPECT_EQ(made->name, "desk");
  ASSERT_TRUE(made->code);
  EXPECT_EQ(made->code->size(), 6u);
  EXPECT_EQ(made->state, PairingState::Waiting);
  EXPECT_GE(made->expires_in, 119u);
  EXPECT_EQ(made->invite, std::nullopt);
  const auto there = a.incoming();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->code, made->code);
  EXPECT_EQ(there->name, "laptop");

  // Confirmed here first: the invitation shows once the other side's end
  // has come.
  auto here = answer_here(*b.core, made->id, true);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->state, PairingState::Waiting);
  EXPECT_EQ(here->invite, std::nullopt);
  auto confirmed = a.answered(*rt, there->id, true);
  ASSERT_TRUE(confirmed) << confirmed.error().word;
  ASSERT_TRUE(eventually([&] { return pairing(*b.core, made->id)->state == PairingState::Confirmed; }));
  const auto link = pairing(*b.core, made->id)->invite;
  ASSERT_TRUE(link);
  auto invite = decode(*link);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->server.key, a.m.key());
  EXPECT_EQ(a.m.core->invites().check(invite->code, b.key()), std::nullopt);
  EXPECT_EQ(a.m.core->invites().check(invite->code, a.m.key()), (Refusal{"wrong", 410}));
  EXPECT_FALSE(b.core->offers().unconfirmed(invite->code));
}

TEST(ConnectingToAnOffer, EndsThatReachTheAsker) {
  auto rt = testing::runtime();
  Offering a(*rt, "desk");
  Machine b(*rt, "laptop");
  const auto offer_id = found(*rt, b, a.server.port());
  ASSERT_TRUE(offer_id);

  // Declined over there.
  auto first = connect_now(*rt, b, *offer_id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a.answered(*rt, a.incoming()->id, false));
  EXPECT_TRUE(eventually([&] { return pairing(*b.core, first->id)->state == PairingState::Refused; }));

  // Taken back over there: the poll finds it gone.
  auto second = connect_now(*rt, b, *offer_id);
  ASSERT_TRUE(second);
  ASSERT_TRUE(take_back(*a.m.core, a.incoming()->id));
  EXPECT_TRUE(eventually([&] { return pairing(*b.core, second->id)->state == PairingState::Expired; }));

  // Declined here after the other side confirmed: this side reads refused,
  // the other stays confirmed.
  auto third = connect_now(*rt, b, *offer_id);
  ASSERT_TRUE(third);
  const auto there = a.incoming()->id;
  ASSERT_TRUE(a.answered(*rt, there, true));
  ASSERT_TRUE(eventually([&] { return pairing(*b.core, third->id)->state == PairingState::Confirmed; }));
  auto declined = answer_here(*b.core, third->id, false);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->state, PairingState::Refused);
  EXPECT_EQ(declined->invite, std::nullopt);
  EXPECT_EQ(answer_here(*b.core, third->id, true).error(), (Refusal{"declined", 409}));

  // Declined here while waiting: the other side is told and expires it.
  auto fourth = connect_now(*rt, b, *offer_id);
  ASSERT_TRUE(fourth);
  const auto waiting_there = a.incoming()->id;
  ASSERT_TRUE(answer_here(*b.core, fourth->id, false));
  EXPECT_TRUE(eventually([&] { return pairing(*a.m.core, waiting_there)->state == PairingState::Expired; }));
  EXPECT_EQ(pairing(*a.m.core, there)->state, PairingState::Confirmed);
  EXPECT_EQ(pairing(*b.core, fourth->id)->state, PairingState::Refused);
}

TEST(ConnectingToAnOffer, TheVerdictMustComeFromTheOfferedComputer) {
  auto rt = testing::runtime();
  Machine b(*rt, "laptop");
  Machine c(*rt, "desk");
  Machine d(*rt, "other");
  const std::string code = "CCCCCCCCCCCCCCCCCCCCCC";
  const std::string nonce = id::base64url(std::span<const std::uint8_t>(*random_nonce()));
  auto verdict = [](std::string_view state, std::optional<std::string> link) {
    return R"({"state":")" + std::string(state) + R"(","invite":)" + (link ? "\"" + *link + "\"" : "null") + "}";
  };
  struct Case {
    const char* name;
    std::string end;
    PairingState state;
    bool invite;
  };
  const Case cases[] = {
      {"confirmed without a link", verdict("confirmed", std::nullopt), PairingState::Refused, false},
      {"a link of another computer", verdict("confirmed", d.link(code)), PairingState::Refused, false},
      {"a link run out", verdict("confirmed", c.link(code, 1000)), PairingState::Refused, false},
      {"refused with a link", verdict("refused", c.link(code)), PairingState::Refused, false},
      {"expired", verdict("expired", std::nullopt), PairingState::Expired, false},
      {"confirmed", verdict("confirmed", c.link(code)), PairingState::Confirmed, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string end = k.end;
    PeerServer scripted(certificate_of(c), [&, end](http::Request request, auto, auto) -> Answered {
      if (request.method == "POST" && request.path() == "/mesh/v1/pair")
        co_return named(R"({"pairing":"PPPPPPPPPPPPPPPPPPPPPP","nonce":")" + nonce + "\"}");
      if (request.method == "POST") co_return http::empty(204);
      co_return named(end);
    });
    b.core->offers().lock()->found.insert_or_assign(
        "offer", Found{.name = "desk", .seen = b.at.load(), .address = {kLoopback, scripted.port()}, .key = c.key()});
    auto made = connect_now(*rt, b, "offer");
    ASSERT_TRUE(made) << made.error().word;
    ASSERT_TRUE(eventually([&] { return pairing(*b.core, made->id)->state != PairingState::Waiting; }));
    EXPECT_EQ(pairing(*b.core, made->id)->state, k.state);
    EXPECT_EQ(b.core->offers().lock()->pairs.at(made->id).invite.has_value(), k.invite);
    ASSERT_TRUE(take_back(*b.core, made->id));
  }
}

TEST(ConnectingToAnOffer, Refusals) {
  auto rt = testing::runtime();
  Offering a(*rt, "desk");
  Machine b(*rt, "laptop");
  EXPECT_EQ(connect_now(*rt, b, "never-listed").error(), (Refusal{"expired", 404}));

  // What the offering computer answers, as this computer tells the app.
  struct Case {
    const char* name;
    std::function<http::Answer()> answer;
    Refusal refusal;
  };
  const Case cases[] = {
      {"503", [] { return http::error(503, "busy"); }, {"declined", 409}},
      {"409", [] { return http::error(409, "already"); }, {"already", 409}},
      {"404", [] { return http::error(404, "offer"); }, {"expired", 404}},
      {"500", [] { return http::error(500, "random"); }, {"answer", 502}},
      {"short pairing id",
       [] { return named(R"({"pairing":"AAAAAAAAAAAAAAAAAAAAA","nonce":")" + std::string(43, 'A') + "\"}"); },
       {"answer", 502}},
      {"padded nonce",
       [] { return named(R"({"pairing":"AAAAAAAAAAAAAAAAAAAAAA","nonce":")" + std::string(43, 'A') + "=\"}"); },
       {"answer", 502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stranger other(c.answer);
    const auto offer_id = found(*rt, b, other.server.port());
    ASSERT_FALSE(offer_id) << "a stranger that answers no offer is not found";
    // Found as offering before it stopped answering so.
    b.core->offers().lock()->found.insert_or_assign(
        "by-hand", Found{.name = "other",
                         .seen = b.at.load(),
                         .address = ip::tcp::endpoint(kLoopback, other.server.port()),
                         .key = other.identity.public_key()});
    EXPECT_EQ(connect_now(*rt, b, "by-hand").error(), c.refusal);
  }
  EXPECT_TRUE(b.core->offers().lock()->pairs.empty()) << "no pairing registered on a refusal";

  // A server presenting another key than the one the offer was found with.
  const auto offer_id = found(*rt, b, a.server.port());
  ASSERT_TRUE(offer_id);
  b.core->offers().lock()->found.at(*offer_id).key = b.key();
  EXPECT_EQ(connect_now(*rt, b, *offer_id).error(), (Refusal{"unreachable", 502}));

  // Eight pairings kept, even ended ones, leave no room.
  {
    auto held = b.core->offers().lock();
    for (int i = 0; i < 8; ++i) {
      Pair p;
      p.state = PairingState::Expired;
      p.until = held->now + kPairKept;
      held->pairs.emplace("kept" + std::to_string(i), std::move(p));
    }
  }
  EXPECT_EQ(connect_now(*rt, b, *offer_id).error(), (Refusal{"busy", 503}));
}

}  // namespace
}  // namespace orvel_server::mesh::join::connect_test
