#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/repl/snapshot_sql.hpp"
#include "orvel_store/repl/snapshot_testing.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace conversations_in_test {
namespace {

using snapshot_testing::kAccount;
using snapshot_testing::kLunch;
using snapshot_testing::snapshot;

// The lead: the account with whatever rows a test gives it.
struct Lead : testing::StartedProfile {
  explicit Lead(std::string_view rows) : StartedProfile(std::string(kAccount) + std::string(rows)) {}

  // The snapshots of `ids`, in that order, as a page would carry them.
  std::vector<Item::Conversation> items(const std::vector<std::string>& ids) {
    std::vector<Item::Conversation> out;
    for (const auto& id : ids) out.push_back(snapshot(c, id));
    return out;
  }
};

// The follower: the same account as a copy (the copy's schema installed),
// with the read model on and nothing marked for it yet.
struct Follower : testing::StartedProfile {
  Follower() : StartedProfile(std::string(kAccount) + "INSERT INTO peer_catalog VALUES('g','{}');") {
    auto copy = s.schema_steps().init_mesh_store();
    EXPECT_TRUE(copy) << copy.error().message();
    auto model = s.enable_projection(0);
    EXPECT_TRUE(model) << model.error().message();
    run("DELETE FROM projection_dirty");
  }

  // One chunk's transaction, as the chunk applier opens it.
  Result<void> put(const std::vector<Item::Conversation>& items) {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(c));
    ORVEL_TRY(put_conversations(c, "g", items));
    return tx.commit();
  }
  void apply(const std::vector<Item::Conversation>& items) {
    auto r = put(items);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The follower's own record of a conversation, read as it compares it.
  std::optional<Conversation> local(std::string_view id) { return snapshot(c, id, local_conversation_sql()).state; }
  std::vector<std::string> texts(std::string_view sql) {
    auto rows = c.query_rows<std::string>(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (auto& [t] : *rows) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> dirty() { return texts("SELECT id FROM projection_dirty ORDER BY id"); }
  // From now on, the entries whose memberships are written again.
  void watch_rewrites() {
    run("CREATE TEMP TABLE IF NOT EXISTS rewrites(entry TEXT);"
        "DELETE FROM rewrites;"
        "CREATE TEMP TRIGGER IF NOT EXISTS watch_rewrites AFTER DELETE ON main.memberships BEGIN "
        "INSERT INTO rewrites VALUES(old.entry); END;");
  }
  std::set<std::string> rewritten() {
    auto got = texts("SELECT DISTINCT entry FROM rewrites");
    return {got.begin(), got.end()};
  }
};

// The follower holds what the lead's snapshots of `ids` say.
void expect_same(Lead& lead, Follower& follower, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto want = snapshot(lead.c, id).state;
    const auto got = follower.local(id);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      ASSERT_EQ(got->entries.size(), want->entries.size());
      for (std::size_t i = 0; i < want->entries.size(); ++i) EXPECT_EQ(got->entries[i], want->entries[i]) << i;
    }
  }
}

TEST(PutConversations, ASeededConversationReadsOnTheFollowerAsOnTheLead) {
  Lead lead(kLunch);
  Follower f;
  f.apply(lead.items({"c1"}));
  expect_same(lead, f, {"c1"});
  // New entries are written in the lead's order; the bodies travel apart.
  EXPECT_EQ(f.texts("SELECT id FROM entries ORDER BY row_id"), (std::vector<std::string>{"m3", "m1", "m2"}));
  EXPECT_EQ(f.count("SELECT count(*) FROM parts WHERE original IS NOT NULL OR readable IS NOT NULL"), 0);
  // The lead's label echo state is kept in the copies, not in the
  // follower's own tables.
  EXPECT_EQ(f.count("SELECT count(*) FROM label_due") + f.count("SELECT count(*) FROM label_seen"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM peer_label_due"), 3);
  EXPECT_EQ(f.dirty(), (std::vector<std::string>{"c1"}));
}

TEST(PutConversations, ChangesOnTheLeadReachTheFollower) {
  struct Case {
    const char* name;
    const char* change;  // on the lead, after the seed
    std::vector<std::string> ship;
  };
  const Case cases[] = {
      {"a message added",
       "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES(13,'g','m4','c1','Cy',400,'Late',1,0);"
       "INSERT INTO memberships VALUES('g','m4','INBOX');"
       "INSERT INTO parts(a,entry,id,mime,size,downloadable) VALUES('g','m4','1','text/plain',3,0);"
       "INSERT INTO mail_verdict VALUES('g','m4',0,'list',0.5,'model-1',60);"
       "UPDATE conversations SET last_ms=400 WHERE id='c1';",
       {"c1"}},
      {"a message removed", "DELETE FROM entries WHERE id='m2'; DELETE FROM server_attachment WHERE entry='m2';",
       {"c1"}},
      {"flags, labels and side rows changed",
       "UPDATE entries SET unread=0,starred=1 WHERE id='m2';"
       "DELETE FROM memberships WHERE entry='m1' AND box='Work';"
       "INSERT INTO memberships VALUES('g','m2','Work');"
       "UPDATE mail_verdict SET confidence=0.5,important=0;"
       "DELETE FROM label_due WHERE j=4; UPDATE label_seen SET h=71;"
       "DELETE FROM part_cut; INSERT INTO part_cut VALUES('g','m1','2');"
       "DELETE FROM invites; UPDATE compose_headers SET subject='Re: Lunch';",
       {"c1"}},
      {"a message moved to a new conversation",
       "INSERT INTO conversations VALUES('g','c2','Menu',100,'People',0);"
       "UPDATE entries SET conversation='c2' WHERE id='m1';",
       {"c1", "c2"}},
      {"the conversation removed", "DELETE FROM conversations WHERE id='c1';", {"c1"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Lead lead(kLunch);
    Follower f;
    f.apply(lead.items({"c1"}));
    f.run("UPDATE parts SET original=x'6869',readable='hi'; DELETE FROM projection_dirty;");
    const auto m1 = f.count("SELECT row_id FROM entries WHERE id='m1'");
    lead.run(k.change);
    f.apply(lead.items(k.ship));
    expect_same(lead, f, k.ship);
    EXPECT_EQ(f.dirty(), k.ship);
    if (std::string_view(k.name) == "the conversation removed") {
      for (const char* table : {"conversations", "entries", "thread_alias", "parts", "memberships", "mail_verdict",
                                "server_attachment", "peer_label_due", "peer_label_seen", "peer_entry_order"}) {
        EXPECT_EQ(f.count("SELECT count(*) FROM " + std::string(table)), 0) << table;
      }
    } else {
      // A message that stays, here or in another conversation, is the same
      // row with its cached bodies.
      EXPECT_EQ(f.count("SELECT row_id FROM entries WHERE id='m1'"), m1);
      EXPECT_EQ(f.count("SELECT count(*) FROM parts WHERE entry='m1' AND original IS NOT NULL"), 2);
    }
    // Nothing of a removed message stays behind.
    EXPECT_EQ(f.count("SELECT count(*) FROM mail_verdict WHERE entry NOT IN (SELECT id FROM entries)") +
                  f.count("SELECT count(*) FROM server_attachment WHERE entry NOT IN (SELECT id FROM entries)") +
                  f.count("SELECT count(*) FROM peer_label_due WHERE entry NOT IN (SELECT id FROM entries)") +
                  f.count("SELECT count(*) FROM peer_label_seen WHERE entry NOT IN (SELECT id FROM entries)"),
              0);
  }
}

TEST(PutConversations, APartKeepsItsCachedBodyWhileItsTypeAndSizeStay) {
  struct Case {
    const char* change;
    bool kept;
  };
  const Case cases[] = {
      {"UPDATE entries SET preview='Lunch!' WHERE id='m1'", true},
      {"UPDATE parts SET filename='a.txt',downloadable=1 WHERE entry='m1' AND id='1'", true},
      {"UPDATE parts SET size=6 WHERE entry='m1' AND id='1'", false},
      {"UPDATE parts SET mime='text/html' WHERE entry='m1' AND id='1'", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change);
    Lead lead(kLunch);
    Follower f;
    f.apply(lead.items({"c1"}));
    f.run("UPDATE parts SET original=x'6869',readable='hi'");
    lead.run(k.change);
    f.apply(lead.items({"c1"}));
    expect_same(lead, f, {"c1"});
    EXPECT_EQ(f.count("SELECT count(*) FROM parts WHERE entry='m1' AND id='1' AND original=x'6869' AND "
                      "readable='hi'"),
              k.kept ? 1 : 0);
    // The other part is left as it was.
    EXPECT_EQ(f.count("SELECT count(*) FROM parts WHERE entry='m1' AND id='2' AND original IS NOT NULL"), 1);
  }
}

TEST(PutConversations, AnAliasMovesToTheConversationThatListsIt) {
  Lead lead(kLunch);
  Follower f;
  f.apply(lead.items({"c1"}));
  lead.run(
      "INSERT INTO conversations VALUES('g','c2','Menu',100,'People',0);"
      "UPDATE thread_alias SET cid='c2' WHERE alias='old-c1';");
  f.apply(lead.items({"c2"}));
  EXPECT_EQ(f.texts("SELECT alias||'>'||cid FROM thread_alias ORDER BY alias"),
            (std::vector<std::string>{"a-c1>c1", "old-c1>c2"}));
}

// A conversation of `n` messages b00, b01, ... with a membership, a
// recipient, a part and copied label echo state each, and beside it the
// one-message conversation "side".
std::string big(int n) {
  std::string sql =
      "INSERT INTO conversations VALUES('g','big','Big',9000,'Updates',0),('g','side','Side',50,'People',0);"
      "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES(90,'g','x','side','X',50,'',0,0);"
      "INSERT INTO memberships VALUES('g','x','INBOX');"
      "INSERT INTO label_due VALUES('g','x','Work',1,1,5,NULL);";
  for (int i = 0; i < n; ++i) {
    const std::string e = std::string("'b") + (i < 10 ? "0" : "") + std::to_string(i) + "'";
    sql += "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) VALUES(" +
           std::to_string(100 + i) + ",'g'," + e + ",'big','A'," + std::to_string(1000 + i) + ",'p'," +
           std::to_string(i % 2) + ",0);";
    sql += "INSERT INTO memberships VALUES('g'," + e + ",'INBOX');";
    sql += "INSERT INTO recipients VALUES('g'," + e + ",'to',0,'R','r@x.test');";
    sql += "INSERT INTO parts(a,entry,id,mime,size,downloadable) VALUES('g'," + e + ",'1','text/plain',4,0);";
    sql += "INSERT INTO label_seen VALUES('g'," + e + "," + std::to_string(i) + ",10);";
  }
  return sql + "INSERT INTO label_due VALUES('g','b00','Work',2,0,5,1);";
}

TEST(PutConversations, ALargeConversationRewritesOnlyTheEntriesThatChanged) {
  struct Case {
    const char* name;
    int n;
    const char* change;
    std::set<std::string> rewritten;  // the big conversation's entries written again
    bool all = false;                 // all of them
  };
  const Case cases[] = {
      {"40 equal", 40, "", {}},
      {"40, one changed", 40, "UPDATE entries SET unread=1-unread WHERE id='b07'", {"b07"}},
      {"40, one's label echo changed", 40, "UPDATE label_seen SET h=99 WHERE entry='b11'", {"b11"}},
      {"32 equal", 32, "", {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Lead lead(big(k.n));
    Follower f;
    f.apply(lead.items({"big"}));
    f.run("UPDATE parts SET original=x'6869',readable='hi'; DELETE FROM projection_dirty;");
    lead.run(k.change);
    // Emptied here, so that the call's own row changes can be counted.
    f.run("DELETE FROM incoming_kept; DELETE FROM incoming_thread; DELETE FROM incoming_entry; "
          "DELETE FROM incoming_part;");
    f.watch_rewrites();
    const auto changes = sqlite3_total_changes64(f.c.get());
    f.apply(lead.items({"big"}));
    expect_same(lead, f, {"big"});
    std::set<std::string> want = k.rewritten;
    if (k.all) {
      for (auto& entry : f.texts("SELECT id FROM entries WHERE conversation='big'")) want.insert(entry);
    }
    EXPECT_EQ(f.rewritten(), want);
    EXPECT_EQ(f.count("SELECT count(*) FROM parts WHERE original IS NULL"), 0);
    if (k.rewritten.empty() && !k.all) {
      EXPECT_EQ(sqlite3_total_changes64(f.c.get()), changes);
      EXPECT_TRUE(f.dirty().empty());
    } else {
      EXPECT_EQ(f.dirty(), (std::vector<std::string>{"big"}));
    }
  }
}

// An entry that moves into a conversation keeps its rows when the big
// snapshot finds it equal; a small snapshot writes it again.
TEST(PutConversations, AnEqualEntryMovedIntoALargeConversationOnlyChangesConversation) {
  for (const int n : {40, 5}) {
    SCOPED_TRACE(n);
    Lead lead(big(n));
    Follower f;
    f.apply(lead.items({"big", "side"}));
    const auto row = f.count("SELECT row_id FROM entries WHERE id='x'");
    f.watch_rewrites();
    lead.run("UPDATE entries SET conversation='big' WHERE id='x'");
    f.apply(lead.items({"big", "side"}));
    expect_same(lead, f, {"big", "side"});
    EXPECT_EQ(f.text("SELECT conversation FROM entries WHERE id='x'"), "big");
    EXPECT_EQ(f.count("SELECT row_id FROM entries WHERE id='x'"), row);
    EXPECT_EQ(f.rewritten().count("x") == 0, n >= 33);
    EXPECT_EQ(f.count("SELECT count(*) FROM peer_label_due WHERE entry='x'"), 1);
  }
}

TEST(PutConversations, ALocalCopyThatDoesNotReadIsPageData) {
  Lead lead(big(40));
  Follower f;
  f.apply(lead.items({"big"}));
  f.run("UPDATE entries SET date_ms='soon' WHERE id='b03'");
  auto r = f.put(lead.items({"big"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(Error::Invalid{"page data"}));
}

}  // namespace
}  // namespace conversations_in_test
}  // namespace orvel_store::repl
