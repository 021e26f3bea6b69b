// The messages an action on a scope touches, the accounts a whole-scope
// action takes, and the accounts the lists show.

#include <gtest/gtest.h>

#include "orvel_core/time.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::scoped_targets_test {
namespace {

using testing::add_conversation;
using testing::add_message;
using testing::exec;
using testing::kDay;
using testing::TempDir;

using Ids = std::vector<std::string>;

// Inside the inbox window.
const std::int64_t kNow = orvel_core::time::LocalClock::now().now_ms - kDay;

// A Google account filing by labels. c1: m1 received in the inbox, m2 the
// reply only in Sent. c2: m3 in the inbox and in Junk. c3: m4 in the box the
// write policy names as trash (role archive). c4: m5 starred, m6 not. c5: m7
// in the inbox, older than the inbox window.
Store mailbox(const TempDir& tmp) {
  Store s = testing::profile_with_account(tmp.path(), "acct", "google");
  EXPECT_TRUE(s.schema_steps().init_outbox());
  exec(s,
       "UPDATE accounts SET filing='labels';"
       "INSERT INTO collections VALUES('acct','acct:junk','Junk','junk'),"
       "('acct','acct:all','All','all'),('acct','acct:bin','Bin','archive');"
       "INSERT INTO write_policy VALUES('acct',NULL,'acct:bin');");
  testing::enable(s);
  add_conversation(s, "c1", kNow);
  add_conversation(s, "c2", kNow - 1);
  add_conversation(s, "c3", kNow - 2);
  add_conversation(s, "c4", kNow - 3);
  add_conversation(s, "c5", kNow - 40 * kDay);
  add_message(s, "m1", "c1", kNow - 10, false, false, {"acct:inbox", "acct:all"});
  add_message(s, "m2", "c1", kNow, false, false, {"acct:sent", "acct:all"});
  add_message(s, "m3", "c2", kNow - 1, false, false, {"acct:inbox", "acct:junk"});
  add_message(s, "m4", "c3", kNow - 2, false, false, {"acct:bin", "acct:all"});
  add_message(s, "m5", "c4", kNow - 3, false, true, {"acct:all"});
  add_message(s, "m6", "c4", kNow - 4, false, false, {"acct:all"});
  add_message(s, "m7", "c5", kNow - 40 * kDay, false, false, {"acct:inbox", "acct:all"});
  testing::refresh(s);
  return s;
}

struct Case {
  std::string scope;
  std::string conversation;
  Ids want;
};

void expect_targets(Store& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.conversation);
    auto got = s.write_back().scoped_targets(c.scope, "acct", c.conversation);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScopedTargets, StoredMembershipsDecideTheTargets) {
  TempDir tmp;
  Store s = mailbox(tmp);
  expect_targets(s, {
                        {"@inboxes", "c1", {"m1"}},
                        {"@live", "c1", {"m1", "m2"}},
                        {"@sent", "c1", {"m2"}},
                        {"acct:inbox", "c1", {"m1"}},
                        // The all-mail label of a label account is its live mail.
                        {"acct:all", "c1", {"m1", "m2"}},
                        // Junk keeps c2 out of the inboxes' slots.
                        {"@inboxes", "c2", {}},
                        {"@live", "c2", {}},
                        {"@live", "c3", {}},
                        {"acct:all", "c3", {}},
                        {"@starred", "c4", {"m5"}},
                        {"@live", "c4", {"m5", "m6"}},
                        {"@live", "nothing", {}},
                    });
  // A message in a matching box is no target while its conversation has no
  // slot in the scope.
  exec(s, "INSERT INTO memberships VALUES('acct','m1','acct:junk')");
  expect_targets(s, {{"@junk", "c1", {}}});
}

