// The conversations' integer keys follow every writer of the messages and the
// live scope's slots, keep their numbers, and are made for a profile that had
// none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace thread_key_test {

using namespace orvel_store::testing;

// Rows of the keyed tables that disagree with the rows they follow, either
// way: empty when the keys are right.
std::vector<std::string> disagreements(Store& s) {
  return rows(s,
              "SELECT 'entry',e.id FROM entries e LEFT JOIN thread_key k ON (k.a,k.id)=(e.a,e.conversation) "
              "LEFT JOIN entry_thread t ON t.row_id=e.row_id WHERE t.n IS NOT k.n OR k.n IS NULL "
              "UNION ALL SELECT 'stale entry',t.row_id FROM entry_thread t WHERE NOT EXISTS(SELECT 1 FROM "
              "entries e WHERE e.row_id=t.row_id) "
              "UNION ALL SELECT 'slot',x.scope||' '||x.id FROM scope_slot x LEFT JOIN thread_key k ON "
              "(k.a,k.id)=(x.a,x.id) LEFT JOIN slot_thread t ON (t.n,t.scope)=(k.n,x.scope) WHERE "
              "x.scope='@live' AND (k.n IS NULL OR t.n IS NULL OR (t.a,t.id) IS NOT (x.a,x.id) OR t.date IS "
              "NOT x.date) "
              "UNION ALL SELECT 'stale slot',t.scope||' '||t.id FROM slot_thread t WHERE t.scope!='@live' OR "
              "NOT EXISTS(SELECT 1 FROM scope_slot x WHERE (x.scope,x.a,x.id)=(t.scope,t.a,t.id))");
}

// The three conversations, with the read model on.
Store published(const TempDir& tmp) {
  Store s = mailbox(tmp);
  three_conversations(s);
  enable(s);
  return s;
}

std::string number_of(Store& s, const std::string& conversation) {
  const auto n = rows(s, "SELECT n FROM thread_key WHERE a='acct' AND id='" + conversation + "'");
  return n.empty() ? "none" : n.front();
}

TEST(ThreadKey, EveryWriterKeepsTheKeysRight) {
  struct Case {
    std::string name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"a message in a new conversation",
       "INSERT INTO conversations VALUES('acct','c4','title',1765000000500,'People',0);"
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES('acct','m4','c4','Ann',1765000000500,'',1,0);"
       "INSERT INTO memberships VALUES('acct','m4','acct:inbox')"},
      {"a message joining a conversation",
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES('acct','m5','c2','Ann',1765000000600,'',0,0);"
       "INSERT INTO memberships VALUES('acct','m5','acct:inbox')"},
      {"conversations merged", "UPDATE entries SET conversation='c1' WHERE a='acct' AND conversation='c2';"
                               "DELETE FROM conversations WHERE a='acct' AND id='c2'"},
      {"a message gone", "DELETE FROM entries WHERE a='acct' AND id='m3'"},
      {"a move between scopes", "DELETE FROM memberships WHERE entry='m1' AND box='acct:inbox';"
                                "INSERT INTO memberships VALUES('acct','m1','acct:archive')"},
      {"a new date", "UPDATE conversations SET last_ms=last_ms+5"},
      {"a slot's key rewritten", "UPDATE scope_slot SET id='c7' WHERE id='c4'"},
      {"a conversation gone", "DELETE FROM conversations WHERE a='acct' AND id='c1'"},
  };
  TempDir tmp;
  Store s = published(tmp);
  ASSERT_EQ(rows(s, "SELECT count(*) FROM slot_thread"),
            rows(s, "SELECT count(*) FROM scope_slot WHERE scope='@live'"));
  EXPECT_EQ(disagreements(s), std::vector<std::string>{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(s, c.change);
    refresh(s);
    EXPECT_EQ(disagreements(s), std::vector<std::string>{});
  }
}

TEST(ThreadKey, AConversationKeepsItsNumberAndNoOtherTakesIt) {
  TempDir tmp;
  Store s = published(tmp);
  const std::string c3 = number_of(s, "c3");
  ASSERT_NE(c3, "none");
  exec(s, "DELETE FROM conversations WHERE a='acct' AND id='c3'");
  refresh(s);
  add_conversation(s, "c9", kT + kDay);
  add_message(s, "m9", "c9", kT + kDay, true, false, {"acct:inbox"});
  EXPECT_NE(number_of(s, "c9"), c3);
  // The same conversation made again has its number back.
  add_conversation(s, "c3", kT + 2 * kDay);
  add_message(s, "m3b", "c3", kT + 2 * kDay, true, false, {"acct:inbox"});
  refresh(s);
  EXPECT_EQ(number_of(s, "c3"), c3);
  EXPECT_EQ(disagreements(s), std::vector<std::string>{});
}

TEST(ThreadKey, AProfileWithoutKeysGetsThemAtOpen) {
  TempDir tmp;
  Store s = published(tmp);
  // As a profile of an earlier build holds it.
  exec(s,
       "DROP TRIGGER thread_key_i;DROP TRIGGER entry_thread_i;DROP TRIGGER entry_thread_u;"
       "DROP TRIGGER entry_thread_d;DROP TRIGGER slot_thread_i;DROP TRIGGER slot_thread_u;"
       "DROP TRIGGER slot_thread_k;DROP TRIGGER slot_thread_d;"
       "DROP TABLE slot_thread;DROP TABLE entry_thread;DROP TABLE thread_key");
  add_conversation(s, "c4", kT + kDay);
  add_message(s, "m4", "c4", kT + kDay, true, false, {"acct:inbox"});
  refresh(s);
  const auto before = slots(s);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    enable(s);
    EXPECT_EQ(slots(s), before);
    EXPECT_EQ(rows(s, "SELECT count(*) FROM slot_thread"),
              rows(s, "SELECT count(*) FROM scope_slot WHERE scope='@live'"));
    EXPECT_EQ(rows(s, "SELECT count(*) FROM entry_thread"), rows(s, "SELECT count(*) FROM entries"));
    EXPECT_EQ(disagreements(s), std::vector<std::string>{});
  }
}

}  // namespace thread_key_test
}  // namespace orvel_store
