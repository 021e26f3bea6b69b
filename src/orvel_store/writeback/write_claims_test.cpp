#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::write_claims_test {
namespace {

using orvel_api::mail::ActionFailure;
using orvel_api::mail::Job;
using P = std::tuple<std::string, bool, bool>;

constexpr std::int64_t kT = 1765000000000;

// Accounts: "g" Google that may change mail, "off" Google whose grant is off,
// "i" IMAP with write-back, "n" IMAP without, "l" IMAP filing by labels with
// write-back, "s" of another kind.
constexpr std::string_view kAccounts =
    "INSERT INTO accounts VALUES('g','G','google','Me','g@x',0,'labels',1),"
    "('off','O','google','Me','o@x',0,'labels',1),('i','I','imap','Me',NULL,0,'folders',1),"
    "('n','N','imap','Me',NULL,0,'folders',1),('l','L','imap','Me',NULL,0,'labels',1),"
    "('s','S','synthetic','Me',NULL,0,'folders',1);"
    "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg'),"
    "('off','builtin:google','co');"
    "INSERT INTO modify_grant(a,enabled) VALUES('g',1),('off',0);"
    "INSERT INTO write_policy VALUES('i',NULL,NULL),('l',NULL,NULL);"
    "INSERT INTO collections "
    "VALUES('g','g:g:l:INBOX','Inbox','inbox'),('g','g:g:l:X','X','custom'),"
    "('g','g:g:l:Y','Y','custom'),('i','i:INBOX','Inbox','inbox'),('i','i:Archive','Archive','"
    "archive');";

// A profile as the engine's start leaves it, read model on.
struct Profile : testing::StartedProfile {
  Profile() : StartedProfile(kAccounts) {
    auto mesh = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(mesh) << mesh.error().message();
    auto projection = s.enable_projection(0);
    EXPECT_TRUE(projection) << projection.error().message();
  }

  // A message with its conversation, a member of `boxes`.
  void message(std::string_view account, std::string_view id, std::string_view thread,
               bool unread = false, const std::vector<std::string>& boxes = {}) {
    ASSERT_TRUE(c.execute("INSERT OR IGNORE INTO conversations VALUES(?1,?2,'T',?3,'People',0)",
                          account, thread, kT));
    ASSERT_TRUE(
        c.execute("INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
                  "VALUES(?1,?2,?3,'Ann',?4,'',?5,0)",
                  account, id, thread, kT, unread));
    for (const auto& box : boxes)
      ASSERT_TRUE(c.execute("INSERT INTO memberships VALUES(?1,?2,?3)", account, id, box));
  }

  struct Queue {
    std::string state = "queued";
    std::string verb = "flag";
    std::vector<P> patches;
    std::optional<std::int64_t> inverse;
    std::optional<std::int64_t> wait_for;
    std::optional<std::string> witness;
    std::string thread = "t";
    std::int64_t created = kT;
  };

  // A job of its own group; its id.
  std::int64_t job(std::string_view account, std::string_view entry, const Queue& q) {
    auto group = c.query_one<std::int64_t>(
        "INSERT INTO write_group(a,created) VALUES(?1,?2) RETURNING id", account, q.created);
    EXPECT_TRUE(group) << group.error().message();
    auto j = c.query_one<std::int64_t>(
        "INSERT INTO write_job(op,entry,thread,verb,dest,state,inverse,wait_for) "
        "VALUES(?1,?2,?3,?4,'',?5,?6,?7) RETURNING j",
        *group, entry, q.thread, q.verb, q.state, q.inverse, q.wait_for);
    EXPECT_TRUE(j) << j.error().message();
    for (const auto& [field, before, desired] : q.patches)
      EXPECT_TRUE(
          c.execute("INSERT INTO write_patch VALUES(?1,?2,?3,?4)", *j, field, before, desired));
    if (q.witness) {
      EXPECT_TRUE(c.execute("INSERT INTO move_witness VALUES(?1,?2)", *j, *q.witness));
    }
    return *j;
  }

  Job load(std::int64_t j) {
    auto job = s.write_back().job(j);
    EXPECT_TRUE(job) << job.error().message();
    return job ? *job : Job{};
  }

  // "state reason" of a job, "null" for no reason.
  std::string outcome(std::int64_t j) {
    return text("SELECT state||' '||coalesce(reason,'null') FROM write_job WHERE j=" +
                std::to_string(j));
  }

  std::int64_t revision() {
    auto v = s.read_model().version();
    EXPECT_TRUE(v) << v.error().message();
    return v ? static_cast<std::int64_t>(*v) : -1;
  }
};

std::vector<std::int64_t> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::int64_t> ids;
  for (const auto& j : jobs) ids.push_back(j.id);
  return ids;
}

// ---- choosing the next job ----

