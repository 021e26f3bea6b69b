#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker::later_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::list::Key;
using testing::count;
using testing::DemoRig;
using testing::run;
using testing::text;

// A demonstration mailbox whose first account is a Gmail account with a
// snooze label, on a pinned clock.
class Later : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    a = rig.accounts[0];
    inbox = a + ":g:l:INBOX";
    ASSERT_TRUE(rig.sql("PRAGMA foreign_keys=OFF;UPDATE memberships SET box='" + inbox + "' WHERE a='" + a +
                        "' AND box=(SELECT id FROM collections WHERE a='" + a + "' AND role='inbox');"
                        "UPDATE collections SET id='" + inbox + "' WHERE a='" + a + "' AND role='inbox';"
                        "PRAGMA foreign_keys=ON;INSERT INTO collections(a,id,name,role) VALUES('" + a + "','" +
                        a + ":snoozed','Snoozed by Orvel','custom')"));
    ASSERT_TRUE(w().store.read_model().refresh_projection());
    conversation = rig.unread_inbox(a);
    ASSERT_FALSE(conversation.empty());
    start = orvel_core::time::now_ms();
    orvel_core::time::NOW.store(start);
  }
  void TearDown() override { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }

  Worker& w() { return *rig.worker; }
  void at(std::int64_t ms) { orvel_core::time::NOW.store(ms); }
  // The number LaterNow answers; -1 for any other answer.
  std::int64_t tick() {
    auto got = run(w(), cmd::LaterNow{});
    const auto* c = got && *got ? std::get_if<Answer::Count>(&(**got).v) : nullptr;
    if (!c) ADD_FAILURE() << text(got);
    return c ? static_cast<std::int64_t>(c->value) : -1;
  }
  // The receipt of the snooze, answered by itself.
  std::int64_t snooze(std::int64_t until_ms) {
    auto got = run(w(), cmd::Snooze{Key{a, conversation}, until_ms});
    EXPECT_FALSE(got) << text(got);
    auto e = rig.events->try_recv();
    auto* reply = e ? std::get_if<Event::Reply>(&e->v) : nullptr;
    const auto* receipt = reply && reply->result ? std::get_if<Answer::Action>(&reply->result->v) : nullptr;
    if (!receipt) ADD_FAILURE() << (reply ? text(std::optional<Outcome>(reply->result)) : "nothing sent");
    return receipt ? receipt->value : -1;
  }
  std::string row() {
    return text_of("SELECT coalesce(json_group_array(json_array(state,returned_ms)),'[]') FROM snoozes");
  }
  std::string text_of(const std::string& sql) {
    auto v = w().store.connection().query_one<std::string>(sql);
    return v ? *v : v.error().message();
  }
  std::int64_t jobs() { return count(w(), "SELECT count(*) FROM write_job"); }
  // Where the conversation's messages will be once the queued writes are done.
  std::string places() {
    return text_of("SELECT group_concat(x,' ') FROM (SELECT m.entry||'@'||m.box x FROM memberships m JOIN entries "
                   "e ON (e.a,e.id)=(m.a,m.entry) WHERE e.a='" + a + "' AND e.conversation='" + conversation +
                   "' ORDER BY x)") +
           " targets " + std::to_string(w().store.write_back().scoped_targets("@inboxes", a, conversation)->size());
  }

  DemoRig rig{1};
  std::string a;
  std::string inbox;
  std::string conversation;
  std::int64_t start = 0;
};

TEST_F(Later, ASnoozeComesBackAtItsTimeAndNotBeforeAcrossARestart) {
  const std::int64_t until = start + 3'600'000;
  snooze(until);
  EXPECT_EQ(w().triage().next_later(), until);
  at(until - 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(row(), R"([["away",null]])");

  ASSERT_TRUE(rig.restart());
  EXPECT_EQ(w().triage().next_later(), until);
  const auto parked = count(w(), "SELECT max(j) FROM write_job");
  at(until);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(row(), "[[\"returned\"," + std::to_string(until) + "]]");
  // Back into the inbox, out of the label, and unread, through the write-back.
  EXPECT_EQ(text_of("SELECT group_concat(x,' ') FROM (SELECT DISTINCT field||'='||desired x FROM write_patch WHERE j>" +
                    std::to_string(parked) + " ORDER BY x)"),
            "box:" + inbox + "=1 box:" + a + ":g:l:UNREAD=1 box:" + a + ":snoozed=0");
  // Once back it is done: a second tick finds nothing and nothing is next.
  const auto returned = jobs();
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(jobs(), returned);
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
}

TEST_F(Later, ASnoozeEndedOnAnotherComputerIsNotReturnedAgain) {
  const std::int64_t until = start + 60'000;
  snooze(until);
  // The move was written; then another computer brought the conversation
  // back into the inbox on the server.
  ASSERT_TRUE(rig.sql("UPDATE write_job SET state='applied';"
                      "INSERT OR IGNORE INTO memberships SELECT a,id,'" + inbox + "' FROM entries WHERE a='" + a +
                      "' AND conversation='" + conversation + "'"));
  const auto before = jobs();
  at(until);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(row(), "[]");
  EXPECT_EQ(jobs(), before);
  const auto lines = log::recent_log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().label, "snooze ended elsewhere");
  EXPECT_EQ(lines.back().detail, a + " " + conversation);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(jobs(), before);
}

TEST_F(Later, AnUndoneSnoozeBringsNothingBackAtItsTime) {
  const std::string before = places();
  const std::int64_t until = start + 60'000;
  const std::int64_t receipt = snooze(until);
  EXPECT_NE(places(), before);
  auto undone = run(w(), cmd::UndoMail{receipt});
  ASSERT_TRUE(undone && *undone) << text(undone);
  EXPECT_EQ(places(), before);
  // Back in the inbox with no write of its own open: the tick ends it
  // without queueing anything or marking it unread.
  const auto after = jobs();
  at(until);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(row(), "[]");
  EXPECT_EQ(jobs(), after);
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
}

TEST_F(Later, ADueSnoozeWaitsWhileItsAccountMayNotWrite) {
  const std::int64_t until = start + 60'000;
  snooze(until);
  // The grant must be upgraded first: the snooze stays away, uncounted, and
  // is tried at every tick until it may write again.
  ASSERT_TRUE(rig.sql("UPDATE modify_grant SET enabled=0"));
  ASSERT_TRUE(w().store.read_model().refresh_projection());
  const auto before = jobs();
  at(until + 1);
  EXPECT_EQ(tick(), 0);
  at(until + 2);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(row(), R"([["away",null]])");
  EXPECT_EQ(jobs(), before);
  EXPECT_EQ(w().triage().next_later(), until);
  ASSERT_TRUE(rig.sql("UPDATE modify_grant SET enabled=1"));
  ASSERT_TRUE(w().store.read_model().refresh_projection());
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(row(), "[[\"returned\"," + std::to_string(until + 2) + "]]");
}

}  // namespace
}  // namespace orvel_engine::worker::later_test
