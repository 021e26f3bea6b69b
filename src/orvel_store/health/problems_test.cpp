#include "orvel_store/health/problems.hpp"

#include <gtest/gtest.h>

#include "orvel_store/health/checkup.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace problems_test {

TEST(Problems, DueRowsEarliestFirstAndPostponed) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->schema_steps().init_problems());
  auto& c = s->connection();
  ASSERT_TRUE(c.batch(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES"
      "('b','m1','unreadableMessage',2,300),('a','m2','messageTooLarge',0,100),('a','m3','x',0,NULL),"
      "('a','m4','x',1,900),('a','m5','x',0,200)"));
  auto due = s->checkup().problems_due(300, 2);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0], (orvel_api::mail::Problem{"a", "m2", "messageTooLarge", 0, 100}));
  EXPECT_EQ((*due)[1].entry, "m5");
  due = s->checkup().problems_due(300, 64);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 3u);  // never the row without a retry time, nor the later one

  struct Case {
    const char* entry;
    std::optional<std::int64_t> next;
  } cases[] = {{"m2", 300'300}, {"m3", std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    ASSERT_TRUE(s->checkup().problem_postpone("a", k.entry, 300));
    auto next = c.query_one<std::optional<std::int64_t>>("SELECT next_ms FROM entry_problem WHERE entry=?1", k.entry);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, k.next);
  }
  ASSERT_TRUE(c.batch("DROP TABLE entry_problem"));
  EXPECT_FALSE(s->checkup().problems_due(300, 1));
}

TEST(Problems, FailedRetriesAreSpacedOut) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->schema_steps().init_problems());
  auto& c = s->connection();
  ASSERT_TRUE(c.batch(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES"
      "('a','m0','x',-1,5),('a','m1','x',1,5),('a','m2','x',2,5),('a','m3','x',3,5),('a','m9','x',0,NULL)"));
  struct Case {
    const char* entry;
    std::int64_t tries;
    std::optional<std::int64_t> next;
  } cases[] = {{"m0", 0, 1000 + 600'000},
               {"m1", 2, 1000 + 3'600'000},
               {"m2", 3, 1000 + 21'600'000},
               {"m3", 4, 1000 + 86'400'000},
               {"m9", 0, std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    ASSERT_TRUE(problems::retry_failed(c, "a", k.entry, "messageTooLarge", 1000));
    auto rows = c.query_rows<std::int64_t, std::optional<std::int64_t>, std::string>(
        "SELECT tries,next_ms,reason FROM entry_problem WHERE entry=?1", k.entry);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& [tries, next, reason] = rows->front();
    EXPECT_EQ(tries, k.tries);
    EXPECT_EQ(next, k.next);
    EXPECT_EQ(reason, k.next ? "messageTooLarge" : "x");
  }
}

TEST(Problems, OfOneOrAllAccountsAndDueNow) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->schema_steps().init_problems());
  ASSERT_TRUE(s->connection().batch(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES"
      "('b','m1','x',2,9000),('a','m2','encrypted',0,NULL),('a','m1','y',1,5000)"));
  auto all = s->checkup().problems(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (orvel_api::mail::Problem{"a", "m1", "y", 1, 5000}));
  EXPECT_EQ((*all)[2].a, "b");
  auto of_b = s->checkup().problems(std::string("b"));
  ASSERT_TRUE(of_b);
  ASSERT_EQ(of_b->size(), 1u);

  ASSERT_TRUE(s->checkup().problems_due_now(std::string("a"), 1000));
  auto due = s->checkup().problems_due(1000, 64);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // b's row waits; the row without a retry time stays out
  EXPECT_EQ((*due)[0].entry, "m1");
  EXPECT_EQ((*due)[0].a, "a");
  ASSERT_TRUE(s->checkup().problems_due_now(std::nullopt, 1000));
  due = s->checkup().problems_due(1000, 64);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 2u);
}

}  // namespace problems_test
}  // namespace orvel_store