TEST(NextWrite, OnlyAccountsThatMayWriteYieldJobs) {
  struct Case {
    std::string_view name;
    std::string account;
    std::string entry;
    bool stored;  // the entry exists
    bool offered;
  };
  const std::vector<Case> cases = {
      {"Google with its grant", "g", "g:g:m:1", true, true},
      {"Google with its grant off", "off", "off:g:m:1", true, false},
      {"IMAP with write-back", "i", "i:INBOX:1:1", true, true},
      {"IMAP without write-back", "n", "n:INBOX:1:1", true, false},
      {"another kind", "s", "s:1", true, false},
      {"a folder copy of a labels account", "l", "l:box:INBOX:1:1", true, false},
      {"a folder copy that is gone", "l", "l:box:INBOX:1:1", false, true},
      {"a message of a labels account", "l", "l:INBOX:1:1", true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    if (k.stored) p.message(k.account, k.entry, "t");
    const auto j = p.job(k.account, k.entry, {.patches = {{"unread", true, false}}});
    auto next = p.s.write_back().next_write(k.account, 0);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->has_value(), k.offered);
    if (k.offered) {
      EXPECT_EQ((*next)->id, j);
    }
  }
}

TEST(NextWrite, WritesOfOneMessageGoOutInQueueOrder) {
  struct Case {
    std::string state;  // of the earlier job
    bool earlier_offered;
    bool later_offered;
  };
  const std::vector<Case> cases = {
      {"queued", true, false},           {"uncertain", true, false}, {"handed", false, false},
      {"sending", false, false},         {"waiting", false, false},  {"accepted", false, true},
      {"applied", false, true},          {"satisfied", false, true}, {"conflict", false, true},
      {"rejected", false, true},         {"gone", false, true},      {"canceled", false, true},
      {"disabled-unknown", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    Profile p;
    const auto earlier = p.job("g", "g:g:m:1", {.state = k.state});
    const auto later = p.job("g", "g:g:m:1", {});
    // Another message is not held up, and another account's job on the same
    // id does not hold this one up.
    p.job("i", "g:g:m:1", {});
    auto first = p.s.write_back().next_write("g", 0);
    ASSERT_TRUE(first) << first.error().message();
    std::optional<std::int64_t> want;
    if (k.earlier_offered)
      want = earlier;
    else if (k.later_offered)
      want = later;
    EXPECT_EQ(*first ? std::optional((*first)->id) : std::nullopt, want);
    auto past = p.s.write_back().next_write("g", earlier);
    ASSERT_TRUE(past) << past.error().message();
    EXPECT_EQ(*past ? std::optional((*past)->id) : std::nullopt,
              k.later_offered ? std::optional(later) : std::nullopt);
  }
}

// ---- choosing a batch ----

TEST(NextBatch, OnlyLikeJobsShareABatch) {
  struct Spec {
    std::string entry;
    std::string verb = "flag";
    std::vector<P> patches = {{"unread", true, false}};
    bool inverse = false;
    bool witness = false;
    std::string state = "queued";
  };
  const P read{"unread", true, false};
  const P unread_seen_read{"unread", false, false};
  const P label_x{"box:g:g:l:X", false, true};
  const P label_y{"box:g:g:l:Y", false, true};
  const P off_inbox{"box:g:g:l:INBOX", true, false};
  const std::vector<P> archive = {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}};
  struct Case {
    std::string_view name;
    std::string account;
    std::vector<Spec> jobs;
    std::size_t limit;
    std::vector<std::size_t> batch;  // positions in `jobs`
  };
  std::vector<Spec> ten;
  std::vector<std::size_t> all_ten;
  for (int n = 1; n <= 10; ++n) {
    ten.push_back({.entry = "i:INBOX:1:" + std::to_string(n)});
    all_ten.push_back(static_cast<std::size_t>(n - 1));
  }
  const std::vector<Case> cases = {
      {"ten flags of one folder", "i", ten, 10, all_ten},
      {"ten flags, a large limit", "i", ten, 1000, all_ten},
      {"the limit cuts", "i", ten, 3, {0, 1, 2}},
      {"a limit of 0", "i", ten, 0, {}},
      {"IMAP folders differ",
       "i",
       {{"i:INBOX:1:1"}, {"i:Archive:1:2"}, {"i:INBOX:1:3"}},
       10,
       {0, 2}},
      {"IMAP moves",
       "i",
       {{"i:INBOX:1:1", "move", {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}}},
        {"i:INBOX:1:2", "move", {{"box:i:INBOX", true, false}, {"box:i:Archive", false, true}}}},
       10,
       {0, 1}},
      {"Google ignores folders", "g", {{"g:a:1:1"}, {"g:b:1:2"}}, 10, {0, 1}},
      {"a Google move leads",
       "g",
       {{"g:g:m:1", "move", {label_x}}, {"g:g:m:2", "move", {label_x}}},
       10,
       {}},
      {"IMAP labels lead",
       "i",
       {{"i:INBOX:1:1", "labels", {{"box:i:Archive", false, true}}}},
       10,
       {}},
      {"labels adding different labels",
       "g",
       {{"g:g:m:1", "labels", {label_x}},
        {"g:g:m:2", "labels", {label_y}},
        {"g:g:m:3", "labels", {label_x}}},
       10,
       {0, 2}},
      {"trash of the same shape",
       "g",
       {{"g:g:m:1", "trash", {off_inbox}},
        {"g:g:m:2", "trash", {off_inbox, label_x}},
        {"g:g:m:3", "trash", {off_inbox}}},
       10,
       {0, 2}},
      {"other before values",
       "i",
       {{"i:INBOX:1:1", "flag", {read}}, {"i:INBOX:1:2", "flag", {unread_seen_read}}},
       10,
       {0, 1}},
      {"another verb", "g", {{"g:g:m:1"}, {"g:g:m:2", "labels", {read}}, {"g:g:m:3"}}, 10, {0, 2}},
      {"compensation after an ordinary job",
       "i",
       {{"i:INBOX:1:1"}, {.entry = "i:INBOX:1:2", .inverse = true}, {"i:INBOX:1:3"}},
       10,
       {0, 2}},
      {"a compensation leads",
       "i",
       {{.entry = "i:INBOX:1:1", .inverse = true}, {"i:INBOX:1:2"}},
       10,
       {0}},
      {"a candidate with a witness",
       "i",
       {{"i:INBOX:1:1"}, {.entry = "i:INBOX:1:2", .witness = true}, {"i:INBOX:1:3"}},
       10,
       {0, 2}},
      {"a lead with a witness",
       "i",
       {{.entry = "i:INBOX:1:1", .witness = true}, {"i:INBOX:1:2"}},
       10,
       {}},
      {"moves in doubt with witnesses travel together",
       "i",
       {{.entry = "i:INBOX:1:1", .verb = "move", .patches = archive, .witness = true, .state = "uncertain"},
        {.entry = "i:INBOX:1:2", .verb = "move", .patches = archive, .witness = true, .state = "uncertain"},
        {.entry = "i:INBOX:1:3", .verb = "move", .patches = archive, .state = "uncertain"},
        {.entry = "i:INBOX:1:4", .verb = "move", .patches = archive},
        {.entry = "i:INBOX:1:5", .verb = "move", .patches = archive, .witness = true},
        {.entry = "i:INBOX:1:6", .verb = "move", .patches = archive, .witness = true, .state = "uncertain"}},
       10,
       {0, 1, 5}},
      {"a move in doubt without a witness leads",
       "i",
       {{.entry = "i:INBOX:1:1", .verb = "move", .patches = archive, .state = "uncertain"},
        {.entry = "i:INBOX:1:2", .verb = "move", .patches = archive, .witness = true, .state = "uncertain"},
        {.entry = "i:INBOX:1:3", .verb = "move", .patches = archive}},
       10,
       {0, 2}},
      {"a queued move with a witness leads",
       "i",
       {{.entry = "i:INBOX:1:1", .verb = "move", .patches = archive, .witness = true},
        {.entry = "i:INBOX:1:2", .verb = "move", .patches = archive, .witness = true}},
       10,
       {}},
      {"a flag in doubt with a witness leads",
       "i",
       {{.entry = "i:INBOX:1:1", .witness = true, .state = "uncertain"},
        {.entry = "i:INBOX:1:2", .witness = true, .state = "uncertain"}},
       10,
       {}},
      {"a field that cannot travel",
       "i",
       {{"i:INBOX:1:1", "flag", {{"colour", false, true}}}},
       10,
       {}},
      {"a message's second write waits",
       "i",
       {{"i:INBOX:1:1"}, {"i:INBOX:1:1"}, {"i:INBOX:1:2"}},
       10,
       {0, 2}},
      {"no write rights", "n", {{"n:INBOX:1:1"}, {"n:INBOX:1:2"}}, 10, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    std::vector<std::int64_t> ids;
    for (const auto& wanted : k.jobs) {
      Profile::Queue q{.state = wanted.state, .verb = wanted.verb, .patches = wanted.patches};
      if (wanted.inverse) q.inverse = 999;
      if (wanted.witness) q.witness = "proof";
      ids.push_back(p.job(k.account, wanted.entry, q));
    }
    auto batch = p.s.write_back().next_batch(k.account, k.limit);
    ASSERT_TRUE(batch) << batch.error().message();
    std::vector<std::int64_t> want;
    for (auto at : k.batch) want.push_back(ids[at]);
    EXPECT_EQ(ids_of(*batch), want);
    for (const auto& job : *batch) EXPECT_EQ(job, p.load(job.id));
  }
}

