#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::schema {
namespace mesh_schema_test {
namespace {

// Account "a" with two messages and parts of every kind: a body with and
// without readable text, and a part with only readable text.
constexpr std::string_view kRows =
    "INSERT INTO accounts VALUES('a','A','imap','Me',NULL,0,'folders',1),('b','B','imap','Me',NULL,0,'folders',1);"
    "INSERT INTO conversations VALUES('a','t','T',1,'People',0),('b','t','T',1,'People',0);"
    "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
    "('a','m1','t','Ann',1,'',1,0),('a','m2','t','Ann',1,'',1,0);"
    "INSERT INTO parts(a,entry,id,mime,size,downloadable,original,readable) VALUES"
    "('a','m1','1','text/plain',3,1,x'616263',NULL),"
    "('a','m1','2','text/html',2,1,x'6869','h\xC3\xA9'),"
    "('a','m2','1','text/plain',0,1,NULL,'only text');";

struct Profile : testing::StartedProfile {
  Profile() : StartedProfile(kRows) {}
  void init() {
    auto r = s.schema_steps().init_mesh_store();
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t bytes() { return count("SELECT bytes FROM body_cache_bytes"); }
};

// The counter follows every change of the stored bodies: 3 bytes, then 2
// bytes and 3 bytes of UTF-8 text; a part without a body counts nothing.
TEST(MeshTables, TheBodyCacheCounterFollowsTheParts) {
  Profile p;
  EXPECT_EQ(p.bytes(), 8);
  // A profile that lost its counter row counts the stored bodies again, once.
  p.run("DELETE FROM body_cache_bytes");
  p.init();
  EXPECT_EQ(p.bytes(), 8);
  p.init();
  EXPECT_EQ(p.bytes(), 8);
  EXPECT_EQ(p.count("SELECT count(*) FROM body_cache_bytes"), 1);

  struct Step {
    const char* sql;
    std::int64_t bytes;
  };
  const Step steps[] = {
      {"UPDATE parts SET readable='changed' WHERE entry='m2'", 8},       // still no body
      {"UPDATE parts SET original=x'0001' WHERE entry='m2'", 8 + 2 + 7},  // the whole part now
      {"UPDATE parts SET readable=NULL WHERE entry='m2'", 8 + 2},
      {"UPDATE parts SET original=NULL WHERE entry='m2'", 8},
      {"UPDATE parts SET size=99 WHERE entry='m1'", 8},
      {"DELETE FROM parts WHERE entry='m1' AND id='2'", 3},
      {"INSERT INTO parts(a,entry,id,mime,size,downloadable,original,readable) "
       "VALUES('a','m2','2','text/plain',1,1,x'00','ab')",
       6},
      {"DELETE FROM entries WHERE id='m2'", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    p.run(step.sql);
    EXPECT_EQ(p.bytes(), step.bytes);
  }
  // The counter never goes below zero: a change that would take it there fails.
  p.run("UPDATE body_cache_bytes SET bytes=0");
  auto r = p.c.batch("DELETE FROM parts WHERE entry='m1'");
  ASSERT_FALSE(r);
  EXPECT_EQ(p.count("SELECT count(*) FROM parts WHERE entry='m1'"), 1);
}

TEST(MeshTables, AHandedTermTableGainsItsReturnedColumnOnce) {
  Profile p;
  p.run(
      "DROP TABLE handed_term; CREATE TABLE handed_term(j INTEGER PRIMARY KEY,term INTEGER NOT NULL);"
      "INSERT INTO handed_term VALUES(4,1),(5,2);");
  p.init();
  EXPECT_EQ(p.text("SELECT group_concat(returned) FROM handed_term"), "0,0");
  p.run("UPDATE handed_term SET returned=1 WHERE j=5");
  p.init();
  EXPECT_EQ(p.text("SELECT group_concat(returned) FROM handed_term"), "0,1");
  EXPECT_EQ(p.count("SELECT count(*) FROM pragma_table_info('handed_term')"), 3);
}

// A message new to a copied account comes after every known one; a
// message's order follows its id and goes with it.
TEST(MeshTables, ACopiedAccountKeepsTheLeadsOrder) {
  Profile p;
  p.init();
  EXPECT_FALSE(*p.c.has_object("repl_import"));
  p.run("INSERT INTO peer_catalog VALUES('a','{}')");
  p.init();
  for (const char* name : {"repl_import", "copy_ordinal", "copy_next_ordinal"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(*p.c.has_object(name));
  }
  p.run("INSERT INTO peer_entry_order VALUES('a','m1',50),('a','m2',7)");
  auto insert = [&](std::string_view a, std::string_view id, std::int64_t row_id) {
    ASSERT_TRUE(p.c.execute("INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) "
                            "VALUES(?3,?1,?2,'t','Ann',1,'',1,0)",
                            a, id, row_id));
  };
  insert("a", "m3", 10);  // after 50
  insert("a", "m4", 900);  // its own row order is later still
  insert("b", "m5", 20);   // an account without a copied order gets none
  EXPECT_EQ(p.text("SELECT group_concat(entry||'='||ordinal,' ') FROM (SELECT * FROM peer_entry_order ORDER BY a,entry)"),
            "m1=50 m2=7 m3=51 m4=900");
  p.run("UPDATE entries SET id='m3b' WHERE a='a' AND id='m3'");
  p.run("DELETE FROM entries WHERE a='a' AND id='m2'");
  EXPECT_EQ(p.text("SELECT group_concat(entry||'='||ordinal,' ') FROM (SELECT * FROM peer_entry_order ORDER BY a,entry)"),
            "m1=50 m3b=51 m4=900");
}

}  // namespace
}  // namespace mesh_schema_test
}  // namespace orvel_store::schema
