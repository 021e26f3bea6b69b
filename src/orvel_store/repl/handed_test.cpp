#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_api/mail_action.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::repl {
namespace handed_test {
namespace {

using orvel_api::mail::MailAction;
using testing::kT;
using testing::rows;

constexpr std::uint64_t kTerm = 3;
constexpr std::string_view kFollower = "server-2";

// One server of the mesh holding Google account "acct" (c1: m1 unread in the
// inbox, m2 in the trash; c2: m3 in the inbox), led by "lead" under term 3.
struct Server {
  explicit Server(bool led = true) : s(testing::google_mailbox(tmp)) {
    using Step = Result<void> (schema::Steps::*)();
    for (Step step : {&schema::Steps::init_submissions, &schema::Steps::init_draft_remote,
                      &schema::Steps::init_attachments, &schema::Steps::init_search,
                      &schema::Steps::init_local_journal, &schema::Steps::init_mesh_store}) {
      auto r = (s.schema_steps().*step)();
      EXPECT_TRUE(r) << r.error().message();
    }
    // Starring a Google message also writes its STARRED label.
    run("INSERT INTO collections VALUES('acct','acct:g:l:STARRED','Starred','')");
    if (led) run("INSERT INTO mesh_account VALUES('acct','lead',3)");
  }
  testing::TempDir tmp;
  Store s;

  void run(const std::string& sql) { testing::exec(s, sql); }
  std::vector<std::string> q(const std::string& sql) { return rows(s, sql); }
  std::int64_t count(const std::string& sql) { return *s.connection().query_one<std::int64_t>(sql); }
  std::int64_t queue(std::string_view conversation, std::string_view entry, const MailAction& action) {
    auto r = s.write_back().queue_mail("acct", conversation, {std::string(entry)}, action, kT);
    EXPECT_TRUE(r && *r) << (r ? "nothing to change" : r.error().message());
    return r && *r ? **r : 0;
  }
  std::vector<HandedJob> to_hand(std::int64_t limit = 100) {
    auto r = s.repl().jobs_to_hand("acct", limit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<HandedJob>{};
  }
  // "j state" of every job, by number.
  std::vector<std::string> jobs() { return q("SELECT j,state FROM write_job ORDER BY j"); }
};

// A job as a follower of the lead's fixture would hand it.
HandedJob job(std::int64_t j, std::int64_t group, std::string entry = "m1", std::string thread = "c1",
              std::string verb = "flag") {
  HandedJob h;
  h.j = j;
  h.group = group;
  h.entry = std::move(entry);
  h.thread = std::move(thread);
  h.verb = std::move(verb);
  h.patches = {{"unread", true, false}};
  h.created_ms = kT;
  h.term = kTerm;
  return h;
}

std::vector<std::int64_t> numbers(const std::vector<HandedJob>& jobs) {
  std::vector<std::int64_t> out;
  for (const auto& h : jobs) out.push_back(h.j);
  return out;
}

Result<std::vector<std::int64_t>> accept(Server& lead, const std::vector<HandedJob>& jobs,
                                         std::string_view origin = kFollower) {
  return lead.s.repl().accept_jobs("acct", origin, jobs, kT + 1000);
}

TEST(HandedJobs, TravelFromTheFollowersQueueIntoTheLeadsAndBack) {
  Server follower, lead;
  const auto read = follower.queue("c1", "m1", MailAction(MailAction::Read{true}));
  const auto star = follower.queue("c2", "m3", MailAction(MailAction::Star{true}));
  const auto trash = follower.queue("c2", "m3", MailAction(MailAction::Trash{}));
  ASSERT_TRUE(read && star && trash);

  const auto handed = follower.to_hand();
  ASSERT_EQ(handed.size(), 3u);
  const std::vector<std::int64_t> js = numbers(handed);
  EXPECT_TRUE(js[0] < js[1] && js[1] < js[2]);
  EXPECT_EQ(handed[0].group, read);
  EXPECT_EQ(handed[2].group, trash);
  EXPECT_EQ(handed[2].verb, "trash");
  for (const auto& h : handed) {
    EXPECT_EQ(h.term, kTerm);
    EXPECT_EQ(h.created_ms, kT);
  }
  // A limit takes the lowest numbers.
  EXPECT_EQ(numbers(follower.to_hand(2)), std::vector<std::int64_t>(js.begin(), js.begin() + 2));

  // The wire form: all eleven keys in order, absent references as null.
  auto text = json(handed);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, text->find('}') + 1),
            "[{\"j\":" + std::to_string(js[0]) + ",\"group\":" + std::to_string(read) +
                ",\"entry\":\"m1\",\"thread\":\"c1\",\"verb\":\"flag\",\"dest\":\"\",\"patches\":[[\"unread\",true,"
                "false]],\"inverse\":null,\"wait_for\":null,\"created_ms\":" +
                std::to_string(kT) + ",\"term\":3}");
  auto back = orvel_core::json::from_text<std::vector<HandedJob>>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, handed);

