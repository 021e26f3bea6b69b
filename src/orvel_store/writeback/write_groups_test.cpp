#include <gtest/gtest.h>

#include "orvel_api/mail_action.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::write_groups_test {
namespace {

using orvel_api::mail::MailAction;
using testing::add_conversation;
using testing::add_message;
using testing::exec;
using testing::kT;
using testing::rows;
using testing::TempDir;

using testing::google_mailbox;

std::int64_t groups(Store& s) {
  return *s.connection().query_one<std::int64_t>("SELECT count(*) FROM write_group");
}

TEST(QueueMail, QueuesChangesOnceAndRefusesWithTheReason) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  auto r = s.write_back().queue_mail("acct", "c1", {"m1"}, MailAction(MailAction::Read{true}), kT);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(rows(s,
                 "SELECT j.op,j.entry,j.verb,j.state,p.field,p.before_value,p.desired FROM "
                 "write_job j JOIN "
                 "write_patch p ON p.j=j.j"),
            std::vector<std::string>{std::to_string(**r) + " m1 flag queued unread 1 0"});

  struct Case {
    const char* name;
    std::vector<std::string> entries;
    MailAction action;
    std::string error;  // empty: answers none
  };
  const std::vector<Case> cases = {
      {"already done by a queued job", {"m1"}, MailAction(MailAction::Read{true}), ""},
      {"no messages", {}, MailAction(MailAction::Archive{}), ""},
      {"already in the trash", {"m2"}, MailAction(MailAction::Trash{}), "already in trash"},
      {"archive from the trash", {"m2"}, MailAction(MailAction::Archive{}), "archive in trash"},
      {"a message of another conversation",
       {"m3"},
       MailAction(MailAction::Star{true}),
       "stale member"},
      {"a message not yet bound",
       {"acct:out:1"},
       MailAction(MailAction::Star{true}),
       "pending server binding"},
      {"a label the account lacks",
       {"m1"},
       MailAction(MailAction::Label{"acct:g:l:nope", true}),
       "action not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.write_back().queue_mail("acct", "c1", c.entries, c.action, kT);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(groups(s), 1);
  }
}

TEST(QueueMail, ASetCountsItsRefusalsAndTargetsSeeQueuedWrites) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  auto before = s.write_back().scoped_targets("@inboxes", "acct", "c1");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::vector<std::string>{"m1"});

  auto r = s.write_back().queue_mail_set("acct", {{"c1", {"m2"}}, {"c2", {"m3"}}},
                            MailAction(MailAction::Trash{}), kT);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->second, 1u);
  EXPECT_EQ(rows(s, "SELECT entry,verb FROM write_job"), std::vector<std::string>{"m3 trash"});
  // The queued trash already takes m3 out of the inbox.
  auto after = s.write_back().scoped_targets("@inboxes", "acct", "c2");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());

  // Every set refused: the first reason, and no group stays.
  auto refused = s.write_back().queue_mail_set("acct", {{"c1", {"m2"}}}, MailAction(MailAction::Trash{}), kT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "already in trash");
  EXPECT_EQ(groups(s), 1);

  ASSERT_TRUE(s.write_back().cancel_queued_group((*r)->first));
  EXPECT_EQ(rows(s, "SELECT j.state,g.undone FROM write_job j JOIN write_group g ON g.id=j.op"),
            std::vector<std::string>{"canceled 1"});
  auto back = s.write_back().scoped_targets("@inboxes", "acct", "c2");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::string>{"m3"});
}

