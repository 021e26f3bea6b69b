// Publishing writes a slot whose flags changed where it stands and replaces
// one that moved or changed its kind: either way the slots, the day tallies,
// the change log and the fresh set end as a publish from nothing would leave
// them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/imap.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace publish_in_place_test {

using namespace orvel_store::testing;

void base(Store& s) {
  add_conversation(s, "c1", kT);
  add_message(s, "m1", "c1", kT, true, false, {"acct:inbox"});
  add_conversation(s, "c2", kT - kDay);
  add_message(s, "m2", "c2", kT - kDay, false, false, {"acct:inbox", "acct:archive"});
}

TEST(PublishInPlace, SlotsTalliesLogAndFreshSetAsFromNothing) {
  struct Step {
    std::string name;
    std::string change;
    std::vector<std::string> log;    // this publish's change rows: scope id kind
    std::vector<std::string> fresh;  // fresh_old afterwards: id u
  };
  const std::vector<Step> steps = {
      {"read in place", "UPDATE entries SET unread=0 WHERE id='m1'",
       {"@inboxes c1 changed", "@live c1 changed", "acct:inbox c1 changed"},
       {"c1 1"}},
      {"starred in place", "UPDATE entries SET starred=1 WHERE id='m2'",
       {"@inboxes c2 changed", "@live c2 changed", "@starred c2 appeared", "acct:archive c2 changed",
        "acct:inbox c2 changed"},
       {"c1 1"}},
      {"unread again", "UPDATE entries SET unread=1 WHERE id='m1'",
       {"@inboxes c1 changed", "@live c1 changed", "acct:inbox c1 changed"},
       {}},
      {"unread and moved", "UPDATE entries SET unread=1 WHERE id='m2';UPDATE conversations SET last_ms=last_ms+5 WHERE id='c2'",
       {"@inboxes c2 moved", "@live c2 moved", "@starred c2 moved", "acct:archive c2 moved", "acct:inbox c2 moved"},
       {"c2 0"}},
      {"moved alone", "UPDATE conversations SET last_ms=last_ms+7 WHERE id='c1'",
       {"@inboxes c1 moved", "@live c1 moved", "acct:inbox c1 moved"},
       {"c2 0"}},
      {"another team", "UPDATE conversations SET team=1 WHERE id='c2'",
       {"@inboxes c2 changed", "@live c2 changed", "@starred c2 changed", "acct:archive c2 changed",
        "acct:inbox c2 changed"},
       {"c2 0"}},
      {"another kind", "UPDATE conversations SET category='Updates' WHERE id='c1'",
       {"@inboxes c1 changed", "@live c1 changed", "acct:inbox c1 changed"},
       {"c2 0"}},
      {"out of the inbox", "DELETE FROM memberships WHERE entry='m2' AND box='acct:inbox'",
       {"@inboxes c2 left", "@live c2 changed", "@starred c2 changed", "acct:archive c2 changed",
        "acct:inbox c2 left"},
       {}},
      // The first invitation of the profile: the slots are replaced with
      // their new invite flag.
      {"an invitation", "INSERT INTO invites(a,entry,title) VALUES('acct','m2','Lunch');"
       "UPDATE conversations SET team=team WHERE id='c2'",
       {"@live c2 changed", "@starred c2 changed", "acct:archive c2 changed"},
       {}},
  };
  TempDir tmp;
  Store s = mailbox(tmp);
  base(s);
  enable(s);
  ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));
  std::string applied;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    exec(s, step.change);
    refresh(s);
    applied += step.change + ";";
    EXPECT_EQ(rows(s, "SELECT scope,id,kind FROM slot_change WHERE rev=(SELECT value FROM projection_rev) "
                      "ORDER BY scope,id"),
              step.log);
    EXPECT_EQ(rows(s, "SELECT id,u FROM fresh_old ORDER BY id"), step.fresh);
    expect_tallies_match(s);
    // The same mail published from nothing.
    TempDir other;
    Store ref = mailbox(other);
    base(ref);
    exec(ref, applied);
    enable(ref);
    EXPECT_EQ(slots(s), slots(ref));
    EXPECT_EQ(rows(s, "SELECT * FROM scope_tally ORDER BY 1,2,3,4,5,6,7"),
              rows(ref, "SELECT * FROM scope_tally ORDER BY 1,2,3,4,5,6,7"));
  }
  EXPECT_EQ(rows(s, "SELECT DISTINCT invite FROM scope_slot WHERE id='c2'"), std::vector<std::string>{"1"});
}

// Refreshing a conversation's date marks it for the read model as writing
// the date did, also when the date stands; one marked already stays marked
// once.
TEST(PublishInPlace, ARefreshedConversationIsPublishedAgain) {
  struct Case {
    std::string name;
    std::string before;  // run before the refresh
    std::int64_t last_ms;
  };
  const std::vector<Case> cases = {
      {"date stands", "", kT},
      {"date stands, marked already", "INSERT INTO projection_dirty VALUES('acct','c1')", kT},
      {"date moves", "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
                     "VALUES('acct','m9','c1','Ann'," + std::to_string(kT + 9) + ",'',0,0)",
       kT + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    base(s);
    enable(s);
    const auto before = rev(s);
    exec(s, c.before);
    ASSERT_TRUE(imap::refresh_group(s.connection(), "acct", "c1"));
    EXPECT_EQ(rows(s, "SELECT id FROM projection_dirty"), std::vector<std::string>{"c1"});
    EXPECT_EQ(rows(s, "SELECT last_ms FROM conversations WHERE id='c1'"),
              std::vector<std::string>{std::to_string(c.last_ms)});
    refresh(s);
    EXPECT_EQ(rev(s), before + 1);
    EXPECT_EQ(rows(s, "SELECT DISTINCT id FROM slot_change WHERE rev=(SELECT value FROM projection_rev)"),
              std::vector<std::string>{"c1"});
  }
}

// A slot with a null column, which no publish writes, is replaced whole the
// next time its conversation is published, though its flags read as before.
TEST(PublishInPlace, ASlotWithANullColumnIsReplacedWhole) {
  for (const std::string column : {"kind", "team", "invite", "u", "f", "date"}) {
    SCOPED_TRACE(column);
    TempDir tmp;
    Store s = mailbox(tmp);
    add_conversation(s, "c1", kT);
    add_message(s, "m1", "c1", kT, false, false, {"acct:inbox"});
    enable(s);
    const std::string all = "SELECT * FROM scope_slot ORDER BY scope,a,id";
    const std::vector<std::string> published = rows(s, all);
    exec(s, "UPDATE scope_slot SET " + column + "=NULL WHERE scope='acct:inbox';"
            "UPDATE conversations SET team=team WHERE id='c1'");
    refresh(s);
    EXPECT_EQ(rows(s, all), published);
  }
}

}  // namespace publish_in_place_test
}  // namespace orvel_store
