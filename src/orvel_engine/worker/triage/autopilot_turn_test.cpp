// The autopilot's turn over arriving inbox mail. On the demonstration
// mailbox (accounts the worker does not sync, so rules act in the local
// journal): the cursor, account limits, firings, acting once per message
// and rule, and reading arrivals in batches. On accounts the worker syncs,
// where a rule's actions become queued provider writes: what each action
// turns into on a Gmail account and on an IMAP account, the actions that
// are skipped and the lines they log, arrivals of an account another
// computer leads, and how long the page offers to undo a firing. The
// worker is offline there, so the writes stay queued where the test reads
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/triage/triage.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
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

namespace orvel_engine::worker::autopilot_modes_test {
namespace {

namespace cmd = orvel_api::command;
namespace rules = orvel_api::rules;
using orvel_api::answer::Answer;
using orvel_store::autopilot::RunOp;
using rules::Action;

constexpr std::int64_t kDay = 86'400'000;

// The IMAP account "mail" (folders INBOX, Archive, Work, Work/Clients,
// Trash, Junk, Deleted Items and the snooze folder, every one writable) and
// the Gmail account "g" whose grant allows changing mail (INBOX, TRASH,
// SPAM and the labels Receipts, Work, Work/Clients and the snooze label). Each has
// the conversation "c" of one unread message from ann@example.com in its
// inbox. Both are watched; the network is away.
struct Rig {
  explicit Rig(api::Options options = {}) : rig(std::move(options)) {
    EXPECT_TRUE(rig.worker);
    if (!rig.worker) return;
    for (auto step : {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
                      &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
                      &orvel_store::schema::Steps::init_local_journal, &orvel_store::schema::Steps::init_autopilot})
      EXPECT_TRUE((w().store.schema_steps().*step)());
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','imap.example.com',993,'implicit','me@example.com',NULL,'cred-mail',0,'IMAP4rev1 UIDPLUS');"
        "INSERT INTO collections VALUES('mail','mail:I','INBOX','inbox'),('mail','mail:A','Archive','archive'),"
        "('mail','mail:W','Work','custom'),('mail','mail:WC','Work/Clients','custom'),"
        "('mail','mail:T','Trash','trash'),('mail','mail:J','Junk','junk'),"
        "('mail','mail:D','Deleted Items','custom'),('mail','mail:S','Snoozed by Orvel','custom');"
        "INSERT INTO write_policy VALUES('mail',NULL,NULL);"
        "INSERT INTO write_folder SELECT a,id,1,1 FROM collections WHERE a='mail';"
        "INSERT INTO accounts VALUES('g','Gmail','google','Me','me@gmail.com',0,'labels',0);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cred-g');"
        "INSERT INTO modify_grant(a,enabled) VALUES('g',1);"
        "INSERT INTO collections VALUES('g','g:g:l:INBOX','INBOX','inbox'),('g','g:g:l:TRASH','TRASH','trash'),"
        "('g','g:g:l:SPAM','SPAM','junk'),('g','g:g:l:Label_1','Receipts','custom'),"
        "('g','g:g:l:Label_4','Work','custom'),('g','g:g:l:Label_2','Work/Clients','custom'),"
        "('g','g:g:l:Label_3','Snoozed by Orvel','custom');"));
    arrive_new("mail", "c", "mail:I:7:1", "mail:I");
    arrive_new("g", "c", "g:m1", "g:g:l:INBOX");
    EXPECT_TRUE(w().store.read_model().refresh_projection());
    w().accounts().track("mail");
    w().accounts().track("g");
    w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  }

  Worker& w() { return *rig.worker; }

  // Takes in conversation `c` of account `a` with its one message `entry` in
  // `box`; the arrival is noted by arrive().
  void arrive_new(const std::string& a, const std::string& c, const std::string& entry, const std::string& box) {
    const std::int64_t at = orvel_core::time::now_ms() - 60'000;
    auto in = w().store.intake().ingest_target(
        a, {orvel_store::testing::conversation(c, "Invoice " + a, at),
            orvel_source::Change::Entry{orvel_store::testing::entry(entry, c, at, {box})}});
    EXPECT_TRUE(in) << in.error().message();
  }
  void arrive(const std::string& a, const std::string& entry) {
    EXPECT_TRUE(rig.sql("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('" + a + "','" + entry +
                        "','c',0)"));
  }

  void save(const rules::Rule& r) {
    auto written = w().store.rules_book().put_rule(r, "here", 1);
    ASSERT_TRUE(written) << written.error().message();
  }

