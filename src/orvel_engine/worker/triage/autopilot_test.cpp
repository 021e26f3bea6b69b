#include <gtest/gtest.h>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"

namespace orvel_engine::worker::autopilot_test {
namespace {

namespace cmd = orvel_api::command;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;
using testing::count;
using testing::DemoRig;
using testing::fault_text;
using testing::run;
using testing::text;

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    auto first = rig.worker->store.rules_book().rule_candidates(std::nullopt, 1, false);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_FALSE(first->empty());
    sender = first->front().facts.address;
    ASSERT_FALSE(sender.empty());
  }
  Worker& w() { return *rig.worker; }
  rules::Rule rule(bool on) {
    return rules::Rule{"r1", "", {rules::Condition::From{sender}}, {rules::Action::Star{}, rules::Action::Read{}},
                       std::nullopt, on, 1, 0};
  }
  rules::Autopilot page(const std::optional<Outcome>& got) {
    if (!got || !*got) {
      ADD_FAILURE() << text(got);
      return {};
    }
    auto* p = std::get_if<Answer::Autopilot>(&(**got).v);
    if (!p) ADD_FAILURE() << text(got);
    return p ? p->value : rules::Autopilot{};
  }
  std::string marks() {
    return std::to_string(count(w(), "SELECT count(*) FROM entries WHERE starred=1")) + " starred, " +
           std::to_string(count(w(), "SELECT count(*) FROM entries WHERE unread=1")) + " unread";
  }

  DemoRig rig{0};
  std::string sender;
};

// "<month> <day> <year>" of the local day `ms` falls on.
std::string date_text(std::int64_t ms) {
  static constexpr const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};
  const auto day = orvel_core::time::LocalClock::now().civil(ms);
  return std::string(kMonths[day.month - 1]) + " " + std::to_string(day.day) + " " + std::to_string(day.year);
}

TEST_F(Rules, PutRuleChecksAnEnabledRuleOnly) {
  // The owner's clock was made long ago: a reminder time is judged by the
  // time of the save all the same.
  const std::int64_t now = orvel_core::time::now_ms();
  constexpr std::int64_t kDay = 86'400'000;
  w().clock = orvel_core::time::LocalClock::system(now - 10 * kDay);
  rules::Rule past_reminder = rule(true);
  past_reminder.then = {rules::Action::Remind{date_text(now - 3 * kDay)}};
  rules::Rule no_action = rule(false);
  no_action.then.clear();
  struct Case {
    const char* name;
    rules::Rule rule;
    bool saved;
  };
  rules::Rule empty_from = rule(true);
  empty_from.when = {rules::Condition::From{"  "}};
  rules::Rule no_action_on = no_action;
  no_action_on.on = true;
  const std::vector<Case> cases = {
      {"off without actions", no_action, true},
      {"on without actions", no_action_on, false},
      {"an empty sender", empty_from, false},
      {"a reminder time already past", past_reminder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(w(), cmd::PutRule{c.rule});
    if (c.saved) {
      EXPECT_EQ(page(got).rules.size(), 1u);
    } else {
      EXPECT_EQ(text(got), fault_text(Fault(Fault::Invalid{})));
    }
  }
  // An older revision leaves the stored rule as it is.
  rules::Rule older = rule(false);
  older.revision = 0;
  older.said = "older";
  auto kept = page(run(w(), cmd::PutRule{older}));
  ASSERT_EQ(kept.rules.size(), 1u);
  EXPECT_EQ(kept.rules[0].said, "");
  EXPECT_TRUE(page(run(w(), cmd::DeleteRule{"r1"})).rules.empty());
  EXPECT_TRUE(page(run(w(), cmd::DeleteRule{"unknown"})).rules.empty());
  EXPECT_EQ(text(run(w(), cmd::RunRule{"r1"})), fault_text(Fault(Fault::Invalid{})));
}

TEST_F(Rules, ARunIsUndoneAfterARestart) {
  const std::string before = marks();
  auto tried = run(w(), cmd::DryRunRule{rule(false)});
  ASSERT_TRUE(tried && *tried) << text(tried);
  const auto& matches = std::get<Answer::RuleMatches>((**tried).v).value;
  ASSERT_GE(matches.total, 1u);
  EXPECT_LE(matches.keys.size(), 50u);
  EXPECT_GE(matches.scanned, matches.total);
  EXPECT_EQ(marks(), before);  // trying changes nothing

  ASSERT_EQ(page(run(w(), cmd::PutRule{rule(true)})).rules.size(), 1u);
  auto ran = page(run(w(), cmd::RunRule{"r1"}));
  ASSERT_EQ(ran.runs.size(), 1u);
  const auto firing = ran.runs[0].seq;
  EXPECT_TRUE(ran.runs[0].undoable);
  EXPECT_EQ(ran.runs[0].conversations, matches.total);
  EXPECT_NE(marks(), before);

  ASSERT_TRUE(rig.restart());
  auto undone = page(run(w(), cmd::UndoRuleRun{firing}));
  ASSERT_EQ(undone.runs.size(), 1u);
  EXPECT_TRUE(undone.runs[0].undone);
  EXPECT_FALSE(undone.runs[0].undoable);
  EXPECT_EQ(marks(), before);
  // Nothing is left to undo.
  EXPECT_EQ(text(run(w(), cmd::UndoRuleRun{firing})), fault_text(Fault(Fault::Stale{})));
  EXPECT_EQ(text(run(w(), cmd::UndoRuleRun{firing + 100})), fault_text(Fault(Fault::Stale{})));
}

}  // namespace
}  // namespace orvel_engine::worker::autopilot_test
