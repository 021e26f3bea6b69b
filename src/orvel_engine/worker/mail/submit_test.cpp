#include <gtest/gtest.h>

#include "orvel_api/command/kinds.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker::mail_submit_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using testing::count;
using testing::DemoRig;
using testing::DemoMail;
using testing::fault_text;
using testing::run;
using testing::text;
using testing::WorkerRig;
using SubmitMail = DemoMail;
using SubmitMailKeys = DemoMail;
using SubmitMailAll = DemoMail;

TEST(CommandFrame, EveryKindIsAnsweredOnceAndTheOwnerNeverAnswersReading) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  const std::set<std::string_view> reading = {"People",
                                              "Mesh",
                                              "DraftRows",
                                              "Directory",
                                              "View",
                                              "InboxSplits",
                                              "StackPreview",
                                              "Search",
                                              "SearchMail",
                                              "SearchMessages",
                                              "WatchEvents",
                                              "Locate",
                                              "Reader",
                                              "ListChanges",
                                              "FindInConversation",
                                              "ConversationTriage",
                                              "Summaries",
                                              "MonthCounts",
                                              "ReaderTail",
                                              "ReaderEarlier",
                                              "ReaderWithBodies",
                                              "RichBody",
                                              "Body",
                                              "Files"};
  std::size_t reading_seen = 0;
  for (std::size_t i = 0; i < cmd::kind_count; ++i) {
    cmd::Command c = cmd::kind_default(i);
    const std::string_view tag = cmd::kinds[i].name;
    SCOPED_TRACE(std::string(tag));
    auto got = run(*rig.worker, std::move(c));
    // Exactly one answer: the one the frame hands the owner loop, or the one
    // the step an arm handed the request to sent.
    const bool sent = rig.events->try_recv().has_value();
    EXPECT_NE(got.has_value(), sent);
    EXPECT_FALSE(rig.events->try_recv());
    if (reading.contains(tag)) {
      ++reading_seen;
      EXPECT_EQ(text(got), fault_text(Fault(Fault::Invalid{})));
    }
  }
  EXPECT_EQ(reading_seen, reading.size());
}

