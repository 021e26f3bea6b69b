#include "orvel_store/projection/projection.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvel_store/intake/accounts.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {
namespace projection_test {

using namespace orvel_store::testing;

TEST(ProjectionEnable, CreatesTheReadModel) {
  struct Case {
    std::string name;
    bool with_mail;
    std::uint64_t want_rev;
    std::int64_t want_slots;
  };
  const std::vector<Case> cases = {
      {"no conversations: nothing published", false, 1, 0},
      {"one inbox conversation: published once", true, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    if (c.with_mail) {
      add_conversation(s, "c1", kT);
      add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
    }
    EXPECT_FALSE(s.projection());
    enable(s);
    EXPECT_TRUE(s.projection());
    for (std::string t : {"projection_dirty", "scope_slot", "scope_tally", "projection_zone",
                          "projection_rev", "projection_schema", "current_scope", "fresh_old",
                          "filing", "imap_snippet", "remember_fresh", "tally_add", "dirty_role"}) {
      auto has = s.connection().has_object(t);
      ASSERT_TRUE(has);
      EXPECT_TRUE(*has) << t;
    }
    auto& conn = s.connection();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM projection_dirty"), 0);
    EXPECT_EQ(count(conn, "SELECT v FROM projection_schema"), 5);
    EXPECT_EQ(rev(s), c.want_rev);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM scope_slot"), c.want_slots);
    expect_tallies_match(s);
  }
}

TEST(ProjectionEnable, UpgradeStepsFollowTheStoredVersion) {
  struct Case {
    std::string name;
    int v;                  // stored read model version before the enable
    bool rises;             // whether the enable published something
    std::int64_t draft_ms;  // the draft-holding conversation's last_ms afterwards
  };
  // c1 is plain mail; c2 holds mail at kT and a later draft, but its stored
  // date is the draft's, as older builds wrote it.
  const std::vector<Case> cases = {
      {"v 5 runs no step", 5, false, kT + 500},
      {"v 4 marks gone-and-elsewhere mail only", 4, false, kT + 500},
      {"v 3 redates draft conversations", 3, true, kT},
      {"v 2 re-projects everything", 2, true, kT},
      {"v 1 after a rebuild re-projects everything", 1, true, kT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, false, false, {"acct:inbox"});
    add_conversation(s, "c2", kT);
    add_message(s, "m2", "c2", kT, false, false, {"acct:inbox"});
    enable(s);
    add_message(s, "d2", "c2", kT + 500, false, false, {"acct:drafts"});
    exec(s, "UPDATE conversations SET last_ms=" + std::to_string(kT + 500) + " WHERE id='c2'");
    refresh(s);
    exec(s, "UPDATE projection_schema SET v=" + std::to_string(c.v));
    const std::uint64_t before = rev(s);
    enable(s);
    EXPECT_EQ(rev(s), before + (c.rises ? 1 : 0));
    auto& conn = s.connection();
    EXPECT_EQ(count(conn, "SELECT v FROM projection_schema"), 5);
    EXPECT_EQ(count(conn, "SELECT last_ms FROM conversations WHERE id='c2'"), c.draft_ms);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM projection_dirty"), 0);
  }
}

TEST(ProjectionEnable, SecondEnableOnlyClearsTheFreshSet) {
  TempDir tmp;
  Store s = mailbox(tmp);
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
  enable(s);
  ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));
  exec(s, "UPDATE entries SET unread=0");
  refresh(s);
  ASSERT_EQ(count(s.connection(), "SELECT count(*) FROM fresh_old"), 1);
  const auto before_rev = rev(s);
  const auto before_slots = slots(s);
  const auto before_log = rows(s, "SELECT * FROM slot_change ORDER BY rev,scope");
  enable(s);
  EXPECT_EQ(rev(s), before_rev);
  EXPECT_EQ(slots(s), before_slots);
  EXPECT_EQ(rows(s, "SELECT * FROM slot_change ORDER BY rev,scope"), before_log);
  EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM fresh_old"), 0);
  EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM current_scope"), 0);
}

