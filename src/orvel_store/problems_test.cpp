#include "orvel_store/problems.hpp"

#include <gtest/gtest.h>

#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace problems_test {

TEST(Problems, DueRowsEarliestFirstAndPostponed) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->init_problems());
  auto& c = s->connection();
  ASSERT_TRUE(c.batch(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES"
      "('b','m1','unreadableMessage',2,300),('a','m2','messageTooLarge',0,100),('a','m3','x',0,NULL),"
      "('a','m4','x',1,900),('a','m5','x',0,200)"));
  auto due = s->problems_due(300, 2);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0], (orvel_api::mail::Problem{"a", "m2", "messageTooLarge", 0, 100}));
  EXPECT_EQ((*due)[1].entry, "m5");
  due = s->problems_due(300, 64);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 3u);  // never the row without a retry time, nor the later one

  struct Case {
    const char* entry;
    std::optional<std::int64_t> next;
  } cases[] = {{"m2", 300'300}, {"m3", std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    ASSERT_TRUE(s->problem_postpone("a", k.entry, 300));
    auto next = c.query_one<std::optional<std::int64_t>>("SELECT next_ms FROM entry_problem WHERE entry=?1", k.entry);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, k.next);
  }
  ASSERT_TRUE(c.batch("DROP TABLE entry_problem"));
  EXPECT_FALSE(s->problems_due(300, 1));
}

}  // namespace problems_test
}  // namespace orvel_store
