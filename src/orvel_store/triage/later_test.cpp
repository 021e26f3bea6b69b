#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_store::later_test {
namespace {

using testing::kNow;
using testing::kOneDay;
using testing::Pages;

// A submission of the account in `state`, due `due`; its id.
std::int64_t submission(Pages& p, std::string_view state, std::int64_t due) {
  const auto n = p.count("SELECT count(*) FROM submission");
  p.run("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES('acct','" +
        std::string(state) + "'," + std::to_string(due) + ",'<m" + std::to_string(n) + "@x>','{}',x'','[]','me',"
        "'Me',0)");
  return p.count("SELECT max(id) FROM submission");
}

TEST(Later, NextTimesComeFromAwaySnoozesAndScheduledSendsOnly) {
  Pages p;
  p.thread("t1", kNow - kOneDay);
  p.thread("t2", kNow - kOneDay);
  EXPECT_FALSE(*p.s.triage().next_snooze());
  EXPECT_FALSE(*p.s.outbox().next_scheduled());
  ASSERT_TRUE(p.s.triage().snooze_add("acct", "t1", 5'000, "acct:archive", kNow));
  ASSERT_TRUE(p.s.triage().snooze_add("acct", "t2", 3'000, "acct:archive", kNow));
  EXPECT_EQ(*p.s.triage().next_snooze(), 3'000);
  ASSERT_TRUE(p.s.triage().snooze_returned("acct", "t2", kNow));
  EXPECT_EQ(*p.s.triage().next_snooze(), 5'000);
  submission(p, "held", 1'000);
  EXPECT_FALSE(*p.s.outbox().next_scheduled());
  submission(p, "scheduled", 9'000);
  submission(p, "scheduled", 7'000);
  EXPECT_EQ(*p.s.outbox().next_scheduled(), 7'000);
}

TEST(Later, DueSendsComeByDueThenIdAndAreReleasedOnce) {
  Pages p;
  const auto late = submission(p, "scheduled", 2'000);
  const auto first = submission(p, "scheduled", 1'000);
  const auto second = submission(p, "scheduled", 1'000);
  submission(p, "scheduled", 2'001);
  submission(p, "held", 500);
  EXPECT_EQ(*p.s.outbox().scheduled_due(999), std::vector<std::int64_t>{});
  EXPECT_EQ(*p.s.outbox().scheduled_due(2'000), (std::vector<std::int64_t>{first, second, late}));
  EXPECT_EQ(*p.s.outbox().release_scheduled(first, 2'000), true);
  EXPECT_EQ(*p.s.outbox().release_scheduled(first, 2'500), false);
  EXPECT_EQ(p.text("SELECT json_array(state,due,released_ms) FROM submission WHERE id=" + std::to_string(first)),
            R"(["held",2000,2000])");
  EXPECT_EQ(*p.s.outbox().scheduled_due(2'000), (std::vector<std::int64_t>{second, late}));
}

TEST(Later, SchedulingMovesOnlyHeldOrScheduledSends) {
  Pages p;
  struct Case {
    const char* name;
    const char* state;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"held", "held", true},           {"scheduled again", "scheduled", true},
      {"on its way", "submitting", false}, {"uncertain", "uncertain", false},
      {"sent", "accepted", false},      {"canceled", "canceled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = submission(p, c.state, 100);
    auto r = p.s.outbox().schedule_submission(id, 80'000);
    EXPECT_EQ(static_cast<bool>(r), c.moved);
    const std::string row = p.text("SELECT json_array(state,due,scheduled_ms) FROM submission WHERE id=" +
                                   std::to_string(id));
    if (c.moved) {
      EXPECT_EQ(row, R"(["scheduled",80000,80000])");
    } else {
      EXPECT_EQ(r.error().message(), "not waiting to be sent");
      EXPECT_EQ(row, "[\"" + std::string(c.state) + "\",100,null]");
    }
  }
  EXPECT_FALSE(p.s.outbox().schedule_submission(999, 80'000));
}

TEST(Later, ASnoozeEndsElsewhereOnlyBackInAnInboxWithNoOpenWriteOfItsOwn) {
  Pages p;
  p.thread("back", kNow - kOneDay);                              // in the inbox again
  p.thread("still", kNow - kOneDay, false, {"acct:archive"});    // still away from it
  p.thread("moving", kNow - kOneDay);                            // its own move is open
  p.thread("done", kNow - kOneDay);                              // its own move was applied
  p.thread("returned", kNow - kOneDay);                          // came back on time
  for (const char* t : {"back", "still", "moving", "done", "returned"})
    ASSERT_TRUE(p.s.triage().snooze_add("acct", t, kNow + kOneDay, "acct:archive", kNow));
  ASSERT_TRUE(p.s.triage().snooze_returned("acct", "returned", kNow));
  p.run("INSERT INTO write_group(id,a,created) VALUES(1,'acct',0);"
        "INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(1,'moving.1','moving','move','x','queued'),"
        "(1,'done.1','done','move','x','applied')");
  auto ended = p.s.triage().snoozes_ended_elsewhere();
  ASSERT_TRUE(ended) << ended.error().message();
  using Pair = std::pair<std::string, std::string>;
  std::vector<Pair> got = *ended;
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<Pair>{{"acct", "back"}, {"acct", "done"}}));
  EXPECT_EQ(p.text("SELECT group_concat(conversation||':'||state,' ') FROM (SELECT * FROM snoozes ORDER BY "
                   "conversation)"),
            "moving:away returned:returned still:away");
  // Asked again, nothing is ended twice.
  EXPECT_TRUE(p.s.triage().snoozes_ended_elsewhere()->empty());
}

}  // namespace
}  // namespace orvel_store::later_test
