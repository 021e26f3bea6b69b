#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_api/answer/sender.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/triage/screener.hpp"

namespace orvel_engine::worker::turns_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::SenderChoiceKind;
using orvel_api::followup::FollowTarget;
using orvel_api::list::Key;
using testing::count;
using testing::DemoRig;
using testing::ok_text;
using testing::run;
using testing::text;

// A demonstration mailbox whose first account is a Gmail account that may
// change mail, with the Gmail inbox label, on a pinned clock. The tests add
// their own conversations, newer than all demonstration mail.
class Turns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    a = rig.accounts[0];
    inbox = a + ":g:l:INBOX";
    ASSERT_TRUE(rig.sql("PRAGMA foreign_keys=OFF;UPDATE memberships SET box='" + inbox + "' WHERE a='" + a +
                        "' AND box=(SELECT id FROM collections WHERE a='" + a + "' AND role='inbox');"
                        "UPDATE collections SET id='" + inbox + "' WHERE a='" + a + "' AND role='inbox';"
                        "PRAGMA foreign_keys=ON"));
    auto other = w().store.connection().query_one<std::string>(
        "SELECT id FROM collections WHERE a=?1 AND role IN ('sent','all','archive') ORDER BY role='sent' DESC, "
        "role='all' DESC LIMIT 1",
        a);
    ASSERT_TRUE(other);
    elsewhere = *other;
    auto me = w().store.reader_reads().own_addresses(a);
    ASSERT_TRUE(me && !me->empty());
    own = (*me)[0];
    start = orvel_core::time::now_ms() + 86'400'000;
    at(start);
    ASSERT_TRUE(w().store.read_model().refresh_projection());
    (void)rig.changes();
  }
  void TearDown() override { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }

  Worker& w() { return *rig.worker; }
  void at(std::int64_t ms) { orvel_core::time::NOW.store(ms); }
  std::int64_t tick() {
    auto got = run(w(), cmd::LaterNow{});
    const auto* c = got && *got ? std::get_if<Answer::Count>(&(**got).v) : nullptr;
    if (!c) ADD_FAILURE() << text(got);
    return c ? static_cast<std::int64_t>(c->value) : -1;
  }
  std::string text_of(const std::string& sql) {
    auto v = w().store.connection().query_one<std::string>(sql);
    return v ? *v : v.error().message();
  }
  std::int64_t jobs() { return count(w(), "SELECT count(*) FROM write_job"); }
  // The field changes queued after job `after`, as "entry field=desired", sorted.
  std::string queued_after(std::int64_t after) {
    return text_of("SELECT coalesce(group_concat(x,' '),'') FROM (SELECT j.entry||':'||replace(p.field,'" + a +
                   ":','')||'='||p.desired x FROM write_job j JOIN write_patch p ON p.j=j.j WHERE j.j>" +
                   std::to_string(after) + " ORDER BY x)");
  }
  std::int64_t last_job() { return count(w(), "SELECT coalesce(max(j),0) FROM write_job"); }

  // A conversation of account `a` filed as `category`, with one message per
  // (id, address, minutes after start, mailbox).
  void conversation(const std::string& id, const std::vector<std::tuple<std::string, std::string, int, std::string>>& messages,
                    const std::string& category = "People") {
    std::string sql = "INSERT OR IGNORE INTO conversations VALUES('" + a + "','" + id + "','" + id + "'," +
                      std::to_string(start) + ",'" + category + "',0);";
    for (const auto& [entry, address, minutes, box] : messages) {
      sql += "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES('" + a +
             "','" + entry + "','" + id + "','Someone','" + address + "'," +
             std::to_string(start + minutes * 60'000) + ",'p',0,0);INSERT INTO memberships VALUES('" + a + "','" +
             entry + "','" + box + "');";
    }
    ASSERT_TRUE(rig.sql(sql)) << sql;
    ASSERT_TRUE(w().store.read_model().refresh_projection());
  }
  // The message arrived now, as the sync notes it.
  void arrived(const std::string& conversation_id, const std::string& entry) {
    ASSERT_TRUE(rig.sql("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES('" + a + "','" + entry + "','" +
                        conversation_id + "'," + std::to_string(orvel_core::time::now_ms()) + ")"));
  }
  void writable(bool on) {
    ASSERT_TRUE(rig.sql(std::string("UPDATE modify_grant SET enabled=") + (on ? "1" : "0")));
    ASSERT_TRUE(w().store.read_model().refresh_projection());
  }
  bool announced(const Key& key) {
    for (const auto& c : rig.changes())
      for (const auto& k : c.threads)
        if (k == key) return true;
    return false;
  }

  DemoRig rig{1};
  std::string a;
  std::string inbox;
  std::string elsewhere;
  std::string own;
  std::int64_t start = 0;
};

