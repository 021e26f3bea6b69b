#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_mail/draft.hpp"
#include "orvel_source/error.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace settle_test {
namespace {

using orvel_source::SendFailure;

constexpr std::string_view kMe = "server-2";

// A follower's profile with one account and the projection's dirty set.
struct Follower : testing::StartedProfile {
  Follower()
      : StartedProfile("INSERT INTO accounts VALUES('a','Work','imap','Me',NULL,0,'folders',1),"
                       "('b','Home','imap','Me',NULL,0,'folders',1);"
                       "CREATE TABLE IF NOT EXISTS projection_dirty(a TEXT,id TEXT,PRIMARY KEY(a,id)) WITHOUT ROWID;"
                       "INSERT INTO write_group(id,a,created) VALUES(1,'a',100),(2,'b',100);") {
    auto mesh = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(mesh) << mesh.error().message();
  }

  // A job of group 1 (account a) on conversation `thread`.
  void job(std::int64_t j, std::string_view state, std::optional<std::int64_t> wait_for = std::nullopt,
           std::string_view thread = "c1") {
    run("INSERT INTO write_job(j,op,entry,thread,verb,dest,state,wait_for) VALUES(" + std::to_string(j) +
        ",1,'m1','" + std::string(thread) + "','flag','','" + std::string(state) + "'," +
        (wait_for ? std::to_string(*wait_for) : "NULL") + ")");
  }
  void handed(std::int64_t j, std::uint64_t term) {
    run("INSERT INTO handed_term(j,term) VALUES(" + std::to_string(j) + "," + std::to_string(term) + ")");
  }
  // "state reason" of job j, reason "-" when NULL.
  std::string state(std::int64_t j) {
    return text("SELECT state||' '||coalesce(reason,'-') FROM write_job WHERE j=" + std::to_string(j));
  }
  std::string states(std::int64_t from, std::int64_t to) {
    std::string out;
    for (auto j = from; j <= to; ++j) out += (j > from ? ", " : "") + state(j);
    return out;
  }
  void settle(std::uint64_t page_term, std::vector<Item::Outcome> items, bool follower = true) {
    auto r = settle_outcome(c, "a", kMe, follower, page_term, items);
    ASSERT_TRUE(r) << r.error().message();
  }
};

Item::Outcome outcome(std::int64_t j, std::uint64_t term, Outcome state,
                      std::optional<std::string> reason = std::nullopt, std::string origin = std::string(kMe)) {
  return Item::Outcome{std::move(origin), j, term, state, std::move(reason), std::nullopt};
}

// Job 1 handed under term 3; job 2 waits on it and job 3 on job 2; job 4
// waits on job 1 too but is already canceled.
TEST(SettleOutcome, EachOutcomeSettlesTheJobAndItsWaitingChildren) {
  struct Case {
    Outcome state;
    std::optional<std::string> reason;
    std::string jobs;  // jobs 1..3 afterwards
    std::int64_t returned;
  };
  const std::vector<Case> cases = {
      {Outcome::Applied, std::nullopt, "applied -, queued -, waiting -", 0},
      {Outcome::Satisfied, std::nullopt, "satisfied -, canceled -, canceled -", 0},
      {Outcome::Canceled, std::nullopt, "canceled -, canceled -, canceled -", 0},
      {Outcome::Conflict, "stale", "conflict stale, conflict undo, canceled -", 0},
      {Outcome::Rejected, "rejected:no", "rejected rejected:no, conflict undo, canceled -", 0},
      {Outcome::Gone, std::nullopt, "gone -, conflict undo, canceled -", 0},
      {Outcome::Returned, std::nullopt, "queued -, waiting -, waiting -", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(orvel_core::json::enum_texts<Outcome>[static_cast<std::size_t>(c.state)]));
    Follower p;
    p.job(1, "handed");
    p.handed(1, 3);
    p.job(2, "waiting", 1, "c2");
    p.job(3, "waiting", 2, "c3");
    p.job(4, "canceled", 1, "c4");
    p.settle(4, {outcome(1, 3, c.state, c.reason)});
    EXPECT_EQ(p.states(1, 3), c.jobs);
    EXPECT_EQ(p.state(4), "canceled -");
    EXPECT_EQ(p.text("SELECT term||' '||returned FROM handed_term WHERE j=1"), "3 " + std::to_string(c.returned));
    // Only the settled job's own conversation is marked for the projection.
    EXPECT_EQ(p.text("SELECT group_concat(a||':'||id) FROM projection_dirty"), "a:c1");
  }
}

TEST(SettleOutcome, AReturnedJobGoesBackByTheStateOfTheJobItWaitsOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"handed", "waiting -"},  {"queued", "waiting -"},   {"sending", "waiting -"},
      {"applied", "queued -"},  {"canceled", "canceled -"}, {"satisfied", "canceled -"},
      {"conflict", "conflict -"}, {"rejected", "conflict -"}, {"gone", "conflict -"},
  };
  for (const auto& [awaited, expected] : cases) {
    SCOPED_TRACE(awaited);
    Follower p;
    p.job(1, awaited);
    p.job(2, "handed", 1);
    p.handed(2, 3);
    p.settle(3, {outcome(2, 3, Outcome::Returned)});
    EXPECT_EQ(p.state(2), expected);
    EXPECT_EQ(p.state(1), awaited + " -");
    EXPECT_EQ(p.text("SELECT term||' '||returned FROM handed_term WHERE j=2"), "3 1");
  }
}