  // One turn over the message of `a` arriving now, with the log lines
  // "rule action skipped" it wrote.
  std::vector<std::string> turn(const std::string& a) {
    const std::string mark = "turn " + std::to_string(++turns);
    log::note_text("autopilot test", mark);
    arrive(a, a == "g" ? "g:m1" : "mail:I:7:1");
    w().triage().autopilot_turn();
    std::vector<std::string> skipped;
    const auto lines = log::recent_log();
    auto from = std::find_if(lines.rbegin(), lines.rend(), [&](const log::LogLine& l) {
      return l.label == "autopilot test" && l.detail == mark;
    });
    EXPECT_NE(from, lines.rend());
    for (auto l = lines.begin() + (lines.rend() - from); l != lines.end(); ++l)
      if (l->label == "rule action skipped" || l->label == "rule did not finish" ||
          l->label == "rule arrivals not read")
        skipped.push_back(std::string(l->label) + ": " + l->detail);
    return skipped;
  }

  // Each queued write group as its jobs' verbs, destinations and changes.
  std::vector<std::string> groups() {
    auto rows = w().store.connection().query_rows<std::int64_t, std::string, std::string, std::string>(
        "SELECT j.op,j.verb,j.dest,coalesce((SELECT group_concat(p.field||'='||p.desired,' ') FROM (SELECT * FROM "
        "write_patch WHERE j=j.j ORDER BY field) p),'') FROM write_job j WHERE j.state='queued' ORDER BY j.op,j.j");
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    std::int64_t last = -1;
    if (!rows) return out;
    for (const auto& [op, verb, dest, patches] : *rows) {
      std::string job = verb + (dest.empty() ? "" : " " + dest) + (patches.empty() ? "" : " " + patches);
      if (op == last) out.back() += "; " + job;
      else out.push_back(job);
      last = op;
    }
    return out;
  }

  // The runs recorded so far, oldest first.
  std::vector<orvel_store::autopilot::RunRow> runs() {
    auto groups = w().store.rules_book().rule_runs();
    EXPECT_TRUE(groups) << groups.error().message();
    std::vector<orvel_store::autopilot::RunRow> out;
    if (!groups) return out;
    for (const auto& g : *groups)
      for (const auto& r : g.runs) out.push_back(r);
    std::ranges::sort(out, {}, &orvel_store::autopilot::RunRow::seq);
    return out;
  }

  std::int64_t count(const std::string& sql) { return testing::count(w(), sql); }

  testing::WorkerRig rig;
  int turns = 0;
};

rules::Rule rule(std::vector<Action> then) {
  return rules::Rule{"r", "", {rules::Condition::From{"ann@example.com"}}, std::move(then), std::nullopt, true, 1, 0};
}

std::string kinds(const std::vector<RunOp>& ops) {
  std::string out;
  for (const auto& op : ops) {
    if (!out.empty()) out += " ";
    out += std::holds_alternative<RunOp::Mail>(op.v) ? "mail" : std::holds_alternative<RunOp::Local>(op.v) ? "local" : "snooze";
  }
  return out;
}

