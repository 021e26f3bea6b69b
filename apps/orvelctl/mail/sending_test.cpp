// The choice of a mail word's handler, the shared draft and outgoing lines,
// the answer checks and option lookup.

#include "orvelctl/mail/sending.hpp"

#include <gtest/gtest.h>

#include "orvel_api/command/compose.hpp"
#include "orvelctl/mail/sending_testing.hpp"

namespace orvelctl::engine::sending {
namespace sending_test {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using testing::Bench;
using testing::error_of;

const std::string kNo(kUnsupported);

TEST(SendingFrame, WordsAndCountsNoRowTakesSendNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"compose"},
      {"later-now", "x"},
      {"no-such-word"},
      {"draft-show"},
      {"draft-show", "d", "--files", "--wait", "x"},
      {"draft-show", "d", "--wait"},
      {"draft-show", "d", "--recipients", "--parts"},
      {"draft-discard", "d", "3", "--confirm"},
      {"draft-list"},
      {"draft-list", "a", "b"},
      {"attach", "d"},
      {"attach-part", "d", "a", "e"},
      {"send-later", "d", "1"},
      {"outgoing", "1", "--other"},
      {"outgoing", "1", "x", "--sync-first"},
      {"identities", "a", "x"},
      {"send-check", "a"},
      // fixture-only words on a profile that is not one
      {"submit", "d", "1"},
      {"retry-send", "1"},
      {"release", "1"},
      {"send-watch", "1"},
      {"send-follow", "1"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Bench b;
    EXPECT_EQ(error_of(dispatch(b.desk, words)), kNo);
    EXPECT_TRUE(b.fake.asked.empty());
    EXPECT_TRUE(b.fake.submitted.empty());
    EXPECT_EQ(b.text(), "");
  }
}

TEST(SendingFrame, FixtureWordsRunOnAFixtureProfile) {
  Bench b;
  b.desk.fixture = true;
  orvel_api::mail::Outgoing o;
  o.id = 7;
  o.state = "held";
  o.filing = "pending";
  b.fake.answers.push_back(testing::submission(o));
  ASSERT_EQ(error_of(b.run({"submit", "d1", "4"})), "");
  ASSERT_EQ(b.fake.asked.size(), 1u);
  EXPECT_EQ(b.fake.asked[0], cmd::Command(cmd::SendDraft{"d1", 4}));
  EXPECT_EQ(b.text(), "action_id=7 state=held filing=pending\n");
}

TEST(SendingFrame, DraftLine) {
  orvel_mail::Draft d;
  d.id = "d1";
  d.revision = 3;
  d.mode = orvel_mail::Mode::ReplyAll;
  d.fields.to = {"a@x", "b@x"};
  d.fields.bcc = {"c@x"};
  d.fields.body = "héllo\n\n> q";
  d.quote = "> q";
  std::ostringstream out;
  print_draft(out, d);
  EXPECT_EQ(out.str(),
            "draft=d1 revision=3 mode=ReplyAll to=2 cc=0 bcc=1 body_bytes=11 from=default thread=- "
            "server=Local other=-\n");
  d.from = "me@x";
  d.thread = "t9";
  d.other_version = "v2";
  d.server = orvel_mail::DraftServer::Saved{5, 900};
  std::ostringstream again;
  print_draft(again, d);
  EXPECT_EQ(again.str(),
            "draft=d1 revision=3 mode=ReplyAll to=2 cc=0 bcc=1 body_bytes=11 from=me@x thread=t9 "
            "server=Saved { revision: 5, at_ms: 900 } other=v2\n");
}

TEST(SendingFrame, StatusLines) {
  struct Case {
    std::optional<std::int64_t> scheduled, released;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{}, {}, "action_id=4 state=accepted filing=done\n"},
      {{}, 50, "action_id=4 state=accepted filing=done\n"},
      {1000, {},
       "action_id=4 state=accepted filing=done\n  scheduled_ms=Some(1000) released_ms=None late_ms=None\n"},
      {1000, 997,
       "action_id=4 state=accepted filing=done\n  scheduled_ms=Some(1000) released_ms=Some(997) late_ms=Some(0)\n"},
      {1000, 1250,
       "action_id=4 state=accepted filing=done\n  scheduled_ms=Some(1000) released_ms=Some(1250) late_ms=Some(250)\n"},
  };
  for (const auto& c : cases) {
    orvel_api::mail::Outgoing o;
    o.id = 4;
    o.state = "accepted";
    o.filing = "done";
    o.scheduled_ms = c.scheduled;
    o.released_ms = c.released;
    std::ostringstream out;
    status(out, o);
    EXPECT_EQ(out.str(), c.lines);
  }
}