// Which outcomes reach a job: by its state, the term it was handed under, the
// item's term and the page's term.
TEST(SettleOutcome, OnlyThisServersJobsHandedUnderTheItemsTermAreSettled) {
  struct Case {
    const char* name;
    std::string job_state;
    std::optional<std::uint64_t> handed_term;
    std::uint64_t item_term;
    std::uint64_t page_term;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"handed under the item's term", "handed", 3, 3, 5, true},
      {"handed under another term", "handed", 4, 3, 5, false},
      {"handed with no term recorded", "handed", std::nullopt, 3, 3, false},
      {"queued, never handed, page's own term", "queued", std::nullopt, 5, 5, true},
      {"waiting, handed earlier, page's own term", "waiting", 4, 5, 5, true},
      {"queued, older term than the page's", "queued", std::nullopt, 4, 5, false},
      {"queued, handed under a later term", "queued", 6, 5, 5, false},
      {"already final", "applied", 3, 3, 3, false},
      {"sending", "sending", 3, 3, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower p;
    p.job(1, c.job_state);
    if (c.handed_term) p.handed(1, *c.handed_term);
    p.settle(c.page_term, {outcome(1, c.item_term, Outcome::Conflict, "stale")});
    EXPECT_EQ(p.state(1), c.settled ? "conflict stale" : c.job_state + " -");
    EXPECT_EQ(p.count("SELECT count(*) FROM projection_dirty"), c.settled ? 1 : 0);
  }
}

TEST(SettleOutcome, ItemsOfOtherServersCopiesAndAccountsChangeNothing) {
  Follower p;
  p.job(1, "handed");
  p.handed(1, 3);
  // Job 5 is this server's copy of a job another server handed to it.
  p.job(5, "queued");
  p.run("INSERT INTO write_origin(a,origin,j,term,local_j,origin_group) VALUES('a','server-3',9,3,5,1)");
  // Job 6 belongs to account b.
  p.run("INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(6,2,'m9','c9','flag','','handed');"
        "INSERT INTO handed_term(j,term) VALUES(6,3)");

  p.settle(3, {outcome(1, 3, Outcome::Applied, std::nullopt, "server-3"), outcome(5, 3, Outcome::Applied),
               outcome(6, 3, Outcome::Applied)});
  p.settle(3, {outcome(1, 3, Outcome::Applied)}, false);
  EXPECT_EQ(p.state(1), "handed -");
  EXPECT_EQ(p.state(5), "queued -");
  EXPECT_EQ(p.state(6), "handed -");
  EXPECT_EQ(p.count("SELECT count(*) FROM projection_dirty"), 0);

  // The same items with this server as origin and the flag set: job 1 only.
  p.settle(3, {outcome(1, 3, Outcome::Applied)});
  EXPECT_EQ(p.state(1), "applied -");
}

// ---- relayed sends ----

orvel_mail::Draft draft(std::string id, std::int64_t revision) {
  orvel_mail::Draft d;
  d.id = std::move(id);
  d.account = "a";
  d.revision = revision;
  d.fields.to = {"bob@example.com"};
  d.fields.subject = "Hello";
  d.fields.body = "Hi Bob";
  return d;
}

struct Relayer : Follower {
  // A submission of account a relayed to the lead, in `state`.
  std::string submit(std::string_view mid, std::string_view state, std::string_view draft_text) {
    auto st = c.prepare(
        "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,filing) "
        "VALUES('a',?1,0,?2,?3,x'41','[\"bob@example.com\"]','me@example.com','Me',0,'uncertain')");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(state, mid, draft_text));
    auto r = st->run();
    EXPECT_TRUE(r) << r.error().message();
    return std::string(draft_text);
  }
  std::string submission(std::string_view mid) {
    return text("SELECT state||' '||filing||' '||coalesce(failure,'-') FROM submission WHERE mid='" +
                std::string(mid) + "'");
  }
  Applied settle(std::vector<Item::Sent> items, bool follower = true) {
    Applied applied;
    auto r = settle_sent(c, "a", kMe, follower, items, applied);
    EXPECT_TRUE(r) << r.error().message();
    return applied;
  }
};

Item::Sent sent(std::string mid, SentState state, std::optional<SendFailure> failure = std::nullopt,
                std::string origin = std::string(kMe)) {
  return Item::Sent{std::move(origin), std::move(mid), state, std::move(failure)};
}

