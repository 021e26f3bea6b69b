#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker::mail_undo_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using testing::count;
using testing::DemoMail;
using testing::DemoRig;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;
using UndoMail = DemoMail;

// What the person sees of a conversation's messages: each one's unread and
// starred flags and its mailboxes, with the queued writes taken into account.
std::vector<std::string> seen(Worker& w, const Key& key) {
  auto got = w.store.connection().query_rows<std::string, std::int64_t, std::int64_t, std::optional<std::string>>(
      "SELECT e.id,"
      "coalesce((SELECT desired FROM write_latest l WHERE l.a=e.a AND l.entry=e.id AND l.field='unread'),e.unread),"
      "coalesce((SELECT desired FROM write_latest l WHERE l.a=e.a AND l.entry=e.id AND l.field='starred'),e.starred),"
      "(SELECT group_concat(box) FROM (SELECT box FROM write_memberships m WHERE m.a=e.a AND m.entry=e.id ORDER "
      "BY box)) FROM entries e WHERE e.a=?1 AND e.conversation=?2 ORDER BY e.id",
      key.account, key.id);
  std::vector<std::string> out;
  if (!got) return {"unreadable"};
  for (auto& [id, unread, starred, boxes] : *got)
    out.push_back(id + " " + std::to_string(unread) + std::to_string(starred) + " " + boxes.value_or(""));
  return out;
}

// The provider took the group's writes.
void accept(DemoRig& rig, std::int64_t group) {
  ASSERT_TRUE(rig.sql("UPDATE write_job SET state='accepted' WHERE op=" + std::to_string(group)));
}

std::int64_t action_id(const std::optional<Outcome>& got) {
  if (!got || !*got) return -1;
  auto* a = std::get_if<Answer::Action>(&(**got).v);
  return a ? a->value : -1;
}

// One action on an unread inbox conversation of each of the first two
// accounts: the lead of the bundle and its second group; -1 when it failed.
std::pair<std::int64_t, std::int64_t> act_on_two(DemoRig& rig, MailAction action) {
  Worker& w = *rig.worker;
  const Key ka{rig.accounts[0], rig.unread_inbox(rig.accounts[0])};
  const Key kb{rig.accounts[1], rig.unread_inbox(rig.accounts[1])};
  auto got = run(w, cmd::SubmitMailKeys{"@inboxes", rig.revision(), std::move(action), {ka, kb}});
  if (!got || !*got) {
    ADD_FAILURE() << text(got);
    return {-1, -1};
  }
  const auto lead = std::get<Answer::Bulk>((**got).v).op;
  auto members = w.store.write_back().bundled(lead);
  if (!members || members->size() != 2u) return {-1, -1};
  return {lead, (*members)[1]};
}

// Marks the conversation read: the receipt, -1 when nothing was queued.
std::int64_t mark_read(DemoRig& rig, const Key& key) {
  return action_id(
      run(*rig.worker, cmd::SubmitMail{key, "@inboxes", rig.revision(), MailAction(MailAction::Read{true})}));
}

bool init_after_restart(Worker& w) {
  auto& s = w.store;
  return s.schema_steps().init_credentials() && s.schema_steps().init_google() &&
         s.schema_steps().init_outbox() && s.schema_steps().init_submissions() &&
         s.schema_steps().init_attachments() && s.schema_steps().init_local_journal();
}