TEST(SendingFrame, WaitHoldSleepsPastTheDueTimeOfAHeldMessageOnly) {
  struct Case {
    std::string state;
    std::int64_t due;
    std::chrono::milliseconds slept;
  };
  const std::vector<Case> cases = {
      {"held", 1'700'000'005'000, std::chrono::milliseconds(5001)},
      {"held", 1'699'999'000'000, std::chrono::milliseconds(1)},
      {"scheduled", 1'700'000'005'000, std::chrono::milliseconds(0)},
      {"Held", 1'700'000'005'000, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    orvel_api::mail::Outgoing o;
    o.state = c.state;
    o.due_ms = c.due;
    wait_hold(clock, o);
    EXPECT_EQ(clock.slept, c.slept) << c.state << ' ' << c.due;
  }
}

TEST(SendingFrame, AnswerChecks) {
  EXPECT_EQ(draft(Answer::Removed{}).error(), "invalid draft reply");
  EXPECT_EQ(outgoing(Answer::Removed{}).error(), "invalid submission reply");
  EXPECT_EQ(outgoing(testing::draft_answer({})).error(), "invalid submission reply");
  orvel_mail::Draft d;
  d.id = "x";
  EXPECT_EQ(draft(testing::draft_answer(d))->id, "x");
}

TEST(SendingFrame, OptionLookupAndQuotedForm) {
  const std::vector<std::string> w = {"--name", "a", "--mime", "--name", "b", "--last"};
  EXPECT_EQ(look_up(w, "--name"), std::optional<std::string_view>("a"));
  EXPECT_EQ(look_up(w, "--mime"), std::optional<std::string_view>("--name"));
  EXPECT_EQ(look_up(w, "--last"), std::nullopt);
  EXPECT_EQ(look_up(w, "--none"), std::nullopt);
  EXPECT_EQ(in_quotes("a\"b\\c\nd\re\tf\x01"), R"("a\"b\\c\nd\re\tf\u{1}")");
  EXPECT_EQ(in_quotes("Grüße"), "\"Grüße\"");
}

}  // namespace sending_test
}  // namespace orvelctl::engine::sending

namespace orvelctl::engine::sending {
namespace sending_test {

// The words run by the program itself, with the engine started on a synced
// demonstration profile.
class DemoSending : public engine::testing::SyncedDemo {
 protected:
  engine::testing::Ran run(std::initializer_list<const char*> w) {
    return engine::testing::main_with(dir(), engine::testing::words_of(w));
  }
  std::string value(const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) return "";
    const auto from = at + key.size() + 1;
    return line.substr(from, line.find_first_of(" \n", from) - from);
  }
};

TEST_F(DemoSending, DraftsAreWrittenAndAStaleRevisionChangesNothing) {
  auto compose = run({"mail", "compose", "personal"});
  ASSERT_EQ(compose.code, 0) << compose.err;
  const std::string id = value(compose.out, "draft");
  const std::string rev = value(compose.out, "revision");
  ASSERT_FALSE(id.empty()) << compose.out;
  EXPECT_NE(compose.out.find(" mode=New to=0 cc=0 bcc=0 body_bytes=0 "), std::string::npos) << compose.out;

  auto saved = engine::testing::main_with(dir(), {"mail", "draft-save", id, rev, "--to", "ann@example.com", "--cc", "bo@example.com",
                                 "--subject", "Grüße"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  const std::string next = value(saved.out, "revision");
  EXPECT_NE(next, rev);
  EXPECT_NE(saved.out.find(" to=1 cc=1 bcc=0 "), std::string::npos) << saved.out;

  auto shown = engine::testing::main_with(dir(), {"mail", "draft-show", id, "--recipients"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "to=[\"ann@example.com\"] cc=[\"bo@example.com\"] bcc=[]\n");

  // The old revision again: refused, and the draft stays as it was.
  auto stale = engine::testing::main_with(dir(), {"mail", "draft-save", id, rev, "--to", "other@example.com"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_TRUE(stale.err.starts_with("orvelctl: ")) << stale.err;
  auto after = engine::testing::main_with(dir(), {"mail", "draft-show", id});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(value(after.out, "revision"), next);
  EXPECT_NE(after.out.find(" to=1 cc=1 "), std::string::npos) << after.out;

  auto listed = run({"mail", "draft-list", "personal"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("draft=" + id + "\n"), std::string::npos) << listed.out;
}

TEST_F(DemoSending, RefusedShapesReachNoEngineWord) {
  const std::string no = "orvelctl: " + std::string(kUnsupported) + "\n";
  engine::testing::expect_refused(
      dir(), {
                 {{"mail", "compose"}, no},
                 {{"mail", "later-now", "x"}, no},
                 {{"mail", "submit", "d", "1"}, no},
                 {{"mail", "release", "1"}, no},
                 {{"mail", "draft-show", "d", "--wait"}, no},
                 {{"mail", "draft-discard", "d", "1"},
                  "orvelctl: Add --confirm to confirm this destructive command. Nothing was changed.\n"},
                 {{"mail", "outgoing", "x"}, "orvelctl: invalid digit found in string\n"},
             });
}

}  // namespace sending_test
}  // namespace orvelctl::engine::sending