std::string draft_text(std::string id, std::int64_t revision) { return *json(draft(std::move(id), revision)); }

TEST(SettleSent, AcceptedAndUnconfirmedMoveOnlyLiveRelayedSends) {
  struct Case {
    std::string from;
    SentState state;
    std::string after;  // state and filing
    bool sends;
  };
  const std::vector<Case> cases = {
      {"relayed", SentState::Accepted, "accepted none", true},
      {"submitting", SentState::Accepted, "accepted none", true},
      {"unconfirmed", SentState::Accepted, "accepted none", true},
      {"accepted", SentState::Accepted, "accepted uncertain", false},
      {"held", SentState::Accepted, "held uncertain", false},
      {"relayed", SentState::Unconfirmed, "unconfirmed uncertain", true},
      {"submitting", SentState::Unconfirmed, "unconfirmed uncertain", true},
      {"unconfirmed", SentState::Unconfirmed, "unconfirmed uncertain", false},
      {"accepted", SentState::Unconfirmed, "accepted uncertain", false},
      {"rejected", SentState::Unconfirmed, "rejected uncertain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " then " + std::string(c.state == SentState::Accepted ? "accepted" : "unconfirmed"));
    Relayer p;
    p.submit("<m1@x>", c.from, draft_text("d1", 2));
    EXPECT_EQ(p.settle({sent("<m1@x>", c.state)}).sends, c.sends);
    EXPECT_EQ(p.submission("<m1@x>"), c.after + " -");
  }
}

TEST(SettleSent, ARejectedSendGivesTheDraftBackOnce) {
  Relayer p;
  const auto text = p.submit("<m1@x>", "relayed", draft_text("d1", 4));
  const SendFailure refused = SendFailure::server(550, "mailbox unavailable");
  EXPECT_TRUE(p.settle({sent("<m1@x>", SentState::Rejected, refused)}).sends);
  EXPECT_EQ(p.text("SELECT id||' '||a||' '||revision FROM compose_draft"), "d1 a 4");
  EXPECT_EQ(p.text("SELECT data FROM compose_draft"), text);
  EXPECT_EQ(p.text("SELECT state FROM submission"), "rejected");
  auto stored = orvel_core::json::from_text<SendFailure>(p.text("SELECT failure FROM submission"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, refused);

  // The same page again: the submission is final, nothing changes, even
  // after the user discarded the restored draft.
  p.run("DELETE FROM compose_draft");
  EXPECT_FALSE(p.settle({sent("<m1@x>", SentState::Rejected, refused)}).sends);
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
}

TEST(SettleSent, ARejectionWithoutFailureIsStoredAsAnEmptyServerRefusal) {
  Relayer p;
  p.submit("<m1@x>", "unconfirmed", draft_text("d1", 1));
  EXPECT_TRUE(p.settle({sent("<m1@x>", SentState::Rejected)}).sends);
  auto stored = orvel_core::json::from_text<SendFailure>(p.text("SELECT failure FROM submission"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, SendFailure(SendFailure::ServerSaidNo{std::nullopt, ""}));
}

TEST(SettleSent, ADraftThatExistsAgainIsLeftAsItIs) {
  Relayer p;
  p.submit("<m1@x>", "relayed", draft_text("d1", 1));
  const auto newer = draft_text("d1", 7);
  auto st = p.c.prepare("INSERT INTO compose_draft VALUES('d1','a',7,?1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(newer));
  ASSERT_TRUE(st->run());
  EXPECT_TRUE(p.settle({sent("<m1@x>", SentState::Rejected)}).sends);
  EXPECT_EQ(p.count("SELECT revision FROM compose_draft"), 7);
  EXPECT_EQ(p.text("SELECT data FROM compose_draft"), newer);
  EXPECT_EQ(p.text("SELECT state FROM submission"), "rejected");
}

TEST(SettleSent, ADraftThatDoesNotReadFailsAsPageData) {
  Relayer p;
  p.submit("<m1@x>", "relayed", "{\"not\":\"a draft\"}");
  Applied applied;
  auto r = settle_sent(p.c, "a", kMe, true, {sent("<m1@x>", SentState::Rejected)}, applied);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "page data");
  EXPECT_FALSE(applied.sends);
}

TEST(SettleSent, ReceiptsOfOtherServersOrOnALeadChangeNothing) {
  Relayer p;
  p.submit("<m1@x>", "relayed", draft_text("d1", 1));
  EXPECT_FALSE(p.settle({sent("<m1@x>", SentState::Accepted, std::nullopt, "server-3")}).sends);
  EXPECT_FALSE(p.settle({sent("<m1@x>", SentState::Rejected)}, false).sends);
  EXPECT_EQ(p.submission("<m1@x>"), "relayed uncertain -");
  EXPECT_EQ(p.count("SELECT count(*) FROM compose_draft"), 0);
}

}  // namespace
}  // namespace settle_test
}  // namespace orvel_store::repl