TEST_F(UndoMail, AQueuedGroupIsTakenBackAtOnceAndOnlyOnce) {
  rig.make_writable(1);
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  ASSERT_FALSE(key.id.empty());
  const auto before = seen(w, key);
  const auto g = mark_read(rig, key);
  ASSERT_GT(g, 0);
  ASSERT_NE(seen(w, key), before);
  (void)rig.changes();

  EXPECT_EQ(text(run(w, cmd::UndoMail{g})), ok_text(Answer::Undone{}));
  EXPECT_EQ(seen(w, key), before);
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_job WHERE state<>'canceled'"), 0);
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].accounts, std::vector<std::string>{a});
  EXPECT_EQ(notices[0].threads, std::vector<Key>{key});
  EXPECT_TRUE(notices[0].directory && notices[0].list && notices[0].reader);

  EXPECT_EQ(text(run(w, cmd::UndoMail{g})), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(text(run(w, cmd::UndoMail{g + 100})), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(text(run(w, cmd::MailReceipt{g + 100})), fault_text(Fault(Fault::Invalid{})));
}

TEST(UndoMailAcrossARestart, RestoresExactlyWhatTheActionChanged) {
  struct Case {
    const char* name;
    MailAction action;
  };
  const std::vector<Case> cases = {
      {"read", MailAction(MailAction::Read{true})},
      {"star", MailAction(MailAction::Star{true})},
      {"label", MailAction(MailAction::Label{"", true})},
      {"archive", MailAction(MailAction::Archive{})},
      {"trash", MailAction(MailAction::Trash{})},
      {"spam", MailAction(MailAction::Spam{true})},
      {"move", MailAction(MailAction::Move{""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRig rig(1);
    ASSERT_TRUE(rig.worker);
    const std::string a = rig.accounts[0];
    // The Gmail account's inbox under the id of Gmail's inbox label, which
    // archiving takes off.
    const std::string inbox = a + ":g:l:INBOX";
    ASSERT_TRUE(rig.sql("PRAGMA foreign_keys=OFF;UPDATE memberships SET box='" + inbox + "' WHERE a='" + a +
                        "' AND box=(SELECT id FROM collections WHERE a='" + a + "' AND role='inbox');"
                        "UPDATE collections SET id='" + inbox + "' WHERE a='" + a + "' AND role='inbox';"
                        "PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(rig.worker->store.read_model().refresh_projection());
    const Key key{a, rig.unread_inbox(a)};
    ASSERT_FALSE(key.id.empty());
    auto action = c.action;
    auto* label = std::get_if<MailAction::Label>(&action.v);
    auto* move = std::get_if<MailAction::Move>(&action.v);
    if (label || move) {
      auto custom = rig.worker->store.connection().query_optional<std::string>(
          "SELECT min(id) FROM collections WHERE a=?1 AND role='custom'", a);
      ASSERT_TRUE(custom && *custom);
      (label ? label->collection : move->collection) = **custom;
    }
    const auto before = seen(*rig.worker, key);
    auto acting = run(*rig.worker, cmd::SubmitMail{key, "@inboxes", rig.revision(), action});
    const auto g = action_id(acting);
    ASSERT_GT(g, 0) << text(acting);
    accept(rig, g);
    const auto acted = seen(*rig.worker, key);
    ASSERT_NE(acted, before);

    ASSERT_TRUE(rig.restart());
    Worker& w = *rig.worker;
    ASSERT_TRUE(init_after_restart(w));
    EXPECT_EQ(seen(w, key), acted);
    auto got = run(w, cmd::UndoMail{g});
    const auto back = action_id(got);
    ASSERT_GT(back, 0) << text(got);
    EXPECT_EQ(seen(w, key), before);
    // The inverse writes are queued for the provider, each naming the job it
    // undoes.
    auto receipt = run(w, cmd::MailReceipt{back});
    ASSERT_TRUE(receipt && *receipt);
    const auto& jobs = std::get<Answer::MailReceipt>((**receipt).v).value;
    ASSERT_FALSE(jobs.empty());
    for (const auto& job : jobs) {
      EXPECT_EQ(job.a, a);
      EXPECT_EQ(job.thread, key.id);
      // A later write of the same message waits for the one before it.
      EXPECT_TRUE(job.state == "queued" || job.state == "waiting") << job.state;
      EXPECT_TRUE(job.inverse);
    }
    EXPECT_EQ(text(run(w, cmd::UndoMail{back})), fault_text(Fault(Fault::Invalid{})));
  }
}

TEST_F(UndoMail, ABundleIsUndoneGroupByGroupAndAnAccountWithoutRightsIsRecorded) {
  rig.make_writable(2);
  Worker& w = worker();
  const auto [lead, second] = act_on_two(rig, MailAction(MailAction::Read{true}));
  ASSERT_GT(second, 0);
  accept(rig, lead);
  accept(rig, second);
  // The second account loses its right to change mail.
  ASSERT_TRUE(rig.sql("UPDATE modify_grant SET enabled=0 WHERE a='" + b + "'"));
  (void)rig.changes();

  const auto undo = run(w, cmd::UndoMail{lead});
  const auto first = action_id(undo);
  ASSERT_GT(first, 0) << text(undo);
  auto undone = w.store.write_back().bundled(first);
  ASSERT_TRUE(undone);
  ASSERT_EQ(undone->size(), 2u);
  auto kept = run(w, cmd::MailReceipt{(*undone)[1]});
  ASSERT_TRUE(kept && *kept);
  for (const auto& job : std::get<Answer::MailReceipt>((**kept).v).value) {
    EXPECT_EQ(job.a, b);
    EXPECT_EQ(job.state, "rejected");
    EXPECT_EQ(job.detail, std::optional<std::string>("the account can't change mail now"));
  }
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].accounts, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(notices[0].threads.empty());
  // Only the lead group's own jobs are its receipt.
  auto lead_jobs = run(w, cmd::MailReceipt{lead});
  ASSERT_TRUE(lead_jobs && *lead_jobs);
  for (const auto& job : std::get<Answer::MailReceipt>((**lead_jobs).v).value) EXPECT_EQ(job.op, lead);
}

TEST_F(UndoMail, ARefusedGroupNeverBlocksTheOthersOfItsBundle) {
  rig.make_writable(2);
  Worker& w = worker();
  const auto [lead, second] = act_on_two(rig, MailAction(MailAction::Read{true}));
  ASSERT_GT(second, 0);
  // The provider refused the first account's write; the second's went through.
  ASSERT_TRUE(rig.sql("UPDATE write_job SET state='rejected',reason='rejected:no' WHERE op=" +
                      std::to_string(lead) + ";UPDATE write_job SET state='accepted' WHERE op=" +
                      std::to_string(second)));
  auto undo = run(w, cmd::UndoMail{lead});
  const auto first = action_id(undo);
  ASSERT_GT(first, 0) << text(undo);
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_job j JOIN write_group g ON g.id=j.op WHERE g.a='" + b +
                         "' AND j.inverse IS NOT NULL AND j.state='queued'"),
            count(w, "SELECT count(*) FROM write_job WHERE op=" + std::to_string(second)));

  // A member undone on its own first (it is not the lead): the bundle's
  // undo still takes the lead back and records the member as turned down.
  const auto [lead2, second2] = act_on_two(rig, MailAction(MailAction::Star{true}));
  ASSERT_GT(second2, 0);
  accept(rig, lead2);
  accept(rig, second2);
  EXPECT_GT(action_id(run(w, cmd::UndoMail{second2})), 0);
  auto bundle_undo = run(w, cmd::UndoMail{lead2});
  EXPECT_GT(action_id(bundle_undo), 0) << text(bundle_undo);
  EXPECT_EQ(count(w, "SELECT undone FROM write_group WHERE id=" + std::to_string(lead2)), 1);

  // The lead itself refused: nothing is undone.
  const auto groups = count(w, "SELECT count(*) FROM write_group");
  EXPECT_EQ(text(run(w, cmd::UndoMail{lead2})), fault_text(Fault(Fault::Invalid{})));
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), groups);
}

TEST_F(UndoMail, ABundleThatUndoesNothingAnswersItsFirstRefusalAndAnnouncesNothing) {
  rig.make_writable(2);
  Worker& w = worker();
  const auto [lead, second] = act_on_two(rig, MailAction(MailAction::Read{true}));
  ASSERT_GT(second, 0);
  // Every write was refused by the provider, and the lead's account needs a wider grant.
  ASSERT_TRUE(rig.sql("UPDATE write_job SET state='rejected';UPDATE modify_grant SET enabled=0 WHERE a='" + a + "'"));
  (void)rig.changes();
  const auto groups = count(w, "SELECT count(*) FROM write_group");
  auto got = run(w, cmd::UndoMail{lead});
  ASSERT_TRUE(got && !*got) << text(got);
  auto* provider = std::get_if<Fault::Provider>(&got->error().v);
  ASSERT_TRUE(provider) << text(got);
  EXPECT_EQ(std::string_view(provider->value.reason), "modifyScopeRequired");
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), groups);
  EXPECT_TRUE(rig.changes().empty());
}

