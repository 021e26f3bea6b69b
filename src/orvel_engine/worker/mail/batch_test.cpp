#include <gtest/gtest.h>

#include "orvel_engine/worker/mail/mail_testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker::mail_batch_test {
namespace {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::MailBatchOutcome;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using testing::count;
using testing::DemoMail;
using testing::fault_text;
using testing::ok_text;
using testing::run;
using testing::text;
using MailBatch = DemoMail;

cmd::SubmitMailBatch batch(std::vector<std::string> ids, std::optional<MailAction> action, bool preview = false) {
  cmd::SubmitMailBatch c;
  c.preview = preview;
  c.scope = "@inboxes";
  c.conversations = std::move(ids);
  c.action = std::move(action);
  return c;
}

std::vector<MailBatchOutcome> outcomes(const std::optional<Outcome>& got) {
  if (!got || !*got) return {};
  auto* b = std::get_if<Answer::MailBatch>(&(**got).v);
  return b ? b->value : std::vector<MailBatchOutcome>{};
}

TEST_F(MailBatch, ListsOfNoneOrOver500AreRefusedAnd500UnknownIdsAreAllNotFound) {
  rig.make_writable(1);
  Worker& w = worker();
  struct Case {
    const char* name;
    std::size_t size;
    bool refused;
  };
  const std::vector<Case> cases = {{"none", 0, true}, {"501", 501, true}, {"500", 500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.size; ++i) ids.push_back("nothing-" + std::to_string(i));
    auto got = run(w, batch(ids, MailAction(MailAction::Read{true})));
    if (c.refused) {
      EXPECT_EQ(text(got), fault_text(Fault(Fault::Invalid{})));
    } else {
      EXPECT_EQ(outcomes(got), std::vector<MailBatchOutcome>(c.size, MailBatchOutcome::NotFound{}));
    }
    EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 0);
    EXPECT_TRUE(rig.changes().empty());
  }
}

TEST_F(MailBatch, APreviewCountsEachExistingConversationOnceAndShowsTheFirstTen) {
  Worker& w = worker();
  auto listed = w.store.connection().query_rows<std::string>(
      "SELECT DISTINCT id FROM scope_slot WHERE scope='@inboxes' ORDER BY id LIMIT 15");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 15u);
  std::vector<std::string> ids{std::get<0>((*listed)[0]), "nothing"};
  for (const auto& [id] : *listed) ids.push_back(id);
  // No account may change mail: a preview still answers.
  auto got = run(w, batch(ids, std::nullopt, true));
  ASSERT_TRUE(got && *got) << text(got);
  const auto& preview = std::get<Answer::MailBatchPreview>((**got).v);
  EXPECT_EQ(preview.count, 15u);
  ASSERT_EQ(preview.rows.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(preview.rows[i].key.id, std::get<0>((*listed)[i]));
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 0);
}

TEST_F(MailBatch, EachConversationGetsItsOwnOutcomeAndTheAccountsShareOneReceipt) {
  rig.make_writable(2);
  Worker& w = worker();
  const std::string c = rig.accounts.size() > 2 ? rig.accounts[2] : std::string();
  ASSERT_FALSE(c.empty());
  const Key ka{a, rig.unread_inbox(a)};
  const Key kb{b, rig.unread_inbox(b)};
  const Key kc{c, rig.unread_inbox(c)};
  (void)rig.changes();
  auto got = run(w, batch({ka.id, kb.id, "nothing", ka.id, kc.id}, MailAction(MailAction::Read{true})));
  auto out = outcomes(got);
  ASSERT_EQ(out.size(), 5u) << text(got);
  const auto lead = *w.store.connection().query_one<std::int64_t>("SELECT min(id) FROM write_group");
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 2);
  EXPECT_EQ(out, (std::vector<MailBatchOutcome>{MailBatchOutcome::Done{lead}, MailBatchOutcome::Done{lead},
                                                MailBatchOutcome::NotFound{}, MailBatchOutcome::Unchanged{},
                                                MailBatchOutcome::Failed{Fault::ReadOnly{}}}));
  auto notices = rig.changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].accounts, (std::vector<std::string>{a, b}));
  EXPECT_EQ(notices[0].threads, (std::vector<Key>{ka, kb}));

  // The lead's summary and parts cover both accounts' groups.
  auto summary = run(w, cmd::MailSummary{lead});
  ASSERT_TRUE(summary && *summary) << text(summary);
  const auto& s = std::get<Answer::ActionSummary>((**summary).v).value;
  EXPECT_EQ(s.pending, static_cast<std::uint64_t>(count(w, "SELECT count(*) FROM write_job")));
  EXPECT_EQ(s.conversations.pending, 2u);
  auto parts = run(w, cmd::BulkParts{lead});
  ASSERT_TRUE(parts && *parts) << text(parts);
  const auto& p = std::get<Answer::BulkParts>((**parts).v).value;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].account, a);
  EXPECT_EQ(p[0].op, lead);
  EXPECT_EQ(p[1].account, b);
  EXPECT_EQ(p[0].conversations, 1u);
  EXPECT_EQ(p[0].summary.conversations.pending, 1u);
  EXPECT_EQ(text(run(w, cmd::BulkParts{lead + 100})), ok_text(Answer::BulkParts{{}}));
  EXPECT_EQ(text(run(w, cmd::MailSummary{lead + 100})), ok_text(Answer::ActionSummary{{}}));
  // The batch undoes through its lead like any bundle.
  EXPECT_GT(count(w, "SELECT count(*) FROM write_job WHERE state='queued'"), 0);
  auto undo = run(w, cmd::UndoMail{lead});
  ASSERT_TRUE(undo && *undo) << text(undo);
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_job WHERE state='queued'"), 0);
}

TEST_F(MailBatch, WithoutAnActionAnAccountWithoutAnInboxIsNamed) {
  rig.make_writable(2);
  Worker& w = worker();
  const Key kb{b, rig.unread_inbox(b)};
  ASSERT_TRUE(rig.sql("UPDATE collections SET role='custom' WHERE role='inbox' AND a='" + b + "'"));
  auto got = run(w, batch({kb.id}, std::nullopt));
  EXPECT_EQ(outcomes(got), std::vector<MailBatchOutcome>{MailBatchOutcome::NoInbox{}}) << text(got);
  EXPECT_EQ(count(w, "SELECT count(*) FROM write_group"), 0);
}

TEST_F(MailBatch, SentCountsNameTheAccount) {
  Worker& w = worker();
  EXPECT_EQ(text(run(w, cmd::SentCounts{"nobody at all"})), fault_text(Fault(Fault::Invalid{})));
  auto got = run(w, cmd::SentCounts{a});
  ASSERT_TRUE(got && *got) << text(got);
  auto expected = w.store.write_back().sent_counts(a);
  ASSERT_TRUE(expected);
  EXPECT_EQ(std::get<Answer::SentCounts>((**got).v).value, *expected);
}

}  // namespace
}  // namespace orvel_engine::worker::mail_batch_test
