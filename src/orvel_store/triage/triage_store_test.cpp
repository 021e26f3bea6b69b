#include <gtest/gtest.h>

#include "orvel_api/followup.hpp"
#include "orvel_api/quiet.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/triage/autopilot.hpp"
#include "orvel_store/triage/rules.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_store::triage_store_test {
namespace {

using testing::kNow;
using testing::kOneDay;
using testing::Pages;

TEST(Quiet, BlocksAreTrimmedLowerCaseAndNeedAnAt) {
  Pages p;
  struct Case {
    const char* name;
    std::string address;
    bool on;
    bool ok;
    std::int64_t rows;
    std::string stored = "eve@example.com";
  };
  const std::vector<Case> cases = {
      {"trimmed and lower case", "  Eve@Example.COM ", true, true, 1},
      {"again in other letter case replaces", "eve@example.com", true, true, 1},
      {"unblocked in other letter case", " EVE@example.com", false, true, 0},
      {"no at sign", "  eve.example.com ", true, false, 0},
      {"capitals beyond ASCII lower-cased too", " ÉVE@Example.com ", true, true, 1, "éve@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.s.triage().block_set(c.address, "  Eve  ", c.on, std::nullopt, kNow);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) { EXPECT_EQ(r.error().message(), "not an address"); }
    EXPECT_EQ(p.count("SELECT count(*) FROM blocked_sender"), c.rows);
    if (c.rows) {
      EXPECT_EQ(p.text("SELECT address FROM blocked_sender"), c.stored);
      EXPECT_EQ(p.text("SELECT name FROM blocked_sender"), "Eve");
    }
  }
}

TEST(Quiet, TheFirstMuteStartsTheCursorAtTheNewestMessage) {
  Pages p;
  p.thread("t1", kNow - kOneDay);
  p.thread("t2", kNow - kOneDay / 2);
  const auto newest = p.count("SELECT max(row_id) FROM entries");
  ASSERT_TRUE(p.s.triage().mute_set("acct", "t1", true, kNow));
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen WHERE id=1"), newest);
  // With a mute in place the cursor keeps its place.
  p.thread("t3", kNow);
  ASSERT_TRUE(p.s.triage().mute_set("acct", "t2", true, kNow + 1));
  EXPECT_EQ(p.count("SELECT row_id FROM quiet_seen WHERE id=1"), newest);
  auto quiet = p.s.triage().quiet();
  ASSERT_TRUE(quiet);
  ASSERT_EQ(quiet->muted.size(), 2u);
  EXPECT_EQ(quiet->muted.front().conversation, "t2");  // newest first
  auto off = p.s.triage().mute_set("acct", "t9", false, kNow);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

TEST(Quiet, UndoTakesBackWhatCameWithinFifteenSeconds) {
  struct Case {
    const char* name;
    std::int64_t muted_at;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"15000 ms before", kNow - 15'000, true},
      {"15000 ms after", kNow + 15'000, true},
      {"15001 ms before", kNow - 15'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pages p;
    p.thread("t1", kNow - kOneDay);
    p.run("INSERT INTO write_group(id,a,created) VALUES(5,'acct'," + std::to_string(kNow) +
          ");INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(5,'t1.1','t1','move','x','queued')");
    ASSERT_TRUE(p.s.triage().mute_set("acct", "t1", true, c.muted_at));
    ASSERT_TRUE(p.s.triage().block_set("eve@example.com", "", true, std::pair<std::string, std::string>("acct", "t1"),
                              c.muted_at));
    ASSERT_TRUE(p.s.triage().block_set("bob@example.com", "", true, std::nullopt, c.muted_at));
    auto undone = p.s.triage().quiet_undone(5);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(*undone, c.removed);
    EXPECT_EQ(p.count("SELECT count(*) FROM muted_conversation"), c.removed ? 0 : 1);
    // A block made elsewhere never goes with an undo.
    EXPECT_EQ(p.count("SELECT count(*) FROM blocked_sender"), c.removed ? 1 : 2);
  }
}

TEST(Snoozes, AddReplacesCancelEndsOnlyAwayRows) {
  Pages p;
  p.thread("t1", kNow - kOneDay);
  ASSERT_TRUE(p.s.triage().snooze_add("acct", "t1", kNow + 10, "acct:z", kNow));
  ASSERT_TRUE(p.s.triage().snooze_add("acct", "t1", kNow + 20, "acct:z", kNow + 1));
  EXPECT_EQ(p.count("SELECT count(*) FROM snoozes"), 1);
  auto of = p.s.triage().snooze_of("acct", "t1");
  ASSERT_TRUE(of);
  ASSERT_TRUE(*of);
  EXPECT_EQ((*of)->until_ms, kNow + 20);
  EXPECT_EQ((*of)->state, "away");
  ASSERT_TRUE(p.s.triage().snooze_returned("acct", "t1", kNow + 30));
  EXPECT_EQ(p.text("SELECT state FROM snoozes"), "returned");
  auto none = p.s.triage().snooze_of("acct", "t1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A returned row is left alone.
  auto cancel = p.s.triage().snooze_cancel("acct", "t1");
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(*cancel);
  EXPECT_EQ(p.count("SELECT count(*) FROM snoozes"), 1);
}

TEST(FollowUps, OnlyAConversationThePersonWroteLastWaits) {
  Pages p;
  p.conversation("mine", kNow - kOneDay);
  p.mail({.id = "m.1", .conversation = "mine", .date = kNow - 2 * kOneDay});
  p.mail({.id = "m.2", .conversation = "mine", .date = kNow - kOneDay, .boxes = {"acct:sent"}, .author = "Me",
          .endpoint = " ME@example.com"});
  p.thread("theirs", kNow - kOneDay);
  auto refused = p.s.triage().followup_on("acct", "theirs", kNow + kOneDay, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no reply to wait for");
  auto made = p.s.triage().followup_on("acct", "mine", kNow + kOneDay, kNow);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->after_ms, kNow - kOneDay);
  EXPECT_EQ(made->state, "waiting");
  // Nobody answered: settling keeps it; an answer from someone else ends it.
  auto kept = p.s.triage().followups_settle(kNow);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->empty());
  p.mail({.id = "m.3", .conversation = "mine", .date = kNow - 10});
  auto settled = p.s.triage().followups_settle(kNow);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, (std::vector<std::pair<std::string, std::string>>{{"acct", "mine"}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM followups"), 0);
}

TEST(FollowUps, ADraftsFollowUpIsReplacedAndEnded) {
  Pages p;
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "d1", kNow + kOneDay, kNow));
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "d1", kNow + 2 * kOneDay, kNow));
  EXPECT_EQ(p.count("SELECT count(*) FROM followups WHERE draft='d1' AND conversation IS NULL"), 1);
  auto ended = p.s.triage().followup_end_draft("acct", "d1");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  auto again = p.s.triage().followup_end_draft("acct", "d1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(FollowUps, SettlingTiesSentDraftsDropsUnsentOverdueOnesAndPurgesOldReturns) {
  Pages p;
  constexpr std::int64_t kMonth = 30 * kOneDay;
  const auto submission = [&](const std::string& draft, const std::string& state, const std::string& thread,
                              std::int64_t due) {
    ASSERT_TRUE(p.c.execute(
        "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,thread) "
        "VALUES('acct',?1,?2,?3,json_object('id',?4),x'','[]','me@example.com','Me',0,nullif(?5,''))",
        state, due, "<" + draft + "." + state + "." + thread + "@x>", draft, thread));
  };
  // Overdue, but its draft is still on its way: it waits.
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "held", kNow - 1, kNow - kOneDay));
  submission("held", "held", "", kNow + kOneDay);
  // Overdue and never sent (its only submission was refused): dropped.
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "gone", kNow, kNow - kOneDay));
  submission("gone", "rejected", "", kNow - kOneDay);
  // Not due yet and not sent: it waits.
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "later", kNow + 1, kNow - kOneDay));
  // Sent twice: tied to the later sending's conversation, which loses its
  // own follow-up; answers count from that sending's due time.
  ASSERT_TRUE(p.s.triage().followup_on_draft("acct", "sent", kNow + kOneDay, kNow - kOneDay));
  submission("sent", "accepted", "t1", kNow - 3 * kOneDay);
  submission("sent", "accepted", "t2", kNow - 2 * kOneDay);
  p.run("INSERT INTO followups(a,conversation,after_ms,until_ms,at_ms) VALUES('acct','t2',0,1,0)");
  // Returned rows: exactly 30 days ago stays, a millisecond older goes.
  p.run("INSERT INTO followups(a,conversation,after_ms,until_ms,at_ms,state,returned_ms) VALUES"
        "('acct','kept',0,1,0,'returned'," + std::to_string(kNow - kMonth) + "),"
        "('acct','old',0,1,0,'returned'," + std::to_string(kNow - kMonth - 1) + ")");

  auto settled = p.s.triage().followups_settle(kNow);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(*settled, (std::vector<std::pair<std::string, std::string>>{{"acct", "t2"}}));
  EXPECT_EQ(p.text("SELECT group_concat(coalesce(draft,'-')||'@'||coalesce(conversation,'-'),' ') FROM "
                   "(SELECT * FROM followups ORDER BY id)"),
            "held@- later@- sent@t2 -@kept");
  EXPECT_EQ(p.count("SELECT after_ms FROM followups WHERE draft='sent'"), kNow - 2 * kOneDay);
  // Once its sending is accepted, the held draft's follow-up is tied too.
  p.run("UPDATE submission SET state='accepted',thread='t3' WHERE json_extract(draft,'$.id')='held'");
  auto tied = p.s.triage().followups_settle(kNow);
  ASSERT_TRUE(tied);
  EXPECT_EQ(*tied, (std::vector<std::pair<std::string, std::string>>{{"acct", "t3"}}));
  EXPECT_EQ(p.text("SELECT conversation FROM followups WHERE draft='held'"), "t3");
}


