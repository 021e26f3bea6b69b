#include <gtest/gtest.h>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/mesh/join/pairing_testing.hpp"
#include "orvel_server/mesh/join/routes.hpp"
#include "orvel_server/mesh/peer_routes.hpp"

namespace orvel_server::mesh::join::pair_routes_test {
namespace {

using testing::Machine;
namespace ip = boost::asio::ip;
using Handler = Answered (*)(Served, http::Request);
using IdHandler = Answered (*)(Served, http::Request, std::string);
using PeerHandler = Answered (*)(routes::Served, http::Request, routes::Proved, std::string);

struct Rig {
  std::unique_ptr<orvel_core::task::Runtime> rt = testing::runtime();
  http::testing::ServedRig served;
  Machine a{*rt, "desk"};
  Rig() { served.served->core = a.core; }

  http::Answer call(Handler handler, http::Request request) {
    Served s = served.served;
    return testing::on(*rt, handler(std::move(s), std::move(request)));
  }
  http::Answer call(IdHandler handler, http::Request request, std::string id) {
    Served s = served.served;
    return testing::on(*rt, handler(std::move(s), std::move(request), std::move(id)));
  }
  http::Answer peer(PeerHandler handler, http::Request request, routes::Proved proved) {
    Served s = served.served;
    return testing::on(*rt, handler(std::move(s), std::move(request), std::move(proved), "AAAAAAAAAAAAAAAAAAAAAA"));
  }
  http::Request put(std::string body) const {
    return served.local("PUT", "/api/mesh/offer", {{"Content-Type", "application/json"}}, std::move(body));
  }
};

TEST(PairingRoutes, TheApplicationsRoutes) {
  Rig rig;
  auto closed = rig.call(offer, rig.put(R"({"open":false})"));
  EXPECT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, R"({"open":false,"expires_in":0})");
  auto looking = rig.call(offering, rig.put(R"({"open":true,"other":[1]})"));
  EXPECT_EQ(looking.body, R"({"open":true,"expires_in":60})");
  EXPECT_TRUE(rig.a.core->offers().open());
  EXPECT_FALSE(rig.a.core->offers().offering());

  for (const char* body : {"{}", R"({"open":1})", R"({"open":true})" "x", "", R"({"open":null})"}) {
    SCOPED_TRACE(body);
    auto refused = rig.call(offer, rig.put(body));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "");
  }
  EXPECT_EQ(rig.call(offer, rig.put(R"({"open":true})" + std::string(8192, ' '))).status, 413u);
  EXPECT_NE(rig.call(offer, rig.served.request("PUT", "/api/mesh/offer", {}, R"({"open":true})")).status, 200u);
  EXPECT_FALSE(rig.a.core->offers().offering()) << "a caller other than the app opens nothing";

  auto listed = rig.call(offers, rig.served.local("GET", "/api/mesh/offers"));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"({"offers":[],"pairings":[]})");

  struct Case {
    const char* name;
    IdHandler handler;
    http::Request request;
    unsigned status;
    std::string body;
  };
  const std::string confirm = R"({"confirm":true})";
  Case cases[] = {
      {"GET unknown", pairing_get, rig.served.local("GET", "/api/mesh/pairings/x"), 404, ""},
      {"DELETE unknown", pairing_delete, rig.served.local("DELETE", "/api/mesh/pairings/x"), 404,
       R"({"error":"expired"})"},
      {"POST unknown", pairing_post, rig.served.local("POST", "/api/mesh/pairings/x", {}, confirm), 404,
       R"({"error":"expired"})"},
      {"POST not an answer", pairing_post, rig.served.local("POST", "/api/mesh/pairings/x", {}, "{}"), 400, ""},
      {"connect unknown", connect, rig.served.local("POST", "/api/mesh/offers/x/connect"), 404,
       R"({"error":"expired"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rig.call(c.handler, std::move(c.request), "x");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(PairingRoutes, ThePeerRoutes) {
  Rig rig;
  const auto from = ip::make_address("127.0.0.1");
  const routes::Proved anonymous{std::nullopt, from};
  auto pair = [](Served s, http::Request r, routes::Proved p, std::string) {
    return routes::peer_pair(std::move(s), std::move(r), std::move(p));
  };
  auto request = [&](std::string body) { return rig.served.request("POST", "/mesh/v1/pair", {}, std::move(body)); };
  struct Case {
    const char* name;
    PeerHandler handler;
    std::string body;
    bool proved;
    unsigned status;
  };
  const Case cases[] = {
      {"pair without a key", pair, "{}", false, 404},
      {"open without a key", routes::peer_pair_open, "{}", false, 404},
      {"poll without a key", routes::peer_pair_end, "", false, 404},
      {"take back without a key", routes::peer_pair_back, "", false, 404},
      {"a body too long", pair, std::string(8193, ' '), true, 413},
      {"a key of another name", pair, R"({"name":"x","committed":"c","more":1})", true, 400},
      {"an opening of another name", routes::peer_pair_open, R"({"nonce":"n","name":"x"})", true, 400},
  };
  const auto key = orvel_mesh::identity::testing::Signer().public_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = rig.peer(c.handler, request(c.body), c.proved ? routes::Proved{key, from} : anonymous);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
  }

  auto offer_of = [&](ip::address at) {
    auto handler = [](Served s, http::Request r, routes::Proved p, std::string) {
      return routes::peer_offer(std::move(s), std::move(r), std::move(p));
    };
    return rig.peer(handler, rig.served.request("GET", "/mesh/v1/offer"), routes::Proved{std::nullopt, at});
  };
  rig.a.tailnet(R"({"BackendState":"Running","Self":{"UserID":7},"Peer":{)"
                R"("p":{"UserID":7,"Online":true,"TailscaleIPs":["127.0.0.1"]}}})");
  ASSERT_TRUE(join::offering(rig.a.core, Window::Look, true));
  ASSERT_TRUE(testing::eventually([&] { return rig.a.core->offers().lock()->hearers.has_value(); }));
  EXPECT_EQ(offer_of(from).status, 404u) << "only the look window is open";
  ASSERT_TRUE(join::offering(rig.a.core, Window::Offer, true));
  auto offered = offer_of(from);
  EXPECT_EQ(offered.status, 200u);
  EXPECT_EQ(offered.body, R"({"name":"desk"})");
  EXPECT_EQ(offer_of(ip::make_address("127.0.0.2")).status, 404u);
  EXPECT_EQ(offer_of(ip::make_address("::1")).status, 404u);
}

}  // namespace
}  // namespace orvel_server::mesh::join::pair_routes_test
