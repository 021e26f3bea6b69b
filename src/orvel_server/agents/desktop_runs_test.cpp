// The preference, layout, theme, feedback and relayed controls, called the
// way an agent calls them: through the tool dispatcher and the call frame.

#include "orvel_server/agents/desktop_runs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;
using orvel_api::answer::Answer;

const tools::Caller kManager{"claude-code", "Claude Code"};
const tools::Caller kReader{"zed", "Zed"};

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  fs::path profile = front.dir.path() / "profile";
  std::shared_ptr<Agents> agents;

  explicit Rigs(std::string_view stored = {}) {
    front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
    front.served->version = "1.4.2 \u00b7 build 77";
    fs::create_directories(profile);
    if (!stored.empty()) std::ofstream(profile / "desktop-preferences.json") << stored;
    agents = Agents::make(profile);
    (void)agents->clients.seen("claude-code");
    (void)agents->clients.seen("zed");
    EXPECT_TRUE(agents->clients.set("claude-code", Tier::Manage, true));
  }

  tools::CallResult run(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = *json::parse(arguments);
    return hub.rt->block_on(tools::call(served, agents, caller, tool, args));
  }
  std::string answer(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    auto r = run(caller, name, arguments);
    if (!r) return "call failure: " + r.error().message;
    if (r->find("isError")->as_bool())
      return "refusal: " + std::string(r->find("content")->as_array().begin()->find("text")->as_string());
    return json::to_text(*r->find("structuredContent"));
  }
  // Runs a control that asks the engine for the accounts, answering it.
  std::string with_accounts(std::string_view name) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = *json::parse("{}");
    const std::size_t before = hub.submissions().size();
    auto pending = hub.rt->spawn(tools::call(served, agents, kReader, tool, args));
    EXPECT_TRUE(hub.submitted(before + 1));
    orvel_api::accounts::DirectoryPage page;
    page.accounts.resize(1);
    page.accounts[0].info.id = "work";
    hub.answer(hub.submissions()[before].id, Answer(Answer::Directory{page}));
    auto joined = pending.blocking_join();
    if (!joined || !*joined) return "(failed)";
    return json::to_text(*(*joined)->find("structuredContent"));
  }
};

TEST(PreferenceControls, ReadAndSetOneKey) {
  Rigs r;
  EXPECT_EQ(r.answer(kReader, "get_notify", "{}"), R"({"revision":0,"value":"People"})");
  EXPECT_EQ(r.answer(kReader, "get_theme", "{}"), R"({"revision":0,"value":"morvane"})");
  EXPECT_EQ(r.answer(kReader, "get_pinned_labels", "{}"), R"({"revision":0,"value":[]})");
  EXPECT_EQ(r.answer(kManager, "set_notify", R"({"value":"Off"})"), R"({"revision":1,"value":"Off"})");
  EXPECT_EQ(r.answer(kManager, "set_notify", R"({"value":"Off"})"), R"({"revision":1,"value":"Off"})");
  EXPECT_EQ(r.answer(kManager, "set_notify", R"({"value":"off"})"),
            "call failure: Invalid arguments for set_notify; see its input schema.");
  EXPECT_EQ(r.answer(kManager, "set_tab", R"({"value":null})"), R"({"revision":2,"value":null})");
  EXPECT_EQ(r.answer(kReader, "get_tab", "{}"), R"({"revision":2,"value":null})");
  EXPECT_EQ(r.answer(kManager, "set_pinned_labels", R"({"value":["work:inbox"],"confirm":true})"),
            R"({"revision":3,"value":["work:inbox"]})");
  EXPECT_EQ(r.answer(kManager, "set_pinned_labels", R"({"value":["work:inbox"],"confirm":true})"),
            R"({"revision":3,"value":["work:inbox"]})");
  EXPECT_EQ(r.answer(kManager, "set_theme", R"({"value":"slate"})"), R"({"revision":4,"value":"slate"})");
  EXPECT_EQ(r.answer(kManager, "set_theme", R"({"value":"dusk"})"),
            "refusal: No theme with that id; list_themes lists them.");
  EXPECT_EQ(r.answer(kManager, "set_theme", R"({"value":"Slate"})"),
            "call failure: Invalid arguments for set_theme; see its input schema.");
  // set_theme leaves the accent alone.
  EXPECT_EQ(r.answer(kReader, "get_accent", "{}"), R"({"revision":4,"value":"blue"})");
}