TEST(ProjectionEnable, DaysFollowTheZoneOffset) {
  constexpr std::int64_t kMidnight = 1764979200000;  // 2025-12-06T00:00:00Z
  struct Case {
    std::string name;
    std::int32_t offset_s;
    std::int64_t date;
    std::int64_t want_day;
  };
  const std::vector<Case> cases = {
      {"UTC", 0, kMidnight + 1800000, kMidnight},
      {"one hour east: 00:30 UTC belongs to the day begun at 23:00 the evening before", 3600,
       kMidnight + 1800000, kMidnight - 3600000},
      {"one hour west", -3600, kMidnight + 1800000, kMidnight - kDay + 3600000},
      {"exactly at local midnight", 3600, kMidnight - 3600000, kMidnight - 3600000},
      {"one ms before local midnight", 3600, kMidnight - 3600001, kMidnight - kDay - 3600000},
      {"before 1970", 0, -1, -kDay},
      {"before 1970, one hour east", 3600, -1, -3600000},
      {"long before 1970", -18000, -10 * kDay - 5, -11 * kDay + 18000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projection::day_of(c.date, std::int64_t{c.offset_s} * 1000), c.want_day);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", c.date);
    add_message(s, "m1", "c1", c.date, true, false, {"acct:inbox"});
    // Tallied at offset 0 first, so that a non-zero offset takes the recount.
    enable(s, 0);
    enable(s, c.offset_s);
    auto& conn = s.connection();
    EXPECT_EQ(count(conn, "SELECT offset_ms FROM projection_zone"), c.offset_s * 1000);
    EXPECT_EQ(rows(s, "SELECT DISTINCT day FROM scope_tally"),
              std::vector<std::string>{std::to_string(c.want_day)});
    expect_tallies_match(s);
    // New slots are tallied under the new offset too.
    add_conversation(s, "c2", c.date);
    add_message(s, "m2", "c2", c.date, false, false, {"acct:inbox"});
    refresh(s);
    EXPECT_EQ(rows(s, "SELECT DISTINCT day FROM scope_tally"),
              std::vector<std::string>{std::to_string(c.want_day)});
    expect_tallies_match(s);
  }
}

TEST(ProjectionTriggers, MarkChangedConversations) {
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> want;  // dirty conversations
  };
  const std::vector<Case> cases = {
      {"preview update marks nothing", "UPDATE entries SET preview='x' WHERE id='m1'", {}},
      {"size update marks nothing", "UPDATE entries SET size_estimate=9 WHERE id='m1'", {}},
      {"unread update marks", "UPDATE entries SET unread=0 WHERE id='m1'", {"c1"}},
      {"starred update marks", "UPDATE entries SET starred=1 WHERE id='m2'", {"c2"}},
      {"moving a message marks both", "UPDATE entries SET conversation='c2' WHERE id='m1'",
       {"c1", "c2"}},
      {"same role marks nothing", "UPDATE collections SET role='inbox' WHERE id='acct:inbox'", {}},
      {"new role marks the account", "UPDATE collections SET role='archive' WHERE id='acct:inbox'",
       {"c1", "c2", "c3"}},
      {"membership added", "INSERT INTO memberships VALUES('acct','m2','acct:archive')", {"c2"}},
      {"membership removed", "DELETE FROM memberships WHERE entry='m1'", {"c1"}},
      {"patch added",
       "INSERT INTO ops VALUES(1,'acct','c3','archive','queued',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m3','acct:inbox',1,0)",
       {"c3"}},
      {"op state changed",
       "INSERT INTO ops VALUES(1,'acct','c2','archive','queued',NULL);"
       "UPDATE ops SET state='canceled'",
       {"c2"}},
      {"conversation inserted", "INSERT INTO conversations VALUES('acct','c9','t',1,'People',0)",
       {"c9"}},
      {"conversation updated", "UPDATE conversations SET title='new' WHERE id='c3'", {"c3"}},
      {"conversation deleted", "DELETE FROM conversations WHERE id='c2'", {"c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
    add_conversation(s, "c2", kT);
    add_message(s, "m2", "c2", kT, true, false, {"acct:inbox"});
    add_conversation(s, "c3", kT);
    add_message(s, "m3", "c3", kT, true, false, {"acct:inbox"});
    enable(s);
    ASSERT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 0);
    exec(s, c.sql);
    EXPECT_EQ(rows(s, "SELECT id FROM projection_dirty ORDER BY id"), c.want);
  }
}