  ASSERT_TRUE(follower.s.repl().mark_handed(js, kTerm));
  EXPECT_EQ(follower.q("SELECT group_concat(state) FROM write_job"), std::vector<std::string>{"handed,handed,handed"});
  EXPECT_EQ(follower.q("SELECT group_concat(term||':'||returned) FROM handed_term"),
            std::vector<std::string>{"3:0,3:0,3:0"});
  EXPECT_TRUE(follower.to_hand().empty());

  // The lead holds copies, the two jobs of one action in one group of its own.
  auto accepted = accept(lead, *back);
  ASSERT_TRUE(accepted) << accepted.error().message() << *text;
  EXPECT_EQ(*accepted, js);
  EXPECT_EQ(lead.q("SELECT w.entry,w.verb,w.state,o.origin,o.j,o.term,o.origin_group,coalesce(o.state,'-') "
                   "FROM write_origin o JOIN write_job w ON w.j=o.local_j ORDER BY o.j"),
            (std::vector<std::string>{
                "m1 flag queued server-2 " + std::to_string(js[0]) + " 3 " + std::to_string(read) + " -",
                "m3 flag queued server-2 " + std::to_string(js[1]) + " 3 " + std::to_string(star) + " -",
                "m3 trash queued server-2 " + std::to_string(js[2]) + " 3 " + std::to_string(trash) + " -"}));
  EXPECT_EQ(lead.q("SELECT p.field,p.before_value,p.desired FROM write_patch p JOIN write_origin o ON "
                   "o.local_j=p.j WHERE o.j=" + std::to_string(js[0])),
            std::vector<std::string>{"unread 1 0"});
  EXPECT_EQ(lead.count("SELECT count(*) FROM write_group"), 3);
  EXPECT_EQ(lead.q("SELECT DISTINCT created FROM write_group"), std::vector<std::string>{std::to_string(kT + 1000)});
  // None of them is handed on from the lead.
  EXPECT_TRUE(lead.to_hand().empty());

  // The same batch again: acknowledged, nothing written.
  auto again = accept(lead, *back);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, js);
  EXPECT_EQ(lead.count("SELECT count(*) FROM write_job"), 3);
  EXPECT_EQ(lead.count("SELECT count(*) FROM write_group"), 3);

  // Leaving the lead gives them back: the copies end, the rows say returned.
  auto given = lead.s.repl().return_jobs("acct", std::nullopt);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(*given, 3u);
  EXPECT_EQ(lead.q("SELECT group_concat(w.state||'/'||o.state) FROM write_origin o JOIN write_job w ON w.j=o.local_j"),
            std::vector<std::string>{"canceled/returned,canceled/returned,canceled/returned"});

  // A new term on the follower takes its jobs back into its queue.
  ASSERT_TRUE(follower.s.repl().unhand("acct", 4));
  EXPECT_EQ(follower.q("SELECT group_concat(state) FROM write_job"), std::vector<std::string>{"queued,queued,queued"});
  EXPECT_EQ(follower.q("SELECT group_concat(term) FROM handed_term"), std::vector<std::string>{"4,4,4"});
}

