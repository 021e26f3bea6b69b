// Running control rows: the tier, the confirmation and the schema checks in
// their order, and the rows that read the registry and an account's state.

#include "orvel_server/agents/running.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::catalog {
namespace {

namespace json = orvel_core::json;
using orvel_api::answer::Answer;

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  Rigs() { front.served->hub = std::make_shared<hub::Hub>(*hub.hub); }

  tools::CallResult run(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    // Named first: converted values handed straight to a coroutine are not
    // copied safely by this compiler.
    const std::string tool(name);
    const json::Value args = *json::parse(arguments);
    return hub.rt->block_on(tools::call(served, agents, caller, tool, args));
  }
};

std::string refusal_text(const tools::CallResult& r) {
  if (!r || !r->find("isError")->as_bool()) return "(not a refusal)";
  return std::string(r->find("content")->as_array().begin()->find("text")->as_string());
}

TEST(RunningControls, TierThenConfirmationThenArguments) {
  Rigs rigs;
  const tools::Caller unbound{"", "unbound"};
  // A manage row for a client without the right: refused whatever the arguments.
  EXPECT_EQ(refusal_text(rigs.run(unbound, "set_pinned_labels", R"({"value":5})")),
            "Changing the setup is off for unbound on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  (void)rigs.agents->clients.seen("claude-code");
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Manage, true));
  const tools::Caller allowed{"claude-code", "Claude Code"};
  for (const char* args : {R"({"value":5})", R"({"value":[],"confirm":"true"})", R"({"value":[],"confirm":1})"}) {
    EXPECT_EQ(refusal_text(rigs.run(allowed, "set_pinned_labels", args)),
              "Set confirm to true to make this change. Nothing was changed.")
        << args;
  }
  auto bad = rigs.run(allowed, "set_pinned_labels", R"({"value":5,"confirm":true})");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().unknown);
  EXPECT_EQ(bad.error().message, "Invalid arguments for set_pinned_labels; see its input schema.");
  auto extra = rigs.run(allowed, "account_state", R"({"account":"work","more":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "Invalid arguments for account_state; see its input schema.");
  // Nothing of it reached the engine.
  EXPECT_TRUE(rigs.hub.submissions().empty());
}

TEST(RunningControls, ListAgentsAndAccountState) {
  Rigs rigs;
  (void)rigs.agents->clients.seen("zed");
  const tools::Caller caller{"zed", "Zed"};
  auto listed = rigs.run(caller, "list_agents", "{}");
  ASSERT_TRUE(listed);
  const auto clients = listed->find("structuredContent")->find("clients")->as_array();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->find("id")->as_string(), "zed");

  orvel_api::accounts::DirectoryPage page;
  page.accounts.resize(2);
  page.accounts[0].info.id = "home";
  page.accounts[1].info.id = "work";
  orvel_api::mail::BoxInfo box;
  box.account = "work";
  box.id = "work:inbox";
  box.name = "Inbox";
  page.boxes.push_back(box);
  box.account = "home";
  box.id = "home:inbox";
  page.boxes.push_back(box);
  std::shared_ptr<const http::Served> served = rigs.front.served;
  const std::string tool = "account_state";
  const json::Value work = *json::parse(R"({"account":"work"})");
  const json::Value nobody = *json::parse(R"({"account":"nobody"})");
  auto pending = rigs.hub.rt->spawn(tools::call(served, rigs.agents, caller, tool, work));
  ASSERT_TRUE(rigs.hub.submitted(1));
  rigs.hub.answer(rigs.hub.submissions()[0].id, Answer(Answer::Directory{page}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  const json::Value* state = (*joined)->find("structuredContent");
  EXPECT_EQ(state->find("info")->find("id")->as_string(), "work");
  const auto boxes = state->find("boxes")->as_array();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.begin()->find("id")->as_string(), "work:inbox");

  auto missing = rigs.hub.rt->spawn(tools::call(served, rigs.agents, caller, tool, nobody));
  ASSERT_TRUE(rigs.hub.submitted(2));
  rigs.hub.answer(rigs.hub.submissions()[1].id, Answer(Answer::Directory{page}));
  auto none = missing.blocking_join();
  ASSERT_TRUE(none);
  EXPECT_EQ(refusal_text(*none), "No account with that id.");
}

}  // namespace
}  // namespace orvel_server::agents::catalog
