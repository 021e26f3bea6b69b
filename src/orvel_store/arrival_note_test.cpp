// Noting arrivals: only for accounts that caught up, only for mail dated at
// most ten minutes before that, and at most the 1000 newest per account.

#include <gtest/gtest.h>

#include <string>

#include "orvel_store/arrivals.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_store {
namespace arrival_note_test {
namespace {

using testing::kNow;

TEST(ArrivalNote, EachAccountKeepsItsNewestThousand) {
  testing::Pages p;
  p.run("INSERT INTO accounts VALUES('b','B','imap','B','b@example.com',0,'folders',1);"
        "INSERT INTO arrival_base VALUES('acct'," + std::to_string(kNow) + "),('b'," + std::to_string(kNow) + ")");
  p.conversation("c", kNow);
  p.conversation("d", kNow, "title", "b");
  p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1003) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','m'||i,'c','Ann','ann@example.com'," + std::to_string(kNow) + ",'',1,0 FROM n;"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES"
        "('b','x','d','Bo','bo@example.com'," + std::to_string(kNow) + ",'',1,0),"
        "('b','early','d','Bo','bo@example.com'," + std::to_string(kNow - 600001) + ",'',1,0)");
  ASSERT_TRUE(arrivals::note(p.c, "b", "x", "d", kNow));
  ASSERT_TRUE(arrivals::note(p.c, "b", "early", "d", kNow - 600001));
  for (int i = 1; i <= 1003; ++i) {
    auto r = arrivals::note(p.c, "acct", "m" + std::to_string(i), "c", kNow);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM arrival WHERE a='acct'"), 1000);
  EXPECT_EQ(p.text("SELECT entry FROM arrival WHERE a='acct' ORDER BY seq LIMIT 1"), "m4");
  EXPECT_EQ(p.count("SELECT count(*) FROM arrival WHERE a='b'"), 1) << "another account's arrivals stay";
  auto newest = p.s.owner_upkeep().newest_arrival();
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, 1004);
  // Deleting a message deletes its arrival.
  p.run("DELETE FROM entries WHERE a='b' AND id='x'");
  EXPECT_EQ(p.count("SELECT count(*) FROM arrival WHERE a='b'"), 0);
}

// The base is set by the first complete pass only; mail before it, or dated
// more than ten minutes earlier, is not announced.
TEST(ArrivalNote, TheFirstBaseOfAnAccountStays) {
  testing::Pages p;
  p.conversation("c", kNow);
  p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','m'||i,'c','Ann','ann@example.com'," + std::to_string(kNow) + ",'',1,0 FROM n");
  ASSERT_TRUE(arrivals::note(p.c, "acct", "m1", "c", kNow));
  EXPECT_EQ(p.count("SELECT count(*) FROM arrival"), 0) << "no base yet";
  ASSERT_TRUE(p.s.owner_upkeep().arrivals_from("acct", kNow));
  ASSERT_TRUE(p.s.owner_upkeep().arrivals_from("acct", kNow + 5'000'000));
  EXPECT_EQ(p.count("SELECT since_ms FROM arrival_base WHERE a='acct'"), kNow);
  struct Case {
    const char* entry;
    std::int64_t date_ms;
    bool noted;
  };
  for (const Case& c : {Case{"m2", kNow - 600000, true}, Case{"m3", kNow - 600001, false}, Case{"m4", kNow + 1, true}}) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(arrivals::note(p.c, "acct", c.entry, "c", c.date_ms));
    EXPECT_EQ(p.count("SELECT count(*) FROM arrival WHERE entry='" + std::string(c.entry) + "'"), c.noted ? 1 : 0);
  }
}

}  // namespace
}  // namespace arrival_note_test
}  // namespace orvel_store
