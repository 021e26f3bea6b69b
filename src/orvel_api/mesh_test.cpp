#include "orvel_api/mesh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/mesh_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace mesh_test {

namespace cj = orvel_core::json;
using namespace orvel_api::mesh;
using orvel_api::mesh::testing::read_outcome;

ServerView here() {
  return ServerView{"s_1", "Studio", ServerKind::Desktop, "k1", "1.2", 1, ServerState::Here, 1700000000000,
                    {Address{Via::Loopback, "ws://127.0.0.1:49731", Trust::Local},
                     Address{Via::Lan, "wss://192.168.1.5:49733", Trust::Key},
                     Address{Via::Tunnel, "wss://t.example.org", Trust::Web}}};
}

ServerView other(ServerState state, std::optional<int64_t> seen) {
  return ServerView{"s_2", "Laptop", ServerKind::Portable, "k2", "1.1", 1, state, seen,
                    {Address{Via::Tailnet, "wss://100.64.0.2:49733", Trust::Key}}};
}

MeshView snapshot() {
  MeshView m;
  m.mesh = "m_1";
  m.revision = 12;
  m.this_ = "s_1";
  m.servers = {here(), other(ServerState::Unreachable, std::nullopt)};
  m.accounts = {AccountView{"a1", "gmail", "me@example.org", "s_1", 2,
                            {Standing{"s_1", Role::Lead, true, 5, 0, std::nullopt}}}};
  m.devices = {DeviceView{"0123456789abcdef", "Phone", "kd", "s_1", 3, std::nullopt}};
  return m;
}

TEST(MeshSnapshot, Written) {
  const MeshView m = snapshot();
  const std::string text = cj::to_text(m);
  EXPECT_TRUE(text.starts_with(R"({"mesh":"m_1","revision":12,"self":"s_1","servers":[{"id":"s_1","name":"Studio",)"
                               R"("kind":"desktop","key":"k1","version":"1.2","protocol":1,"state":"here",)"
                               R"("seen_ms":1700000000000,"addresses":[{"via":"loopback",)"))
      << text;
  EXPECT_NE(text.find(R"("kind":"portable","key":"k2","version":"1.1","protocol":1,"state":"unreachable",)"
                      R"("seen_ms":null,"addresses":[{"via":"tailnet","url":"wss://100.64.0.2:49733","trust":"key"}]}],)"
                      R"("accounts":[{"id":"a1")"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"("devices":[{"id":"0123456789abcdef","name":"Phone","key":"kd","added_by":"s_1",)"
                             R"("added_ms":3,"removed_ms":null}]})"))
      << text;
  EXPECT_EQ(text.find("removed_by"), std::string::npos);

  MeshView removed = m;
  removed.removed_by = "Laptop";
  EXPECT_TRUE(cj::to_text(removed).ends_with(R"(}],"removed_by":"Laptop"})"));
  const std::string sorted = cj::render(cj::to_value(removed));
  EXPECT_TRUE(sorted.starts_with(R"({"accounts":[)")) << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("trust":"key","url":"wss://100.64.0.2:49733","via":"tailnet"}],"id":"s_2","key":"k2","kind":"portable",)"
                                 R"("name":"Laptop","protocol":1,"seen_ms":null,"state":"unreachable","version":"1.1"}]})"))
      << sorted;
  for (const auto& v : {m, removed}) {
    EXPECT_EQ(*cj::from_text<MeshView>(cj::to_text(v)), v);
    EXPECT_EQ(*cj::from_value<MeshView>(cj::to_value(v)), v);
  }
  EXPECT_EQ(cj::render(cj::to_value(ServerState::Unreachable)), R"("unreachable")");
}

TEST(MeshSnapshot, SignedInDevice) {
  SignedInDevice d{"0123456789abcdef", "Phone", 1, 2, 3, "token", std::nullopt};
  EXPECT_EQ(cj::to_text(d),
            R"({"id":"0123456789abcdef","name":"Phone","created_ms":1,"seen_ms":2,"expires_s":3,"kind":"token","by":null})");
  d.by = "d0";
  EXPECT_TRUE(cj::to_text(d).ends_with(R"("kind":"token","by":"d0"})"));
}

