#include <gtest/gtest.h>

#include "orvel_api/mail_action.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::local_edit_test {
namespace {

using orvel_api::mail::Edit;
using testing::add_conversation;
using testing::add_message;
using testing::exec;
using testing::kT;
using testing::rows;
using testing::TempDir;

// A demonstration account "acct" filing by folders: m1 unread and starred in
// the inbox of conversation c1, m2 in its sent box.
Store local_mailbox(const TempDir& tmp, bool with_trash = true) {
  Store s = testing::profile_with_account(tmp.path(), "acct", "synthetic");
  EXPECT_TRUE(s.schema_steps().init_local_journal());
  if (with_trash) exec(s, "INSERT INTO collections VALUES('acct','acct:trash','Trash','trash')");
  testing::enable(s);
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, true, {"acct:inbox"});
  add_message(s, "m2", "c1", kT - 1, false, false, {"acct:sent"});
  testing::refresh(s);
  return s;
}

std::vector<std::string> boxes(Store& s) {
  return rows(s, "SELECT entry,box FROM memberships ORDER BY entry,box");
}

TEST(LocalEdit, EditsApplyAtOnceAndUndoAsOneAction) {
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> boxes;
    std::vector<std::string> flags;  // m1's unread, starred
  };
  const std::vector<Case> cases = {
      {"mark read", Edit::Read{true}, {"m1 acct:inbox", "m2 acct:sent"}, {"0 1"}},
      {"unstar", Edit::Star{false}, {"m1 acct:inbox", "m2 acct:sent"}, {"1 0"}},
      {"archive from a unified scope files every box",
       Edit::Archive{},
       {"m1 acct:archive", "m2 acct:archive"},
       {"1 1"}},
      {"trash", Edit::Trash{}, {"m1 acct:trash", "m2 acct:trash"}, {"1 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = local_mailbox(tmp);
    const auto rev = testing::rev(s);
    auto id = s.write_back().local_edit({{"acct", "m1"}, {"acct", "m2"}}, "@inboxes", c.edit);
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(*id);
    EXPECT_EQ(boxes(s), c.boxes);
    EXPECT_EQ(rows(s, "SELECT unread,starred FROM entries WHERE id='m1'"), c.flags);
    EXPECT_GT(testing::rev(s), rev);
    auto undone = s.write_back().local_undo(**id);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(*undone, (std::vector<std::pair<std::string, std::string>>{{"acct", "c1"}}));
    EXPECT_EQ(boxes(s), (std::vector<std::string>{"m1 acct:inbox", "m2 acct:sent"}));
    EXPECT_EQ(rows(s, "SELECT unread,starred FROM entries WHERE id='m1'"),
              std::vector<std::string>{"1 1"});
    auto again = s.write_back().local_undo(**id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "unknown or already undone action");
  }
}

TEST(LocalEdit, RefusalsAndNoOpsLeaveNoAction) {
  struct Case {
    const char* name;
    std::string account_kind;
    bool with_trash;
    Edit edit;
    std::string error;  // empty: no action, no error
  };
  const std::vector<Case> cases = {
      {"starring what is starred", "synthetic", true, Edit::Star{true}, ""},
      {"no trash box", "synthetic", false, Edit::Trash{}, "no filing destination"},
      {"an account with a provider", "imap", true, Edit::Read{true}, "read-only account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = local_mailbox(tmp, c.with_trash);
    exec(s, "UPDATE accounts SET kind='" + c.account_kind + "'");
    auto id = s.write_back().local_edit({{"acct", "m1"}}, "@inboxes", c.edit);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_FALSE(*id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
    EXPECT_EQ(rows(s, "SELECT count(*) FROM local_actions"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(s, "SELECT unread,starred FROM entries WHERE id='m1'"),
              std::vector<std::string>{"1 1"});
  }
}

// Archive from one mailbox's own scope: a "labels" account only leaves the
// inbox; a "folders" account also leaves that mailbox and files into the
// archive.
TEST(LocalEdit, ArchiveFromAMailboxsOwnScope) {
  struct Case {
    const char* filing;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"labels", {"m1 acct:work", "m2 acct:sent"}},
      {"folders", {"m1 acct:archive", "m2 acct:sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filing);
    TempDir tmp;
    Store s = local_mailbox(tmp);
    exec(s, std::string("UPDATE accounts SET filing='") + c.filing +
                "';INSERT INTO collections VALUES('acct','acct:work','Work','custom');"
                "INSERT INTO memberships VALUES('acct','m1','acct:work');");
    auto id = s.write_back().local_edit({{"acct", "m1"}}, "acct:work", Edit::Archive{});
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(*id);
    EXPECT_EQ(boxes(s), c.boxes);
    auto undone = s.write_back().local_undo(**id);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(boxes(s), (std::vector<std::string>{"m1 acct:inbox", "m1 acct:work", "m2 acct:sent"}));
  }
}

// Two trash mailboxes leave Trash no destination; an empty target list is
// no change. Neither leaves an action.
TEST(LocalEdit, TwoTrashMailboxesAndNoTargets) {
  {
    TempDir tmp;
    Store s = local_mailbox(tmp);
    exec(s, "INSERT INTO collections VALUES('acct','acct:trash2','Old trash','trash')");
    auto id = s.write_back().local_edit({{"acct", "m1"}}, "@inboxes", Edit::Trash{});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "no filing destination");
    EXPECT_EQ(boxes(s), (std::vector<std::string>{"m1 acct:inbox", "m2 acct:sent"}));
    EXPECT_EQ(rows(s, "SELECT count(*) FROM local_actions"), std::vector<std::string>{"0"});
  }
  for (const Edit& edit : {Edit(Edit::Read{true}), Edit(Edit::Trash{})}) {
    TempDir tmp;
    Store s = local_mailbox(tmp);
    auto id = s.write_back().local_edit({}, "@inboxes", edit);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_FALSE(*id);
    EXPECT_EQ(rows(s, "SELECT count(*) FROM local_actions"), std::vector<std::string>{"0"});
  }
}

TEST(LocalUndo, ANewerChangeOfTheSameFieldComesFirst) {
  TempDir tmp;
  Store s = local_mailbox(tmp);
  auto read = s.write_back().local_edit({{"acct", "m1"}}, "@inboxes", Edit::Read{true});
  auto unread = s.write_back().local_edit({{"acct", "m1"}}, "@inboxes", Edit::Read{false});
  ASSERT_TRUE(read && *read && unread && *unread);
  auto blocked = s.write_back().local_undo(**read);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "newer change prevents undo");
  ASSERT_TRUE(s.write_back().local_undo(**unread));
  ASSERT_TRUE(s.write_back().local_undo(**read));
  EXPECT_EQ(rows(s, "SELECT unread FROM entries WHERE id='m1'"), std::vector<std::string>{"1"});
  // A change made outside the journal also blocks the undo.
  auto star = s.write_back().local_edit({{"acct", "m1"}}, "@inboxes", Edit::Star{false});
  ASSERT_TRUE(star && *star);
  exec(s, "UPDATE entries SET starred=1 WHERE id='m1'");
  auto outside = s.write_back().local_undo(**star);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "newer change prevents undo");
  EXPECT_FALSE(s.write_back().local_undo(12345));
}

}  // namespace
}  // namespace orvel_store::local_edit_test
