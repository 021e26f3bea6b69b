#include "orvel_store/accounts/provider_counts.hpp"

#include <gtest/gtest.h>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace provider_counts_test {

using testing::StartedProfile;

// Conversation c1 holds two inbox messages (one unread), c2 one read inbox
// message; c3 lives only in the archive.
constexpr std::string_view kMail = R"sql(
INSERT INTO accounts VALUES('i','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO collections VALUES('i','i:inbox','Inbox','inbox'),('i','i:arch','Archive','archive'),
  ('i','i:empty','Empty','custom');
INSERT INTO conversations VALUES('i','c1','one',1,'p',0),('i','c2','two',1,'p',0),('i','c3','three',1,'p',0);
INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) VALUES
  ('i','m1','c1','A',1,'',1,0),('i','m2','c1','A',2,'',0,0),('i','m3','c2','A',3,'',0,0),('i','m4','c3','A',4,'',1,0);
INSERT INTO memberships VALUES('i','m1','i:inbox'),('i','m2','i:inbox'),('i','m3','i:inbox'),('i','m4','i:arch');
)sql";

TEST(ProviderCounts, LocalCountsByConversationAndByMessage) {
  StartedProfile p(kMail);
  struct Case {
    const char* place;
    bool conversations;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"i:inbox", true, {2, 1}},
                                         {"i:inbox", false, {3, 1}},
                                         {"i:arch", true, {1, 1}},
                                         {"i:empty", false, {0, 0}},
                                         {"i:unknown", true, {0, 0}}}) {
    SCOPED_TRACE(std::string(c.place) + (c.conversations ? " conversations" : " messages"));
    auto got = p.s.account_book().local_count("i", c.place, c.conversations);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProviderCounts, KeptCountsAreListedAndForgottenOneByOne) {
  StartedProfile p(std::string(kMail) +
                   "INSERT INTO provider_count VALUES('i','i:inbox',3,1,0,5),('i','i:arch',1,0,1,5);");
  auto counts = p.s.account_book().provider_counts("i");
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_TRUE(std::find(counts->begin(), counts->end(), ProviderCount{"i:inbox", 3, 1, false}) != counts->end());
  EXPECT_TRUE(std::find(counts->begin(), counts->end(), ProviderCount{"i:arch", 1, 0, true}) != counts->end());
  ASSERT_TRUE(p.s.account_book().forget_provider_count("i", "i:inbox"));
  ASSERT_TRUE(p.s.account_book().forget_provider_count("i", "i:nothing"));
  counts = p.s.account_book().provider_counts("i");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<ProviderCount>{{"i:arch", 1, 0, true}}));
  auto other = p.s.account_book().provider_counts("nobody");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(ProviderCounts, StepCheckIsReplacedAndReadsBack) {
  StartedProfile p(kMail);
  ASSERT_TRUE(p.s.account_book().set_step_check("i", 7, false, {{"i:inbox", 5, 1, 4, 1, false}}));
  EXPECT_EQ(p.text("SELECT detail FROM step_check WHERE a='i'"), R"([["i:inbox",5,1,4,1,false]])");
  ASSERT_TRUE(p.s.account_book().set_step_check("i", 9, true, {}));
  auto back = p.s.account_book().step_check("i");
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, (StoredStepCheck{9, true, {}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM step_check"), 1);
}

}  // namespace provider_counts_test
}  // namespace orvel_store
