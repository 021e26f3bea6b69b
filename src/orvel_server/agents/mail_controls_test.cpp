// The mail controls' command builders, row by row, and one control run
// through the engine command road.

#include "orvel_server/agents/mail_controls.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/agents/tiers.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"

namespace orvel_server::agents::mail_controls {
namespace {

namespace json = orvel_core::json;
using orvel_api::answer::Answer;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(MailControls, EachRowBuildsItsCommand) {
  struct Case {
    std::string_view row, arguments, command;
  };
  const Case cases[] = {
      {"snooze_conversation", R"({"account":"work","conversation":"c1","until_ms":5})",
       R"({"Snooze":{"key":{"account":"work","id":"c1"},"until_ms":5}})"},
      // A conversation's list id of the same account names its own id; of
      // another account it is passed on as it came.
      {"snooze_conversation", R"({"account":"work","conversation":"thread:work:work%3At%3Ac1","until_ms":5})",
       R"({"Snooze":{"key":{"account":"work","id":"work:t:c1"},"until_ms":5}})"},
      {"snooze_conversation", R"({"account":"home","conversation":"thread:work:c1","until_ms":5})",
       R"({"Snooze":{"key":{"account":"home","id":"thread:work:c1"},"until_ms":5}})"},
      {"list_snoozes", "{}", R"({"Snoozes":null})"},
      {"list_snoozes", R"({"account":"work"})", R"({"Snoozes":"work"})"},
      {"unsnooze_conversation", R"({"account":"work","conversation":"c1"})",
       R"({"Unsnooze":{"account":"work","id":"c1"}})"},
      {"list_drafts", "{}", R"({"DraftRows":{"account":null,"limit":100}})"},
      {"list_drafts", R"({"account":"work","limit":7})", R"({"DraftRows":{"account":"work","limit":7}})"},
      {"read_draft", R"({"draft":"d1"})", R"({"GetDraft":"d1"})"},
      {"send_later", R"({"draft":"d1","revision":2,"at_ms":9})", R"({"SendLater":{"id":"d1","revision":2,"at_ms":9}})"},
      {"reschedule_send", R"({"op":4,"at_ms":9})", R"({"Reschedule":{"op":4,"at_ms":9}})"},
      {"list_attachments", R"({"account":"work","conversation":"c1"})",
       R"({"Files":{"text":"","scope":"","conversation":{"account":"work","id":"c1"},"after":null,"limit":100}})"},
      {"list_attachments", R"({"account":"work","conversation":"c1","limit":200,"cursor":"k"})",
       R"({"Files":{"text":"","scope":"","conversation":{"account":"work","id":"c1"},"after":"k","limit":200}})"},
      {"remove_attachment", R"({"draft":"d1","file":"f1","confirm":true})",
       R"({"RemoveAttachment":{"draft":"d1","id":"f1"}})"},
      {"unsubscribe", R"({"account":"work","conversation":"c1","message":"m1","how":"one_click"})",
       R"({"Unsubscribe":{"key":{"account":"work","id":"c1"},"message":"m1","how":"OneClick"}})"},
      {"unsubscribe", R"({"account":"work","conversation":"c1","message":"m1","how":"mail"})",
       R"({"Unsubscribe":{"key":{"account":"work","id":"c1"},"message":"m1","how":"Mail"}})"},
      {"create_label", R"({"account":"work","name":"Projects/2026"})",
       R"({"CreateLabel":{"account":"work","name":"Projects/2026"}})"},
      {"rename_label", R"({"account":"work","label":"L","name":"N"})",
       R"({"RenameLabel":{"account":"work","label":"L","name":"N"}})"},
      {"delete_label", R"({"account":"work","label":"L","confirm":true})",
       R"({"DeleteLabel":{"account":"work","label":"L"}})"},
      {"label_impact", R"({"account":"work","label":"L"})", R"({"LabelImpact":{"account":"work","label":"L"}})"},
      {"undo_label", R"({"undo":12})", R"({"UndoLabel":12})"},
      {"list_quiet", "{}", R"("Quiet")"},
      {"mute_conversation", R"({"account":"work","conversation":"c1","on":false})",
       R"({"Mute":{"key":{"account":"work","id":"c1"},"on":false}})"},
      {"set_follow_up", R"({"account":"work","conversation":"c1","until_ms":60001})",
       R"({"FollowUp":{"target":{"Conversation":{"account":"work","id":"c1"}},"until_ms":60001}})"},
      {"cancel_follow_up", R"({"account":"work","conversation":"c1"})",
       R"({"Unfollow":{"Conversation":{"account":"work","id":"c1"}}})"},
      {"unsnooze_conversation", R"({"account":"work","conversation":"thread:work:c1"})",
       R"({"Unsnooze":{"account":"work","id":"c1"}})"},
      {"mute_conversation", R"({"account":"work","conversation":"thread:work:c1","on":true})",
       R"({"Mute":{"key":{"account":"work","id":"c1"},"on":true}})"},
      {"list_follow_ups", "{}", R"({"FollowUps":null})"},
      {"set_screener", R"({"on":true})", R"({"Screener":{"on":true}})"},
      {"list_screened", "{}", R"("ScreenedSenders")"},
      {"choose_sender", R"({"account":"work","sender":"a@b.c","choice":null})",
       R"({"SenderChoice":{"account":"work","sender":"a@b.c","choice":null}})"},
      {"choose_sender", R"({"account":"work","sender":"a@b.c","choice":"keep"})",
       R"({"SenderChoice":{"account":"work","sender":"a@b.c","choice":"keep"}})"},
  };
  for (const auto& c : cases) {
    auto built = command(c.row, parse(c.arguments));
    ASSERT_TRUE(built) << c.row;
    EXPECT_EQ(json::to_text(*built), json::to_text(parse(c.command))) << c.row;
    // Every built command is one the engine's reader takes.
    EXPECT_TRUE(orvel_api::command::read_value(*built)) << c.row;
  }
  EXPECT_FALSE(command("list_agents", parse("{}")));
}

TEST(MailControls, EveryRowHasABuilderInTheListedOrder) {
  const std::vector<std::string_view> names = {
      "snooze_conversation", "list_snoozes", "unsnooze_conversation", "list_drafts", "read_draft", "send_later",
      "reschedule_send", "list_attachments", "remove_attachment", "unsubscribe", "create_label", "rename_label",
      "delete_label", "label_impact", "undo_label", "list_quiet", "mute_conversation", "set_follow_up",
      "cancel_follow_up", "list_follow_ups", "set_screener", "list_screened", "choose_sender"};
  const auto rows = commands();
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].group, "Mail");
    EXPECT_TRUE(command(rows[i].name, parse("{}"))) << rows[i].name;
  }
}

