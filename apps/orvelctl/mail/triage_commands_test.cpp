// The triage commands against scripted answers, and on a synced
// demonstration profile.

#include "orvelctl/mail/triage_commands.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/compose.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace triage_commands_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::SenderChoiceKind;
using orvel_api::answer::SenderGroup;
using orvel_api::fault::Fault;
using orvel_api::reader::UnsubscribeHow;
using testing::FakeLink;
using testing::main_with;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& o) {
  return o ? std::string() : o.error();
}

SenderGroup group(std::string account, std::string sender, std::string name, std::size_t n) {
  SenderGroup g;
  g.account = std::move(account);
  g.sender = std::move(sender);
  g.name = std::move(name);
  g.conversations.assign(n, "c");
  g.unread = 1;
  return g;
}

TEST(SendersCommand, GroupsThenTheirCountAndTime) {
  auto offered = group("a", "n@x", "The \"News\"", 3);
  offered.unsubscribe.emplace("m", "c", orvel_api::mail::Unsubscribe{});
  FakeLink link;
  link.answers.push_back(Answer(Answer::SenderGroups{{offered, group("b", "p@y", "P", 1)}}));
  ASSERT_EQ(outcome(senders(link, words_of({"senders"}))), "");
  EXPECT_EQ(link.asked, std::vector<cmd::Command>{cmd::SenderGroups{}});
  const auto text = link.text();
  const std::string lines =
      "a n@x conversations=3 unread=1 unsubscribe=true name=\"The \\\"News\\\"\"\n"
      "b p@y conversations=1 unread=1 unsubscribe=false name=\"P\"\n"
      "groups=2 ms=";
  EXPECT_TRUE(text.starts_with(lines)) << text;

  FakeLink other;
  other.answers.push_back(Answer(Answer::NoChange{}));
  ASSERT_EQ(outcome(senders(other, words_of({"senders"}))), "");
  EXPECT_EQ(other.text(), "senders=NoChange\n");

  FakeLink silent;  // never answers
  EXPECT_EQ(outcome(senders(silent, words_of({"senders"}))), "engine request timed out");
  EXPECT_EQ(outcome(senders(silent, words_of({"senders", "x"}))), kUsageText);
}

TEST(ScreenedCommand, HeldSendersThenTheSwitch) {
  struct Case {
    FakeLink::Result answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Answer(Answer::Screened{true, {group("a", "s@x", "S \"q\"", 2)}}),
       "a s@x conversations=2 name=\"S \\\"q\\\"\"\nscreener=on senders=1\n"},
      {Answer(Answer::Screened{false, {}}), "screener=off senders=0\n"},
      {Answer(Answer::Count{1}), "screened=Count(1)\n"},
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.answers.push_back(c.answer);
    ASSERT_EQ(outcome(screened(link, words_of({"screened"}))), "");
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(link.asked, std::vector<cmd::Command>{cmd::ScreenedSenders{}});
  }
  FakeLink link;
  EXPECT_EQ(outcome(screened(link, words_of({"screened", "x"}))), kUsageText);
  EXPECT_TRUE(link.asked.empty());
}