TEST(CommandFrame, RemoteAskersMeetTheGateBeforeAnyArm) {
  cmd::TestSmtp with_password;
  with_password.password = orvel_core::SecretText("secret");
  orvel_api::accounts::AccountInput google{orvel_api::accounts::AccountInput::Google{}};
  orvel_api::accounts::AccountInput client{orvel_api::accounts::AccountInput::GoogleClient{}};
  struct Case {
    const char* name;
    cmd::Command command;
    bool refused;
  };
  std::vector<Case> cases;
  cases.push_back({"export", cmd::ExportMessages{}, true});
  cases.push_back({"attach a file", cmd::AttachFile{}, true});
  cases.push_back({"save an attachment", cmd::SaveAttachment{}, true});
  cases.push_back(
      {"network change", cmd::NetworkChanged{orvel_api::accounts::NetworkPath::Offline}, true});
  cases.push_back({"SMTP test without a password", cmd::TestSmtp{}, true});
  cases.push_back({"SMTP test with a password", with_password, false});
  cases.push_back({"test of a Google input", cmd::Test{google}, true});
  cases.push_back({"test of a Google client input", cmd::Test{client}, false});
  cases.push_back({"rows in view", cmd::RowsInView{}, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    const bool watched = w.connectivity.watch_network;
    const auto network = w.connectivity.network();
    auto got = run(w, c.command, api::Asker::Remote);
    ASSERT_TRUE(got);
    if (c.refused) {
      EXPECT_EQ(text(got), fault_text(Fault(Fault::Invalid{})));
      EXPECT_EQ(w.connectivity.watch_network, watched);
      EXPECT_EQ(w.connectivity.network(), network);
      EXPECT_TRUE(rig.changes().empty());
    }
    // The same command from this computer's own tool passes the gate.
    if (std::holds_alternative<cmd::NetworkChanged>(c.command.v)) {
      EXPECT_EQ(text(run(w, c.command)),
                "ok " + orvel_core::json::debug_text(Answer(Answer::Configured{})));
      EXPECT_EQ(w.connectivity.network(), orvel_api::accounts::NetworkPath::Offline);
    }
  }
}

TEST(CommandFrame, AChangedDraftAnsweredAtOnceGetsItsServerSaveScheduled) {
  DemoRig rig(1);
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  w.settings.background = true;  // edits are saved to the provider only with background work on
  auto draft = [&](std::string id, std::string account, std::int64_t revision,
                   std::string subject) {
    orvel_mail::Draft d;
    d.id = std::move(id);
    d.account = std::move(account);
    d.revision = revision;
    d.fields.subject = std::move(subject);
    return d;
  };
  struct Case {
    const char* name;
    orvel_mail::Draft draft;
    bool scheduled;
  };
  const std::vector<Case> cases = {
      {"a draft of an account that keeps server copies", draft("d1", rig.accounts[0], 1, "Hello"),
       true},
      {"the same revision again", draft("d1", rig.accounts[0], 1, "Hello"), false},
      {"its next revision", draft("d1", rig.accounts[0], 2, "Hello again"), true},
      {"an empty draft", draft("d2", rig.accounts[0], 1, ""), false},
      {"a draft of a demonstration account", draft("d3", rig.accounts[1], 1, "Hi"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.drafts().state().draft_sync.due.clear();
    const auto before = std::chrono::steady_clock::now();
    w.drafts().draft_touched(c.draft);
    auto due = w.drafts().state().draft_sync.due.find(c.draft.id);
    ASSERT_EQ(due != w.drafts().state().draft_sync.due.end(), c.scheduled);
    if (c.scheduled) { EXPECT_GE(due->second, before + std::chrono::seconds(10)); }
  }
}

TEST_F(SubmitMail, QueuesOneGroupAndAnswersItsReceipt) {
  rig.make_writable(1);
  Worker& w = worker();
  const Key key{a, rig.unread_inbox(a)};
  ASSERT_FALSE(key.id.empty());
  cmd::SubmitMail c{key, "@inboxes", rig.revision(), MailAction(MailAction::Read{true})};
  auto got = run(w, c);
  ASSERT_TRUE(got && *got) << text(got);
  const auto* receipt = std::get_if<Answer::Action>(&(**got).v);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 1);
  EXPECT_EQ(count(w, "SELECT id FROM write_group"), receipt->value);
  EXPECT_GT(count(w, "SELECT count(*) FROM write_job WHERE verb='flag' AND state='queued'"), 0);
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].threads, std::vector<Key>{key});
  EXPECT_TRUE(notices[0].reader && notices[0].list && notices[0].directory);

  // Done already: nothing to write, nothing announced.
  c.revision = rig.revision();
  EXPECT_EQ(text(run(w, c)), "ok " + orvel_core::json::debug_text(Answer(Answer::NoChange{})));
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 1);
  EXPECT_TRUE(rig.changes().empty());
}

