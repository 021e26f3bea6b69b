#include <gtest/gtest.h>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace demo_test {

using testing::TempDir;

// A new profile with the table of account sync times.
Result<Store> timed_profile(const std::filesystem::path& dir) {
  ORVEL_TRY_ASSIGN(auto s, Store::create(dir, std::nullopt, false));
  ORVEL_TRY(s.schema_steps().init_credentials());
  return s;
}

TEST(StoreDemo, RecordIsWrittenOnce) {
  TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  auto none = s->demo();
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_no_row(none.error()));

  ASSERT_TRUE(s->ensure_demo(20261125, -5, -3600));
  EXPECT_EQ(*s->demo(), (Demo{20261125, -5, -3600, 1}));
  ASSERT_TRUE(s->ensure_demo(1, 2, 3));
  EXPECT_EQ(*s->demo(), (Demo{20261125, -5, -3600, 1})) << "the first record stays";
}

TEST(StoreDemo, CreateWritesTheGivenRecord) {
  TempDir tmp;
  const Demo demo{4294967295u, 1700000000000, 19800, 20};
  {
    auto s = Store::create(tmp.path(), demo, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->demo(), demo);
  }
  auto reader = Store::open(tmp.path(), false);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->demo(), demo);
}

TEST(StoreDemo, CompleteWhenFiveSyntheticAccountsAreSeeded) {
  struct Case {
    const char* name;
    int finished;
    int timed;  // how many of the finished ones have a sync time
    bool queued;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"four", 4, 4, false, false},
      {"five", 5, 5, false, true},
      {"six", 6, 6, false, false},
      {"five with a queued action", 5, 5, true, false},
      {"five, the last stopped before its sync time", 5, 4, false, false},
      {"five, none with a sync time", 5, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = timed_profile(tmp.path());
    ASSERT_TRUE(s);
    Connection& conn = s->connection();
    for (int i = 0; i < c.finished; ++i) {
      const std::string id = "s" + std::to_string(i);
      ASSERT_TRUE(conn.execute(
          "INSERT INTO accounts VALUES(?1,'n','synthetic','n',NULL,1,'labels',1)", id));
      ASSERT_TRUE(conn.execute("INSERT INTO checkpoints VALUES(?1,'seed/v1','seed/v1',NULL)", id));
      if (i < c.timed) {
        ASSERT_TRUE(s->record_sync_time(id, 1000 + i));
      }
    }
    // Seeds that are not done, or not of synthetic accounts, do not count,
    // even with a sync time.
    ASSERT_TRUE(conn.batch(
        "INSERT INTO accounts VALUES('x','n','synthetic','n',NULL,1,'labels',1);"
        "INSERT INTO checkpoints VALUES('x','seed/v1','seed/v1','more');"
        "INSERT INTO accounts VALUES('i','n','imap','n',NULL,1,'folders',0);"
        "INSERT INTO checkpoints VALUES('i','seed/v1','seed/v1',NULL);"
        "INSERT INTO account_sync_time VALUES('x',1),('i',1);"));
    if (c.queued) {
      ASSERT_TRUE(conn.batch("INSERT INTO ops VALUES(1,'s0','c','archive','queued',NULL)"));
    }
    EXPECT_EQ(*s->demo_complete(), c.complete);
  }
}

TEST(StoreDemo, SyncTimeOnlyRises) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> reports;
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"one report", {500}, 500},
      {"a later report raises it", {500, 900}, 900},
      {"an earlier report leaves it", {900, 500}, 900},
      {"a repeated report leaves it", {700, 700}, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = timed_profile(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->connection().batch(
        "INSERT INTO accounts VALUES('s0','n','synthetic','n',NULL,1,'labels',1)"));
    for (auto at : c.reports) ASSERT_TRUE(s->record_sync_time("s0", at));
    auto stored =
        s->connection().query_one<std::int64_t>("SELECT at_ms FROM account_sync_time WHERE a='s0'");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
  }
}

}  // namespace demo_test
}  // namespace orvel_store
