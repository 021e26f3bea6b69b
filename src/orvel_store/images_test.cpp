#include "orvel_store/images.hpp"

#include <gtest/gtest.h>

#include "orvel_store/health/checkup.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace images_test {

using orvel_api::mail::ImageSender;

TEST(ImageSenders, NormalizeTakesAddressesAndDomains) {
  struct Case {
    const char* in;
    std::optional<std::string> key;
  } cases[] = {
      {"  Ann@Example.COM ", "ann@example.com"},
      {"Ann Lee <Ann@Example.com>", "ann@example.com"},
      {"\"a <b>\" < x@y.org >", "x@y.org"},
      {"Example.org", "@example.org"},
      {"@news.example.org", "@news.example.org"},
      {"@localhost", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"localhost", std::nullopt},
      {"ann@localhost", std::nullopt},
      {"ann lee@example.com", std::nullopt},
      {"ann@example.com.", std::nullopt},
      {"<>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(images::normalize(c.in), c.key);
  }
  EXPECT_EQ(images::normalize(std::string(317, 'a') + "@b.c"), std::nullopt);  // 321 bytes
  EXPECT_TRUE(images::normalize(std::string(316, 'a') + "@b.c"));  // 320 bytes
}

TEST(ImageSenders, AllowReplacesForbidRemovesNewestFirst) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  auto a = s->allow_images("Ann <ann@example.com>", std::string("acct"), 100);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (ImageSender{"ann@example.com", "acct", 100}));
  ASSERT_TRUE(s->allow_images("example.org", std::nullopt, 300));
  ASSERT_TRUE(s->allow_images("bob@example.net", std::nullopt, 300));
  // The same sender again: one row, with the new account and time.
  ASSERT_TRUE(s->allow_images("ANN@example.com", std::nullopt, 200));
  auto all = s->image_senders();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ImageSender>{{"@example.org", std::nullopt, 300},
                                            {"bob@example.net", std::nullopt, 300},
                                            {"ann@example.com", std::nullopt, 200}}));
  auto allowed = s->reader_reads().images_allowed(std::string("news@example.org"));
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);

  auto gone = s->forbid_images("bob@example.net");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (ImageSender{"bob@example.net", std::nullopt, 300}));
  auto none = s->forbid_images("nobody@example.net");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  for (auto* bad : {"not a sender", "", "nodot"}) {
    SCOPED_TRACE(bad);
    auto refused = s->allow_images(bad, std::nullopt, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not an address or domain");
    EXPECT_FALSE(s->forbid_images(bad));
  }
  all = s->image_senders();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST(ImageSenders, ProblemsOfOneOrAllAccountsAndDueNow) {
  testing::TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->schema_steps().init_problems());
  ASSERT_TRUE(s->connection().batch(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES"
      "('b','m1','x',2,9000),('a','m2','encrypted',0,NULL),('a','m1','y',1,5000)"));
  auto all = s->problems(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (orvel_api::mail::Problem{"a", "m1", "y", 1, 5000}));
  EXPECT_EQ((*all)[2].a, "b");
  auto of_b = s->problems(std::string("b"));
  ASSERT_TRUE(of_b);
  ASSERT_EQ(of_b->size(), 1u);

  ASSERT_TRUE(s->problems_due_now(std::string("a"), 1000));
  auto due = s->checkup().problems_due(1000, 64);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // b's row waits; the row without a retry time stays out
  EXPECT_EQ((*due)[0].entry, "m1");
  EXPECT_EQ((*due)[0].a, "a");
  ASSERT_TRUE(s->problems_due_now(std::nullopt, 1000));
  due = s->checkup().problems_due(1000, 64);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 2u);
}

}  // namespace images_test
}  // namespace orvel_store