TEST_F(Turns, AFollowUpComesBackAtItsTimeOnceAcrossARestart) {
  conversation("f", {{"f.1", "pal@x.example", 0, elsewhere}, {"f.2", own, 1, elsewhere}});
  const std::int64_t until = start + 3'600'000;
  EXPECT_EQ(text(run(w(), cmd::FollowUp{FollowTarget{FollowTarget::Conversation{Key{a, "f"}}}, until})),
            ok_text(Answer::Configured{}));
  EXPECT_EQ(w().triage().next_later(), until);
  const auto before = last_job();
  at(until - 1);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), before);

  ASSERT_TRUE(rig.restart());
  EXPECT_EQ(w().triage().next_later(), until);
  (void)rig.changes();
  at(until);
  EXPECT_EQ(tick(), 1);
  // Back into the inbox, its newest message unread, shown as returned.
  EXPECT_EQ(queued_after(before), "f.1:box:g:l:INBOX=1 f.2:box:g:l:INBOX=1 f.2:box:g:l:UNREAD=1 f.2:unread=1");
  EXPECT_EQ(text_of("SELECT json_array(state,returned_ms) FROM followups"),
            "[\"returned\"," + std::to_string(until) + "]");
  EXPECT_EQ(text_of("SELECT json_array(state,returned_ms) FROM snoozes WHERE conversation='f'"),
            "[\"returned\"," + std::to_string(until) + "]");
  EXPECT_TRUE(announced(Key{a, "f"}));
  // Once back it is done.
  const auto returned = last_job();
  at(until + 3'600'000);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), returned);
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
}

TEST_F(Turns, AReplyEndsTheFollowUpAndNothingComesBack) {
  conversation("r", {{"r.1", own, 0, elsewhere}});
  const std::int64_t until = start + 120'000;
  ASSERT_EQ(text(run(w(), cmd::FollowUp{FollowTarget{FollowTarget::Conversation{Key{a, "r"}}}, until})),
            ok_text(Answer::Configured{}));
  conversation("r", {{"r.2", "pal@x.example", 1, inbox}});
  (void)rig.changes();
  const auto before = last_job();
  at(until);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), before);
  EXPECT_EQ(count(w(), "SELECT count(*) FROM followups"), 0);
  // Settling changed it: announced, not counted.
  EXPECT_TRUE(announced(Key{a, "r"}));
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
}