TEST(MeshSnapshot, Reading) {
  struct Case {
    const char* name;
    std::string in;
    std::string outcome;
  };
  const std::string server = R"({"id":"s","name":"n","kind":"desktop","key":"k","version":"v","protocol":1,)"
                             R"("state":"connected","addresses":[]})";
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = server;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string head = R"({"mesh":"m","revision":1,"self":"s","devices":[],)";
  const std::vector<Case> servers = {
      {"without seen_ms", server, "(read)"},
      {"seen_ms null", with(R"("addresses")", R"("seen_ms":null,"addresses")"), "(read)"},
      {"negative seen_ms", with(R"("addresses")", R"("seen_ms":-1,"addresses")"), "(read)"},
      {"unknown key of any value", with(R"("addresses")", R"("x":{"y":[null]},"addresses")"), "(read)"},
      {"without state", with(R"("state":"connected",)", ""), "missing field `state`"},
      {"without addresses", with(R"(,"addresses":[])", ""), "missing field `addresses`"},
      {"state Here", with("connected", "Here"),
       "unknown variant `Here`, expected one of `here`, `connected`, `unreachable`, `removed`"},
      {"kind laptop", with("desktop", "laptop"), "unknown variant `laptop`, expected `desktop` or `portable`"},
      {"kind not a string", with(R"("desktop")", "1"), "expected value"},
      {"protocol of 2^32", with(R"("protocol":1)", R"("protocol":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"protocol of 2^32 - 1", with(R"("protocol":1)", R"("protocol":4294967295)"), "(read)"},
      {"protocol twice", with(R"("protocol":1)", R"("protocol":1,"protocol":1)"), "duplicate field `protocol`"},
      {"an address that fails", with(R"("addresses":[])", R"("addresses":[{"via":"lan","url":"u"}])"),
       "missing field `trust`"},
  };
  for (const auto& c : servers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<ServerView>(c.in), c.outcome);
  }
  EXPECT_EQ(cj::from_text<ServerView>(server)->seen_ms, std::nullopt);

  const std::vector<Case> snapshots = {
      {"without remover", head + R"("servers":[],"accounts":[]})", "(read)"},
      {"remover null", head + R"("servers":[],"accounts":[],"removed_by":null})", "(read)"},
      {"without accounts", head + R"("servers":[]})", "missing field `accounts`"},
      {"without servers", head + R"("accounts":[]})", "missing field `servers`"},
      {"revision -1", R"({"mesh":"m","revision":-1,"self":"s","servers":[],"accounts":[],"devices":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"a server that fails", head + R"("servers":[)" + with(R"("state":"connected",)", "") + R"(],"accounts":[]})",
       "missing field `state`"},
      {"a device that fails", R"({"mesh":"m","revision":1,"self":"s","devices":[{}],"servers":[],"accounts":[]})",
       "missing field `id`"},
      {"servers not a list", head + R"("servers":{},"accounts":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : snapshots) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome<MeshView>(c.in), c.outcome);
  }
  EXPECT_EQ(cj::from_text<MeshView>(head + R"("servers":[],"accounts":[],"removed_by":null})")->removed_by,
            std::nullopt);
}

TEST(MeshSnapshot, WithoutLoopback) {
  MeshView m = snapshot();
  ServerView only_loopback = other(ServerState::Connected, 5);
  only_loopback.addresses = {Address{Via::Loopback, "ws://127.0.0.1:1", Trust::Local}};
  ServerView named_loopback = other(ServerState::Connected, 5);  // the url is not looked at
  named_loopback.addresses = {Address{Via::Lan, "wss://127.0.0.1:49733", Trust::Key}};
  m.servers.push_back(only_loopback);
  m.servers.push_back(named_loopback);
  m.removed_by = "Laptop";

  MeshView want = m;
  want.servers[0].addresses.erase(want.servers[0].addresses.begin());
  want.servers[2].addresses.clear();
  const MeshView got = MeshView::without_loopback(m);
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.servers[0].addresses.size(), 2u);
  EXPECT_EQ(got.servers[0].addresses[0].via, Via::Lan);
  EXPECT_EQ(got.servers[0].addresses[1].via, Via::Tunnel);
  EXPECT_EQ(MeshView::without_loopback(want), want);
}

TEST(MeshSnapshot, SameForPublishing) {
  struct Case {
    const char* name;
    ServerState state;
    std::optional<int64_t> seen_a;
    std::optional<int64_t> seen_b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"connected, heard later", ServerState::Connected, 1, 2, true},
      {"connected, first heard", ServerState::Connected, std::nullopt, 2, true},
      {"here, a later snapshot", ServerState::Here, 1, 2, true},
      {"removed, heard later", ServerState::Removed, 1, 2, true},
      {"unreachable, heard later", ServerState::Unreachable, 1, 2, false},
      {"unreachable, first heard", ServerState::Unreachable, std::nullopt, 2, false},
      {"unreachable, unchanged", ServerState::Unreachable, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshView a = snapshot();
    a.servers[1] = other(c.state, c.seen_a);
    MeshView b = a;
    b.servers[1].seen_ms = c.seen_b;
    EXPECT_EQ(same(a, b), c.same);
    EXPECT_EQ(same(b, a), c.same);
  }
  MeshView a = snapshot();
  MeshView b = a;
  b.servers[0].seen_ms = 1;
  b.servers[0].name = "Studio 2";
  EXPECT_FALSE(same(a, b));
  b = a;
  b.revision += 1;
  EXPECT_FALSE(same(a, b));
}

}  // namespace mesh_test