TEST(RequeueUnmoved, OnlyJobsStillInDoubtAreQueuedAgain) {
  Profile p;
  const std::vector<P> archive = {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}};
  const auto doubt = p.job("i", "i:INBOX:1:1", {.state = "uncertain", .verb = "move", .patches = archive, .witness = "w1"});
  const auto sending = p.job("i", "i:INBOX:1:2", {.state = "sending", .verb = "move", .patches = archive, .witness = "w2"});
  const auto applied = p.job("i", "i:INBOX:1:3", {.state = "applied", .verb = "move", .patches = archive, .witness = "w3"});
  ASSERT_TRUE(p.s.write_back().requeue_unmoved({doubt, sending, applied, 12345}));
  EXPECT_EQ(p.load(doubt).state, "queued");
  EXPECT_EQ(p.load(doubt).witness, std::nullopt);
  EXPECT_EQ(p.load(doubt).patches.size(), 2u);  // its patches stay as stored
  EXPECT_EQ(p.load(sending).state, "sending");
  EXPECT_EQ(p.load(sending).witness, std::optional<std::string>("w2"));
  EXPECT_EQ(p.load(applied).state, "applied");
  EXPECT_EQ(p.load(applied).witness, std::optional<std::string>("w3"));
  // Queued again, the job is written with the others.
  auto batch = p.s.write_back().next_batch("i", 10);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(ids_of(*batch), std::vector<std::int64_t>{doubt});
}

