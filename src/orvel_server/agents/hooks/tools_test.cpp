// list_hooks and set_hooks over a profile's hooks.json and hooks-log.json,
// through the tool dispatcher as an agent calls them.

#include "orvel_server/agents/hooks/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::hooks {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;

const tools::Caller kHookManager{"claude-code", "Claude Code"};
const tools::Caller kHookReader{"zed", "Zed"};

struct HookTools {
  orvel_testing::TempDir dir{"hook-tools"};
  std::shared_ptr<Agents> agents;
  std::unique_ptr<orvel_core::task::Runtime> rt;

  HookTools() {
    agents = Agents::make(dir.path());
    (void)agents->clients.seen("claude-code");
    (void)agents->clients.seen("zed");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Manage, true));
    rt = std::move(*orvel_core::task::Runtime::build({}));
  }

  void put(const std::string& name, std::string_view text) { std::ofstream(dir.path() / name) << text; }
  std::string get(const std::string& name) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The answer as the agent sees it: the structured content, the refusal's
  // text or the call's error.
  std::string answer(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served;
    std::shared_ptr<Agents> state = agents;
    tools::Caller who = caller;
    std::string tool(name);
    json::Value args = *json::parse(arguments);
    auto r = rt->block_on(tools::call(served, state, who, tool, args));
    if (!r) return "call failure: " + r.error().message;
    if (r->find("isError")->as_bool())
      return "refusal: " + std::string(r->find("content")->as_array().begin()->find("text")->as_string());
    return json::to_text(*r->find("structuredContent"));
  }
};

Firing tool_firing(std::string hook, std::string message, State state, std::int64_t at_ms) {
  Firing f;
  f.hook = std::move(hook);
  f.message = std::move(message);
  f.conversation = "c";
  f.subject = "Subject " + f.message;
  f.from = "Ann";
  f.at_ms = at_ms;
  f.state = state;
  return f;
}

TEST(HookTools, EmptyProfile) {
  HookTools t;
  EXPECT_EQ(t.answer(kHookReader, "list_hooks", "{}"), R"({"hooks":[],"recent":[]})");
}

TEST(HookTools, HooksWithTheirLastFiringAndTheRecentOnes) {
  HookTools t;
  t.put("hooks.json",
        R"({"hooks":[{"name":"Web","when":{"from":"@example.com","label":null},"run":{"url":"http://127.0.0.1:9/"}},)"
        R"({"name":"Quiet","run":{"command":["/bin/true"]},"off":true}]})");
  Log log;
  for (int i = 0; i < 24; ++i)
    log.firings.push_back(tool_firing("Old", "m" + std::to_string(i), State::Done, 1'769'846'709'000 + i));
  Firing last = tool_firing("Web", "m99", State::Retrying, 1'769'846'709'000);
  last.result = "Nothing answered at http://127.0.0.1:9/.";
  last.tries = 2;
  log.firings.push_back(last);
  t.put("hooks-log.json", log_text(log));
  auto got = *json::parse(t.answer(kHookReader, "list_hooks", "{}"));
  const auto hooks = got.find("hooks")->as_array();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(json::to_text(hooks[0]),
            R"({"last":{"at":"2026-01-31T08:05:09Z","result":"Nothing answered at http://127.0.0.1:9/.","state":"retrying"},)"
            R"("name":"Web","run":{"url":"http://127.0.0.1:9/"},"when":{"from":"@example.com"}})");
  EXPECT_EQ(json::to_text(hooks[1]), R"({"name":"Quiet","off":true,"run":{"command":["/bin/true"]},"when":{}})");
  const auto recent = got.find("recent")->as_array();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(json::to_text(recent[0]),
            R"({"at":"2026-01-31T08:05:09Z","from":"Ann","hook":"Web","result":"Nothing answered at http://127.0.0.1:9/.",)"
            R"("state":"retrying","subject":"Subject m99","tries":2})");
  EXPECT_EQ(json::to_text(recent[1]),
            R"({"at":"2026-01-31T08:05:09Z","from":"Ann","hook":"Old","state":"done","subject":"Subject m23"})");
  EXPECT_EQ(recent[19].find("subject")->as_string(), "Subject m5");
  EXPECT_EQ(got.find("problem"), nullptr);
}

TEST(HookTools, ProblemsOfTheFiles) {
  HookTools t;
  t.put("hooks.json", R"({"hooks":[{"name":"A"}]})");
  t.put("hooks-log.json", "{broken");
  EXPECT_EQ(t.answer(kHookReader, "list_hooks", "{}"),
            R"({"hooks":[],"problem":"Hook 1 (\"A\"): a hook needs \"run\".","recent":[]})");
}

TEST(HookTools, ClearingTheHooks) {
  HookTools t;
  const std::string one = R"({"hooks":[{"name":"A","run":{"command":["/bin/true"]}}]})";
  t.put("hooks.json", one);
  Log log;
  log.firings.push_back(tool_firing("A", "m1", State::Done, 0));
  t.put("hooks-log.json", log_text(log));
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"hooks":[],"confirm":false})"),
            "refusal: Set confirm to true to replace the collection.");
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"hooks":[]})"),
            "refusal: Set confirm to true to replace the collection.");
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"hooks":[{"name":"B","run":{"command":["/bin/sh"]}}],"confirm":true})"),
            "refusal: Installing executable hooks and actions requires the person's local configuration.");
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"confirm":true})"),
            "refusal: Installing executable hooks and actions requires the person's local configuration.");
  EXPECT_EQ(t.answer(kHookReader, "set_hooks", R"({"hooks":[],"confirm":true})"),
            "refusal: Changing the setup is off for Zed on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  EXPECT_EQ(t.answer({"stranger", "Stranger"}, "set_hooks", R"({"hooks":[],"confirm":true})"),
            "refusal: Changing the setup is off for Stranger on this computer. The person can allow it with "
            "\"orvelctl agents allow CLIENT manage\".");
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"hooks":[],"confirm":true,"x":1})"),
            "call failure: hooks.json has no \"x\"; it takes \"hooks\".");
  EXPECT_EQ(t.get("hooks.json"), one);
  EXPECT_EQ(t.answer(kHookManager, "set_hooks", R"({"hooks":[],"confirm":true})"),
            R"({"hooks":[],"recent":[{"at":"1970-01-01T00:00:00Z","from":"Ann","hook":"A","state":"done","subject":"Subject m1"}]})");
  EXPECT_EQ(t.get("hooks.json"), "{\n  \"hooks\": []\n}");
}

TEST(HookTools, ToolListOffersClearingOnly) {
  const auto defs = definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].find("name")->as_string(), "list_hooks");
  EXPECT_EQ(json::to_text(*defs[1].find("inputSchema")),
            R"({"additionalProperties":false,"properties":{"hooks":{"type":"array"}},"required":["hooks"],"type":"object"})");
  std::vector<std::string> names;
  for (const auto& d : tools::list()) names.emplace_back(d.find("name")->as_string());
  auto at = std::find(names.begin(), names.end(), "list_hooks");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at - 1), "sign_in_status");
  EXPECT_EQ(*(at + 1), "set_hooks");
  EXPECT_EQ(*(at + 2), "list_actions");
}

}  // namespace
}  // namespace orvel_server::agents::hooks