TEST(ScopedTargets, QueuedOperationsAndActiveWritesCount) {
  TempDir tmp;
  Store s = mailbox(tmp);
  // A queued archive takes m1 out of the inbox.
  exec(s,
       "INSERT INTO ops VALUES(1,'acct','c1','archive','queued',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:inbox',1,0);");
  expect_targets(s, {{"@inboxes", "c1", {}}, {"@live", "c1", {"m1", "m2"}}});
  // A later queued restore puts it back.
  exec(s,
       "INSERT INTO ops VALUES(2,'acct','c1','restore','queued',NULL);"
       "INSERT INTO patches VALUES('acct',2,'m1','acct:inbox',0,1);");
  expect_targets(s, {{"@inboxes", "c1", {"m1"}}});
  // An active write job moves m2 into the inbox before memberships know it,
  // and sets m6's star.
  exec(s,
       "INSERT INTO write_group VALUES(1,'acct',0,0);"
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m2','c1','move','acct:inbox','queued');"
       "INSERT INTO write_patch VALUES(1,'box:acct:inbox',0,1);"
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(2,1,'m6','c4','flag','','sending');"
       "INSERT INTO write_patch VALUES(2,'starred',0,1);");
  expect_targets(s, {{"@inboxes", "c1", {"m1", "m2"}}, {"@starred", "c4", {"m5", "m6"}}});
  // An active write taking m1 out of the inbox outranks the queued restore.
  exec(s,
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(3,1,'m1','c1','archive','','handed');"
       "INSERT INTO write_patch VALUES(3,'box:acct:inbox',1,0);");
  expect_targets(s, {{"@inboxes", "c1", {"m2"}}});
  // A finished job no longer counts.
  exec(s, "UPDATE write_job SET state='done' WHERE j=3");
  expect_targets(s, {{"@inboxes", "c1", {"m1", "m2"}}});
}

TEST(ScopedTargets, AWholeScopeListsConversationsNewestFirst) {
  TempDir tmp;
  Store s = mailbox(tmp);
  using All = std::vector<std::pair<std::string, Ids>>;
  const std::vector<std::pair<std::string, All>> cases = {
      // c5 is older than the inbox window.
      {"@inboxes", {{"c1", {"m1"}}}},
      {"@live", {{"c1", {"m1", "m2"}}, {"c4", {"m5", "m6"}}, {"c5", {"m7"}}}},
      {"@trash", {}},
  };
  for (const auto& [scope, want] : cases) {
    SCOPED_TRACE(scope);
    auto got = s.write_back().scoped_targets_all(scope, "acct");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// A conversation of one new message in the account's inbox.
void one_message(Store& s, const std::string& account, const std::string& conversation,
                 const std::string& entry) {
  auto r = s.connection().batch(
      "INSERT INTO conversations VALUES('" + account + "','" + conversation + "','t'," +
      std::to_string(kNow) + ",'p',0);" +
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES('" +
      account + "','" + entry + "','" + conversation + "','A'," + std::to_string(kNow) +
      ",'',0,0);" + "INSERT INTO memberships VALUES('" + account + "','" + entry + "','" +
      account + ":inbox');");
  ASSERT_TRUE(r) << r.error().message();
}

TEST(ScopedTargets, ScopeAndShownAccounts) {
  TempDir tmp;
  Store s = testing::profile_with_account(tmp.path(), "demo", "synthetic");
  testing::enable(s);
  one_message(s, "demo", "d1", "x1");
  testing::refresh(s);
  auto ids = [](const std::vector<orvel_api::mail::AccountInfo>& accounts) {
    Ids out;
    for (const auto& a : accounts) out.push_back(a.id);
    return out;
  };
  auto shown = s.reader_reads().shown_accounts();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(ids(*shown), Ids{"demo"});
  // A demonstration account is never a scope account.
  auto scoped = s.write_back().scope_accounts("@inboxes");
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(*scoped, Ids{});

  exec(s,
       "INSERT INTO accounts VALUES('real','Real','imap','Me','me@example.com',0.5,'folders',1);"
       "INSERT INTO collections VALUES('real','real:inbox','Inbox','inbox');");
  one_message(s, "real", "r1", "y1");
  testing::refresh(s);
  shown = s.reader_reads().shown_accounts();
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(ids(*shown), Ids{"real"});
  const auto& real = (*shown)[0];
  EXPECT_EQ(real.kind, "imap");
  EXPECT_EQ(real.owner, "Me");
  EXPECT_EQ(real.address, std::optional<std::string>("me@example.com"));
  EXPECT_FLOAT_EQ(real.hue, 0.5f);
  EXPECT_EQ(real.filing, "folders");
  scoped = s.write_back().scope_accounts("@inboxes");
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(*scoped, Ids{"real"});
  auto inbox = s.write_back().account_inbox("real");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, std::optional<std::string>("real:inbox"));
}

}  // namespace
}  // namespace orvel_store::scoped_targets_test