TEST_F(UndoMail, AGroupOfAnAccountThatMayNotChangeMailIsRefused) {
  rig.make_writable(1);
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  const auto g = mark_read(rig, key);
  ASSERT_GT(g, 0);
  // Its grant must be widened before it may change mail again.
  ASSERT_TRUE(rig.sql("UPDATE modify_grant SET enabled=0 WHERE a='" + a + "'"));
  auto refused = run(w, cmd::UndoMail{g});
  ASSERT_TRUE(refused && !*refused);
  auto* provider = std::get_if<Fault::Provider>(&refused->error().v);
  ASSERT_TRUE(provider) << text(refused);
  EXPECT_EQ(std::string_view(provider->value.reason), "modifyScopeRequired");
  EXPECT_EQ(count(w, "SELECT undone FROM write_group WHERE id=" + std::to_string(g)), 0);
}

TEST_F(UndoMail, TheMutesAndBlocksMadeWithTheActionGoWithIt) {
  rig.make_writable(1);
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  const auto g = mark_read(rig, key);
  ASSERT_GT(g, 0);
  const auto created = count(w, "SELECT created FROM write_group WHERE id=" + std::to_string(g));
  struct Mark {
    std::string conversation;
    std::int64_t shift_ms;
  };
  // Only marks on the action's conversations within 15 s of it go.
  const std::vector<Mark> marks = {{key.id, 15'000}, {key.id, -15'001}, {"elsewhere", 0}};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto at = std::to_string(created + marks[i].shift_ms);
    ASSERT_TRUE(rig.sql("INSERT INTO blocked_sender VALUES('s" + std::to_string(i) + "@x.org','S'," + at + ",'" + a +
                        "','" + marks[i].conversation + "')"));
    if (i != 1) {
      ASSERT_TRUE(rig.sql("INSERT INTO muted_conversation VALUES('" + a + "','" + marks[i].conversation + "'," + at +
                          ")"));
    }
  }
  (void)rig.changes();
  EXPECT_EQ(text(run(w, cmd::UndoMail{g})), ok_text(Answer::Undone{}));
  auto left = w.store.connection().query_one<std::string>(
      "SELECT (SELECT group_concat(conversation) FROM muted_conversation)||' '||(SELECT group_concat(address) FROM "
      "(SELECT address FROM blocked_sender ORDER BY address))");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "elsewhere s1@x.org,s2@x.org");
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].accounts.empty());
  EXPECT_TRUE(notices[0].reader && !notices[0].list && !notices[0].directory);
  EXPECT_EQ(notices[1].accounts, std::vector<std::string>{a});
}

}  // namespace
}  // namespace orvel_engine::worker::mail_undo_test
