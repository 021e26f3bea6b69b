// list_actions and set_actions over a profile's actions.json, through the
// tool dispatcher as an agent calls them.

#include "orvel_server/agents/actions/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tools.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::actions {
namespace {

namespace json = orvel_core::json;

const tools::Caller kManager{"claude-code", "Claude Code"};
const tools::Caller kReader{"zed", "Zed"};

constexpr std::string_view kPersons =
    R"({"actions":[{"id":"my.file","name":"File","target":"entry","effect":"read","run":{"url":"http://127.0.0.1:9/"}}]})";

struct ActionTools {
  orvel_testing::TempDir dir{"action-tools"};
  std::shared_ptr<Agents> agents;
  std::unique_ptr<orvel_core::task::Runtime> rt;

  ActionTools() {
    agents = Agents::make(dir.path());
    (void)agents->clients.seen("claude-code");
    (void)agents->clients.seen("zed");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Manage, true));
    rt = std::move(*orvel_core::task::Runtime::build({}));
    std::ofstream(dir.path() / "actions.json") << kPersons;
  }

  std::string file() {
    std::ifstream in(dir.path() / "actions.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The structured content, the refusal's text or the call's error.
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

std::vector<std::string> ids_of(const std::string& answer) {
  std::vector<std::string> ids;
  const auto parsed = json::parse(answer);
  for (const auto& row : parsed->find("actions")->as_array())
    ids.emplace_back(row.find("id")->as_string());
  return ids;
}

TEST(ActionTools, ListsTheBuiltInActionsFirst) {
  ActionTools t;
  EXPECT_EQ(ids_of(t.answer(kReader, "list_actions", "{}")),
            (std::vector<std::string>{"orvel.send-to-morvane", "orvel.copy-markdown", "my.file"}));
}

TEST(ActionTools, SetActionsOnlyClears) {
  ActionTools t;
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"actions":[]})", "refusal: Set confirm to true to replace the collection."},
      {R"({"actions":[],"confirm":false})", "refusal: Set confirm to true to replace the collection."},
      {R"({"actions":[],"confirm":"true"})", "refusal: Set confirm to true to replace the collection."},
      {R"({"actions":[{"id":"a.b","name":"X","target":"entry","effect":"read","run":{"url":"http://127.0.0.1/"}}],"confirm":true})",
       "refusal: Installing executable hooks and actions requires the person's local configuration."},
      {R"({"actions":{},"confirm":true})",
       "refusal: Installing executable hooks and actions requires the person's local configuration."},
      {R"({"confirm":true})",
       "refusal: Installing executable hooks and actions requires the person's local configuration."},
      {R"({"actions":[],"confirm":true,"more":1})",
       "call failure: actions.json has no \"more\"; it takes \"actions\"."},
  };
  for (const auto& [arguments, want] : refused) {
    EXPECT_EQ(t.answer(kManager, "set_actions", arguments), want) << arguments;
    EXPECT_EQ(t.file(), kPersons) << arguments;
  }
  EXPECT_EQ(t.answer(kReader, "set_actions", R"({"actions":[],"confirm":true})"),
            "refusal: Changing the setup is off for Zed on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".");
  EXPECT_EQ(t.file(), kPersons);

  auto cleared = t.answer(kManager, "set_actions", R"({"actions":[],"confirm":true})");
  EXPECT_EQ(ids_of(cleared), (std::vector<std::string>{"orvel.send-to-morvane", "orvel.copy-markdown"}));
  EXPECT_EQ(t.file(), "{\n  \"actions\": []\n}");
  EXPECT_EQ(ids_of(t.answer(kReader, "list_actions", "{}")).size(), 2u);
}

TEST(ActionTools, AFailedSaveKeepsTheFile) {
  ActionTools t;
  // A folder where the temporary file goes makes the save fail.
  std::filesystem::create_directory(t.dir.path() / "actions.tmp");
  EXPECT_EQ(t.answer(kManager, "set_actions", R"({"actions":[],"confirm":true})"),
            "refusal: The actions couldn't be saved on this computer.");
  EXPECT_EQ(t.file(), kPersons);
}

}  // namespace
}  // namespace orvel_server::agents::actions
