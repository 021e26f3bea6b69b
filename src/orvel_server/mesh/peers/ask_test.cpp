// The request layer's rules without the network: where a peer is called and
// in which order, and what a refusal means.

#include "orvel_server/mesh/peers/ask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/mesh_testing.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::mesh::peers {
namespace ask_test {

using mesh::testing::MeshRig;
using orvel_mesh::identity::testing::Signer;

Address at(const char* address, std::uint16_t port) { return {boost::asio::ip::make_address(address), port}; }

TEST(PeerRequests, DialsTheListedAddressesInOrder) {
  MeshRig rig;
  const Signer key;
  const std::string id = testing::admit(*rig.core, key.public_key());
  const std::vector<std::string> lan_then_tailnet = {"wss://10.0.0.5:49741", "wss://100.100.1.2:49741"};
  const std::vector<std::string> odd = {
      "wss://100.64.0.1:80",     "wss://[fd7a::1]:49741",   "ws://100.64.0.2:49741", "https://100.64.0.3:49741",
      "wss://100.64.0.4:1024",   "wss://8.8.8.8:49741",     "wss://192.168.1.2:49741", "wss://100.64.0.5",
      "wss://100.64.0.9:49741",
  };
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    bool lan;
    std::optional<Address> last;
    std::vector<Address> dialled;
  };
  const std::vector<Case> cases = {
      {"the tailnet only, without the local network", lan_then_tailnet, false, std::nullopt,
       {at("100.100.1.2", 49741)}},
      {"in list order with it", lan_then_tailnet, true, std::nullopt,
       {at("10.0.0.5", 49741), at("100.100.1.2", 49741)}},
      {"the one that answered last first", lan_then_tailnet, true, at("100.100.1.2", 49741),
       {at("100.100.1.2", 49741), at("10.0.0.5", 49741)}},
      {"a last answer the list no longer names stays out", lan_then_tailnet, true, at("100.64.7.7", 49741),
       {at("10.0.0.5", 49741), at("100.100.1.2", 49741)}},
      {"low ports, IPv6, other schemes and what follows the eighth are never called", odd, false, std::nullopt,
       {at("100.64.0.4", 1024)}},
      {"nothing listed, never answered", {}, true, std::nullopt, {}},
      {"nothing listed: where it answered last", {}, false, at("100.64.7.7", 49741), {at("100.64.7.7", 49741)}},
      {"nothing listed: a local answer while the local network is off", {}, false, at("192.168.1.9", 49741), {}},
      {"nothing listed: a local answer with it", {}, true, at("192.168.1.9", 49741), {at("192.168.1.9", 49741)}},
      {"nothing listed: a loopback answer", {}, true, at("127.0.0.1", 49741), {}},
      {"nothing listed: a low port", {}, true, at("100.64.7.7", 80), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::state_addresses(*rig.core, id, c.listed);
    ASSERT_TRUE(rig.core->set_reach(true, c.lan));
    auto peer = testing::apart(id, key.public_key());
    peer->answered_at(c.last);
    EXPECT_EQ(dial_addresses(*rig.core, *peer), c.dialled);
  }

  // Peers that must not be called at all.
  testing::state_addresses(*rig.core, id, lan_then_tailnet);
  const Signer stranger;
  EXPECT_EQ(dial_addresses(*rig.core, *testing::apart(id, stranger.public_key())), std::nullopt);
  EXPECT_EQ(dial_addresses(*rig.core, *testing::apart("s_nobody", stranger.public_key())), std::nullopt);
  EXPECT_EQ(dial_addresses(*rig.core, *testing::apart(*rig.core->id(), testing::key_of(*rig.core))), std::nullopt);
  orvel_testing::TempDir copy;
  auto off = Core::make(rig.rt->executor(), copy.path(), "2.0.0", mesh::testing::computer("desk"), true, false);
  EXPECT_EQ(dial_addresses(*off, *testing::apart(id, key.public_key())), std::nullopt);
  rig.core->told_removed();
  EXPECT_EQ(dial_addresses(*rig.core, *testing::apart(id, key.public_key())), std::nullopt);
}

TEST(PeerRequests, RefusalsBecomePeerErrors) {
  MeshRig rig;
  const Signer key;
  const std::string id = testing::admit(*rig.core, key.public_key());
  auto peer = testing::apart(id, key.public_key());
  const std::string long_lead(65, 's');
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    PeerError error;
  };
  const std::vector<Case> cases = {
      {"bad request", 400, "", PeerError::Invalid{}},
      {"no such route", 404, "", PeerError::Invalid{}},
      {"too large", 413, "", PeerError::Invalid{}},
      {"no key", 401, R"({"error":"key"})", PeerError::Refused{}},
      {"forbidden", 403, R"({"error":"claim"})", PeerError::Refused{}},
      {"not the lead", 409, R"({"error":"not_lead","lead":"s_lead","term":7})", PeerError::NotLead{"s_lead", 7}},
      {"not the lead, no lead known", 409, R"({"error":"not_lead","lead":null})", PeerError::NotLead{"", 0}},
      {"not the lead, a lead too long", 409, R"({"error":"not_lead","lead":")" + long_lead + R"(","term":7})",
       PeerError::NotLead{"", 7}},
      {"behind", 409, R"({"error":"behind"})", PeerError::Behind{}},
      {"a conflict of no reason", 409, "", PeerError::Behind{}},
      {"a not-lead reason that does not read", 409, R"({"error":"not_lead","term":-1})", PeerError::Behind{}},
      {"a server error", 500, "", PeerError::Unreachable{}},
      {"unavailable", 503, "", PeerError::Unreachable{}},
      {"a redirect", 302, "", PeerError::Unreachable{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_error(*rig.core, *peer, c.status, c.body), c.error);
  }
  EXPECT_FALSE(*rig.core->with([](const Own& own) { return own.removed; }));

  // Told it was removed: believed from a member only.
  const Signer stranger;
  const std::string removed = R"({"error":"removed"})";
  EXPECT_EQ(refused_error(*rig.core, *testing::apart("s_nobody", stranger.public_key()), 403, removed),
            PeerError(PeerError::Refused{}));
  EXPECT_FALSE(*rig.core->with([](const Own& own) { return own.removed; }));
  EXPECT_EQ(refused_error(*rig.core, *peer, 403, removed), PeerError(PeerError::Refused{}));
  EXPECT_TRUE(*rig.core->with([](const Own& own) { return own.removed; }));
}

TEST(PeerRequests, ReasonsOfRefusals) {
  using refused::Why;
  struct Case {
    const char* body;
    std::optional<Why> why;
  };
  const std::vector<Case> cases = {
      {R"({"error":"behind"})", Why{"behind", std::nullopt, 0}},
      {R"( {"term":3,"other":[1],"lead":"s_a","error":"not_lead"} )", Why{"not_lead", "s_a", 3}},
      {R"({"error":"not_lead","lead":null})", Why{"not_lead", std::nullopt, 0}},
      {R"({"lead":"s_a"})", std::nullopt},
      {R"({"error":"a","error":"b"})", std::nullopt},
      {R"({"error":"a"} x)", std::nullopt},
      {R"({"error":"a","term":18446744073709551616})", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refused::why(c.body), c.why);
  }
}

TEST(PeerRequests, AJsonRequestPostsTheCompactValue) {
  const refused::Why reason{"behind", std::nullopt, 2};
  auto request = Request::json("/mesh/v1/claim", reason, 100, std::chrono::seconds(8));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, Method::Post);
  EXPECT_EQ(request->path, "/mesh/v1/claim");
  EXPECT_TRUE(request->query.empty());
  ASSERT_TRUE(request->body);
  EXPECT_EQ(request->body->type, "application/json");
  EXPECT_EQ(request->body->bytes, R"({"error":"behind","lead":null,"term":2})");
  EXPECT_EQ(request->limit, 100u);
  EXPECT_EQ(request->time_limit, std::chrono::seconds(8));
}

}  // namespace ask_test
}  // namespace orvel_server::mesh::peers