TEST(ChoiceCommands, ScreenerAndSenderEchoTheRequest) {
  using Run = Outcome (*)(Link&, Words);
  struct Case {
    Run run;
    std::vector<std::string> words;
    std::string outcome;
    std::string text;
    std::optional<cmd::Command> sent;
  };
  const std::vector<Case> cases = {
      {screener, words_of({"screener", "on"}), "", "screener=on\n", cmd::Screener{true}},
      {screener, words_of({"screener", "off"}), "", "screener=off\n", cmd::Screener{false}},
      {screener, words_of({"screener", "ON"}), "screener on|off", "", {}},
      {screener, words_of({"screener"}), kUsageText, "", {}},
      {sender, words_of({"sender", "A", "S", "none"}), "", "sender=S choice=None\n",
       cmd::SenderChoice{"A", "S", std::nullopt}},
      {sender, words_of({"sender", "A", "S", "keep"}), "", "sender=S choice=Some(Keep)\n",
       cmd::SenderChoice{"A", "S", SenderChoiceKind::Keep}},
      {sender, words_of({"sender", "A", "S", "yes"}), "", "sender=S choice=Some(Yes)\n",
       cmd::SenderChoice{"A", "S", SenderChoiceKind::Yes}},
      {sender, words_of({"sender", "A", "S", "no"}), "", "sender=S choice=Some(No)\n",
       cmd::SenderChoice{"A", "S", SenderChoiceKind::No}},
      {sender, words_of({"sender", "A", "S", "No"}), "sender ACCOUNT ADDRESS keep|yes|no|none", "",
       {}},
      {sender, words_of({"sender", "A", "S"}), kUsageText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeLink link;
    link.answers.push_back(Answer(Answer::Count{9}));  // never read
    EXPECT_EQ(outcome(c.run(link, c.words)), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.asked.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(link.asked[0], *c.sent);
    }
  }
  FakeLink silent;
  EXPECT_EQ(outcome(screener(silent, words_of({"screener", "on"}))), "engine request timed out");
  EXPECT_EQ(silent.text(), "");
}

TEST(UnsubscribeCommand, PrintsTheAnswerOrTheRefusal) {
  orvel_api::mail::Outgoing held;
  held.id = 31;
  held.state = "queued";
  auto waiting = held;
  waiting.waiting = orvel_api::mail::Waiting{orvel_domain::statics::Kept("offline"), std::nullopt};
  struct Case {
    std::string name;
    std::vector<std::optional<orvel_api::answer::Event>> events;
    std::optional<std::pair<std::size_t, Fault>> refuse;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sent by mail", {testing::reply(100, Answer::Submission{held})}, {},
       "unsubscribe=mail action_id=31 state=queued waiting=None\n"},
      {"waiting", {testing::reply(100, Answer::Submission{waiting})}, {},
       "unsubscribe=mail action_id=31 state=queued waiting=Some(\"offline\")\n"},
      {"another answer, after a reply to someone else",
       {testing::reply(7, Answer::Count{1}), testing::reply(100, Answer::NoChange{})}, {},
       "unsubscribe=NoChange\n"},
      {"timed out", {}, {}, "unsubscribe refused=\"engine request timed out\"\n"},
      {"the reply is a fault", {testing::failed_reply(100, Fault(Fault::Invalid{}))}, {},
       "unsubscribe refused=" + orvel_core::json::debug_text(Fault(Fault::Invalid{})) + "\n"},
      {"refused at submission", {}, std::pair<std::size_t, Fault>{0, Fault(Fault::Closed{})},
       "unsubscribe refused=" + orvel_core::json::debug_text(Fault(Fault::Closed{})) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.events.assign(c.events.begin(), c.events.end());
    link.refuse = c.refuse;
    EXPECT_EQ(outcome(unsubscribe(link, words_of({"unsubscribe", "A", "T", "M", "mail"}))), "");
    EXPECT_EQ(link.text(), c.text);
    ASSERT_EQ(link.submitted.size(), 1u);
    EXPECT_EQ(link.submitted[0],
              cmd::Command(cmd::Unsubscribe{orvel_api::list::Key("A", "T"), "M", UnsubscribeHow::Mail}));
  }
  const std::vector<std::pair<std::string, std::optional<UnsubscribeHow>>> ways = {
      {"one-click", UnsubscribeHow::OneClick}, {"mail", UnsubscribeHow::Mail},
      {"agent", UnsubscribeHow::Agent},        {"Mail", std::nullopt},
      {"web", std::nullopt},
  };
  for (const auto& [way, how] : ways) {
    SCOPED_TRACE(way);
    FakeLink link;
    auto got = unsubscribe(link, words_of({"unsubscribe", "A", "T", "M", way.c_str()}));
    if (!how) {
      EXPECT_EQ(outcome(got), "unsubscribe ACCOUNT THREAD MESSAGE one-click|mail|agent");
      EXPECT_TRUE(link.submitted.empty());
      continue;
    }
    ASSERT_EQ(link.submitted.size(), 1u);
    EXPECT_EQ(std::get<cmd::Unsubscribe>(link.submitted[0].v).how, *how);
  }
  FakeLink link;
  EXPECT_EQ(outcome(unsubscribe(link, words_of({"unsubscribe", "A", "T", "M"}))), kUsageText);
}

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, TriageWordsRunAgainstTheEngine) {
  for (const char* word : {"on", "off"}) {
    auto r = main_with(dir(), {"screener", word});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("screener=") + word + "\n");
  }
  // A refused unsubscribe still ends with success.
  auto refused = main_with(dir(), {"unsubscribe", "nobody", "none", "none", "one-click"});
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_TRUE(refused.out.starts_with("unsubscribe")) << refused.out;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"screener", "ON"}, "orvelctl: screener on|off\n"},
      {{"sender", "A", "S", "maybe"}, "orvelctl: sender ACCOUNT ADDRESS keep|yes|no|none\n"},
      {{"senders", "x"}, "orvelctl: " + kUsageText + "\n"},
      {{"screened", "x"}, "orvelctl: " + kUsageText + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = main_with(dir(), c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace triage_commands_test
}  // namespace orvelctl::engine
