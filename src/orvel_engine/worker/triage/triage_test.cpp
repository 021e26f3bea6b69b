#include <gtest/gtest.h>

#include <cctype>

#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::worker::triage_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::followup::FollowTarget;
using orvel_api::list::Key;
using testing::count;
using testing::DemoRig;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;

// The answer a step sent by itself for a request, as text.
std::string sent(DemoRig& rig) {
  auto e = rig.events->try_recv();
  if (!e) return "nothing sent";
  auto* reply = std::get_if<Event::Reply>(&e->v);
  if (!reply) return "not a reply";
  return text(std::optional<Outcome>(reply->result));
}

// A demonstration mailbox whose first two accounts may change mail; the
// first has a snooze label.
class Triage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.worker);
    ASSERT_GE(rig.accounts.size(), 3u);
    a = rig.accounts[0];
    b = rig.accounts[1];
    // Gmail's inbox is its INBOX label; the snooze label is one of the account's own.
    const std::string inbox = a + ":g:l:INBOX";
    ASSERT_TRUE(rig.sql("PRAGMA foreign_keys=OFF;UPDATE memberships SET box='" + inbox + "' WHERE a='" + a +
                        "' AND box=(SELECT id FROM collections WHERE a='" + a + "' AND role='inbox');"
                        "UPDATE collections SET id='" + inbox + "' WHERE a='" + a + "' AND role='inbox';"
                        "PRAGMA foreign_keys=ON;INSERT INTO collections(a,id,name,role) VALUES('" + a + "','" +
                        a + ":snoozed','Snoozed by Orvel','custom')"));
    ASSERT_TRUE(w().store.read_model().refresh_projection());
    conversation = rig.unread_inbox(a);
    ASSERT_FALSE(conversation.empty());
  }
  Worker& w() { return *rig.worker; }
  std::int64_t snoozes() { return count(w(), "SELECT count(*) FROM snoozes WHERE state='away'"); }

  DemoRig rig{2};
  std::string a;
  std::string b;
  std::string conversation;
};

TEST_F(Triage, ASnoozeLastsARestartAndUnsnoozeRestoresTheInbox) {
  const std::int64_t now = orvel_core::time::now_ms();
  const Key key{a, conversation};
  // Exactly now is too late; a millisecond later is not.
  EXPECT_EQ(text(run(w(), cmd::Snooze{key, now - 1})), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(snoozes(), 0);
  auto got = run(w(), cmd::Snooze{key, now + 3'600'000});
  EXPECT_FALSE(got) << text(got);
  const std::string answer = sent(rig);
  EXPECT_TRUE(answer.starts_with("ok Action")) << answer;
  EXPECT_EQ(snoozes(), 1);
  const auto moves = count(w(), "SELECT count(*) FROM write_job");
  EXPECT_GT(moves, 0);

  ASSERT_TRUE(rig.restart());
  auto listed = run(w(), cmd::Snoozes{a});
  ASSERT_TRUE(listed && *listed);
  auto* list = std::get_if<Answer::Snoozes>(&(**listed).v);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->value.size(), 1u);
  EXPECT_EQ(list->value[0].conversation, conversation);
  EXPECT_EQ(list->value[0].label, a + ":snoozed");
  auto others = run(w(), cmd::Snoozes{b});
  ASSERT_TRUE(others && *others);
  EXPECT_TRUE(std::get<Answer::Snoozes>((**others).v).value.empty());

  EXPECT_EQ(text(run(w(), cmd::Unsnooze{key})), ok_text(Answer::Configured{}));
  EXPECT_EQ(snoozes(), 0);
  // The way back is queued for the provider: into the inbox, out of the label.
  EXPECT_GT(count(w(), "SELECT count(*) FROM write_job"), moves);
  EXPECT_EQ(text(run(w(), cmd::Unsnooze{key})), fault_text(Fault(Fault::Stale{})));
}

