#include <gtest/gtest.h>

#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace {

using testing::TempDir;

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
    bool queued;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"four", 4, false, false},
      {"five", 5, false, true},
      {"six", 6, false, false},
      {"five with a queued action", 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = Store::create(tmp.path(), std::nullopt, false);
    ASSERT_TRUE(s);
    Connection& conn = s->connection();
    for (int i = 0; i < c.finished; ++i) {
      const std::string id = "s" + std::to_string(i);
      ASSERT_TRUE(conn.execute(
          "INSERT INTO accounts VALUES(?1,'n','synthetic','n',NULL,1,'labels',1)", id));
      ASSERT_TRUE(conn.execute("INSERT INTO checkpoints VALUES(?1,'seed/v1','seed/v1',NULL)", id));
    }
    // Seeds that are not done, or not of synthetic accounts, do not count.
    ASSERT_TRUE(conn.batch(
        "INSERT INTO accounts VALUES('x','n','synthetic','n',NULL,1,'labels',1);"
        "INSERT INTO checkpoints VALUES('x','seed/v1','seed/v1','more');"
        "INSERT INTO accounts VALUES('i','n','imap','n',NULL,1,'folders',0);"
        "INSERT INTO checkpoints VALUES('i','seed/v1','seed/v1',NULL);"));
    if (c.queued) {
      ASSERT_TRUE(conn.batch("INSERT INTO ops VALUES(1,'s0','c','archive','queued',NULL)"));
    }
    EXPECT_EQ(*s->demo_complete(), c.complete);
  }
}

}  // namespace
}  // namespace orvel_store