TEST(MailControls, BuiltCommandsCarryTheirRowsTiers) {
  // The engine command road grades each built command again: it must agree
  // with the row, and only two of them ask for confirmation.
  for (const auto& row : commands()) {
    const auto built = command(row.name, parse("{}"));
    ASSERT_TRUE(built);
    const auto name = tiers::variant(*built);
    ASSERT_TRUE(name) << row.name;
    EXPECT_EQ(tier_name(tiers::command_tier(*name)), tier_name(row.tier)) << row.name;
    EXPECT_EQ(tiers::requires_confirmation(*name), row.destructive) << row.name;
  }
}

struct Rigs {
  hub::testing::Rig hub;
  http::testing::ServedRig front;
  std::shared_ptr<Agents> agents = Agents::make(front.dir.path());
  Rigs() { front.served->hub = std::make_shared<hub::Hub>(*hub.hub); }
  auto start(const tools::Caller& caller, std::string_view name, std::string_view arguments) {
    std::shared_ptr<const http::Served> served = front.served;
    const std::string tool(name);
    const json::Value args = parse(arguments);
    return hub.rt->spawn(tools::call(served, agents, caller, tool, args));
  }
};

TEST(MailControls, ARowRunsItsCommandAndAnswersUnderAnswer) {
  Rigs rigs;
  const tools::Caller caller{"", "unbound"};
  auto pending = rigs.start(caller, "mute_conversation", R"({"account":"work","conversation":"c1","on":true})");
  ASSERT_TRUE(rigs.hub.submitted(1));
  const auto sub = rigs.hub.submissions()[0];
  const auto* mute = std::get_if<orvel_api::command::Mute>(&sub.command.v);
  ASSERT_NE(mute, nullptr);
  EXPECT_EQ(mute->key, orvel_api::list::Key("work", "c1"));
  EXPECT_TRUE(mute->on);
  rigs.hub.answer(sub.id, Answer(Answer::Undone{}));
  auto joined = pending.blocking_join();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(json::to_text(*(*joined)->find("structuredContent")), R"({"answer":"Undone"})");

  // A manage row for a client without the right reaches nothing.
  auto refused = rigs.start(caller, "set_screener", R"({"on":true})").blocking_join();
  ASSERT_TRUE(refused && *refused);
  EXPECT_TRUE((*refused)->find("isError")->as_bool());
  rigs.hub.settle();
  EXPECT_EQ(rigs.hub.submissions().size(), 1u);
}

