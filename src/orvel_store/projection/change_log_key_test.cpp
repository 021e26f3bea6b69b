// The slot change log is keyed by revision first, with no other index; a
// profile whose log older builds keyed by scope (or gave an index by revision
// again) opens with the same rows under the new key, and the feed answers as
// before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"

namespace orvel_store {
namespace change_log_key_test {

using namespace orvel_store::testing;

// Three conversations published, then changed over three more revisions, so
// the log holds rows of several scopes and revisions.
void history(Store& s) {
  three_conversations(s);
  enable(s);
  for (const char* change : {"UPDATE entries SET starred=1 WHERE id='m1'",
                             "DELETE FROM memberships WHERE entry='m2' AND box='acct:inbox'",
                             "INSERT INTO memberships VALUES('acct','m3','acct:inbox')"}) {
    exec(s, change);
    refresh(s);
  }
}

std::vector<std::string> change_log(Store& s) { return rows(s, "SELECT * FROM slot_change ORDER BY rev,scope,a,id"); }

// The log's key columns in order, then its other indexes.
std::vector<std::string> layout(Store& s) {
  auto out = rows(s, "SELECT name FROM pragma_index_info('sqlite_autoindex_slot_change_1') ORDER BY seqno");
  for (auto& name : rows(s, "SELECT name FROM sqlite_master WHERE tbl_name='slot_change' AND type='index' AND name "
                            "NOT LIKE 'sqlite_autoindex%' ORDER BY name"))
    out.push_back("index " + name);
  return out;
}

// The feed of every scope after each revision of the log, one line per change.
std::vector<std::string> feeds(Store& s) {
  std::vector<std::string> out;
  const auto scopes = rows(s, "SELECT DISTINCT scope FROM slot_change ORDER BY scope");
  const auto revs = rows(s, "SELECT DISTINCT rev FROM slot_change ORDER BY rev");
  EXPECT_GT(scopes.size(), 2u);
  EXPECT_GT(revs.size(), 2u);
  for (const auto& scope : scopes) {
    for (const auto& r : revs) {
      auto got = s.queries().slot_changes(scope, std::stoull(r) - 1, 5000);
      EXPECT_TRUE(got) << got.error().message();
      if (!got || !*got) {
        out.push_back(scope + " " + r + " none");
        continue;
      }
      for (const auto& c : (*got)->changes)
        out.push_back(scope + " " + r + " " + c.conversation + " " + c.kind + " " +
                      std::to_string(c.date.value_or(-1)) + " " + std::to_string(c.old_date.value_or(-1)));
    }
  }
  return out;
}

const std::vector<std::string> kNewLayout = {"rev", "scope", "a", "id"};

TEST(ChangeLogKey, PublishesAppendToALogKeyedByRevision) {
  TempDir tmp;
  Store s = mailbox(tmp);
  history(s);
  EXPECT_EQ(layout(s), kNewLayout);
  const std::string feed = "SELECT a,id,kind,date,old_date,rev FROM slot_change WHERE scope=?1 AND rev>?2 ORDER BY rev,a,id";
  const auto plan = plan_lines(s.connection(), feed);
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("USING PRIMARY KEY (rev>?)"), std::string::npos) << plan[0];
  const auto cut = plan_lines(s.connection(), "DELETE FROM slot_change WHERE rev<?1");
  ASSERT_FALSE(cut.empty());
  EXPECT_NE(cut[0].find("USING PRIMARY KEY (rev<?)"), std::string::npos) << cut[0];
}

TEST(ChangeLogKey, AnOlderLogOpensWithItsRowsUnderTheNewKey) {
  struct Case {
    std::string name;
    std::string old_form;
  };
  const std::string move_out =
      "CREATE TEMP TABLE keep AS SELECT * FROM slot_change;"
      "DROP TABLE slot_change;";
  const std::string move_in =
      "INSERT INTO slot_change SELECT * FROM temp.keep;"
      "DROP TABLE temp.keep;"
      "CREATE INDEX slot_change_rev ON slot_change(rev);";
  const std::vector<Case> cases = {
      {"keyed by scope, with an index by revision",
       move_out +
           "CREATE TABLE slot_change(rev INTEGER NOT NULL,scope TEXT NOT NULL,a TEXT NOT NULL,id TEXT NOT NULL,kind "
           "TEXT NOT NULL,date INTEGER,old_date INTEGER,PRIMARY KEY(scope,rev,a,id)) WITHOUT ROWID;" +
           move_in},
      {"keyed by revision, with the index an older build made again", "CREATE INDEX slot_change_rev ON slot_change(rev)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    history(s);
    const auto before_log = change_log(s);
    const auto before_feeds = feeds(s);
    const auto before_rev = rev(s);
    ASSERT_GT(before_log.size(), 6u);
    exec(s, c.old_form);
    ASSERT_NE(layout(s), kNewLayout);
    EXPECT_EQ(change_log(s), before_log);

    // Opened twice: the second open finds the new key and changes nothing.
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      enable(s);
      EXPECT_EQ(layout(s), kNewLayout);
      EXPECT_EQ(rows(s, "SELECT count(*) FROM sqlite_temp_master WHERE name='change_move'"),
                std::vector<std::string>{"0"});
      EXPECT_EQ(change_log(s), before_log);
      EXPECT_EQ(feeds(s), before_feeds);
      EXPECT_EQ(rev(s), before_rev);
    }

    // Publishing goes on appending to the moved log.
    exec(s, "UPDATE entries SET unread=0 WHERE id='m1'");
    refresh(s);
    EXPECT_EQ(rev(s), before_rev + 1);
    const auto after = rows(s, "SELECT scope,id,kind FROM slot_change WHERE rev=" + std::to_string(rev(s)) +
                                   " ORDER BY scope,id");
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(change_log(s).size(), before_log.size() + after.size());
  }
}

}  // namespace change_log_key_test
}  // namespace orvel_store