// ---- claims ----

TEST(ClaimBatch, ClaimsOnlyJobsStillInTheStateTheyShow) {
  Profile p;
  const P read{"unread", true, false};
  const auto a = p.job("i", "i:INBOX:1:1", {.patches = {read}});
  const auto b = p.job("i", "i:INBOX:1:2", {.patches = {read}});
  const auto c = p.job("i", "i:INBOX:1:3", {.state = "uncertain", .patches = {read}});
  const auto d = p.job("i", "i:INBOX:1:4", {.patches = {read}});
  const std::vector<Job> jobs = {p.load(a), p.load(b), p.load(c), p.load(d)};
  // An undo canceled b, and d went out by another path, after they were read.
  p.run("UPDATE write_job SET state='canceled' WHERE j=" + std::to_string(b));
  p.run("UPDATE write_job SET state='sending' WHERE j=" + std::to_string(d));
  auto claimed = p.s.write_back().claim_batch(jobs);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(*claimed, (std::vector<Job>{jobs[0], jobs[2]}));
  EXPECT_EQ(p.text("SELECT group_concat(state,' ') FROM (SELECT state FROM write_job ORDER BY j)"),
            "sending canceled sending sending");
  EXPECT_EQ(p.count("SELECT count(*) FROM write_patch"), 4);
  EXPECT_EQ(p.count("SELECT count(*) FROM move_witness"), 0);
  // The same jobs again: none still shows its state.
  auto again = p.s.write_back().claim_batch(jobs);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
}

// ---- loading ----

TEST(Job, ReadsTheReasonAndTheDetail) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<ActionFailure> reason;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"rejected:quota", ActionFailure::ServerRejected, "quota"},
      {"rejected:", ActionFailure::ServerRejected, ""},
      {"rejected", ActionFailure::ServerRejected, std::nullopt},
      {"rejecte", std::nullopt, std::nullopt},
      {"undo", ActionFailure::UndoConflict, std::nullopt},
      {"state", ActionFailure::StateConflict, std::nullopt},
      {"other", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stored.value_or("NULL"));
    Profile p;
    const auto target = p.job("g", "g:g:m:1", {.state = "applied"});
    const auto j = p.job("g", "g:g:m:1",
                         {.state = "rejected",
                          .verb = "labels",
                          .patches = {{"starred", false, true}, {"unread", true, false}},
                          .inverse = 3,
                          .witness = "w"});
    p.job("g", "g:g:m:1", {.state = "waiting", .wait_for = j});
    ASSERT_TRUE(p.c.execute("UPDATE write_job SET reason=?2 WHERE j=?1", j, k.stored));
    const Job job = p.load(j);
    EXPECT_EQ(job.reason, k.reason);
    EXPECT_EQ(job.detail, k.detail);
    EXPECT_EQ(job.id, j);
    EXPECT_EQ(job.op, *p.c.query_one<std::int64_t>("SELECT op FROM write_job WHERE j=?1", j));
    EXPECT_EQ(job.a, "g");
    EXPECT_EQ(job.entry, "g:g:m:1");
    EXPECT_EQ(job.verb, "labels");
    EXPECT_EQ(job.state, "rejected");
    EXPECT_EQ(job.inverse, std::optional<std::int64_t>(3));
    EXPECT_EQ(job.witness, std::optional<std::string>("w"));
    EXPECT_TRUE(job.undo_requested);
    EXPECT_FALSE(p.load(target).undo_requested);
    EXPECT_EQ(job.patches, (std::vector<P>{{"starred", false, true}, {"unread", true, false}}));
  }
  Profile p;
  auto unknown = p.s.write_back().job(42);
  ASSERT_FALSE(unknown);
}

// ---- outcomes ----