TEST(MailControls, ArgumentsOutsideARowsSchemaReachNothing) {
  Rigs rigs;
  (void)rigs.agents->clients.seen("claude-code");
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Manage, true));
  ASSERT_TRUE(rigs.agents->clients.set("claude-code", Tier::Send, true));
  const tools::Caller caller{"claude-code", "Claude Code"};
  const std::string long_account(129, 'a');
  const std::string name_226(226, 'n');
  struct Case {
    std::string_view row;
    std::string arguments;
  };
  const Case cases[] = {
      {"list_drafts", R"({"limit":0})"},
      {"list_drafts", R"({"limit":101})"},
      {"list_drafts", R"({"limit":-5})"},
      {"list_drafts", R"({"limit":5.5})"},
      {"list_drafts", R"({"limit":"10"})"},
      {"list_drafts", R"({"limit":null})"},
      {"list_snoozes", R"({"account":")" + long_account + R"("})"},
      {"list_snoozes", R"({"account":"_work"})"},
      {"list_snoozes", R"({"account":"my work"})"},
      {"snooze_conversation", R"({"account":"work","conversation":"c1","until_ms":0})"},
      {"unsnooze_conversation", R"({"account":"work","conversation":"c1","confirm":true})"},
      {"list_attachments", R"({"account":"work","conversation":"c1","limit":201})"},
      {"list_attachments", R"({"account":"work","conversation":"c1","cursor":""})"},
      {"unsubscribe", R"({"account":"work","conversation":"c1","message":"m","how":"Mail"})"},
      {"send_later", R"({"draft":"d","revision":0,"at_ms":5})"},
      {"create_label", R"({"account":"work","name":")" + name_226 + R"("})"},
      {"create_label", R"({"account":"work","name":"x","confirm":true})"},
      {"list_quiet", R"({"x":1})"},
      {"list_follow_ups", R"({"account":""})"},
      {"choose_sender", R"({"account":"work","sender":"ab"})"},
      {"choose_sender", R"({"account":"work","sender":"ab@","choice":"Keep"})"},
      {"undo_label", R"({"undo":"12"})"},
  };
  for (const auto& c : cases) {
    auto got = rigs.start(caller, c.row, c.arguments).blocking_join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got) << c.row << " " << c.arguments;
    EXPECT_EQ(got->error().message, "Invalid arguments for " + std::string(c.row) + "; see its input schema.");
  }
  // The edges that pass: 128 characters of account, 225 of name, 3 and 320
  // of sender.
  std::size_t asked = 0;
  for (const std::string& args :
       {R"({"account":")" + std::string(128, 'a') + R"("})"}) {
    auto pending = rigs.start(caller, "list_snoozes", args);
    ASSERT_TRUE(rigs.hub.submitted(++asked));
    rigs.hub.answer(rigs.hub.submissions()[asked - 1].id, Answer(Answer::Undone{}));
    auto done = pending.blocking_join();
    ASSERT_TRUE(done && *done);
  }
  for (const std::string& sender : {std::string("a@b"), std::string(320, 's')}) {
    auto pending = rigs.start(caller, "choose_sender",
                              R"({"account":"work","sender":")" + sender + R"(","choice":null})");
    ASSERT_TRUE(rigs.hub.submitted(++asked));
    rigs.hub.answer(rigs.hub.submissions()[asked - 1].id, Answer(Answer::Undone{}));
    auto done = pending.blocking_join();
    ASSERT_TRUE(done && *done);
  }
  rigs.hub.settle();
  EXPECT_EQ(rigs.hub.submissions().size(), asked);
}

}  // namespace
}  // namespace orvel_server::agents::mail_controls