TEST_F(Turns, AFollowUpThatMayNotWriteIsLookedAtAgainAMinuteLater) {
  conversation("f", {{"f.1", own, 0, elsewhere}});
  conversation("g", {{"g.1", own, 0, elsewhere}});
  const std::int64_t until = start + 120'000;
  ASSERT_EQ(text(run(w(), cmd::FollowUp{FollowTarget{FollowTarget::Conversation{Key{a, "f"}}}, until})),
            ok_text(Answer::Configured{}));
  ASSERT_EQ(text(run(w(), cmd::FollowUp{FollowTarget{FollowTarget::Conversation{Key{a, "g"}}}, until + 90'000})),
            ok_text(Answer::Configured{}));
  writable(false);
  const auto before = last_job();
  at(until + 5);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), before);
  EXPECT_EQ(text_of("SELECT group_concat(state) FROM followups"), "waiting,waiting");
  // A minute after the look, not at once.
  EXPECT_EQ(w().triage().next_later(), until + 5 + 60'000);
  at(until + 70'000);
  EXPECT_EQ(tick(), 0);
  // The other one falls due before the next minute is up.
  EXPECT_EQ(w().triage().next_later(), until + 90'000);
  writable(true);
  at(until + 90'000);
  EXPECT_EQ(tick(), 2);
  EXPECT_EQ(text_of("SELECT group_concat(state) FROM followups"), "returned,returned");
}

TEST_F(Turns, NewMailOfAMutedConversationIsArchivedOnce) {
  conversation("m", {{"m.1", "list@x.example", 0, inbox}});
  ASSERT_EQ(text(run(w(), cmd::Mute{Key{a, "m"}, true})), ok_text(Answer::Configured{}));
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
  const auto before = last_job();
  conversation("m", {{"m.2", "list@x.example", 1, inbox}});
  // New mail waits for the quiet scan: the tick is due at once.
  EXPECT_EQ(w().triage().next_later(), start);
  (void)rig.changes();
  EXPECT_EQ(tick(), 1);
  // Only the new message leaves the inbox; what was there stays.
  EXPECT_EQ(queued_after(before), "m.2:box:g:l:INBOX=0");
  EXPECT_TRUE(announced(Key{a, "m"}));
  EXPECT_EQ(w().triage().next_later(), std::nullopt);
  const auto archived = last_job();
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), archived);
}

TEST_F(Turns, ABlockedSendersNewMailGoesToTheTrash) {
  conversation("b", {{"b.1", "pest@x.example", 0, inbox}});
  ASSERT_EQ(text(run(w(), cmd::Block{" Pest@X.example ", "Pest", true, std::nullopt})), ok_text(Answer::Configured{}));
  const auto before = last_job();
  conversation("b", {{"b.2", "PEST@x.example", 1, inbox}, {"b.3", "pal@x.example", 2, inbox}});
  conversation("c", {{"c.1", "pest@x.example", 3, elsewhere}});
  EXPECT_EQ(tick(), 2);
  EXPECT_EQ(text_of("SELECT group_concat(x,' ') FROM (SELECT entry||':'||verb x FROM write_job WHERE j>" +
                    std::to_string(before) + " ORDER BY x)"),
            "b.2:trash c.1:trash");
  // Unblocked, the sender's next mail stays.
  ASSERT_EQ(text(run(w(), cmd::Block{"pest@x.example", "", false, std::nullopt})), ok_text(Answer::Configured{}));
  const auto trashed = last_job();
  conversation("b", {{"b.4", "pest@x.example", 4, inbox}});
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), trashed);
}

TEST_F(Turns, AQuietHitOnAnAccountThatMayNotWriteIsDropped) {
  conversation("m", {{"m.1", "list@x.example", 0, inbox}});
  ASSERT_EQ(text(run(w(), cmd::Mute{Key{a, "m"}, true})), ok_text(Answer::Configured{}));
  conversation("m", {{"m.2", "list@x.example", 1, inbox}});
  writable(false);
  const auto before = last_job();
  EXPECT_EQ(tick(), 0);
  writable(true);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(last_job(), before);
}

TEST_F(Turns, TheScreenerHoldsNewSendersUntilTheyAreLetIn) {
  // Someone who wrote before the screener was on.
  conversation("old", {{"old.1", "known@x.example", -60, inbox}});
  ASSERT_EQ(text(run(w(), cmd::Screener{true})), ok_text(Answer::Configured{}));
  const auto before = last_job();
  conversation("n", {{"n.1", "New@x.example", 1, inbox}, {"n.2", "new@x.example", 2, inbox}});
  arrived("n", "n.1");
  arrived("n", "n.2");
  conversation("k", {{"k.1", "known@x.example", 3, inbox}});
  arrived("k", "k.1");
  // Mail Gmail filed under Updates.
  conversation("u", {{"u.1", "shop@x.example", 4, inbox}}, "Updates");
  ASSERT_TRUE(rig.sql("INSERT OR IGNORE INTO collections(a,id,name,role) VALUES('" + a + "','" + a +
                      ":g:l:CATEGORY_UPDATES','CATEGORY_UPDATES','custom');INSERT INTO memberships VALUES('" + a +
                      "','u.1','" + a + ":g:l:CATEGORY_UPDATES')"));
  ASSERT_TRUE(w().store.read_model().refresh_projection());
  arrived("u", "u.1");
  // Older mail in the conversation: not only new mail.
  conversation("o", {{"o.0", "pal@x.example", -30, inbox}, {"o.1", "third@x.example", 5, inbox}});
  arrived("o", "o.1");
  (void)rig.changes();
  w().triage().screen_turn();
  EXPECT_EQ(queued_after(before), "n.1:box:g:l:INBOX=0 n.2:box:g:l:INBOX=0");
  EXPECT_EQ(text_of("SELECT group_concat(conversation||' '||sender) FROM screened"), "n new@x.example");
  EXPECT_TRUE(announced(Key{a, "n"}));
  const auto lines = log::recent_log();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const log::LogLine& l) {
    return l.label == "screener: held new senders' mail" && l.detail == "1";
  }));
  const auto seen = w().store.screener().screening();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->second, count(w(), "SELECT max(seq) FROM arrival"));
  // The same arrivals are not looked at again.
  const auto held = last_job();
  w().triage().screen_turn();
  EXPECT_EQ(last_job(), held);

  auto listed = run(w(), cmd::ScreenedSenders{});
  ASSERT_TRUE(listed && *listed) << text(listed);
  const auto* screened = std::get_if<Answer::Screened>(&(**listed).v);
  ASSERT_TRUE(screened);
  EXPECT_TRUE(screened->on);
  ASSERT_EQ(screened->senders.size(), 1u);
  EXPECT_EQ(screened->senders[0].sender, "new@x.example");

  // Let in: the held mail goes back to the inbox and the sender is no longer held.
  EXPECT_EQ(text(run(w(), cmd::SenderChoice{a, " NEW@x.example", SenderChoiceKind::Yes})),
            ok_text(Answer::Configured{}));
  EXPECT_EQ(queued_after(held), "n.1:box:g:l:INBOX=1 n.2:box:g:l:INBOX=1");
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 0);
  // Their next mail is not held.
  const auto back = last_job();
  conversation("n2", {{"n2.1", "new@x.example", 6, inbox}});
  arrived("n2", "n2.1");
  w().triage().screen_turn();
  EXPECT_EQ(last_job(), back);
}