TEST(FinishWrite, NormalisesTheOutcomeAndKeepsTheLocalState) {
  const std::string unconfirmed =
      "Copied, but this server couldn't confirm it, so the original was left where it was";
  struct Case {
    std::string_view name;
    std::string outcome;
    std::optional<std::string> detail;
    bool inverse;
    std::string stored;  // state and reason
    std::optional<ActionFailure> reason;
    std::optional<std::string> shown;
    bool written;  // the message shows the desired values, with an echo
  };
  const std::vector<Case> cases = {
      {"applied", "applied", std::nullopt, false, "applied null", std::nullopt, std::nullopt, true},
      {"satisfied", "satisfied", std::nullopt, false, "satisfied null", std::nullopt, std::nullopt,
       true},
      {"canceled", "canceled", std::nullopt, false, "canceled null", std::nullopt, std::nullopt,
       false},
      {"uncertain", "uncertain", std::nullopt, false, "uncertain null", std::nullopt, std::nullopt,
       false},
      {"conflict", "conflict", std::nullopt, false, "conflict state", ActionFailure::StateConflict,
       std::nullopt, false},
      {"conflict of a compensation", "conflict", std::nullopt, true, "conflict undo",
       ActionFailure::UndoConflict, std::nullopt, false},
      {"conflict with a detail", "conflict", "busy", false, "rejected rejected:busy",
       ActionFailure::ServerRejected, "busy", false},
      {"rejected without a detail", "rejected", std::nullopt, false, "rejected null", std::nullopt,
       std::nullopt, false},
      {"rejected with a detail", "rejected", "no", true, "rejected rejected:no",
       ActionFailure::ServerRejected, "no", false},
      {"copied, unconfirmed", "copied-unconfirmed", std::nullopt, false,
       "rejected rejected:" + unconfirmed, ActionFailure::ServerRejected, unconfirmed, false},
      {"copied, unconfirmed, with a detail", "copied-unconfirmed", "ignored", false,
       "rejected rejected:" + unconfirmed, ActionFailure::ServerRejected, unconfirmed, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    p.message("g", "g:g:m:1", "t", true, {"g:g:l:INBOX"});
    Profile::Queue q{.state = "sending",
                     .verb = "labels",
                     .patches = {{"box:g:g:l:X", false, true}, {"unread", true, false}},
                     .witness = "w"};
    if (k.inverse) q.inverse = 999;
    const auto j = p.job("g", "g:g:m:1", q);
    const auto before = p.revision();
    ASSERT_TRUE(p.s.write_back().finish_write_reason(p.load(j), k.outcome, std::nullopt, k.detail));
    EXPECT_EQ(p.outcome(j), k.stored);
    const Job job = p.load(j);
    EXPECT_EQ(job.reason, k.reason);
    EXPECT_EQ(job.detail, k.shown);
    EXPECT_EQ(p.count("SELECT unread FROM entries WHERE id='g:g:m:1'"), k.written ? 0 : 1);
    EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE entry='g:g:m:1' AND box='g:g:l:X'"),
              k.written ? 1 : 0);
    EXPECT_EQ(p.text("SELECT coalesce(group_concat(box||' '||j||' '||desired),'-') FROM label_due"),
              k.written ? "g:g:l:X " + std::to_string(j) + " 1" : "-");
    // The job keeps its patches, its witness and its group; the read model
    // shows the change.
    EXPECT_EQ(job.patches.size(), 2u);
    EXPECT_EQ(job.witness, std::optional<std::string>("w"));
    EXPECT_GT(p.revision(), before);
    EXPECT_EQ(p.count("SELECT count(*) FROM projection_dirty"), 0);
  }
}

TEST(FinishWrite, OnlyJobsInFlightOrQueuedTakeAnOutcome) {
  struct Case {
    std::string state;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"sending", true},           {"uncertain", true}, {"queued", true},   {"handed", false},
      {"waiting", false},          {"accepted", false}, {"applied", false}, {"satisfied", false},
      {"conflict", false},         {"rejected", false}, {"gone", false},    {"canceled", false},
      {"disabled-unknown", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    Profile p;
    p.message("g", "g:g:m:1", "t", true);
    const auto j = p.job("g", "g:g:m:1", {.state = k.state, .patches = {{"unread", true, false}}});
    const auto undo = p.job("g", "g:g:m:1", {.state = "waiting", .inverse = j, .wait_for = j});
    const Job job = p.load(j);
    const auto before = p.revision();
    ASSERT_TRUE(p.s.write_back().finish_write(job, "gone", std::nullopt));
    if (k.finished) {
      EXPECT_EQ(p.outcome(j), "gone null");
      EXPECT_EQ(p.outcome(undo), "conflict undo");
      EXPECT_EQ(p.count("SELECT count(*) FROM entries"), 0);
      EXPECT_GT(p.revision(), before);
    } else {
      EXPECT_EQ(p.outcome(j), k.state + " null");
      EXPECT_EQ(p.outcome(undo), "waiting null");
      EXPECT_EQ(p.count("SELECT count(*) FROM entries"), 1);
      EXPECT_EQ(p.count("SELECT unread FROM entries"), 1);
      EXPECT_EQ(p.revision(), before);
    }
  }
}

TEST(FinishWrite, GoneDeletesTheMessageAndAnEmptyConversation) {
  Profile p;
  p.message("g", "g:g:m:1", "t", false, {"g:g:l:INBOX"});
  p.message("g", "g:g:m:2", "t", false, {"g:g:l:INBOX"});
  p.message("g", "g:g:m:3", "u", false, {"g:g:l:INBOX"});
  const auto one = p.job("g", "g:g:m:1", {.state = "sending", .thread = "t"});
  const auto three = p.job("g", "g:g:m:3", {.state = "sending", .thread = "u"});
  ASSERT_TRUE(p.s.write_back().finish_write(p.load(one), "gone", std::nullopt));
  ASSERT_TRUE(p.s.write_back().finish_write(p.load(three), "gone", std::nullopt));
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM entries"), "g:g:m:2");
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM conversations WHERE a='g'"), "t");
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships"), 1);
}

