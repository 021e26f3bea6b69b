// The MCP endpoint on requests made in memory: the JSON-RPC checks and their
// exact answers, sessions and their limits, the stateless version and its
// header agreement, tool calls and their time limit, and DELETE /mcp.

#include "orvel_server/agents/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_server/http/served_testing.hpp"

namespace orvel_server::agents::mcp {
namespace {

namespace json = orvel_core::json;
using http::Answer;
using http::testing::ServedRig;
using Headers = std::initializer_list<std::pair<const char*, std::string>>;

// A tool dispatcher that answers "echo" with its arguments, fails "broken"
// with a message, sleeps on "slow", and knows nothing else.
std::atomic<int> dispatched{0};
boost::asio::awaitable<tools::CallResult> fake(std::shared_ptr<const http::Served>, std::shared_ptr<Agents>,
                                               tools::Caller caller, std::string name, json::Value arguments) {
  ++dispatched;
  if (name == "echo")
    co_return tools::ok(json::Value(json::Object{{"arguments", arguments},
                                                 {"caller", json::Value(caller.id)},
                                                 {"name", json::Value(caller.name)}}));
  if (name == "broken") co_return orvel_core::Err(tools::CallError{false, "That went wrong."});
  if (name == "slow") {
    co_await orvel_core::task::sleep(std::chrono::seconds(5));
    co_return tools::ok(json::Value("late"));
  }
  co_return orvel_core::Err(tools::CallError{true, {}});
}

struct Rig {
  ServedRig served;
  std::shared_ptr<Agents> agents = Agents::make(served.dir.path());
  // Named first: a converted pointer handed straight to a coroutine is not
  // copied safely by this compiler.
  std::shared_ptr<const http::Served> shared = served.served;
  Rig() {
    agents->dispatch = &fake;
    served.served->version = "1.2.3";
  }
  Answer post(std::string body, Headers headers = {}) const {
    auto request = served.local("POST", "/mcp", headers, std::move(body));
    return http::testing::run(mcp::post(shared, agents, std::move(request)));
  }
  // A session opened by initialize, for the given client header.
  std::string open(std::optional<std::string> client = std::nullopt) const {
    auto a = client ? post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                           {{"x-tovra-bridge-client", *client}})
                    : post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(a.status, 200u);
    return std::string(a.headers.get("mcp-session-id").value_or(""));
  }
};

std::string stateless(std::string_view method, std::string_view params = "{}") {
  std::string p(params);
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  p = p == "{}" ? "{" + meta + "}" : p.substr(0, p.size() - 1) + "," + meta + "}";
  return std::string(R"({"jsonrpc":"2.0","id":7,"method":")") + std::string(method) + R"(","params":)" + p + "}";
}

TEST(McpEndpoint, RefusalsOfTheMessageItself) {
  Rig rig;
  struct Case {
    const char* body;
    unsigned status;
    const char* answer;
  };
  const Case cases[] = {
      {"{not json", 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", 400, R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":"x","method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":5})", 400,
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":[1],"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"no/such"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = rig.post(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST(McpEndpoint, NotificationsWebPagesAndTheAgentsNotStarted) {
  Rig rig;
  // A notification is 202 for any method, even with an unknown version marker.
  for (const char* body :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1999"}}})"}) {
    auto a = rig.post(body);
    EXPECT_EQ(a.status, 202u);
    EXPECT_TRUE(a.body.empty());
  }
  EXPECT_TRUE(rig.agents->clients.list().empty());
  auto page = rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", ""}});
  EXPECT_EQ(page.status, 403u);
  EXPECT_EQ(page.body,
            R"({"error":{"code":-32600,"message":"Tovra's MCP server takes no requests from web pages."},)"
            R"("jsonrpc":"2.0"})");
  // Without the local secret the front door answers, not the endpoint.
  auto plain = rig.served.request("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto stranger = http::testing::run(mcp::post(rig.shared, rig.agents, std::move(plain)));
  EXPECT_NE(stranger.status, 200u);
  // Before the agents start.
  std::shared_ptr<Agents> none;
  auto ping = rig.served.local("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto early = http::testing::run(mcp::post(rig.shared, none, std::move(ping)));
  EXPECT_EQ(early.status, 404u);
  EXPECT_TRUE(early.body.empty());
  auto note = rig.served.local("POST", "/mcp", {}, R"({"jsonrpc":"2.0","method":"x"})");
  auto early_note = http::testing::run(mcp::post(rig.shared, none, std::move(note)));
  EXPECT_EQ(early_note.status, 202u);
}

TEST(McpEndpoint, BodyLimit) {
  Rig rig;
  std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  padded += std::string(kBodyLimit - padded.size() - 2, 'x');
  padded += "\"}";
  ASSERT_EQ(padded.size(), kBodyLimit);
  EXPECT_EQ(rig.post(padded).status, 200u);
  padded.insert(padded.size() - 2, "x");
  EXPECT_EQ(rig.post(padded).status, 413u);
}

TEST(McpEndpoint, InitializeAndSessions) {
  Rig rig;
  auto a = rig.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(a.status, 200u);
  const std::string id(a.headers.get("mcp-session-id").value_or(""));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto parsed = json::parse(a.body);
  ASSERT_TRUE(parsed);
  const auto* result = parsed->find("result");
  EXPECT_EQ(result->find("protocolVersion")->as_string(), "2025-06-18");
  EXPECT_EQ(json::to_text(*result->find("serverInfo")), R"({"name":"orvel","title":"Tovra","version":"1.2.3"})");
  EXPECT_EQ(json::to_text(*result->find("capabilities")), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(result->find("instructions")->as_string().size(), 725u);
  EXPECT_EQ(result->find("resultType"), nullptr);
  // Unknown or stateless versions get the default.
  for (const char* asked : {R"("2026-07-28")", R"("1999-01-01")", "5"}) {
    auto b = rig.post(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)") +
                      asked + "}}");
    EXPECT_EQ(json::parse(b.body)->find("result")->find("protocolVersion")->as_string(), "2025-11-25") << asked;
  }
  // The session serves its client; another client's request is refused and
  // the session stays.
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", id}}).status, 200u);
  auto other = rig.post(ping, {{"Mcp-Session-Id", id}, {"x-tovra-bridge-client", "codex"}});
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body,
            R"({"error":{"code":-32001,"message":"Session not found; initialize again."},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", id}}).status, 200u);
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", "0123"}}).status, 404u);
  EXPECT_EQ(rig.post(ping).status, 200u);
  // A session for a named client.
  const std::string bound = rig.open("claude-code");
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", bound}, {"x-tovra-bridge-client", "claude-code"}}).status, 200u);
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", bound}}).status, 404u);
  // A header that is not an id counts as no client.
  EXPECT_EQ(rig.post(ping, {{"Mcp-Session-Id", id}, {"x-tovra-bridge-client", "Claude Code"}}).status, 200u);

  // DELETE ends it once.
  auto del = [&rig](std::string session) {
    auto request = rig.served.local("DELETE", "/mcp", {{"Mcp-Session-Id", session}});
    return http::testing::run(mcp::end(rig.shared, rig.agents, std::move(request))).status;
  };
  EXPECT_EQ(del(id), 204u);
  EXPECT_EQ(del(id), 404u);
  EXPECT_EQ(mcp::other().status, 405u);
  EXPECT_TRUE(mcp::other().body.empty());
}

TEST(McpSessions, LimitAndIdleExpiry) {
  Sessions table;
  auto now = Sessions::Clock::now();
  table.set_clock([&now] { return now; });
  for (int i = 0; i < 64; ++i) {
    table.open("s" + std::to_string(i), "unbound", "2025-11-25");
    now += std::chrono::seconds(1);
  }
  ASSERT_TRUE(table.lookup("s0"));  // s0 is now the most recently used
  now += std::chrono::seconds(1);
  table.open("s64", "unbound", "2025-11-25");
  EXPECT_EQ(table.size(), 64u);
  EXPECT_TRUE(table.lookup("s0"));
  EXPECT_FALSE(table.lookup("s1"));
  EXPECT_TRUE(table.lookup("s2"));

  Sessions day;
  auto t = Sessions::Clock::now();
  day.set_clock([&t] { return t; });
  day.open("a", "unbound", "2025-11-25");
  day.open("b", "codex", "2025-03-26");
  t += std::chrono::seconds(86'399);
  auto found = day.lookup("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "2025-11-25");
  t += std::chrono::seconds(1);
  EXPECT_FALSE(day.lookup("b"));  // 86,400 s without use
  EXPECT_EQ(day.size(), 1u);
  // "a" was last used one second before "b" expired.
  t += std::chrono::seconds(86'398);
  EXPECT_TRUE(day.lookup("a"));
  t += std::chrono::seconds(86'400);
  EXPECT_FALSE(day.lookup("a"));
}

TEST(McpEndpoint, StatelessRequests) {
  Rig rig;
  const Headers agreed = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}};
  auto ping = rig.post(stateless("ping"), agreed);
  ASSERT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body,
            R"({"id":7,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"orvel","title":"Tovra","version":"1.2.3"}},"resultType":"complete"}})");
  // The session header is ignored.
  EXPECT_EQ(rig.post(stateless("ping"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"},
                                         {"Mcp-Session-Id", "nothing"}})
                .status,
            200u);
  auto init = rig.post(stateless("initialize"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "initialize"}});
  EXPECT_EQ(init.status, 404u);
  EXPECT_NE(init.body.find("-32601"), std::string::npos);

  auto old = rig.post(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-01-01"}}})");
  EXPECT_EQ(old.status, 400u);
  EXPECT_EQ(old.body,
            R"({"error":{"code":-32022,"data":{"requested":"2024-01-01","supported":["2026-07-28","2025-11-25",)"
            R"("2025-06-18","2025-03-26"]},"message":"Unsupported protocol version"},"id":7,"jsonrpc":"2.0"})");

  struct Case {
    Headers headers;
    const char* message;
  };
  const std::string call = stateless("tools/call", R"({"name":"echo"})");
  const Case cases[] = {
      {{{"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}},
       "The MCP-Protocol-Version header must be the request's protocol version."},
      {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}, {"Mcp-Name", "echo"}},
       "The Mcp-Method header must be the request's method."},
      {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}},
       "The Mcp-Name header must be the request's tool name."},
      // base64 of "echo" with the URL-safe alphabet's characters or without
      // padding matches nothing; "ZWNobw==" is "echo".
      {{{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?ZWNobw?="}},
       "The Mcp-Name header must be the request's tool name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = rig.post(call, c.headers);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, std::string(R"({"error":{"code":-32020,"message":")") + c.message +
                          R"("},"id":7,"jsonrpc":"2.0"})");
  }
  auto coded = rig.post(call, {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"},
                               {"Mcp-Name", "=?base64?ZWNobw==?="}});
  EXPECT_EQ(coded.status, 200u) << coded.body;
  EXPECT_NE(coded.body.find(R"("resultType":"complete")"), std::string::npos);
}

TEST(McpEndpoint, ToolCalls) {
  Rig rig;
  auto call = [&rig](std::string params, Headers headers = {}) {
    return rig.post(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}", headers);
  };
  struct Case {
    std::string params;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "Missing tool name"},
      {R"({"name":5})", "Missing tool name"},
      {R"({"name":"echo","arguments":null})", "Arguments must be an object"},
      {R"({"name":"echo","arguments":[1]})", "Arguments must be an object"},
      {R"({"name":"nothing"})", "Unknown tool: nothing"},
      {R"({"name":"broken"})", "That went wrong."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto a = call(c.params);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, std::string(R"({"error":{"code":-32602,"message":")") + c.message +
                          R"("},"id":9,"jsonrpc":"2.0"})");
  }
  // Missing arguments run the tool with {}; the caller is the named client.
  auto echoed = call(R"({"name":"echo"})", {{"x-tovra-bridge-client", "claude-code"}});
  ASSERT_EQ(echoed.status, 200u);
  auto parsed = json::parse(echoed.body);
  const auto* structured = parsed->find("result")->find("structuredContent");
  EXPECT_EQ(json::to_text(*structured), R"({"arguments":{},"caller":"claude-code","name":"Claude Code"})");
  auto unbound = json::parse(call(R"({"name":"echo"})").body);
  EXPECT_EQ(json::to_text(*unbound->find("result")->find("structuredContent")),
            R"({"arguments":{},"caller":"","name":"unbound"})");
  // Both callers are in the registry now.
  EXPECT_EQ(rig.agents->clients.list().size(), 2u);
}

TEST(McpEndpoint, ToolTimeLimit) {
  Rig rig;
  rig.agents->tool_limit = std::chrono::milliseconds(50);
  auto a = rig.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"That took too long. Try again.",)"
                    R"("type":"text"}],"isError":true}})");
}

TEST(McpEndpoint, ToolListAndDiscovery) {
  Rig rig;
  auto list = json::parse(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body);
  ASSERT_TRUE(list);
  const auto* result = list->find("result");
  EXPECT_EQ(result->find("ttlMs")->as_unsigned(), 300000u);
  EXPECT_EQ(result->find("cacheScope")->as_string(), "private");
  EXPECT_EQ(result->find("tools")->as_array().size(), tools::list().size());
  auto discover = json::parse(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})").body);
  const auto* d = discover->find("result");
  EXPECT_EQ(d->find("ttlMs")->as_unsigned(), 3600000u);
  EXPECT_EQ(json::to_text(*d->find("supportedVersions")), R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26"])");
}

}  // namespace
}  // namespace orvel_server::agents::mcp