TEST_F(Triage, SnoozeRefusals) {
  const std::int64_t later = orvel_core::time::now_ms() + 3'600'000;
  orvel_source::ProviderFailure missing;
  missing.kind = orvel_source::FailureKind::Permission;
  missing.reason = "snoozeFolderMissing";
  missing.domain = "client";
  const std::string third = rig.accounts[2];
  struct Case {
    const char* name;
    Key key;
    bool fixture;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an account that may not change mail", {third, rig.unread_inbox(third)}, false,
       fault_text(Fault(Fault::ReadOnly{}))},
      {"no snooze folder and no Gmail account", {third, rig.unread_inbox(third)}, true,
       fault_text(Fault(Fault::Provider{missing}))},
      {"nothing of the conversation in an inbox", {a, "no-such-conversation"}, false,
       fault_text(Fault(Fault::Stale{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w().settings.fixture = c.fixture;
    auto got = run(w(), cmd::Snooze{c.key, later});
    // A refusal the snooze answered by itself counts the same.
    EXPECT_EQ(got ? text(got) : sent(rig), c.want);
    EXPECT_EQ(snoozes(), 0);
  }
}

TEST_F(Triage, BlocksAreTrimmedAndAnnounceTheirConversation) {
  (void)rig.changes();
  const Key from{a, conversation};
  struct Case {
    const char* name;
    std::string address;
    std::optional<Key> from;
    std::string want;
    std::vector<std::string> accounts;
  };
  const std::vector<Case> cases = {
      {"blanks around it", "  Eve@Example.com  ", std::nullopt, ok_text(Answer::Configured{}), {}},
      {"made from a conversation", "bob@example.com", from, ok_text(Answer::Configured{}), {a}},
      {"no at sign", " eve.example.com ", std::nullopt, fault_text(Fault(Fault::Invalid{})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w(), cmd::Block{c.address, "Eve", true, c.from})), c.want);
    auto changes = rig.changes();
    if (c.want.starts_with("ok")) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].accounts, c.accounts);
      EXPECT_TRUE(changes[0].reader);
      EXPECT_FALSE(changes[0].list);
    } else {
      EXPECT_TRUE(changes.empty());
    }
  }
  EXPECT_EQ(text(run(w(), cmd::Mute{from, true})), ok_text(Answer::Configured{}));
  auto quiet = run(w(), cmd::Quiet{});
  ASSERT_TRUE(quiet && *quiet);
  const auto& q = std::get<Answer::Quiet>((**quiet).v).value;
  ASSERT_EQ(q.muted.size(), 1u);
  EXPECT_EQ(q.muted[0].conversation, conversation);
  std::vector<std::string> blocked;
  for (const auto& x : q.blocked) blocked.push_back(x.address);
  std::ranges::sort(blocked);
  EXPECT_EQ(blocked, (std::vector<std::string>{"bob@example.com", "eve@example.com"}));
}