TEST(FinishWrite, ReleasesTheJobsWaitingOnIt) {
  struct Case {
    std::string outcome;
    std::string single;  // the undo after finish_write
    std::string batch;   // the undo after finish_batch
  };
  const std::vector<Case> cases = {
      {"applied", "queued null", "queued null"},
      {"satisfied", "canceled null", "canceled null"},
      {"canceled", "canceled null", "canceled null"},
      {"gone", "conflict undo", "conflict undo"},
      {"rejected", "conflict undo", "conflict undo"},
      {"conflict", "conflict undo", "conflict undo"},
      {"copied-unconfirmed", "conflict undo", "conflict undo"},
      {"uncertain", "waiting null", "conflict undo"},
  };
  for (const auto& k : cases) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(k.outcome + (batch ? " in a batch" : ""));
      Profile p;
      p.message("g", "g:g:m:1", "t");
      const auto j = p.job("g", "g:g:m:1", {.state = "sending"});
      const auto undo = p.job("g", "g:g:m:1", {.state = "waiting", .inverse = j, .wait_for = j});
      const auto other = p.job("g", "g:g:m:2", {.state = "waiting", .wait_for = 999});
      const Job job = p.load(j);
      const auto before = p.revision();
      if (batch) {
        ASSERT_TRUE(p.s.write_back().finish_batch({job}, k.outcome, std::nullopt));
      } else {
        ASSERT_TRUE(p.s.write_back().finish_write(job, k.outcome, std::nullopt));
      }
      EXPECT_EQ(p.outcome(undo), batch ? k.batch : k.single);
      EXPECT_EQ(p.outcome(other), "waiting null");
      EXPECT_GT(p.revision(), before);
    }
  }
}

TEST(FinishWrite, TheCancelSweepFollowsAChain) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "one job");
    Profile p;
    p.message("g", "g:g:m:1", "t");
    const auto a = p.job("g", "g:g:m:1", {.state = "sending"});
    const auto b = p.job("g", "g:g:m:1", {.state = "waiting", .wait_for = a});
    const auto c = p.job("g", "g:g:m:1", {.state = "waiting", .wait_for = b});
    const auto d = p.job("g", "g:g:m:1", {.state = "waiting", .wait_for = c});
    if (batch) {
      ASSERT_TRUE(p.s.write_back().finish_batch({p.load(a)}, "gone", std::nullopt));
    } else {
      ASSERT_TRUE(p.s.write_back().finish_write(p.load(a), "gone", std::nullopt));
    }
    EXPECT_EQ(p.outcome(a), "gone null");
    EXPECT_EQ(p.outcome(b), "conflict undo");
    EXPECT_EQ(p.outcome(c), "canceled null");
    EXPECT_EQ(p.outcome(d), "canceled null");
    EXPECT_EQ(p.count("SELECT count(*) FROM entries"), 0);
  }
}

TEST(FinishWrite, AReplacementIdRenamesTheMessage) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "a sync brought the copy in first" : "a new id");
    Profile p;
    p.message("i", "i:INBOX:1:5", "t", true, {"i:INBOX"});
    p.run(
        "INSERT INTO parts(a,entry,id,mime,size,downloadable) "
        "VALUES('i','i:INBOX:1:5','1','text/plain',1,1);"
        "INSERT INTO label_due VALUES('i','i:INBOX:1:5','x',1,1,1,NULL);"
        "INSERT INTO mail_verdict VALUES('i','i:INBOX:1:5',1,'k',1,'m',1);"
        "INSERT INTO draft_continues(id,a,entry) VALUES('d1','i','i:INBOX:1:5');");
    // The copy lives in a conversation of its own, with a verdict of its own.
    if (taken) {
      p.message("i", "i:Archive:1:9", "copy", true, {"i:Archive"});
      p.run("INSERT INTO mail_verdict VALUES('i','i:Archive:1:9',2,'k',1,'m',1);");
    }
    const auto j =
        p.job("i", "i:INBOX:1:5",
              {.state = "sending",
               .verb = "move",
               .patches = {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}}});
    const auto later = p.job("i", "i:INBOX:1:5", {.patches = {{"unread", true, false}}});
    const auto elsewhere = p.job("g", "i:INBOX:1:5", {});
    ASSERT_TRUE(p.c.execute("INSERT INTO write_origin VALUES('i','peer',7,1,?1,3,NULL,NULL)", j));
    const std::optional<std::string> replacement = "i:Archive:1:9";
    ASSERT_TRUE(p.s.write_back().finish_write(p.load(j), "applied", replacement));
    EXPECT_EQ(p.text("SELECT group_concat(id||' '||conversation||' '||unread) FROM entries"),
              "i:Archive:1:9 t 1");
    EXPECT_EQ(p.text("SELECT group_concat(entry||' '||box) FROM memberships"),
              "i:Archive:1:9 i:Archive");
    EXPECT_EQ(p.text("SELECT group_concat(entry) FROM parts"), "i:Archive:1:9");
    EXPECT_EQ(p.text("SELECT group_concat(entry) FROM label_due"), "i:Archive:1:9");
    // The message's own verdict stays; a reply draft follows it.
    EXPECT_EQ(p.text("SELECT group_concat(entry) FROM mail_verdict"), "i:Archive:1:9");
    EXPECT_EQ(p.text("SELECT entry FROM draft_continues"), "i:Archive:1:9");
    EXPECT_EQ(p.text("SELECT replacement FROM write_origin"), "i:Archive:1:9");
    EXPECT_EQ(p.load(j).entry, "i:Archive:1:9");
    EXPECT_EQ(p.load(later).entry, "i:Archive:1:9");
    EXPECT_EQ(p.load(elsewhere).entry, "i:INBOX:1:5");
    EXPECT_EQ(p.text("SELECT group_concat(id) FROM conversations WHERE a='i'"), "t");
    EXPECT_EQ(p.outcome(j), "applied null");
  }
}

