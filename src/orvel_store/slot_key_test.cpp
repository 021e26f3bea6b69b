// The slot table is keyed by conversation: publishing reads and rewrites a
// conversation's slots by that key, and a profile whose slot table older
// builds keyed by scope opens with its read model moved over as it stood.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace slot_key_test {

using namespace orvel_store::testing;

void base(Store& s) { three_conversations(s); }

// The slot table as older builds made it: keyed by scope, with an index by
// conversation beside it.
void old_layout(Store& s) {
  exec(s,
       "CREATE TEMP TABLE keep AS SELECT * FROM scope_slot;"
       "DROP TABLE scope_slot;"
       "CREATE TABLE scope_slot(scope TEXT,a TEXT,id TEXT,kind TEXT,team INTEGER,invite INTEGER,u INTEGER,"
       "f INTEGER,date INTEGER,PRIMARY KEY(scope,a,id)) WITHOUT ROWID;"
       "CREATE INDEX slot_entity ON scope_slot(a,id);"
       "CREATE INDEX slot_kind ON scope_slot(scope,kind,date DESC,a,id);"
       "CREATE INDEX slot_date ON scope_slot(scope,date DESC,a,id);"
       "INSERT INTO scope_slot SELECT * FROM temp.keep;"
       "DROP TABLE temp.keep;"
       "CREATE TRIGGER tally_add AFTER INSERT ON scope_slot BEGIN "
       "INSERT INTO scope_tally VALUES(new.scope,new.a,new.kind,new.team,new.invite,new.u,new.date-(((new.date+"
       "(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000),1) ON CONFLICT DO UPDATE SET n=n+1;"
       "END;"
       "CREATE TRIGGER tally_sub AFTER DELETE ON scope_slot BEGIN "
       "UPDATE scope_tally SET n=n-1 WHERE (scope,a,kind,team,invite,u,day)=(old.scope,old.a,old.kind,old.team,"
       "old.invite,old.u,old.date-(((old.date+(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000));"
       "DELETE FROM scope_tally WHERE (scope,a,kind,team,invite,u,day)=(old.scope,old.a,old.kind,old.team,"
       "old.invite,old.u,old.date-(((old.date+(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000))"
       " AND n=0;"
       "END;"
       "CREATE TRIGGER remember_fresh BEFORE DELETE ON main.scope_slot WHEN old.scope IN (SELECT scope FROM "
       "current_scope) BEGIN INSERT INTO fresh_old VALUES(old.a,old.id,old.u) ON CONFLICT DO NOTHING; END;");
}

std::vector<std::string> tallies(Store& s) {
  return rows(s, "SELECT scope,a,kind,team,invite,u,day,n FROM scope_tally ORDER BY scope,a,kind,team,invite,u,day");
}

std::vector<std::string> change_log(Store& s) { return rows(s, "SELECT * FROM slot_change ORDER BY rev,scope,a,id"); }

std::vector<std::string> layout(Store& s) {
  return rows(s,
              "SELECT name FROM sqlite_master WHERE tbl_name='scope_slot' AND type IN ('index','trigger') AND "
              "name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
}

TEST(SlotKey, AProfileKeyedByScopeOpensWithItsReadModelAsItStood) {
  TempDir tmp;
  Store s = mailbox(tmp);
  base(s);
  enable(s);
  exec(s, "UPDATE entries SET starred=1 WHERE id='m1'");
  refresh(s);
  const std::vector<std::string> made = layout(s);
  EXPECT_EQ(made, (std::vector<std::string>{"remember_fresh", "slot_date", "slot_kind", "slot_thread_d",
                                            "slot_thread_i", "slot_thread_k", "slot_thread_u", "tally_add",
                                            "tally_sub"}));

  const auto before_slots = slots(s);
  const auto before_tallies = tallies(s);
  const auto before_log = change_log(s);
  const auto before_rev = rev(s);
  old_layout(s);
  ASSERT_EQ(layout(s), (std::vector<std::string>{"remember_fresh", "slot_date", "slot_entity", "slot_kind",
                                                 "tally_add", "tally_sub"}));

  // Opened twice: the second open finds the new key and changes nothing.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    enable(s);
    EXPECT_EQ(layout(s), made);
    EXPECT_EQ(rows(s, "SELECT count(*) FROM sqlite_temp_master WHERE name='slot_move'"), std::vector<std::string>{"0"});
    EXPECT_EQ(slots(s), before_slots);
    EXPECT_EQ(tallies(s), before_tallies);
    EXPECT_EQ(change_log(s), before_log);
    EXPECT_EQ(rev(s), before_rev);
  }

  // Publishing goes on as on a profile made with the new key: the triggers
  // keep the tallies and the fresh set, and the slots are what the same mail
  // published from nothing gives.
  ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));
  const std::string change =
      "UPDATE entries SET unread=0 WHERE id='m1';"
      "DELETE FROM memberships WHERE entry='m2' AND box='acct:inbox';"
      "INSERT INTO memberships VALUES('acct','m3','acct:inbox');DELETE FROM memberships WHERE entry='m3' AND "
      "box='acct:trash'";
  exec(s, change);
  refresh(s);
  EXPECT_EQ(rows(s, "SELECT id,u FROM fresh_old ORDER BY id"), (std::vector<std::string>{"c1 1"}));
  expect_tallies_match(s);
  TempDir other;
  Store ref = mailbox(other);
  base(ref);
  enable(ref);
  exec(ref, "UPDATE entries SET starred=1 WHERE id='m1';" + change);
  refresh(ref);
  EXPECT_EQ(slots(s), slots(ref));
  EXPECT_EQ(tallies(s), tallies(ref));
}

TEST(SlotKey, PublishingFindsSlotsByTheirKey) {
  struct Case {
    std::string name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"flags of every slot", "UPDATE entries SET unread=1-unread"},
      {"flags of some slots", "UPDATE entries SET starred=1 WHERE id='m2'"},
      {"a move", "DELETE FROM memberships WHERE entry='m2' AND box='acct:inbox'"},
      {"a new date", "UPDATE conversations SET last_ms=last_ms+5"},
  };
  TempDir tmp;
  Store s = mailbox(tmp);
  base(s);
  enable(s);
  ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(s, c.change);
    const auto statements = statements_of(s, [&] { refresh(s); });
    int looked_up = 0;
    for (const auto& sql : statements) {
      if (sql.find("scope_slot") == std::string::npos) continue;
      EXPECT_EQ(sql.find("INDEXED BY"), std::string::npos) << sql;
      EXPECT_EQ(full_scans(s, sql), std::vector<std::string>{});
      for (const auto& line : plan_lines(s.connection(), sql)) {
        for (std::string_view slot : {"SEARCH scope_slot ", "SEARCH s "}) {
          if (!line.starts_with(slot)) continue;
          ++looked_up;
          EXPECT_NE(line.find("USING PRIMARY KEY (a=? AND id=?"), std::string::npos) << line << "  <- " << sql;
        }
      }
    }
    EXPECT_GT(looked_up, 0);
    expect_tallies_match(s);
  }
}

}  // namespace slot_key_test
}  // namespace orvel_store