TEST(PreferenceControls, ConfirmRowsAndTheStoresOwnRules) {
  Rigs r;
  EXPECT_EQ(r.answer(kManager, "set_splits", R"({"value":[]})"),
            "refusal: Set confirm to true to make this change. Nothing was changed.");
  EXPECT_EQ(r.answer(kManager, "set_splits",
                     R"({"confirm":true,"value":[{"id":"s1","name":"a","query":"x"},{"id":"s1","name":"b","query":"y"}]})"),
            "refusal: Invalid desktop preference.");
  std::string many = R"({"confirm":true,"value":[)";
  for (int i = 1; i <= 257; ++i)
    many += std::string(i > 1 ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","name":"n","query":"q"})";
  many += "]}";
  EXPECT_EQ(r.answer(kManager, "set_splits", many),
            "call failure: Invalid arguments for set_splits; see its input schema.");
  EXPECT_EQ(r.answer(kManager, "set_signatures", R"({"confirm":true,"value":{"Me@example.com":{"text":"x"}}})"),
            "refusal: Invalid desktop preference.");
  EXPECT_EQ(r.answer(kManager, "set_signatures", R"({"confirm":true,"value":{"me@example.com":{"text":"x"}}})"),
            R"({"revision":1,"value":{"me@example.com":{"text":"x"}}})");
  EXPECT_EQ(r.answer(kManager, "set_signatures", R"({"confirm":true,"value":{}})"), R"({"revision":2,"value":{}})");
}

TEST(PreferenceControls, ReadersMayReadButNotSet) {
  Rigs r;
  EXPECT_EQ(r.answer(kReader, "get_density", "{}"), R"({"revision":0,"value":"default"})");
  EXPECT_TRUE(r.answer(kReader, "list_themes", "{}").starts_with("{"));
  const std::string off =
      "refusal: Changing the setup is off for Zed on this computer. The person can allow it with \"orvelctl agents allow CLIENT manage\".";
  EXPECT_EQ(r.answer(kReader, "set_density", R"({"value":"roomy"})"), off);
  EXPECT_EQ(r.answer(kReader, "install_theme", R"({"id":"x","theme":{"name":"x"}})"), off);
  EXPECT_EQ(r.answer(kReader, "get_density", "{}"), R"({"revision":0,"value":"default"})");
}

TEST(PreferenceControls, StoredBooleanBadgeAndUnreadableStore) {
  Rigs stored(R"({"revision":5,"values":{"badge":true}})");
  EXPECT_EQ(stored.answer(kReader, "get_badge", "{}"), R"({"revision":5,"value":"important"})");
  Rigs broken("not json");
  const std::string unreadable = "refusal: Tovra couldn't read its saved desktop preferences.";
  EXPECT_EQ(broken.answer(kReader, "get_notify", "{}"), unreadable);
  EXPECT_EQ(broken.answer(kManager, "set_notify", R"({"value":"All"})"), unreadable);
  EXPECT_EQ(broken.answer(kReader, "list_views", "{}"), unreadable);
  EXPECT_EQ(broken.answer(kReader, "list_themes", "{}"), unreadable);
}

TEST(LayoutAndThemeControls, ListViewsAndThemes) {
  Rigs r;
  EXPECT_EQ(r.answer(kReader, "list_views", "{}"),
            R"({"layout":"column","pinned_labels":[],"selected_tab":null,"splits":[],"tabs":["important","feed","other"]})");
  auto listed = json::parse(r.answer(kReader, "list_themes", "{}"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("selected")->as_string(), "morvane");
  EXPECT_EQ(listed->find("themes")->as_array().size(), 2u);
  EXPECT_EQ(r.answer(kManager, "install_theme", R"({"id":"dusk","theme":{"name":"Dusk","accent":"rose"}})"),
            R"({"file":"dusk.json","id":"dusk","name":"Dusk"})");
  EXPECT_TRUE(fs::exists(r.front.dir.path() / "themes" / "dusk.json"));
  EXPECT_EQ(r.answer(kManager, "set_theme", R"({"value":"dusk"})"), R"({"revision":1,"value":"dusk"})");
  EXPECT_EQ(r.answer(kManager, "set_tab", R"({"value":"feed"})"), R"({"revision":2,"value":"feed"})");
  listed = json::parse(r.answer(kReader, "list_themes", "{}"));
  EXPECT_EQ(listed->find("selected")->as_string(), "dusk");
  EXPECT_EQ(listed->find("themes")->as_array().size(), 3u);
  EXPECT_EQ(r.answer(kReader, "list_views", "{}"),
            R"({"layout":"column","pinned_labels":[],"selected_tab":"feed","splits":[],"tabs":["important","feed","other"]})");
}

TEST(FeedbackControls, DraftAndLinkNameTheThemeAndAppearance) {
  Rigs broken("{");
  auto draft = json::parse(broken.with_accounts("feedback_draft"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->find("to")->as_string(), "feedback@tovra.example");
  EXPECT_EQ(draft->find("subject")->as_string(), "Tovra feedback \u00b7 1.4.2");
  EXPECT_NE(draft->find("body")->as_string().find("Slate, follows the system"), std::string::npos)
      << draft->find("body")->as_string();

  Rigs own(R"({"revision":1,"values":{"theme":"dusk","appearance":"dark"}})");
  auto link = json::parse(own.with_accounts("issue_url"));
  ASSERT_TRUE(link);
  const std::string url(link->find("url")->as_string());
  EXPECT_TRUE(url.starts_with("https://tovra.example/issues/new")) << url;
  EXPECT_NE(url.find("Own%20theme%2C%20dark"), std::string::npos) << url;
}

// The feedback controls ask for the accounts, then read the log on a blocking
// thread; each refusal names which of them failed.
TEST(FeedbackControls, RefusalsOfTheAccountsAndOfTheLog) {
  using orvel_api::fault::Fault;
  auto answered = [](Rigs& r, std::string_view name, hub::AnswerResult answer) {
    std::shared_ptr<const http::Served> served = r.front.served;
    const std::string tool(name);
    const json::Value args = *json::parse("{}");
    const std::size_t before = r.hub.submissions().size();
    auto pending = r.hub.rt->spawn(tools::call(served, r.agents, kReader, tool, args));
    EXPECT_TRUE(r.hub.submitted(before + 1));
    const auto submitted = r.hub.submissions();
    EXPECT_TRUE(std::holds_alternative<orvel_api::command::Directory>(submitted[before].command.v));
    r.hub.answer(submitted[before].id, std::move(answer));
    auto joined = pending.blocking_join();
    if (!joined || !*joined) return std::string("(failed)");
    const json::Value& result = **joined;
    if (!result.find("isError")->as_bool()) return json::to_text(*result.find("structuredContent"));
    return "refusal: " + std::string(result.find("content")->as_array().begin()->find("text")->as_string());
  };
  for (std::string_view name : {"feedback_draft", "issue_url"}) {
    Rigs r;
    EXPECT_EQ(answered(r, name, orvel_core::Err(Fault(Fault::Invalid{}))),
              "refusal: Tovra couldn't do that with these arguments.")
        << name;
    EXPECT_EQ(answered(r, name, orvel_core::Err(Fault(Fault::Full{}))),
              "refusal: " + tools::fault_words(Fault(Fault::Full{})))
        << name;
    EXPECT_EQ(answered(r, name, Answer(Answer::Reader{orvel_api::reader::ReaderPage{}})),
              "refusal: Tovra couldn't read the accounts.")
        << name;
    // No blocking thread takes the reading of the log.
    r.hub.rt->blocking_pool().shutdown();
    orvel_api::accounts::DirectoryPage page;
    EXPECT_EQ(answered(r, name, Answer(Answer::Directory{page})), "refusal: Tovra couldn't read its log.") << name;
  }
}

TEST(RelayedControls, SignInRequestCarriesTheCallerAlone) {
  Rigs r;
  r.agents->desktop->wait = std::chrono::milliseconds(300);
  std::shared_ptr<const http::Served> served = r.front.served;
  const std::string tool = "latest_sign_in";
  const json::Value args = *json::parse("{}");
  auto pending = r.hub.rt->spawn(tools::call(served, r.agents, kManager, tool, args));
  std::optional<json::Value> message;
  for (int i = 0; i < 200 && !message; ++i) {
    message = r.agents->desktop->take();
    if (!message) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(json::to_text(*message->find("arguments")), R"({"client":"claude-code"})");
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  EXPECT_GT(message->find("expires_ms")->as_unsigned(), now_ms + 55'000);
  EXPECT_TRUE(r.agents->desktop->reply(message->find("id")->as_unsigned(), json::Value("123456")));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(json::to_text(*(*joined)->find("structuredContent")), R"("123456")");
  // The live view is the open desktop's to tell: current_view is relayed
  // too, and what the desktop answers comes back unchanged.
  const std::string view_tool = "current_view";
  auto viewing = r.hub.rt->spawn(tools::call(served, r.agents, kReader, view_tool, args));
  std::optional<json::Value> asked;
  for (int i = 0; i < 200 && !asked; ++i) {
    asked = r.agents->desktop->take();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->find("name")->as_string(), "current_view");
  const json::Value view = *json::parse(R"({"mailbox":"work:inbox","split":"s1","conversation":null})");
  EXPECT_TRUE(r.agents->desktop->reply(asked->find("id")->as_unsigned(), view));
  auto seen = viewing.blocking_join();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(json::to_text(*(*seen)->find("structuredContent")), json::to_text(view));
  EXPECT_EQ(r.answer(kReader, "current_view", "{}"), "refusal: No open desktop received this request.");
  // With no desktop open the relay's own words come back as a refusal.
  EXPECT_EQ(r.answer(kManager, "open_mailbox", R"({"mailbox":"work:inbox"})"),
            "refusal: No open desktop received this request.");
}

}  // namespace
}  // namespace orvel_server::agents