// Slots as "scope id kind invite u f date".
std::string slot(const std::string& scope, const std::string& id, std::int64_t date, int u = 0,
                 int f = 0, const std::string& kind = "People", int invite = 0) {
  return scope + " " + id + " " + kind + " " + std::to_string(invite) + " " + std::to_string(u) +
         " " + std::to_string(f) + " " + std::to_string(date);
}

TEST(ProjectionPublish, SlotsPerScope) {
  struct Case {
    std::string name;
    bool write_tables;  // make the write-back tables first
    std::string setup;  // run after the base rows, before the enable
    std::vector<std::string> want;
  };
  const std::string t = std::to_string(kT);
  const std::vector<Case> cases = {
      {"unread inbox mail",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox')",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:inbox", "c1", kT, 1)}},
      {"starred archived mail",
       false,
       "UPDATE entries SET unread=0,starred=1;INSERT INTO memberships VALUES('acct','m1','acct:archive')",
       {slot("@live", "c1", kT, 0, 1), slot("@starred", "c1", kT, 0, 1),
        slot("acct:archive", "c1", kT, 0, 1)}},
      {"mail in no mailbox is live", false, "", {slot("@live", "c1", kT, 1)}},
      {"a message in trash is only in the trash scopes",
       false,
       "UPDATE entries SET starred=1;INSERT INTO memberships VALUES('acct','m1','acct:inbox'),"
       "('acct','m1','acct:trash')",
       {slot("@trash", "c1", kT, 1, 1), slot("acct:trash", "c1", kT, 1, 1)}},
      {"one message in the inbox, one in trash",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES('acct','m2','c1','Ann'," + t + ",'',0,0);"
       "INSERT INTO memberships VALUES('acct','m2','acct:junk')",
       {slot("@inboxes", "c1", kT, 1), slot("@junk", "c1", kT), slot("@live", "c1", kT, 1),
        slot("acct:inbox", "c1", kT, 1), slot("acct:junk", "c1", kT)}},
      {"an unread draft counts as read and dates the drafts scopes",
       false,
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES('acct','d1','c1','Me'," + std::to_string(kT + 7) + ",'',1,0);"
       "INSERT INTO memberships VALUES('acct','d1','acct:drafts'),('acct','m1','acct:sent')",
       {slot("@drafts", "c1", kT + 7), slot("@live", "c1", kT, 1), slot("@sent", "c1", kT, 1),
        slot("acct:drafts", "c1", kT + 7), slot("acct:sent", "c1", kT, 1)}},
      {"a returned snooze dates every scope but drafts",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO snoozes VALUES('acct','c1',1,1,'later','returned'," + std::to_string(kT + 9) + ")",
       {slot("@inboxes", "c1", kT + 9, 1), slot("@live", "c1", kT + 9, 1),
        slot("acct:inbox", "c1", kT + 9, 1)}},
      {"an away snooze does not",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO snoozes VALUES('acct','c1',1,1,'later','away'," + std::to_string(kT + 9) + ")",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:inbox", "c1", kT, 1)}},
      {"a queued archive leaves the inbox before the provider confirms",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO ops VALUES(1,'acct','c1','archive','queued',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:inbox',1,0);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:archive',0,1)",
       {slot("@live", "c1", kT, 1), slot("acct:archive", "c1", kT, 1)}},
      {"a canceled archive changes nothing",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO ops VALUES(1,'acct','c1','archive','canceled',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:inbox',1,0)",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:inbox", "c1", kT, 1)}},
      {"the newest queued patch decides",
       false,
       "INSERT INTO ops VALUES(1,'acct','c1','archive','queued',NULL);"
       "INSERT INTO ops VALUES(2,'acct','c1','restore','queued',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:inbox',1,0);"
       "INSERT INTO patches VALUES('acct',2,'m1','acct:inbox',0,1)",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:inbox", "c1", kT, 1)}},
      {"the write policy's trash mailbox counts as trash",
       true,
       "INSERT INTO memberships VALUES('acct','m1','acct:archive');"
       "INSERT INTO write_policy VALUES('acct',NULL,'acct:archive')",
       {slot("@trash", "c1", kT, 1), slot("acct:archive", "c1", kT, 1)}},
      {"active write jobs lay their flags and mailboxes over the stored ones",
       true,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "INSERT INTO write_group(id,a,created) VALUES(1,'acct',0);"
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m1','c1','v','','queued'),"
       "(2,1,'m1','c1','v','','handed'),(3,1,'m1','c1','v','','failed');"
       "INSERT INTO write_patch VALUES(1,'unread',1,1),(2,'unread',1,0),(1,'starred',0,1),"
       "(3,'starred',0,0),(2,'box:acct:inbox',1,0),(2,'box:acct:archive',0,1)",
       {slot("@live", "c1", kT, 0, 1), slot("@starred", "c1", kT, 0, 1),
        slot("acct:archive", "c1", kT, 0, 1)}},
      {"queued actions and write jobs together",
       true,
       "INSERT INTO memberships VALUES('acct','m1','acct:archive');"
       "INSERT INTO ops VALUES(1,'acct','c1','restore','queued',NULL);"
       "INSERT INTO patches VALUES('acct',1,'m1','acct:inbox',0,1);"
       "INSERT INTO write_group(id,a,created) VALUES(1,'acct',0);"
       "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m1','c1','v','','sending');"
       "INSERT INTO write_patch VALUES(1,'box:acct:archive',1,0)",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:inbox", "c1", kT, 1)}},
      {"an account filing by labels lists live mail under all mail",
       false,
       "UPDATE accounts SET filing='labels';INSERT INTO memberships VALUES('acct','m1','acct:inbox')",
       {slot("@inboxes", "c1", kT, 1), slot("@live", "c1", kT, 1), slot("acct:all", "c1", kT, 1),
        slot("acct:inbox", "c1", kT, 1)}},
      {"filing bundle and invitation",
       false,
       "INSERT INTO memberships VALUES('acct','m1','acct:inbox');"
       "CREATE TABLE IF NOT EXISTS filing(a TEXT,id TEXT,bundle TEXT NOT NULL,basis TEXT NOT NULL,"
       "PRIMARY KEY(a,id),FOREIGN KEY(a,id) REFERENCES conversations(a,id) ON DELETE CASCADE) WITHOUT ROWID;"
       "INSERT INTO filing VALUES('acct','c1','Receipts','why');"
       "INSERT INTO invites(a,entry,title) VALUES('acct','m1','Lunch')",
       {slot("@inboxes", "c1", kT, 1, 0, "Receipts", 1), slot("@live", "c1", kT, 1, 0, "Receipts", 1),
        slot("acct:inbox", "c1", kT, 1, 0, "Receipts", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    if (c.write_tables) {
      ASSERT_TRUE(s.schema_steps().init_outbox());
    }
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, true, false, {});
    exec(s, c.setup);
    enable(s);
    EXPECT_EQ(slots(s), c.want);
    expect_tallies_match(s);
    // Publishing again from the same base rows gives the same slots.
    exec(s, "INSERT INTO projection_dirty VALUES('acct','c1')");
    refresh(s);
    EXPECT_EQ(slots(s), c.want);
    expect_tallies_match(s);
  }
}

TEST(ProjectionPublish, RevisionAndChangeLog) {
  struct Case {
    std::string name;
    std::string change;  // base change after the first publish; empty: none
    bool bump;
    std::uint64_t rises;
    std::vector<std::string> log;  // slot_change rows of the new revision
  };
  const std::vector<Case> cases = {
      {"nothing dirty", "", false, 0, {}},
      {"nothing dirty, bump asked", "", true, 1, {}},
      {"unchanged slots are logged as changed",
       "INSERT INTO projection_dirty VALUES('acct','c1')",
       false,
       1,
       {"@inboxes c1 changed 100 100", "@live c1 changed 100 100", "acct:inbox c1 changed 100 100"}},
      {"moved to trash",
       "DELETE FROM memberships;INSERT INTO memberships VALUES('acct','m1','acct:trash')",
       false,
       1,
       {"@inboxes c1 left null 100", "@live c1 left null 100", "@trash c1 appeared 100 null",
        "acct:inbox c1 left null 100", "acct:trash c1 appeared 100 null"}},
      {"a later date moves the slots",
       "UPDATE conversations SET last_ms=200",
       true,
       1,
       {"@inboxes c1 moved 200 100", "@live c1 moved 200 100", "acct:inbox c1 moved 200 100"}},
      {"a deleted conversation leaves",
       "DELETE FROM conversations",
       false,
       1,
       {"@inboxes c1 left null 100", "@live c1 left null 100", "acct:inbox c1 left null 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", 100);
    add_message(s, "m1", "c1", 100, true, false, {"acct:inbox"});
    enable(s);
    ASSERT_EQ(rev(s), 2u);
    if (!c.change.empty()) exec(s, c.change);
    auto r = c.bump ? s.read_model().bump() : s.read_model().refresh_projection();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rev(s), 2 + c.rises);
    EXPECT_EQ(rows(s, "SELECT scope,id,kind,date,old_date FROM slot_change WHERE rev=" +
                          std::to_string(2 + c.rises) + " AND " + std::to_string(c.rises) +
                          " ORDER BY scope,a,id"),
              c.log);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 0);
    expect_tallies_match(s);
  }
}

// Publishing many conversations at once gives the same slots, tallies and
// change rows as publishing them one at a time.
TEST(ProjectionPublish, ManyConversationsAtOnceMatchOneAtATime) {
  struct Shape {
    std::vector<std::string> boxes;
    bool unread, starred;
  };
  const std::vector<Shape> shapes = {
      {{"acct:inbox"}, true, false},  {{"acct:inbox", "acct:archive"}, false, true},
      {{"acct:sent"}, false, false},  {{"acct:drafts"}, true, false},
      {{"acct:trash"}, true, true},   {{"acct:inbox", "acct:junk"}, false, false},
      {{}, true, true},
  };
  constexpr int kConversations = 70;
  auto fill = [&](Store& s, int n) {
    const std::string c = "c" + std::to_string(n);
    const Shape& shape = shapes[static_cast<std::size_t>(n) % shapes.size()];
    add_conversation(s, c, kT + n * kDay / 3);
    add_message(s, "m" + std::to_string(n), c, kT + n, shape.unread, shape.starred, shape.boxes);
  };
  // Every message flips its flags and the inbox mail moves to trash.
  auto change = [](Store& s, const std::string& where) {
    exec(s, "UPDATE entries SET unread=1-unread,starred=1-starred WHERE " + where +
                ";UPDATE memberships SET box='acct:trash' WHERE box='acct:inbox' AND entry IN "
                "(SELECT id FROM entries WHERE " + where + ")");
  };
  const std::string log =
      "SELECT scope,id,kind,date,old_date FROM slot_change c WHERE rev=(SELECT max(rev) FROM "
      "slot_change d WHERE (d.scope,d.a,d.id)=(c.scope,c.a,c.id)) ORDER BY scope,a,id";

  TempDir one_tmp, all_tmp;
  Store one = mailbox(one_tmp);
  Store all = mailbox(all_tmp);
  enable(one);
  enable(all);
  for (int n = 0; n < kConversations; ++n) {
    fill(one, n);
    refresh(one);
    fill(all, n);
  }
  refresh(all);
  ASSERT_GT(slots(all).size(), 100u);
  EXPECT_EQ(slots(all), slots(one));
  EXPECT_EQ(rows(all, log), rows(one, log));
  expect_tallies_match(all);

  for (int n = 0; n < kConversations; ++n) {
    change(one, "conversation='c" + std::to_string(n) + "'");
    refresh(one);
  }
  change(all, "true");
  refresh(all);
  EXPECT_EQ(slots(all), slots(one));
  EXPECT_EQ(rows(all, log), rows(one, log));
  expect_tallies_match(all);
}

TEST(ProjectionPublish, ChangeLogKeepsTwoThousandRevisions) {
  TempDir tmp;
  Store s = mailbox(tmp);
  enable(s);
  ASSERT_EQ(rev(s), 1u);
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
  // One outer transaction keeps the 2003 publishes from syncing each.
  auto tx = Transaction::begin(s.connection());
  ASSERT_TRUE(tx);
  auto first_rows = [&] { return count(s.connection(), "SELECT count(*) FROM slot_change WHERE rev=2"); };
  for (int n = 1; n <= 2003; ++n) {
    if (n > 1) exec(s, "INSERT INTO projection_dirty VALUES('acct','c1')");
    auto r = s.read_model().publish_inner({});
    ASSERT_TRUE(r) << r.error().message();
    if (n == 1 || n == 2002) {
      EXPECT_EQ(first_rows(), 3) << n;
    }
  }
  EXPECT_EQ(first_rows(), 0);
  EXPECT_EQ(rev(s), 2004u);
  EXPECT_EQ(count(s.connection(), "SELECT min(rev) FROM slot_change"), 2004 - 2001);
  ASSERT_TRUE(tx->commit());
}

TEST(ProjectionPublish, FailedPublishRollsBackWithTheWriter) {
  struct Case {
    std::string name;
    std::string change;
    std::string broken;  // a trigger that makes the slot statements fail
  };
  // A new slot is inserted; a moved one and one whose flag changed are
  // updated where they stand.
  const std::string refuse_update =
      "CREATE TRIGGER refuse BEFORE UPDATE ON scope_slot BEGIN SELECT RAISE(ABORT,'refused'); END;";
  const std::vector<Case> cases = {
      {"a new slot", "INSERT INTO memberships VALUES('acct','m1','acct:archive')",
       "DROP TRIGGER tally_add;CREATE TRIGGER tally_add AFTER INSERT ON scope_slot BEGIN "
       "SELECT RAISE(ABORT,'refused'); END;"},
      {"a moved slot", "UPDATE conversations SET last_ms=last_ms+1", refuse_update},
      {"a changed flag", "UPDATE entries SET unread=0", refuse_update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
    enable(s);
    exec(s, c.change);
    exec(s, c.broken);
    auto r = s.read_model().refresh_projection();
    ASSERT_FALSE(r);
    EXPECT_EQ(rev(s), 2u);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 1);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM scope_slot"), 3);
    EXPECT_TRUE(s.connection().batch("SELECT 1"));  // no transaction is left open
    EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);
  }
}

TEST(ProjectionPublish, VersionAndSnapshot) {
  TempDir tmp;
  Store s = mailbox(tmp);
  enable(s);
  auto seen = s.snapshot([](Store& st, std::uint64_t v) -> Result<std::uint64_t> {
    ORVEL_TRY_ASSIGN(auto n,
                     st.connection().query_one<std::int64_t>("SELECT count(*) FROM scope_slot"));
    return v + static_cast<std::uint64_t>(n);
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 1u);
  EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);

  auto refused = s.snapshot([](Store& st, std::uint64_t) -> Result<int> {
    ORVEL_TRY(st.connection().batch("UPDATE projection_rev SET value=7"));
    return Err(Error(Error::Invalid{"no"}));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(Error::Invalid{"no"}));
  EXPECT_EQ(rev(s), 1u);  // the reader's transaction was rolled back
  EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);

  exec(s, "UPDATE projection_rev SET value=-1");
  auto negative = s.read_model().version();
  ASSERT_FALSE(negative);
  auto faulted = s.snapshot(
      [](Store&, std::uint64_t) -> orvel_core::Result<int, orvel_api::fault::Fault> { return 1; });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), to_fault(negative.error()));
  EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);
}

