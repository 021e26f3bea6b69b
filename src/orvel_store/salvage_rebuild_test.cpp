// The rebuild of a profile set up as the engine's start sets it up, with the
// read model and a filled search index: every table of its schema comes
// back, and the only triggers made again are the program's own.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvel_store/damage_testing.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::salvage {
namespace salvage_rebuild_test {

namespace fs = std::filesystem;
using orvel_store::testing::fts_matches;
using orvel_store::damage_testing::middle_leaf;
using orvel_store::damage_testing::overwrite;
using orvel_store::damage_testing::Page;
using orvel_store::testing::raw;
using orvel_store::testing::StartedProfile;
using orvel_store::testing::TempDir;

constexpr std::int64_t kMessages = 300;

// One account with kMessages messages, each with a recipient, in a mailbox
// and in the search index; the profile's file is whole on its own.
struct Source {
  StartedProfile p{R"sql(
INSERT INTO accounts VALUES('acc','Work','synthetic','Ann',NULL,0.5,'folders',1);
INSERT INTO collections VALUES('acc','in','Inbox','inbox');
INSERT INTO conversations VALUES('acc','c1','Hello',1,'primary',0);
INSERT INTO checkpoints VALUES('acc','mail','cp','');
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300)
INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred)
  SELECT x,'acc','e'||x,'c1','Ann',x,printf('pear%d %0300d',x,x),0,0 FROM n;
INSERT INTO recipients
  SELECT 'acc',id,'to',0,printf('Bo %0300d',row_id),'bo@example.com' FROM entries;
INSERT INTO memberships SELECT 'acc',id,'in' FROM entries;
)sql"};

  Source() {
    EXPECT_TRUE(p.s.enable_projection(0));
    for (;;) {
      auto n = p.s.searcher().index_dirty(1000);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) break;
    }
    EXPECT_EQ(p.count("SELECT count(*) FROM mail_fts_text"), kMessages);
    auto done = p.s.checkup().checkpoint();
    EXPECT_TRUE(done && done->busy == 0);
  }

  fs::path db() const { return p.tmp / "orvel.sqlite"; }
};

// `db`'s objects, each as its type and name, in order.
std::vector<std::string> objects(Connection& db, std::string_view type = "") {
  auto rows = db.query_rows<std::string>(
      "SELECT type||' '||name FROM sqlite_master WHERE ?1='' OR type=?1 ORDER BY 1", type);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  if (rows)
    for (auto& [text] : *rows) out.push_back(std::move(text));
  return out;
}

// A copy of the source in `dir` with one leaf page of `table` overwritten,
// after `sql` ran on it; the next writable open checks it.
Page damaged_copy(const Source& source, const fs::path& dir, const std::string& table,
                  const std::string& sql = {}) {
  fs::create_directories(dir);
  fs::copy_file(source.db(), dir / "orvel.sqlite");
  if (!sql.empty()) {
    Connection c = raw(dir / "orvel.sqlite");
    auto r = c.batch(sql);
    EXPECT_TRUE(r) << r.error().message();
  }
  const Page page = middle_leaf(dir / "orvel.sqlite", table);
  overwrite(dir / "orvel.sqlite", page);
  std::ofstream(dir / "check-on-open").put('\n');
  return page;
}

// The index's stored texts are an ordinary table that only shares the
// index's name: it is copied and made again like any other, and the profile
// opens, searches and keeps every other table.
TEST(SalvageRebuild, EveryTableOfAStartedProfileComesBack) {
  Source source;
  Connection before = raw(source.db());
  const std::vector<std::string> schema = objects(before);
  ASSERT_FALSE(schema.empty());
  TempDir tmp;
  for (const std::string table : {"entries", "recipients"}) {
    SCOPED_TRACE(table);
    const fs::path dir = tmp / table;
    const Page page = damaged_copy(source, dir, table);

    auto store = Store::open(dir, true);
    ASSERT_TRUE(store) << store.error().message();
    auto last = store->checkup().last_repair();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->kind, "rebuilt");
    ASSERT_FALSE((*last)->tables.empty());
    EXPECT_EQ(std::get<0>((*last)->tables[0]), table);
    Connection& c = store->connection();
    EXPECT_EQ(objects(c), schema);
    const std::int64_t kept = table == "entries" ? kMessages - page.cells : kMessages;
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM entries"), kept);

    // The engine's start makes the index again from what is kept.
    ASSERT_TRUE(store->schema_steps().init_search());
    for (;;) {
      auto n = store->searcher().index_dirty(1000);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
    }
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM mail_fts_text"), kept);
    const std::int64_t first = *c.query_one<std::int64_t>("SELECT min(row_id) FROM entries");
    EXPECT_EQ(fts_matches(c, "pear" + std::to_string(first)), std::vector<std::int64_t>{first});
  }
}

// The rebuild makes no trigger but the program's own, and only once its own
// removals are done: a trigger of the damaged file with another statement,
// under a name of its own or under one of the program's, would otherwise run
// when the rebuild resets the derived tables.
TEST(SalvageRebuild, OnlyTheProgramsOwnTriggersAreMadeAgain) {
  Source source;
  Connection before = raw(source.db());
  const std::vector<std::string> triggers = objects(before, "trigger");
  ASSERT_FALSE(triggers.empty());
  const std::string emptying = " AFTER DELETE ON search_index BEGIN DELETE FROM entries; "
                               "DELETE FROM accounts; END";
  struct Case {
    std::string name;
    std::string trigger;
    std::string sql;  // run on the profile before the damage
  };
  const std::vector<Case> cases = {
      {"a trigger of its own", "evil", "CREATE TRIGGER evil" + emptying},
      {"a name of the program's", "tally_entry_d",
       "DROP TRIGGER tally_entry_d; CREATE TRIGGER tally_entry_d" + emptying},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.trigger;
    damaged_copy(source, dir, "recipients", c.sql);

    auto report = repair(dir);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->kind, "rebuilt");
    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT count(*) FROM entries"), kMessages);
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT count(*) FROM accounts"), 1);
    std::vector<std::string> want;
    for (const auto& t : triggers)
      if (t != "trigger " + c.trigger) want.push_back(t);
    EXPECT_EQ(objects(db, "trigger"), want);
  }
}

}  // namespace salvage_rebuild_test
}  // namespace orvel_store::salvage
