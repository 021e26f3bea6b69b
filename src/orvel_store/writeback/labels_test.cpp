#include <gtest/gtest.h>

#include <functional>

#include "orvel_store/writeback/labels.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store::labels_test {
namespace {

using testing::add_conversation;
using testing::add_message;
using testing::exec;
using testing::kT;
using testing::rows;
using testing::TempDir;

// Account "acct" (IMAP) with an inbox, an archive, labels L (Work), Work/A,
// Work/A/B, Workshop and Other; c1: m1 in L and the inbox, c2: m2 in L and
// the archive, c3: m3 in L and Other, c4: m4 in the archive only.
Store labelled(const TempDir& tmp) {
  Store s = testing::writable_profile(tmp);
  exec(s,
       "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1);"
       "INSERT INTO collections VALUES('acct','in','Inbox','inbox'),('acct','ar','Archive','archive'),"
       "('acct','L','Work','custom'),('acct','LA','Work/A','custom'),('acct','LAB','Work/A/B','custom'),"
       "('acct','LS','Workshop','custom'),('acct','O','Other','custom'),('acct','T1','Bin','custom'),"
       "('acct','T2','Trash','trash');");
  testing::enable(s);
  for (const auto& [c, m, boxes] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"c1", "m1", {"L", "in"}}, {"c2", "m2", {"L", "ar"}}, {"c3", "m3", {"L", "O"}}, {"c4", "m4", {"ar"}}}) {
    add_conversation(s, c, kT);
    add_message(s, m, c, kT, false, false, boxes);
  }
  testing::refresh(s);
  return s;
}

std::string impact(Store& s, std::string_view label) {
  auto i = s.write_back().label_impact("acct", label);
  EXPECT_TRUE(i) << (i ? "" : i.error().message());
  return i ? std::to_string(i->conversations) + " " + std::to_string(i->messages) + " " + std::to_string(i->only_here)
           : "";
}

TEST(Labels, NamesNestedLabelsAndImpactWithPendingWrites) {
  TempDir tmp;
  Store s = labelled(tmp);
  EXPECT_EQ(*s.write_back().label_name("acct", "L"), std::optional<std::string>("Work"));
  EXPECT_EQ(*s.write_back().label_name("acct", "in"), std::nullopt);
  EXPECT_EQ(*s.write_back().label_name("other", "L"), std::nullopt);
  EXPECT_EQ(*s.write_back().nested_labels("acct", "Work"),
            (std::vector<std::pair<std::string, std::string>>{{"LA", "Work/A"}, {"LAB", "Work/A/B"}}));
  // c1 also sits in the inbox and c3 in another label; only c2 is here alone.
  EXPECT_EQ(impact(s, "L"), "3 3 1");
  // A pending write takes m1 out of L, another puts m4 in.
  exec(s,
       "INSERT INTO write_group(id,a,created) VALUES(1,'acct',1);"
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m1','c1','labels','','queued'),"
       "(2,1,'m4','c4','labels','','handed'),(3,1,'m2','c2','labels','','rejected');"
       "INSERT INTO write_patch VALUES(1,'box:L',1,0),(2,'box:L',0,1),(3,'box:L',1,0);");
  EXPECT_EQ(impact(s, "L"), "3 3 2");
}