TEST(ProjectionPublish, ListScopes) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string name;
    std::string scope;
    std::int64_t now;
    std::int64_t since;
    std::string slots;  // ListScope::slots("?3", "")
  };
  const std::string windowed =
      "(SELECT s.* FROM scope_slot s  WHERE s.scope=?1 AND s.date>=?3 AND EXISTS(SELECT 1 FROM "
      "conversations c WHERE (c.a,c.id)=(s.a,s.id) AND c.last_ms>=?3))";
  const std::string open = "(SELECT s.* FROM scope_slot s  WHERE s.scope=?1 AND s.date>=?3)";
  const std::vector<Case> cases = {
      {"all inboxes", "@inboxes", kT, kT - projection::kInboxWindowMs, windowed},
      {"an inbox mailbox", "acct:inbox", kT, kT - projection::kInboxWindowMs, windowed},
      {"live", "@live", kT, kMin, open},
      {"another mailbox", "acct:archive", kT, kMin, open},
      {"an unknown name", "x' OR 1=1 --", kT, kMin, open},
      {"a window start below the range saturates", "@inboxes", kMin + 5, kMin, open},
  };
  TempDir tmp;
  Store s = mailbox(tmp);
  enable(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ls = s.read_model().list_scope(c.scope, c.now);
    ASSERT_TRUE(ls) << ls.error().message();
    EXPECT_EQ(ls->scope, c.scope);
    EXPECT_EQ(ls->since, c.since);
    EXPECT_FALSE(ls->live_unread);
    EXPECT_EQ(ls->slots("?3", ""), c.slots);
  }
  EXPECT_EQ(projection::write_latest_expr("e.a", "e.id", "'unread'"),
            "(SELECT p.desired FROM write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p "
            "ON p.j=j.j WHERE j.entry=e.id AND g.a=e.a AND p.field='unread' AND j.state IN "
            "('queued','handed','sending','uncertain','waiting','accepted') ORDER BY j.j DESC "
            "LIMIT 1)");
}

