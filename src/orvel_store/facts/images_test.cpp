#include "orvel_store/facts/images.hpp"

#include <gtest/gtest.h>

#include "orvel_store/facts/mail_facts.hpp"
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
  auto a = s->mail_facts().allow_images("Ann <ann@example.com>", std::string("acct"), 100);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (ImageSender{"ann@example.com", "acct", 100}));
  ASSERT_TRUE(s->mail_facts().allow_images("example.org", std::nullopt, 300));
  ASSERT_TRUE(s->mail_facts().allow_images("bob@example.net", std::nullopt, 300));
  // The same sender again: one row, with the new account and time.
  ASSERT_TRUE(s->mail_facts().allow_images("ANN@example.com", std::nullopt, 200));
  auto all = s->mail_facts().image_senders();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ImageSender>{{"@example.org", std::nullopt, 300},
                                            {"bob@example.net", std::nullopt, 300},
                                            {"ann@example.com", std::nullopt, 200}}));
  auto allowed = s->reader_reads().images_allowed(std::string("news@example.org"));
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);

  auto gone = s->mail_facts().forbid_images("bob@example.net");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (ImageSender{"bob@example.net", std::nullopt, 300}));
  auto none = s->mail_facts().forbid_images("nobody@example.net");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  for (auto* bad : {"not a sender", "", "nodot"}) {
    SCOPED_TRACE(bad);
    auto refused = s->mail_facts().allow_images(bad, std::nullopt, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not an address or domain");
    EXPECT_FALSE(s->mail_facts().forbid_images(bad));
  }
  all = s->mail_facts().image_senders();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace images_test
}  // namespace orvel_store