TEST(AutopilotModes, WhatEachActionBecomesOnTheProvider) {
  const std::string unavailable = "rule action skipped: label or folder unavailable";
  const std::string no_archive = "rule action skipped: no archive folder";
  struct Case {
    const char* name;
    std::string account;
    std::vector<Action> then;
    std::vector<Action> did;          // empty: no run recorded
    std::string ops;                  // the run's undo steps
    std::vector<std::string> queued;  // the write groups, in order
    std::vector<std::string> logged;
    std::string set_up;               // SQL run before the turn
  };
  const std::vector<Case> cases = {
      {"Gmail: a label, then done: two actions, two groups", "g",
       {Action::Label{"Receipts"}, Action::Done{}},
       {Action::Label{"Receipts"}, Action::Done{}},
       "mail mail",
       {"labels box:g:g:l:Label_1=1", "labels box:g:g:l:INBOX=0"},
       {}},
      {"IMAP: a label moves the mail and the done after it is skipped without a trace", "mail",
       {Action::Label{"Work"}, Action::Done{}},
       {Action::Label{"Work"}},
       "mail",
       {"move mail:W box:mail:I=0 box:mail:W=1"},
       {}},
      {"IMAP: a reminder moves the mail and the done after it is skipped", "mail",
       {Action::Remind{"tomorrow"}, Action::Done{}},
       {Action::Remind{"tomorrow"}},
       "snooze",
       {"move mail:S box:mail:I=0 box:mail:S=1"},
       {}},
      {"IMAP: done files into the archive folder", "mail",
       {Action::Done{}},
       {Action::Done{}},
       "mail",
       {"move mail:A box:mail:A=1 box:mail:I=0"},
       {}},
      {"IMAP: done without a writable archive folder", "mail",
       {Action::Done{}, Action::Star{}},
       {Action::Star{}},
       "mail",
       {"flag starred=1"},
       {no_archive},
       "DELETE FROM write_folder WHERE box='mail:A'"},
      {"IMAP: done whose archive folder is the trash", "mail",
       {Action::Done{}},
       {},
       "",
       {},
       {no_archive},
       "UPDATE write_policy SET archive='mail:T'"},
      {"IMAP: a folder found by the last segment of its path", "mail",
       {Action::Label{"Clients"}},
       {Action::Label{"Clients"}},
       "mail",
       {"move mail:WC box:mail:I=0 box:mail:WC=1"},
       {}},
      {"Gmail: a label found by the last segment of its path", "g",
       {Action::Label{"Clients"}},
       {Action::Label{"Clients"}},
       "mail",
       {"labels box:g:g:l:Label_2=1"},
       {}},
      {"IMAP: the trash, the junk, a folder named as a trash and no folder at all are unavailable", "mail",
       {Action::Label{"Trash"}, Action::Label{"Junk"}, Action::Label{"Deleted Items"}, Action::Label{"Nowhere"}},
       {},
       "",
       {},
       {unavailable, unavailable, unavailable, unavailable}},
      {"Gmail: the spam and trash labels are unavailable", "g",
       {Action::Label{"Spam"}, Action::Label{"Trash"}},
       {},
       "",
       {},
       {unavailable, unavailable}},
      {"a reminder whose time does not read does nothing and says nothing", "g",
       {Action::Remind{"when pigs fly"}},
       {},
       "",
       {},
       {}},
      {"a reminder on an account without the snooze label does nothing and says nothing", "g",
       {Action::Remind{"tomorrow"}},
       {},
       "",
       {},
       {},
       "DELETE FROM collections WHERE id='g:g:l:Label_3'"},
      {"Gmail: a reminder after done finds the mail already out of the inbox", "g",
       {Action::Done{}, Action::Remind{"tomorrow"}},
       {Action::Done{}},
       "mail",
       {"labels box:g:g:l:INBOX=0"},
       {"rule action skipped: already out of the inbox"}},
      {"Gmail: a reminder files the mail under the snooze label; done finds nothing left to archive", "g",
       {Action::Remind{"tomorrow"}, Action::Done{}},
       {Action::Remind{"tomorrow"}},
       "snooze",
       {"labels box:g:g:l:INBOX=0 box:g:g:l:Label_3=1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (!c.set_up.empty()) {
      ASSERT_TRUE(r.rig.sql(c.set_up));
      ASSERT_TRUE(r.w().store.read_model().refresh_projection());
    }
    r.save(rule(c.then));
    EXPECT_EQ(r.turn(c.account), c.logged);
    const auto runs = r.runs();
    if (c.did.empty()) {
      EXPECT_TRUE(runs.empty());
    } else {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].did, c.did);
      EXPECT_EQ(kinds(runs[0].ops), c.ops);
      EXPECT_EQ(runs[0].key.account, c.account);
    }
    EXPECT_EQ(r.groups(), c.queued);
    EXPECT_EQ(r.count("SELECT count(*) FROM snoozes"), c.ops.find("snooze") == std::string::npos ? 0 : 1);
  }
}

// The arrivals of an account that another computer leads are left to that
// computer; the cursor passes them all the same.
TEST(AutopilotModes, AnAccountAnotherComputerLeadsIsLeftToIt) {
  api::Options o;
  o.peers = std::make_shared<testing::NoPeers>();
  Rig r(std::move(o));
  roles::Mesh& m = r.w().mesh().link().roles;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  m.in_mesh = true;
  m.clock_mark = roles::ClockMark{now, wall};
  m.sides.insert_or_assign("mail", roles::Side::make(roles::LeadState::Leading{1}, now, wall));
  m.sides.insert_or_assign("g", roles::Side::make(roles::LeadState::Known{"s2", 1}, now, wall));
  ASSERT_TRUE(r.w().mesh().fetches("mail"));
  ASSERT_FALSE(r.w().mesh().fetches("g"));
  r.save(rule({Action::Star{}}));
  r.arrive("g", "g:m1");
  EXPECT_EQ(r.turn("mail"), std::vector<std::string>{});
  const auto runs = r.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].key.account, "mail");
  EXPECT_EQ(r.count("SELECT count(*) FROM write_group WHERE a='g'"), 0);
  EXPECT_EQ(r.count("SELECT seq FROM autopilot_seen"), r.count("SELECT max(seq) FROM arrival"));
  // Led here later, the mail that passed stays as it came.
  m.sides.insert_or_assign("g", roles::Side::make(roles::LeadState::Leading{2}, now, wall));
  r.w().triage().autopilot_turn();
  EXPECT_EQ(r.runs().size(), 1u);
}

