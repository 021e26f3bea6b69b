// The person's view of the agents and the routes that grant, withdraw and
// remove a client's rights, on requests made in memory.

#include "orvel_server/agents/agents.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace orvel_server::agents {
namespace {

namespace json = orvel_core::json;
using http::testing::ServedRig;

TEST(AgentRights, AllowBodies) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<bool> send, manage;
  };
  const Case cases[] = {
      {R"({"send":true})", true, true, std::nullopt},
      {R"({"manage":false,"send":null,"other":[1]})", true, std::nullopt, false},
      {"{}", true, std::nullopt, std::nullopt},
      {"[true]", true, true, std::nullopt},
      {"[null,true]", true, std::nullopt, true},
      {"[true,false,true]", false, std::nullopt, std::nullopt},
      {R"({"send":"yes"})", false, std::nullopt, std::nullopt},
      {R"({"send":true,"send":false})", false, std::nullopt, std::nullopt},
      {R"({"send":true} x)", false, std::nullopt, std::nullopt},
      {"5", false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto allow = read_allow(c.body);
    ASSERT_EQ(allow.has_value(), c.ok);
    if (!allow) continue;
    EXPECT_EQ(allow->send, c.send);
    EXPECT_EQ(allow->manage, c.manage);
  }
}

TEST(AgentRights, ClientRoutes) {
  ServedRig rig;
  auto agents = Agents::make(rig.dir.path());
  // Named first: a converted pointer handed straight to a coroutine is not
  // copied safely by this compiler.
  std::shared_ptr<const http::Served> served = rig.served;
  auto put = [&](std::string id, std::string body) {
    auto request = rig.local("PUT", "/api/agents/clients/" + id, {}, std::move(body));
    return http::testing::run(client_put(served, agents, std::move(request), id));
  };
  auto del = [&](std::string id) {
    auto request = rig.local("DELETE", "/api/agents/clients/" + id);
    return http::testing::run(client_delete(served, agents, std::move(request), id));
  };
  (void)agents->clients.seen("claude-code");
  (void)agents->clients.seen("Zed");

  auto granted = put("claude-code", R"({"send":true})");
  EXPECT_EQ(granted.status, 200u);
  EXPECT_EQ(json::parse(granted.body)->find("send")->as_bool(), true);
  std::ifstream file(rig.dir.path() / "agent-clients.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"send\": true"), std::string::npos);

  EXPECT_EQ(put("nobody", R"({"send":true})").status, 404u);
  // The router has decoded the id already: what looks like an escape is
  // taken as it is, never decoded a second time.
  EXPECT_EQ(put("claude%2Dcode", R"({"send":true})").status, 404u);
  EXPECT_EQ(del("claude%2Dcode").status, 404u);
  for (const char* bad : {"", "5", R"({"send":"x"})"}) EXPECT_EQ(put("claude-code", bad).status, 400u) << bad;
  auto same = put("zed", "{}");
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(json::parse(same.body)->find("send")->as_bool(), false);
  auto both = put("zed", R"({"send":true,"manage":true})");
  EXPECT_TRUE(json::parse(both.body)->find("send")->as_bool());
  EXPECT_TRUE(json::parse(both.body)->find("manage")->as_bool());
  // A grant to the client that names no one answers the record unchanged.
  (void)agents->clients.seen("unbound");
  auto unbound = put("unbound", R"({"send":true})");
  EXPECT_EQ(unbound.status, 200u);
  EXPECT_FALSE(json::parse(unbound.body)->find("send")->as_bool());

  // The body limit: 8,192 bytes are read, one more is refused.
  std::string padded = R"({"send":false,"pad":")";
  padded += std::string(8192 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 8192u);
  EXPECT_EQ(put("claude-code", padded).status, 200u);
  padded.insert(padded.size() - 2, "x");
  EXPECT_EQ(put("claude-code", padded).status, 413u);

  EXPECT_EQ(del("zed").status, 204u);
  EXPECT_EQ(del("zed").status, 404u);

  // The view lists the clients, most recently seen first, six fields each.
  auto get = rig.local("GET", "/api/agents");
  auto view = http::testing::run(agents_get(served, agents, std::move(get)));
  ASSERT_EQ(view.status, 200u);
  auto parsed = json::parse(view.body);
  const auto clients = parsed->find("clients")->as_array();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients.begin()->as_object().size(), 6u);

  // Only the local application reaches these routes; before the agents start
  // they answer 404.
  auto plain = rig.request("GET", "/api/agents");
  auto stranger = http::testing::run(agents_get(served, agents, std::move(plain)));
  EXPECT_NE(stranger.status, 200u);
  std::shared_ptr<Agents> none;
  auto early = rig.local("GET", "/api/agents");
  EXPECT_EQ(http::testing::run(agents_get(served, none, std::move(early))).status, 404u);
  auto early_delete = rig.local("DELETE", "/x");
  const std::string zed = "zed";
  EXPECT_EQ(http::testing::run(client_delete(served, none, std::move(early_delete), zed)).status, 404u);
}

TEST(AgentRights, AgentsPageShowsTheHooks) {
  ServedRig rig;
  std::ofstream(rig.dir.path() / "hooks.json") << R"({"hooks":[{"name":"Web","run":{"url":"http://127.0.0.1:9/"}}]})";
  auto agents = Agents::make(rig.dir.path());
  std::shared_ptr<const http::Served> served = rig.served;
  auto get = rig.local("GET", "/api/agents");
  auto view = http::testing::run(agents_get(served, agents, std::move(get)));
  ASSERT_EQ(view.status, 200u);
  EXPECT_EQ(json::to_text(*json::parse(view.body)->find("hooks")),
            R"({"hooks":[{"name":"Web","run":{"url":"http://127.0.0.1:9/"},"when":{}}],"recent":[]})");
  std::ofstream(rig.dir.path() / "hooks.json") << "{";
  auto second = rig.local("GET", "/api/agents");
  auto again = http::testing::run(agents_get(served, agents, std::move(second)));
  const auto hooks = *json::parse(again.body)->find("hooks");
  EXPECT_TRUE(hooks.find("problem")->as_string().starts_with("hooks.json isn't valid: "));
}

}  // namespace
}  // namespace orvel_server::agents