TEST_F(Turns, TurningTheScreenerOffLetsEverythingBack) {
  ASSERT_EQ(text(run(w(), cmd::Screener{true})), ok_text(Answer::Configured{}));
  conversation("n", {{"n.1", "new@x.example", 1, inbox}});
  arrived("n", "n.1");
  conversation("m", {{"m.1", "other@x.example", 2, inbox}});
  arrived("m", "m.1");
  w().triage().screen_turn();
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 2);
  // A "no" forgets the rows and leaves the mail archived.
  EXPECT_EQ(text(run(w(), cmd::SenderChoice{a, "other@x.example", SenderChoiceKind::No})),
            ok_text(Answer::Configured{}));
  const auto held = last_job();
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 1);
  EXPECT_EQ(text(run(w(), cmd::Screener{false})), ok_text(Answer::Configured{}));
  EXPECT_EQ(queued_after(held), "n.1:box:g:l:INBOX=1");
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 0);
  EXPECT_FALSE(*w().store.screener().screening());
}

TEST_F(Turns, AnAccountThatMayNotWriteIsNotScreenedButTheCursorMoves) {
  ASSERT_EQ(text(run(w(), cmd::Screener{true})), ok_text(Answer::Configured{}));
  conversation("n", {{"n.1", "new@x.example", 1, inbox}});
  arrived("n", "n.1");
  writable(false);
  const auto before = last_job();
  w().triage().screen_turn();
  EXPECT_EQ(last_job(), before);
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 0);
  EXPECT_EQ((*w().store.screener().screening())->second, count(w(), "SELECT max(seq) FROM arrival"));
  writable(true);
  w().triage().screen_turn();
  EXPECT_EQ(last_job(), before);
}

TEST_F(Turns, MailTheStoreWillNotArchiveIsNotHeldAndTheOthersAre) {
  ASSERT_EQ(text(run(w(), cmd::Screener{true})), ok_text(Answer::Configured{}));
  const auto before = last_job();
  // A message still waiting for its server id cannot be moved yet.
  conversation("p", {{"p:out:1", "first@x.example", 1, inbox}});
  arrived("p", "p:out:1");
  conversation("n", {{"n.1", "second@x.example", 2, inbox}});
  arrived("n", "n.1");
  w().triage().screen_turn();
  EXPECT_EQ(queued_after(before), "n.1:box:g:l:INBOX=0");
  EXPECT_EQ(text_of("SELECT group_concat(conversation||' '||sender) FROM screened"), "n second@x.example");
  const auto lines = log::recent_log();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const log::LogLine& l) {
    return l.label == "screener: mail can't be held" && l.detail.find("pending server binding") != std::string::npos;
  }));
  EXPECT_EQ((*w().store.screener().screening())->second, count(w(), "SELECT max(seq) FROM arrival"));
}

}  // namespace
}  // namespace orvel_engine::worker::turns_test