TEST(FinishEach, RecordsEachJobsOwnOutcome) {
  Profile p;
  p.message("i", "i:INBOX:1:1", "t", true, {"i:INBOX"});
  p.message("i", "i:INBOX:1:2", "t", true, {"i:INBOX"});
  p.message("i", "i:INBOX:1:3", "u", true, {"i:INBOX"});
  const P read{"unread", true, false};
  const auto a = p.job("i", "i:INBOX:1:1", {.state = "sending", .patches = {read}});
  const auto b = p.job("i", "i:INBOX:1:2",
                       {.state = "sending",
                        .verb = "move",
                        .patches = {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}}});
  const auto c = p.job("i", "i:INBOX:1:3", {.state = "sending", .patches = {read}, .thread = "u"});
  const auto done =
      p.job("i", "i:INBOX:1:3", {.state = "applied", .patches = {read}, .thread = "u"});
  const auto undo_a = p.job("i", "i:INBOX:1:1", {.state = "waiting", .inverse = a, .wait_for = a});
  const std::optional<std::string> moved = "i:Archive:1:7";
  const std::vector<std::tuple<Job, std::string, std::optional<std::string>>> outcomes = {
      {p.load(a), "applied", std::nullopt},
      {p.load(b), "copied-unconfirmed", std::nullopt},
      {p.load(c), "gone", std::nullopt},
      {p.load(done), "conflict", std::nullopt},
  };
  auto before = p.revision();
  ASSERT_TRUE(p.s.write_back().finish_each(outcomes));
  EXPECT_EQ(p.outcome(a), "applied null");
  EXPECT_EQ(
      p.load(b).detail,
      std::optional<std::string>(
          "Copied, but this server couldn't confirm it, so the original was left where it was"));
  EXPECT_EQ(p.outcome(c), "gone null");
  EXPECT_EQ(p.outcome(done), "applied null");
  EXPECT_EQ(p.outcome(undo_a), "queued null");
  EXPECT_EQ(p.text("SELECT group_concat(id||unread,' ') FROM (SELECT * FROM entries ORDER BY id)"),
            "i:INBOX:1:10 i:INBOX:1:21");
  EXPECT_GT(p.revision(), before);

  // A move that got its new id.
  const auto e = p.job("i", "i:INBOX:1:2",
                       {.state = "sending",
                        .verb = "move",
                        .patches = {{"box:i:Archive", false, true}, {"box:i:INBOX", true, false}}});
  const std::vector<std::tuple<Job, std::string, std::optional<std::string>>> more = {
      {p.load(e), "applied", moved}};
  ASSERT_TRUE(p.s.write_back().finish_each(more));
  EXPECT_EQ(p.text("SELECT group_concat(entry||' '||box,',') FROM (SELECT * FROM memberships ORDER "
                   "BY entry)"),
            "i:Archive:1:7 i:Archive,i:INBOX:1:1 i:INBOX");
}

TEST(FinishBatch, OneOutcomeForEveryJob) {
  Profile p;
  const P label{"box:g:g:l:X", false, true};
  p.message("g", "g:g:m:1", "t");
  p.message("g", "g:g:m:2", "u");
  const auto a = p.job("g", "g:g:m:1", {.state = "sending", .verb = "labels", .patches = {label}});
  const auto b = p.job("g", "g:g:m:2",
                       {.state = "sending", .verb = "labels", .patches = {label}, .thread = "u"});
  // Finished already; the jobs waiting on it are still released.
  const auto c = p.job("g", "g:g:m:3", {.state = "applied", .verb = "labels", .patches = {label}});
  const auto undo_b = p.job("g", "g:g:m:2", {.state = "waiting", .inverse = b, .wait_for = b});
  const auto undo_c = p.job("g", "g:g:m:3", {.state = "waiting", .inverse = c, .wait_for = c});
  ASSERT_TRUE(p.s.write_back().finish_batch({p.load(a), p.load(b), p.load(c)}, "applied", std::nullopt));
  EXPECT_EQ(p.outcome(a), "applied null");
  EXPECT_EQ(p.outcome(b), "applied null");
  EXPECT_EQ(p.outcome(c), "applied null");
  EXPECT_EQ(p.outcome(undo_b), "queued null");
  EXPECT_EQ(p.outcome(undo_c), "queued null");
  EXPECT_EQ(p.count("SELECT count(*) FROM memberships WHERE box='g:g:l:X'"), 2);
  EXPECT_EQ(p.count("SELECT count(*) FROM label_due"), 2);

  // A refusal for the whole batch keeps the server's text.
  const auto d = p.job("g", "g:g:m:1", {.state = "sending", .verb = "labels", .patches = {label}});
  const auto e = p.job("g", "g:g:m:2",
                       {.state = "sending", .verb = "labels", .patches = {label}, .thread = "u"});
  const std::optional<std::string> why = "Insufficient Permission";
  ASSERT_TRUE(p.s.write_back().finish_batch({p.load(d), p.load(e)}, "conflict", why));
  EXPECT_EQ(p.outcome(d), "rejected rejected:Insufficient Permission");
  EXPECT_EQ(p.outcome(e), "rejected rejected:Insufficient Permission");
}