// An IMAP account "imap" whose server moves mail (UIDPLUS), writable in its
// inbox and archive, with a trash that is not writable; conversation t with
// message i1 in the inbox and a1 in the archive.
Store folder_mailbox(const TempDir& tmp) {
  Store s = testing::profile_with_account(tmp.path(), "imap", "imap");
  EXPECT_TRUE(s.schema_steps().init_google());
  EXPECT_TRUE(s.schema_steps().init_outbox());
  exec(
      s,
      "INSERT INTO collections VALUES('imap','imap:Trash','Trash','trash');"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES"
      "('imap','h',993,'tls','u','cred',0,'IMAP4rev1 UIDPLUS');"
      "INSERT INTO write_policy VALUES('imap','imap:archive','imap:Trash');"
      "INSERT INTO write_folder VALUES('imap','imap:inbox',1,1),('imap','imap:archive',1,0);"
      "INSERT INTO conversations VALUES('imap','t','title',1,'People',0);"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
      "('imap','imap:inbox:1:1','t','Ann',1,'',1,0),('imap','imap:archive:1:2','t','Ann',1,'',1,0);"
      "INSERT INTO memberships VALUES('imap','imap:inbox:1:1','imap:inbox'),"
      "('imap','imap:archive:1:2','imap:archive');");
  testing::enable(s);
  return s;
}

TEST(QueueMail, FolderAccountsMoveBetweenWritableFolders) {
  struct Case {
    const char* name;
    std::string entry;
    MailAction action;
    std::string error;              // empty: queued as `jobs`
    std::vector<std::string> jobs;  // entry verb dest, then each patch
  };
  const std::vector<Case> cases = {
      {"archive moves out of the inbox",
       "imap:inbox:1:1",
       MailAction(MailAction::Archive{}),
       "",
       {"imap:inbox:1:1 move imap:archive box:imap:archive 0 1",
        "imap:inbox:1:1 move imap:archive box:imap:inbox 1 0"}},
      {"archive of what is archived writes nothing",
       "imap:archive:1:2",
       MailAction(MailAction::Archive{}),
       "",
       {}},
      {"mark read where flags may change",
       "imap:archive:1:2",
       MailAction(MailAction::Read{true}),
       "",
       {"imap:archive:1:2 flag  unread 1 0"}},
      {"star where it may not",
       "imap:archive:1:2",
       MailAction(MailAction::Star{true}),
       "action not available",
       {}},
      {"trash into a folder that takes no writes",
       "imap:inbox:1:1",
       MailAction(MailAction::Trash{}),
       "no trash folder",
       {}},
      {"filing into an unknown folder",
       "imap:inbox:1:1",
       MailAction(MailAction::Move{"imap:nowhere"}),
       "filing not available",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = folder_mailbox(tmp);
    auto got = s.write_back().queue_mail("imap", "t", {c.entry}, c.action, 5);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), !c.jobs.empty());
    EXPECT_EQ(
        rows(s,
             "SELECT j.entry,j.verb,j.dest,p.field,p.before_value,p.desired FROM write_job j JOIN "
             "write_patch p ON p.j=j.j ORDER BY j.j,p.field"),
        c.jobs);
  }
}

TEST(QueueMail, ASecondMoveWhileTheFirstIsLiveOverlaps) {
  TempDir tmp;
  Store s = folder_mailbox(tmp);
  exec(s,
       "INSERT INTO collections VALUES('imap','imap:Later','Later','custom');"
       "INSERT INTO write_folder VALUES('imap','imap:Later',1,1);");
  ASSERT_TRUE(s.write_back().queue_mail("imap", "t", {"imap:inbox:1:1"},
                           MailAction(MailAction::Move{"imap:archive"}), 5));
  auto again =
      s.write_back().queue_mail("imap", "t", {"imap:inbox:1:1"}, MailAction(MailAction::Move{"imap:Later"}), 6);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "overlapping move");
  EXPECT_EQ(groups(s), 1);
}

TEST(Bundles, TheFirstGroupLeadsAndALoneGroupIsItsOwnBundle) {
  TempDir tmp;
  Store s = google_mailbox(tmp);
  auto alone = s.write_back().bundled(5);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, std::vector<std::int64_t>{5});
  auto has = s.connection().has_object("write_bundle");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);  // asking never creates it

  ASSERT_TRUE(s.write_back().bundle({7, 3, 9}));
  auto members = s.write_back().bundled(7);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<std::int64_t>{3, 7, 9}));
  // A group filed again moves to its new lead.
  ASSERT_TRUE(s.write_back().bundle({3, 9}));
  EXPECT_EQ(*s.write_back().bundled(7), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(*s.write_back().bundled(3), (std::vector<std::int64_t>{3, 9}));
}

}  // namespace
}  // namespace orvel_store::write_groups_test