TEST(Rules, AHigherStoredRevisionWinsAndADeletedRuleComesBack) {
  Pages p;
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  orvel_api::rules::Rule rule{"r1", "said", {orvel_api::rules::Condition::List{}},
                              {orvel_api::rules::Action::Done{}}, std::nullopt, true, 2, 0};
  struct Step {
    const char* name;
    std::int64_t revision;
    bool deleted_first;
    bool written;
    std::int64_t stored_revision;
  };
  const std::vector<Step> steps = {
      {"new", 2, false, true, 2},
      {"lower revision", 1, false, false, 2},
      {"same revision", 2, false, true, 2},
      {"deleted, then written again", 3, true, true, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.deleted_first) {
      auto gone = p.s.rules_book().delete_rule("r1", kNow);
      ASSERT_TRUE(gone);
      EXPECT_TRUE(*gone);
      EXPECT_TRUE(p.s.rules_book().rules()->empty());
    }
    rule.revision = step.revision;
    auto written = p.s.rules_book().put_rule(rule, "here", kNow + step.revision);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, step.written);
    auto live = p.s.rules_book().rules();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->front().revision, step.stored_revision);
  }
  auto again = p.s.rules_book().delete_rule("unknown", kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Rules, RunsJoinTheirFiringAndKeepHowToUndoThem) {
  Pages p;
  ASSERT_TRUE(p.s.schema_steps().init_autopilot());
  p.thread("t1", kNow - kOneDay);
  p.thread("t2", kNow - kOneDay);
  using autopilot::RunOp;
  EXPECT_EQ(orvel_core::json::to_text(std::vector<RunOp>{RunOp::Mail{42}, RunOp::Local{7}, RunOp::Snooze{}}),
            R"([{"kind":"mail","op":42},{"kind":"local","op":7},{"kind":"snooze"}])");
  autopilot::NewRun run{"r1", "acct", "t1", "t1.1", "Hi", "ann@example.com",
                        {orvel_api::rules::Action::Star{}}, {RunOp::Local{7}}, kNow, 0};
  auto first = p.s.rules_book().note_rule_run(run);
  ASSERT_TRUE(first) << first.error().message();
  run.conversation = "t2";
  run.entry = "t2.1";
  run.ops = {RunOp::Mail{3}, RunOp::Snooze{}};
  run.firing = *first;
  auto second = p.s.rules_book().note_rule_run(run);
  ASSERT_TRUE(second);
  run.firing = 0;
  auto alone = p.s.rules_book().note_rule_run(run);
  ASSERT_TRUE(alone);

  auto firing = p.s.rules_book().rule_firing(*first);
  ASSERT_TRUE(firing) << firing.error().message();
  ASSERT_EQ(firing->size(), 2u);
  EXPECT_EQ((*firing)[0].seq, *second);  // newest first
  EXPECT_EQ((*firing)[0].ops, (std::vector<RunOp>{RunOp::Mail{3}, RunOp::Snooze{}}));
  EXPECT_EQ((*firing)[1].key, (orvel_api::list::Key{"acct", "t1"}));
  ASSERT_TRUE(p.s.rules_book().rule_row_undone(*second));
  auto groups = p.s.rules_book().rule_runs();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].firing, *alone);
  EXPECT_EQ((*groups)[1].firing, *first);
  EXPECT_TRUE((*groups)[1].runs[0].undone);
  EXPECT_FALSE((*groups)[1].runs[1].undone);
}

}  // namespace
}  // namespace orvel_store::triage_store_test