TEST_F(SubmitMail, BadRequestsChangeNothing) {
  rig.make_writable(1);
  Worker& w = worker();
  const std::string& read_only = b;
  struct Case {
    const char* name;
    Key key;
    std::int64_t revision_shift;
    std::string answer;
  };
  const std::string invalid = fault_text(Fault(Fault::Invalid{}));
  const std::vector<Case> cases = {
      {"unknown account", {"nobody", "t"}, 0, invalid},
      {"revision one ahead", {a, rig.unread_inbox(a)}, 1, fault_text(Fault(Fault::Stale{}))},
      {"revision one behind", {a, rig.unread_inbox(a)}, -1, fault_text(Fault(Fault::Stale{}))},
      {"account that may not change mail",
       {read_only, rig.unread_inbox(read_only)},
       0,
       fault_text(Fault(Fault::ReadOnly{}))},
      {"unknown conversation",
       {a, "no such thread"},
       0,
       "ok " + orvel_core::json::debug_text(Answer(Answer::NoChange{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::SubmitMail s{c.key, "@inboxes", rig.revision() + c.revision_shift,
                      MailAction(MailAction::Read{true})};
    EXPECT_EQ(text(run(w, s)), c.answer);
    EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 0);
    EXPECT_TRUE(rig.changes().empty());
  }
}

TEST_F(SubmitMailKeys, OneGroupPerAccountJoinedUnderTheFirst) {
  rig.make_writable(2);
  Worker& w = worker();
  // Keys of the later account first: groups still go in account order.
  const std::vector<Key> keys = {
      {b, rig.unread_inbox(b)}, {a, rig.unread_inbox(a)}, {a, "no such thread"}};
  cmd::SubmitMailKeys c{"@inboxes", rig.revision(), MailAction(MailAction::Read{true}), keys};
  auto got = run(w, c);
  ASSERT_TRUE(got && *got) << text(got);
  const auto* bulk = std::get_if<Answer::Bulk>(&(**got).v);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->conversations, 2u);
  auto groups = w.store.connection().query_rows<std::int64_t, std::string>(
      "SELECT id,a FROM write_group ORDER BY id");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(std::get<1>((*groups)[0]), a);
  EXPECT_EQ(std::get<1>((*groups)[1]), b);
  EXPECT_EQ(bulk->op, std::get<0>((*groups)[0]));
  auto members = w.store.write_back().bundled(bulk->op);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members,
            (std::vector<std::int64_t>{std::get<0>((*groups)[0]), std::get<0>((*groups)[1])}));
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].accounts, (std::vector<std::string>{a, b}));
  EXPECT_EQ(notices[0].threads.size(), 2u);
}

TEST_F(SubmitMailKeys, NothingToActOnOrAnAccountWithoutRights) {
  rig.make_writable(1);
  Worker& w = worker();
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, "ok " + orvel_core::json::debug_text(Answer(Answer::NoChange{}))},
      {"only conversations without targets",
       {{a, "x"}, {a, "y"}},
       "ok " + orvel_core::json::debug_text(Answer(Answer::NoChange{}))},
      {"one account may not change mail",
       {{a, rig.unread_inbox(a)}, {b, rig.unread_inbox(b)}},
       fault_text(Fault(Fault::ReadOnly{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::SubmitMailKeys s{"@inboxes", rig.revision(), MailAction(MailAction::Read{true}), c.keys};
    EXPECT_EQ(text(run(w, s)), c.answer);
    EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 0);
    EXPECT_TRUE(rig.changes().empty());
  }
}

TEST_F(SubmitMailAll, ActsOnTheScopesGoogleAndImapAccountsLessTheExceptions) {
  rig.make_writable(1);
  Worker& w = worker();
  const Key kept{a, rig.unread_inbox(a)};
  cmd::SubmitMailAll c{"@inboxes", rig.revision() + 1, MailAction(MailAction::Star{true}), {kept}};
  EXPECT_EQ(text(run(w, c)), fault_text(Fault(Fault::Stale{})));
  c.revision = rig.revision();
  auto got = run(w, c);
  ASSERT_TRUE(got && *got) << text(got);
  const auto* bulk = std::get_if<Answer::Bulk>(&(**got).v);
  ASSERT_TRUE(bulk);
  EXPECT_GT(bulk->conversations, 0u);
  // Demonstration accounts are never part of a whole-scope write.
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 1);
  EXPECT_EQ(count(w, "SELECT count(DISTINCT g.a) FROM write_job j JOIN write_group g ON g.id=j.op"),
            1);
  auto untouched = w.store.connection().query_one<std::int64_t>(
      "SELECT count(*) FROM write_job WHERE thread=?1", kept.id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, 0);
}

}  // namespace
}  // namespace orvel_engine::worker::mail_submit_test