TEST(ProjectionPublish, WritersPublishOnceEnabled) {
  struct Case {
    std::string name;
    bool enabled;
    bool target;  // ingest_target rather than a sync page
    std::vector<Change> changes;
    std::uint64_t want_rev;
    std::int64_t want_slots;
  };
  const std::vector<Case> cases = {
      {"a page with new mail", true, false,
       {conversation("c1", "Hello", kT), Change::Entry{entry("m1", "c1", kT, {"acct:inbox"})}}, 2, 3},
      {"an empty page", true, false, {}, 1, 0},
      {"changes of no stream always bump", true, true, {}, 2, 0},
      {"not enabled", false, false,
       {conversation("c1", "Hello", kT), Change::Entry{entry("m1", "c1", kT, {"acct:inbox"})}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    if (c.enabled) enable(s);
    if (c.target) {
      auto r = s.intake().ingest_target("acct", c.changes);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      auto r = s.intake().ingest_page("acct", "main", ChangePage{c.changes, PageEnd::Done{"k"}});
      ASSERT_TRUE(r) << r.error().message();
    }
    if (!c.enabled) {
      auto has = s.connection().has_object("scope_slot");
      ASSERT_TRUE(has);
      EXPECT_FALSE(*has);
      continue;
    }
    EXPECT_EQ(rev(s), c.want_rev);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM scope_slot"), c.want_slots);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 0);
  }
}

TEST(ProjectionPublish, DiscoveryBumpsOnlyWhenARowChanged) {
  auto discovery = [](orvel_source::CollectionRole archive_role) {
    orvel_source::Discovery d;
    d.account = "acct";
    d.name = "Work";
    d.kind = "imap";
    d.identity = {"Me", std::string("me@example.com")};
    d.collections = {{"acct:inbox", "Inbox", orvel_source::CollectionRole::Inbox},
                     {"acct:archive", "Archive", archive_role}};
    return d;
  };
  struct Case {
    std::string name;
    orvel_source::CollectionRole role;
    std::uint64_t want_rev;
  };
  // The profile's own rows match the first discovery, so the first
  // registration changes nothing either.
  const std::vector<Case> cases = {
      {"the same account and mailboxes", orvel_source::CollectionRole::Archive, 2},
      {"a mailbox changed its role", orvel_source::CollectionRole::Custom, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, true, false, {"acct:archive"});
    ASSERT_TRUE(s.intake().register_discovery(discovery(orvel_source::CollectionRole::Archive)));
    enable(s);
    ASSERT_EQ(rev(s), 2u);
    ASSERT_TRUE(s.intake().register_discovery(discovery(orvel_source::CollectionRole::Archive)));
    ASSERT_EQ(rev(s), 2u);
    auto r = s.intake().register_discovery(discovery(c.role));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rev(s), c.want_rev);
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 0);
  }
}

}  // namespace projection_test
}  // namespace orvel_store