TEST(HandedJobs, ReadingNamesTheKeyThatIsMissingOrWrong) {
  const std::string whole =
      R"({"j":1,"group":2,"entry":"m1","thread":"c1","verb":"move","dest":"acct:x","patches":[["box:acct:x",false,true]],"inverse":null,"wait_for":null,"created_ms":5,"term":3,"extra":1})";
  auto read = orvel_core::json::from_text<HandedJob>(whole);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->patches, (std::vector<std::tuple<std::string, bool, bool>>{{"box:acct:x", false, true}}));
  EXPECT_FALSE(read->inverse);

  // References may be left out; they read as absent.
  auto bare = orvel_core::json::from_text<HandedJob>(
      R"({"j":1,"group":2,"entry":"m1","thread":"c1","verb":"flag","dest":"","patches":[],"created_ms":5,"term":3})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->wait_for);

  struct Case {
    const char* name;
    std::string from, to;
    std::string says;  // part of the reader's message
  };
  const std::vector<Case> cases = {
      {"missing entry", R"("entry":"m1",)", "", "`entry`"},
      {"missing term", R"(,"term":3)", "", "`term`"},
      {"term as text", R"("term":3)", R"("term":"3")", "expected u64"},
      {"negative term", R"("term":3)", R"("term":-3)", "expected u64"},
      {"patch not a triple", R"(["box:acct:x",false,true])", R"(["box:acct:x",false])", "tuple of size 3"},
      {"wait_for as text", R"("wait_for":null)", R"("wait_for":"1")", "expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = whole;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto bad = orvel_core::json::from_text<std::vector<HandedJob>>("[" + text + "]");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find(c.says), std::string::npos) << bad.error().text();
  }
}

TEST(AcceptJobs, ARefusedJobLeavesTheWholeBatchUnheld) {
  struct Case {
    const char* name;
    std::function<void(HandedJob&)> change;
    std::string error;  // empty: the store's query error
  };
  const std::vector<Case> cases = {
      {"another term", [](HandedJob& h) { h.term = 2; }, "handed job"},
      {"job number 0", [](HandedJob& h) { h.j = 0; }, "handed job"},
      {"group 0", [](HandedJob& h) { h.group = 0; }, "handed job"},
      {"number not above the one before", [](HandedJob& h) { h.j = 1; }, "handed job"},
      {"empty verb", [](HandedJob& h) { h.verb = ""; }, "handed job"},
      {"a verb the lead does not take", [](HandedJob& h) { h.verb = "delete"; }, "handed job"},
      {"message not in the conversation", [](HandedJob& h) { h.thread = "c1"; }, "handed target"},
      {"unknown message", [](HandedJob& h) { h.entry = "m9"; }, "handed target"},
      {"unknown destination",
       [](HandedJob& h) {
         h.verb = "move";
         h.dest = "acct:g:l:NOPE";
       },
       "handed destination"},
      {"a mailbox field the account lacks", [](HandedJob& h) { h.patches = {{"box:acct:g:l:NOPE", false, true}}; },
       "handed field"},
      {"an unknown field", [](HandedJob& h) { h.patches = {{"color", false, true}}; }, "handed field"},
      {"waits on itself", [](HandedJob& h) { h.wait_for = h.j; }, "handed order"},
      {"undoes a later job", [](HandedJob& h) { h.inverse = h.j + 1; }, "handed order"},
      {"waits on a job not held", [](HandedJob& h) { h.wait_for = 1; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server lead;
    HandedJob bad = job(3, 7, "m3", "c2");
    c.change(bad);
    auto r = accept(lead, {job(2, 7), bad, job(4, 8, "m2")});
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(lead.count("SELECT count(*) FROM write_job"), 0);
    EXPECT_EQ(lead.count("SELECT count(*) FROM write_group"), 0);
    EXPECT_EQ(lead.count("SELECT count(*) FROM write_origin"), 0);
  }

  // Mailbox fields and destinations the account has are taken; so are
  // unread and starred without a lookup.
  Server lead;
  HandedJob move = job(3, 7, "m3", "c2", "move");
  move.dest = "acct:g:l:TRASH";
  move.patches = {{"box:acct:g:l:INBOX", true, false}, {"box:acct:g:l:TRASH", false, true}, {"starred", false, true}};
  auto ok = accept(lead, {job(2, 7), move});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::int64_t>{2, 3}));
}

TEST(AcceptJobs, WithoutALeadRecordNothingIsTaken) {
  Server lead(false);
  auto r = accept(lead, {job(1, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no lead");
  EXPECT_EQ(lead.count("SELECT count(*) FROM write_job"), 0);
}

TEST(AcceptJobs, AnEarlierJobOnAMessageWithALaterOneHeldIsOutOfOrder) {
  Server lead;
  ASSERT_TRUE(accept(lead, {job(5, 1)}));
  auto r = accept(lead, {job(4, 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "handed jobs out of order");
  // Another message, or another server, is no reason.
  EXPECT_TRUE(accept(lead, {job(4, 1, "m3", "c2")}));
  EXPECT_TRUE(accept(lead, {job(4, 1)}, "server-3"));
}

// The copy of a job that waits starts from the state of the copy it waits on.
TEST(AcceptJobs, AWaitingCopyStartsFromTheStateOfTheCopyItWaitsOn) {
  struct Case {
    std::string awaited;
    std::string copy;    // the new copy's state
    std::string origin;  // its write_origin state
  };
  const std::vector<Case> cases = {
      {"queued", "waiting", "-"},       {"sending", "waiting", "-"},         {"applied", "queued", "-"},
      {"satisfied", "canceled", "canceled"}, {"canceled", "canceled", "canceled"}, {"gone", "conflict", "conflict"},
      {"rejected", "conflict", "conflict"},  {"conflict", "conflict", "conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.awaited);
    Server lead;
    auto on = lead.s.repl().enable();
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_TRUE(accept(lead, {job(1, 1)}));
    lead.run("UPDATE write_job SET state='" + c.awaited + "'");
    lead.run("DELETE FROM repl_mark");
    HandedJob second = job(2, 2, "m3", "c2");
    second.wait_for = 1;
    second.inverse = 1;
    ASSERT_TRUE(accept(lead, {second}));
    EXPECT_EQ(lead.q("SELECT w.state,coalesce(o.state,'-'),w.wait_for=first.j,w.inverse=first.j FROM write_origin o "
                     "JOIN write_job w ON w.j=o.local_j JOIN write_origin fo ON fo.j=1 JOIN write_job first ON "
                     "first.j=fo.local_j WHERE o.j=2"),
              std::vector<std::string>{c.copy + " " + c.origin + " 1 1"});
    // A copy final at once is marked for the follower at once.
    EXPECT_EQ(lead.count("SELECT count(*) FROM repl_mark WHERE kind='j'"), c.origin == "-" ? 0 : 1);
  }
}

TEST(AcceptJobs, JobsOfOneFollowerGroupShareOneLeadGroupAcrossBatches) {
  Server lead;
  ASSERT_TRUE(accept(lead, {job(1, 7), job(2, 8, "m3", "c2")}));
  ASSERT_TRUE(accept(lead, {job(3, 7, "m2")}));
  ASSERT_TRUE(accept(lead, {job(3, 7, "m2")}, "server-3"));
  EXPECT_EQ(lead.q("SELECT o.origin,o.j,w.op FROM write_origin o JOIN write_job w ON w.j=o.local_j ORDER BY w.j"),
            (std::vector<std::string>{"server-2 1 1", "server-2 2 2", "server-2 3 1", "server-3 3 3"}));
}

TEST(ReturnJobs, GivesBackOnlyUnstartedCopiesAndTakesThemAgainLater) {
  Server lead;
  ASSERT_TRUE(accept(lead, {job(1, 1), job(2, 1, "m2"), job(3, 1, "m3", "c2")}));
  ASSERT_TRUE(accept(lead, {job(1, 1)}, "server-3"));
  // Job 2's copy is being written, job 3's is done.
  lead.run("UPDATE write_job SET state='sending' WHERE j=2;UPDATE write_job SET state='applied' WHERE j=3;"
           "UPDATE write_origin SET state='applied' WHERE local_j=3");

  auto one = lead.s.repl().return_jobs("acct", std::string(kFollower));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1u);
  const auto states = [&] {
    return lead.q("SELECT o.origin,o.j,w.state,coalesce(o.state,'-') FROM write_origin o JOIN write_job w ON "
                  "w.j=o.local_j ORDER BY o.origin,o.j");
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"server-2 1 canceled returned", "server-2 2 sending -",
                                                "server-2 3 applied applied", "server-3 1 queued -"}));
  auto rest = lead.s.repl().return_jobs("acct", std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1u);
  auto none = lead.s.repl().return_jobs("acct", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  // Handed again, a returned job is taken in place of its old row.
  auto again = accept(lead, {job(1, 1)});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<std::int64_t>{1});
  EXPECT_EQ(lead.q("SELECT w.j,w.state,coalesce(o.state,'-') FROM write_origin o JOIN write_job w ON w.j=o.local_j "
                   "WHERE o.origin='server-2' AND o.j=1"),
            std::vector<std::string>{"5 queued -"});
}

// ---- the follower's side ----

TEST(MarkHanded, SkipsJobsNoLongerLiveOrHandedUnderALaterTerm) {
  struct Case {
    const char* name;
    std::string state;
    std::optional<std::string> handed;  // "term,returned"
    std::string after;                  // state and handed_term
  };
  const std::vector<Case> cases = {
      {"queued, never handed", "queued", std::nullopt, "handed 3:0"},
      {"waiting", "waiting", std::nullopt, "handed 3:0"},
      {"handed before under an earlier term", "queued", "2,1", "handed 3:0"},
      {"handed under a later term", "queued", "4,0", "queued 4:0"},
      {"given back under this term", "queued", "3,1", "queued 3:1"},
      {"already final", "applied", std::nullopt, "applied -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server follower;
    const auto group = follower.queue("c1", "m1", MailAction(MailAction::Read{true}));
    ASSERT_TRUE(group);
    follower.run("UPDATE write_job SET state='" + c.state + "'");
    if (c.handed) follower.run("INSERT INTO handed_term(j,term,returned) SELECT j," + *c.handed + " FROM write_job");
    const auto j = follower.count("SELECT j FROM write_job");
    ASSERT_TRUE(follower.s.repl().mark_handed({j, j + 100}, kTerm));
    EXPECT_EQ(follower.q("SELECT w.state||' '||coalesce(h.term||':'||h.returned,'-') FROM write_job w LEFT JOIN "
                         "handed_term h ON h.j=w.j"),
              std::vector<std::string>{c.after});
  }
}

TEST(Unhand, QueuesAgainWhatWasHandedUnderThisTermOrEarlier) {
  Server follower;
  follower.queue("c1", "m1", MailAction(MailAction::Read{true}));
  follower.queue("c2", "m3", MailAction(MailAction::Star{true}));
  follower.queue("c1", "m1", MailAction(MailAction::Star{true}));
  follower.queue("c2", "m3", MailAction(MailAction::Read{false}));
  follower.run("UPDATE write_job SET state='handed'");
  const auto js = follower.q("SELECT j FROM write_job ORDER BY j");
  ASSERT_EQ(js.size(), 4u);
  // The first three were handed under terms 4, 5 and 6; the fourth waits on
  // the third, under term 5.
  follower.run("INSERT INTO handed_term(j,term) VALUES(" + js[0] + ",4),(" + js[1] + ",5),(" + js[2] + ",6),(" +
               js[3] + ",5);UPDATE write_job SET wait_for=" + js[2] + " WHERE j=" + js[3]);
  ASSERT_TRUE(follower.s.repl().unhand("acct", 5));
  EXPECT_EQ(follower.q("SELECT w.state,h.term FROM write_job w JOIN handed_term h ON h.j=w.j ORDER BY w.j"),
            (std::vector<std::string>{"queued 5", "queued 5", "handed 6", "waiting 5"}));
}

TEST(JobsToHand, ClearsGivenBackMarksAndNeverHandsOnACopy) {
  Server follower;
  follower.queue("c1", "m1", MailAction(MailAction::Read{true}));
  follower.queue("c2", "m3", MailAction(MailAction::Star{true}));
  follower.queue("c1", "m1", MailAction(MailAction::Star{true}));
  const auto js = follower.q("SELECT j FROM write_job ORDER BY j");
  ASSERT_EQ(js.size(), 3u);
  // The first was given back under term 3, the second under term 4 (later
  // than the lead record's), the third is a copy held for another server.
  follower.run("INSERT INTO handed_term(j,term,returned) VALUES(" + js[0] + ",3,1),(" + js[1] +
               ",4,1);INSERT INTO write_origin(a,origin,j,term,local_j,origin_group) VALUES('acct','server-3',1,3," +
               js[2] + ",1)");
  auto handed = follower.to_hand();
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_EQ(follower.q("SELECT term||':'||returned FROM handed_term ORDER BY j"),
            (std::vector<std::string>{"3:0", "4:1"}));

  // Without a lead record the term is 0.
  follower.run("DELETE FROM mesh_account");
  for (const auto& h : follower.to_hand()) EXPECT_EQ(h.term, 0u);
}

}  // namespace
}  // namespace handed_test
}  // namespace orvel_store::repl
