// The reading tools as an agent calls them, against a scripted engine.

#include "orvel_server/agents/reading.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/hooks/log.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents {
namespace {

namespace json = orvel_core::json;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;

TEST(ReadingTools, AConversationIdAHookGivesReadsWithoutItsAccount) {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
  auto agents = Agents::make(front.dir.path() / "profile");
  std::shared_ptr<const http::Served> served = front.served;

  // What a hook tells an agent names the conversation by its own id.
  hooks::Firing firing;
  firing.conversation = "T7";
  firing.account = "home";
  firing.from = "Ann";
  firing.subject = "Plans";
  hooks::Hook hook;
  EXPECT_NE(hooks::told(hook, firing).find("Conversation T7. Read it with Tovra's read_conversation tool."),
            std::string::npos);

  const std::string tool = "read_conversation";
  const json::Value args = *json::parse(R"({"conversation":"T7"})");
  auto pending = hub.rt->spawn(tools::call(served, agents, tools::Caller{"zed", "Zed"}, tool, args));
  ASSERT_TRUE(hub.submitted(1));
  ASSERT_TRUE(std::holds_alternative<cmd::Directory>(hub.submissions()[0].command.v));
  orvel_api::accounts::DirectoryPage directory;
  directory.accounts.resize(2);
  directory.accounts[0].info.id = "work";
  directory.accounts[1].info.id = "home";
  hub.answer(hub.submissions()[0].id, Answer(Answer::Directory{directory}));
  // The first account holds no such conversation; the second does.
  auto tail = [&](std::size_t n, std::string_view account, bool holds) {
    ASSERT_TRUE(hub.submitted(n + 1));
    const auto submitted = hub.submissions();
    const auto* asked = std::get_if<cmd::ReaderTail>(&submitted[n].command.v);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->key, orvel_api::list::Key(std::string(account), "T7"));
    orvel_api::reader::ReaderPage page;
    page.key = asked->key;
    page.title = "Plans";
    if (holds) {
      page.messages.resize(1);
      page.messages[0].header.id = "m1";
      page.messages[0].header.text = "See you";
      page.messages[0].content = orvel_api::reader::ContentState::Loaded{};
    }
    hub.answer(submitted[n].id, Answer(Answer::Reader{page}));
  };
  tail(1, "work", false);
  tail(2, "home", true);
  tail(3, "home", true);  // the conversation's page itself
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  const json::Value* read = (*joined)->find("structuredContent");
  ASSERT_NE(read, nullptr) << json::to_text(**joined);
  EXPECT_EQ(read->find("conversation")->as_string(), "thread:home:T7");
  EXPECT_EQ(read->find("messages")->as_array().begin()->find("text")->as_string(), "See you");
}

TEST(ReadingTools, AConversationsOwnIdWithItsAccountReadsThatConversation) {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  front.served->hub = std::make_shared<hub::Hub>(*hub.hub);
  auto agents = Agents::make(front.dir.path() / "profile");
  std::shared_ptr<const http::Served> served = front.served;
  const std::string tool = "read_conversation";

  // As the new mail feed and a hook's payload give it: the id beside its account.
  const json::Value args = *json::parse(R"({"conversation":"T7","account":"home","max_chars":200})");
  auto pending = hub.rt->spawn(tools::call(served, agents, tools::Caller{"zed", "Zed"}, tool, args));
  ASSERT_TRUE(hub.submitted(1));
  const auto submitted = hub.submissions();
  const auto* asked = std::get_if<cmd::ReaderTail>(&submitted[0].command.v);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->key, orvel_api::list::Key("home", "T7"));
  orvel_api::reader::ReaderPage page;
  page.key = asked->key;
  page.title = "Plans";
  page.messages.resize(1);
  page.messages[0].header.id = "m1";
  page.messages[0].header.text = "See you";
  page.messages[0].content = orvel_api::reader::ContentState::Loaded{};
  hub.answer(submitted[0].id, Answer(Answer::Reader{page}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  const json::Value* read = (*joined)->find("structuredContent");
  ASSERT_NE(read, nullptr) << json::to_text(**joined);
  EXPECT_EQ(read->find("conversation")->as_string(), "thread:home:T7");
  EXPECT_EQ(read->find("subject")->as_string(), "Plans");
  EXPECT_EQ(hub.submissions().size(), 1u);

  // A row's id names its own account: another one beside it names nothing.
  {
    std::lock_guard held(hub.script->m);
    hub.script->refuse_full = 100;
  }
  const json::Value other = *json::parse(R"({"conversation":"thread:home:T7","account":"work"})");
  auto refused = hub.rt->block_on(tools::call(served, agents, tools::Caller{"zed", "Zed"}, tool, other));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->find("isError")->as_bool());
  EXPECT_EQ(refused->find("content")->as_array().begin()->find("text")->as_string(),
            "No conversation with that id. Use an id from list_conversations or search_mail.");
  std::lock_guard held(hub.script->m);
  EXPECT_EQ(hub.script->refuse_full, 100u);
  EXPECT_EQ(hub.script->submitted.size(), 1u);
}

}  // namespace
}  // namespace orvel_server::agents