TEST_F(Triage, FollowUpsNeedAMinuteAheadAndAGmailAccount) {
  const std::int64_t now = orvel_core::time::now_ms();
  orvel_core::time::NOW.store(now);
  const std::string third = rig.accounts[2];
  struct Case {
    const char* name;
    FollowTarget target;
    std::int64_t until;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly a minute ahead", FollowTarget::Draft{a, "d1"}, now + 60'000, fault_text(Fault(Fault::Invalid{}))},
      {"not a Gmail account", FollowTarget::Draft{third, "d1"}, now + 120'000,
       fault_text(Fault(Fault::Invalid{}))},
      {"a draft", FollowTarget::Draft{a, "d1"}, now + 60'001, ok_text(Answer::Configured{})},
      {"a gone conversation", FollowTarget::Conversation{Key{a, "gone"}}, now + 120'000,
       fault_text(Fault(Fault::Stale{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)rig.changes();
    EXPECT_EQ(text(run(w(), cmd::FollowUp{c.target, c.until})), c.want);
    auto changes = rig.changes();
    if (c.want.starts_with("ok")) {
      ASSERT_EQ(changes.size(), 1u);
      // A draft's follow-up names its account and no conversation yet.
      EXPECT_EQ(changes[0].accounts, std::vector<std::string>{a});
      EXPECT_TRUE(changes[0].threads.empty());
    }
  }
  auto listed = run(w(), cmd::FollowUps{a});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ(std::get<Answer::FollowUps>((**listed).v).value.size(), 1u);
  EXPECT_EQ(text(run(w(), cmd::Unfollow{FollowTarget::Draft{a, "d1"}})), ok_text(Answer::Configured{}));
  EXPECT_EQ(text(run(w(), cmd::Unfollow{FollowTarget::Draft{a, "d1"}})), ok_text(Answer::Configured{}));
  EXPECT_FALSE(w().read->flags->followups_present.load());
  orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
}

TEST_F(Triage, RowsInViewKeepsTheFirstOfEachAndWarmsOnlyOnChange) {
  const std::vector<std::string> most(200, "c");
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string want;
  };
  std::vector<std::string> too_many(201);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = "c" + std::to_string(i);
  const std::vector<Case> cases = {
      {"200 ids", most, ok_text(Answer::Configured{})},
      {"201 ids", too_many, fault_text(Fault(Fault::Invalid{}))},
      {"an empty id", {"a", ""}, fault_text(Fault(Fault::Invalid{}))},
      {"an id of 513 bytes", {std::string(513, 'x')}, fault_text(Fault(Fault::Invalid{}))},
      {"repeats", {"x", "y", "x"}, ok_text(Answer::Configured{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w(), cmd::RowsInView{a, c.rows})), c.want);
  }
  ASSERT_TRUE(w().viewer().views().rows(a));
  EXPECT_EQ(*w().viewer().views().rows(a), (std::vector<std::string>{"x", "y"}));
  // The same rows again warm nothing: what warming took up stays as it was.
  w().viewer().views().warmed(a).clear();
  EXPECT_EQ(text(run(w(), cmd::RowsInView{a, {"x", "y", "x"}})), ok_text(Answer::Configured{}));
  EXPECT_TRUE(w().viewer().views().warmed(a).empty());
  // An empty list replaces the rows and warms.
  EXPECT_EQ(text(run(w(), cmd::RowsInView{a, {}})), ok_text(Answer::Configured{}));
  EXPECT_TRUE(w().viewer().views().rows(a)->empty());
  EXPECT_EQ(text(run(w(), cmd::RowsInView{"nobody", {"x"}})), fault_text(Fault(Fault::Invalid{})));
}

TEST_F(Triage, VisibleScopeAndTheReader) {
  struct Case {
    const char* name;
    std::string scope;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"512 bytes", std::string(512, 's'), ok_text(Answer::Configured{})},
      {"513 bytes", std::string(513, 's'), fault_text(Fault(Fault::Invalid{}))},
      {"empty", "", fault_text(Fault(Fault::Invalid{}))},
      {"the inboxes", "@inboxes", ok_text(Answer::Configured{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(run(w(), cmd::VisibleScope{a, c.scope})), c.want);
  }
  ASSERT_TRUE(w().viewer().views().scope(a));
  EXPECT_EQ(*w().viewer().views().scope(a), "@inboxes");

  w().viewer().views().open_reader(Key{a, "older"}, "10");
  w().viewer().views().open_reader(Key{a, conversation}, "11");
  EXPECT_EQ(text(run(w(), cmd::CloseReaderFor{10})), ok_text(Answer::NoChange{}));
  ASSERT_TRUE(w().viewer().views().open_reader());
  EXPECT_EQ(w().viewer().views().open_reader()->second, "11");
  (void)rig.changes();
  EXPECT_EQ(text(run(w(), cmd::CloseReaderFor{11})), ok_text(Answer::Configured{}));
  EXPECT_FALSE(w().viewer().views().open_reader());
  // Nothing was read eagerly: nothing to announce.
  EXPECT_TRUE(rig.changes().empty());
  EXPECT_EQ(text(run(w(), cmd::CloseReader{})), ok_text(Answer::NoChange{}));
}


TEST_F(Triage, ASenderLetInGetsItsHeldMailBack) {
  auto sender = w().store.connection().query_one<std::string>(
      "SELECT endpoint FROM entries WHERE a=?1 AND conversation=?2 AND endpoint IS NOT NULL ORDER BY date_ms "
      "DESC LIMIT 1",
      a, conversation);
  ASSERT_TRUE(sender);
  std::string shouted = *sender;
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The screener archived the conversation's mail from that sender.
  ASSERT_TRUE(rig.sql("DELETE FROM memberships WHERE a='" + a + "' AND box='" + a +
                      ":g:l:INBOX' AND entry IN (SELECT id FROM entries WHERE a='" + a + "' AND conversation='" +
                      conversation + "');INSERT INTO screened VALUES('" + a + "','" + conversation + "',lower('" +
                      *sender + "'),1)"));
  ASSERT_TRUE(w().store.read_model().refresh_projection());
  const auto jobs = count(w(), "SELECT count(*) FROM write_job");
  EXPECT_EQ(text(run(w(), cmd::SenderChoice{a, "  " + shouted + " ", orvel_api::answer::SenderChoiceKind::Yes})),
            ok_text(Answer::Configured{}));
  auto stored = w().store.connection().query_one<std::string>("SELECT sender FROM sender_choice");
  ASSERT_TRUE(stored);
  std::string lower = *sender;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*stored, lower);
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screened"), 0);
  EXPECT_GT(count(w(), "SELECT count(*) FROM write_job"), jobs);
  // Turning the screener off with nothing held changes no mail.
  const auto after = count(w(), "SELECT count(*) FROM write_job");
  EXPECT_EQ(text(run(w(), cmd::Screener{true})), ok_text(Answer::Configured{}));
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screener"), 1);
  EXPECT_EQ(text(run(w(), cmd::Screener{false})), ok_text(Answer::Configured{}));
  EXPECT_EQ(count(w(), "SELECT count(*) FROM screener"), 0);
  EXPECT_EQ(count(w(), "SELECT count(*) FROM write_job"), after);
}

}  // namespace
}  // namespace orvel_engine::worker::triage_test