TEST(Labels, TheJournalGroupsChangesAndAnUndoneGroupIsGone) {
  TempDir tmp;
  Store s = labelled(tmp);
  auto first = s.write_back().label_renamed("acct", "L", "Work", "Jobs", std::nullopt, kT);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(s.write_back().label_renamed("acct", "LA", "Work/A", "Jobs/A", *first, kT));
  auto group = s.write_back().label_group(*first);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 2u);
  EXPECT_EQ((*group)[0].label, "LA");
  EXPECT_EQ((*group)[1].grp, *first);
  EXPECT_EQ((*group)[1].before, std::optional<std::string>("Work"));

  auto deleted = s.write_back().label_deleted("acct", "O", "Other", kT);
  ASSERT_TRUE(deleted);
  auto del = s.write_back().label_group(*deleted);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->front().members, std::vector<std::string>{"m3"});
  EXPECT_EQ(rows(s, "SELECT count(*) FROM memberships WHERE box='O'"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(s, "SELECT id FROM retired_google_label"), std::vector<std::string>{"O"});
  ASSERT_TRUE(s.write_back().label_created("acct", "O", "Other again", std::nullopt, kT));
  EXPECT_EQ(rows(s, "SELECT name,role FROM collections WHERE id='O'"), std::vector<std::string>{"Other again custom"});
  EXPECT_TRUE(rows(s, "SELECT id FROM retired_google_label").empty());

  ASSERT_TRUE(s.write_back().label_undone(*first));
  auto none = s.write_back().label_group(*first);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such label change");
}

// Every recorded change raises the revision, also one that moves no message.
TEST(Labels, EveryChangeIsAnnouncedAndAnEmptyDeletionJournalsNoMembers) {
  TempDir tmp;
  Store s = labelled(tmp);
  struct Case {
    const char* name;
    std::function<Result<std::int64_t>()> change;
  };
  const std::vector<Case> cases = {
      {"a create", [&] { return s.write_back().label_created("acct", "N", "New", std::nullopt, kT); }},
      {"a rename", [&] { return s.write_back().label_renamed("acct", "LS", "Workshop", "Shop", std::nullopt, kT); }},
      {"a deletion of an empty label", [&] { return s.write_back().label_deleted("acct", "T1", "Bin", kT); }},
      {"a deletion of a label with members", [&] { return s.write_back().label_deleted("acct", "L", "Work", kT); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = *s.read_model().version();
    auto row = c.change();
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_GT(*s.read_model().version(), before);
  }
  EXPECT_EQ(rows(s, "SELECT members FROM label_undo WHERE label='T1'"), std::vector<std::string>{"[]"});
}

TEST(MailboxRoles, OneMailboxPerRoleAndOneRolePerMailbox) {
  TempDir tmp;
  Store s = labelled(tmp);
  auto role_of = [&](std::string_view id) {
    return *s.connection().query_one<std::string>("SELECT role FROM collections WHERE a='acct' AND id=?1", id);
  };
  ASSERT_TRUE(s.write_back().set_mailbox_role("acct", "trash", std::string("T1")));
  EXPECT_EQ(role_of("T1"), "trash");
  EXPECT_EQ(role_of("T2"), "custom");
  ASSERT_TRUE(s.write_back().set_mailbox_role("acct", "archive", std::string("T1")));
  EXPECT_EQ(role_of("T1"), "archive");
  EXPECT_EQ(role_of("ar"), "custom");
  EXPECT_EQ(rows(s, "SELECT role,box FROM role_override ORDER BY role"), std::vector<std::string>{"archive T1"});
  ASSERT_TRUE(s.write_back().set_mailbox_role("acct", "archive", std::nullopt));
  EXPECT_EQ(role_of("T1"), "custom");
  EXPECT_TRUE(rows(s, "SELECT * FROM role_override").empty());

  exec(s, "INSERT INTO accounts VALUES('g','Gmail','google','Me',NULL,0,'labels',1)");
  struct Case {
    const char* name;
    std::string account, role;
    std::optional<std::string> mailbox;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"inbox is not a role to choose", "g", "inbox", "in", "unknown role"},
      {"a Google account", "g", "sent", std::nullopt, "this provider names its own mailboxes"},
      {"no such mailbox", "acct", "sent", "nope", "no such mailbox"},
      {"the inbox", "acct", "sent", "in", "the inbox keeps its role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.write_back().set_mailbox_role(c.account, c.role, c.mailbox);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(role_of("in"), "inbox");
  }
}

}  // namespace
}  // namespace orvel_store::labels_test
