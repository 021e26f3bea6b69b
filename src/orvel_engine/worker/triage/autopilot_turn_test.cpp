// The autopilot's turn over arriving inbox mail, on the demonstration
// mailbox (accounts the worker does not sync, so rules act in the local
// journal): the cursor, account limits, firings, acting once per message
// and rule, and reading arrivals in batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"

namespace orvel_engine::worker::autopilot_turn_test {
namespace {

namespace cmd = orvel_api::command;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;
using orvel_store::autopilot::RuleMail;
using testing::count;
using testing::DemoRig;
using testing::run;
using testing::text;

class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    auto all = w().store.rules_book().rule_candidates(std::nullopt, 2000, false);
    ASSERT_TRUE(all) << all.error().message();
    // Two inbox messages of one account from senders with an address.
    for (const auto& m : *all) {
      if (m.facts.address.empty()) continue;
      // Unstarred and unread, so that starring and reading change them.
      if (count(w(), "SELECT count(*) FROM entries WHERE a='" + m.a + "' AND conversation='" + m.conversation +
                         "' AND (starred=1 OR unread=0)") != 0)
        continue;
      if (!mail.empty() && m.a != mail.front().a) continue;
      mail.push_back(m);
      if (mail.size() == 2) break;
    }
    ASSERT_EQ(mail.size(), 2u);
    for (const auto& a : rig.accounts)
      if (a != mail.front().a) other = a;
    ASSERT_FALSE(other.empty());
  }
  Worker& w() { return *rig.worker; }

  // A rule that is on and matches every mail with a sender address.
  rules::Rule rule(std::string id, std::vector<rules::Action> then = {rules::Action::Star{}}) {
    return rules::Rule{std::move(id), "", {rules::Condition::From{"."}}, std::move(then), std::nullopt, true, 1, 0};
  }
  void save(const rules::Rule& r) {
    auto written = w().store.rules_book().put_rule(r, "here", 1);
    ASSERT_TRUE(written) << written.error().message();
  }
  // The message arrives (again) now.
  void arrive(const RuleMail& m) {
    ASSERT_TRUE(rig.sql("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('" + m.a + "','" + m.entry + "','" +
                        m.conversation + "',0)"));
  }
  std::int64_t cursor() { return count(w(), "SELECT seq FROM autopilot_seen"); }
  std::int64_t newest() { return count(w(), "SELECT coalesce(max(seq),0) FROM arrival"); }
  std::int64_t runs(const std::string& rule) {
    return count(w(), "SELECT count(*) FROM autopilot_run WHERE rule='" + rule + "'");
  }
  std::int64_t firings(const std::string& rule) {
    return count(w(), "SELECT count(DISTINCT coalesce(f.firing,r.seq)) FROM autopilot_run r LEFT JOIN "
                      "autopilot_firing f ON f.run=r.seq WHERE r.rule='" + rule + "'");
  }

  DemoRig rig{0};
  std::vector<RuleMail> mail;
  std::string other;  // another account
};

TEST_F(Turn, WithEveryRuleOffTheCursorPassesTheMailForGood) {
  rules::Rule r = rule("r1");
  r.on = false;
  save(r);
  arrive(mail[0]);
  w().triage().autopilot_turn();
  EXPECT_EQ(cursor(), newest());
  r.on = true;
  r.revision = 2;
  save(r);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 0);
}

TEST_F(Turn, OneFiringPerRuleAndTurnAndOneRunPerMessage) {
  save(rule("r1"));
  save(rule("r2", {rules::Action::Read{}}));
  arrive(mail[0]);
  arrive(mail[1]);
  w().triage().autopilot_turn();
  EXPECT_EQ(cursor(), newest());
  EXPECT_EQ(runs("r1"), 2);
  EXPECT_EQ(firings("r1"), 1);
  EXPECT_EQ(runs("r2"), 2);
  EXPECT_EQ(firings("r2"), 1);
  EXPECT_EQ(count(w(), "SELECT count(DISTINCT coalesce(f.firing,r.seq)) FROM autopilot_run r LEFT JOIN "
                       "autopilot_firing f ON f.run=r.seq"),
            2);
  // The firing is the number of its first run.
  EXPECT_EQ(count(w(), "SELECT min(seq) FROM autopilot_run WHERE rule='r1'"),
            count(w(), "SELECT f.firing FROM autopilot_firing f JOIN autopilot_run r ON r.seq=f.run WHERE "
                       "r.rule='r1'"));
  auto firing = w().store.rules_book().rule_firing(
      count(w(), "SELECT min(seq) FROM autopilot_run WHERE rule='r1'"));
  ASSERT_TRUE(firing);
  ASSERT_EQ(firing->size(), 2u);
  for (const auto& r : *firing) {
    EXPECT_EQ(r.did, (std::vector<rules::Action>{rules::Action::Star{}}));
    EXPECT_EQ(r.ops.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<orvel_store::autopilot::RunOp::Local>(r.ops.at(0).v));
  }

  // Read again from the start, or arriving again: no rule acts twice on a message.
  ASSERT_TRUE(rig.sql("UPDATE autopilot_seen SET seq=0"));
  arrive(mail[0]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 2);
  EXPECT_EQ(runs("r2"), 2);
  EXPECT_EQ(cursor(), newest());

}

TEST_F(Turn, ARuleMatchingInTwoTurnsMakesTwoFirings) {
  save(rule("r1"));
  arrive(mail[0]);
  w().triage().autopilot_turn();
  arrive(mail[1]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 2);
  EXPECT_EQ(firings("r1"), 2);
}

TEST_F(Turn, ARuleOfOneAccountIgnoresTheOthers) {
  rules::Rule r = rule("r1");
  r.account = other;
  save(r);
  save(rule("all"));
  arrive(mail[0]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 0);
  EXPECT_EQ(runs("all"), 1);
}

TEST_F(Turn, LocallyLabelsAndRemindersDoNothingAndRecordNoRun) {
  save(rule("r1", {rules::Action::Label{"Receipts"}, rules::Action::Remind{"tomorrow"}}));
  arrive(mail[0]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 0);
  EXPECT_EQ(cursor(), newest());
}

TEST_F(Turn, AFullBatchIsFollowedByAnotherRead) {
  save(rule("r1"));
  // 200 arrivals fill the first batch; the message after them is read in
  // the same turn.
  for (int i = 0; i < 200; ++i) arrive(mail[0]);
  arrive(mail[1]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 2);
  EXPECT_EQ(firings("r1"), 1);
  EXPECT_EQ(cursor(), newest());
}

TEST_F(Turn, SavingARuleSettlesEarlierMailFirst) {
  arrive(mail[0]);
  auto got = run(w(), cmd::PutRule{rule("r1")});
  ASSERT_TRUE(got && *got) << text(got);
  EXPECT_TRUE(std::holds_alternative<Answer::Autopilot>((**got).v));
  EXPECT_EQ(cursor(), newest());
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 0);
  arrive(mail[1]);
  w().triage().autopilot_turn();
  EXPECT_EQ(runs("r1"), 1);
}

}  // namespace
}  // namespace orvel_engine::worker::autopilot_turn_test