// ---- interruption and reads ----

TEST(InterruptWrites, PutsOnlyTheAccountsWritesInFlightIntoDoubt) {
  Profile p;
  const auto sending = p.job("g", "g:g:m:1", {.state = "sending"});
  const auto queued = p.job("g", "g:g:m:2", {});
  const auto other = p.job("i", "i:INBOX:1:1", {.state = "sending"});
  p.run(
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,filing) VALUES"
      "('g','submitting',0,'<1@x>','{}',x'','[]','me@x','Me',0,'none'),"
      "('g','accepted',0,'<2@x>','{}',x'','[]','me@x','Me',0,'filing'),"
      "('i','submitting',0,'<3@x>','{}',x'','[]','me@x','Me',0,'filing'),"
      "('g','submitting',0,'<4@x>','{}',x'','[]','me@x','Me',0,'none');"
      // The first three were about to leave; the last one's message had not.
      "UPDATE submission SET handed=1 WHERE mid IN ('<1@x>','<2@x>','<3@x>');");
  ASSERT_TRUE(p.s.account_book().interrupt_writes("g"));
  EXPECT_EQ(p.outcome(sending), "uncertain null");
  EXPECT_EQ(p.outcome(queued), "queued null");
  EXPECT_EQ(p.outcome(other), "sending null");
  EXPECT_EQ(p.text("SELECT group_concat(state||' '||filing,',') FROM (SELECT * FROM submission "
                   "ORDER BY id)"),
            "uncertain none,accepted uncertain,submitting filing,held none");
  // An uncertain job is offered again.
  auto next = p.s.write_back().next_write("g", 0);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id, sending);
}

TEST(WriteReads, PendingCountsAndLiveness) {
  struct Case {
    std::string state;
    bool pending;
    std::uint64_t changes;
  };
  const std::vector<Case> cases = {
      {"queued", true, 1},
      {"handed", true, 1},
      {"sending", true, 1},
      {"uncertain", true, 1},
      {"waiting", true, 1},
      {"accepted", true, 0},
      {"applied", false, 0},
      {"satisfied", false, 0},
      {"conflict", false, 0},
      {"rejected", false, 0},
      {"gone", false, 0},
      {"canceled", false, 0},
      {"disabled-unknown", false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    Profile p;
    p.job("g", "g:g:m:1", {.state = k.state});
    p.job("i", "i:INBOX:1:1", {.state = "queued"});
    auto pending = p.s.write_back().mail_pending("g");
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_EQ(*pending, k.pending);
    auto changes = p.s.account_book().pending_changes("g");
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, k.changes);
  }
}

TEST(WriteReads, SendingJobsCreationRecentWritesSyncTimeAndDueLabels) {
  Profile p;
  const auto a = p.job("g", "g:g:m:1", {.state = "sending", .created = kT - 10});
  const auto b = p.job("g", "g:g:m:2", {.state = "sending"});
  p.job("i", "i:INBOX:1:1", {.state = "sending"});
  p.job("g", "g:g:m:3", {.state = "applied", .created = kT});
  p.job("g", "g:g:m:3", {.state = "accepted", .created = kT + 1});
  p.job("g", "g:g:m:4", {.state = "accepted", .created = kT - 1});
  p.job("g", "g:g:m:5", {.state = "conflict", .created = kT});
  p.job("g", "g:g:m:6", {.state = "applied", .created = kT + 5});

  auto sending = p.s.write_back().sending_jobs("g");
  ASSERT_TRUE(sending) << sending.error().message();
  auto ids = ids_of(*sending);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(sending->front(), p.load(sending->front().id));

  auto created = p.s.write_back().job_created(p.load(a));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, kT - 10);

  auto recent = p.s.write_back().own_recent_writes("g", kT);
  ASSERT_TRUE(recent) << recent.error().message();
  EXPECT_EQ(*recent, (std::vector<std::string>{"g:g:m:3", "g:g:m:6"}));

  auto never = p.s.write_back().last_sync_ms("g");
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_FALSE(never->has_value());
  p.run("INSERT INTO account_sync_time VALUES('g',1234)");
  auto synced = p.s.write_back().last_sync_ms("g");
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(*synced, std::optional<std::int64_t>(1234));

  p.run(
      "INSERT INTO label_due "
      "VALUES('g','g:g:m:2','g:g:l:X',1,1,1,NULL),('g','g:g:m:2','g:g:l:Y',2,1,1,NULL),"
      "('g','g:g:m:1','g:g:l:X',3,0,1,NULL),('i','i:INBOX:1:1','x',4,1,1,NULL);");
  auto due = p.s.write_back().labels_due("g");
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_EQ(*due, (std::vector<std::string>{"g:g:m:1", "g:g:m:2"}));
  auto any = p.s.account_book().any_label_due("g");
  ASSERT_TRUE(any && *any);
  auto none = p.s.account_book().any_label_due("off");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace orvel_store::write_claims_test