// The current time of the engine, pinned for one test.
struct Pinned {
  explicit Pinned(std::int64_t ms) { at(ms); }
  ~Pinned() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
  void at(std::int64_t ms) { orvel_core::time::NOW.store(ms); }
};

// A firing can be undone for 24 hours after its newest run that is not
// undone; the page counts each conversation once.
TEST(AutopilotModes, TheUndoWindowIsTwentyFourHours) {
  const std::int64_t t = orvel_core::time::now_ms();
  Pinned clock(t);
  Rig r;
  r.save(rule({Action::Star{}}));
  ASSERT_EQ(r.turn("g"), std::vector<std::string>{});
  const auto runs = r.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at_ms, t);
  const std::int64_t firing = runs[0].seq;
  // A second run of the same firing on the same conversation, a second later,
  // and one already undone a minute later.
  const auto note = [&](std::int64_t at_ms) {
    orvel_store::autopilot::NewRun more{"r", "g", "c", "g:m1", "Invoice g", "Ann",
                                        {Action::Star{}}, {RunOp::Snooze{}}, at_ms, firing};
    auto seq = r.w().store.rules_book().note_rule_run(more);
    EXPECT_TRUE(seq) << seq.error().message();
    return seq ? *seq : 0;
  };
  note(t + 1000);
  const std::int64_t undone = note(t + 60'000);
  ASSERT_TRUE(r.w().store.rules_book().rule_row_undone(undone));

  const auto page_at = [&](std::int64_t at_ms) {
    clock.at(at_ms);
    auto got = testing::run(r.w(), cmd::Rules{});
    EXPECT_TRUE(got && *got) << testing::text(got);
    rules::RuleRun out;
    if (!got || !*got) return out;
    const auto& page = std::get<Answer::Autopilot>((**got).v).value;
    EXPECT_EQ(page.runs.size(), 1u);
    if (!page.runs.empty()) out = page.runs[0];
    return out;
  };
  struct Case {
    const char* name;
    std::int64_t at_ms;
    bool undoable;
  };
  for (const auto& c : std::vector<Case>{
           {"at once", t + 60'000, true},
           {"a millisecond before a day after the newest run not undone", t + 1000 + kDay - 1, true},
           {"a day after the newest run not undone", t + 1000 + kDay, false},
           {"long after", t + 2 * kDay, false},
       }) {
    SCOPED_TRACE(c.name);
    const auto got = page_at(c.at_ms);
    EXPECT_EQ(got.seq, firing);
    EXPECT_EQ(got.undoable, c.undoable);
    EXPECT_FALSE(got.undone);
    EXPECT_EQ(got.conversations, 1u);
  }
  // Past the window nothing is undone.
  clock.at(t + 1000 + kDay);
  EXPECT_EQ(testing::text(testing::run(r.w(), cmd::UndoRuleRun{firing})),
            testing::fault_text(Fault(Fault::Stale{})));
  EXPECT_EQ(r.count("SELECT count(*) FROM autopilot_run WHERE undone=0"), 2);
  // Within it, only the runs still inside the window are undone.
  clock.at(t + 1000 + kDay - 1);
  auto back = testing::run(r.w(), cmd::UndoRuleRun{firing});
  ASSERT_TRUE(back && *back) << testing::text(back);
  EXPECT_EQ(r.count("SELECT count(*) FROM autopilot_run WHERE undone=0"), 1);
  EXPECT_EQ(r.count("SELECT min(seq) FROM autopilot_run WHERE undone=0"), firing);
  const auto& after = std::get<Answer::Autopilot>((**back).v).value.runs;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].undone);
  EXPECT_FALSE(after[0].undoable);
}

}  // namespace
}  // namespace orvel_engine::worker::autopilot_modes_test
