#include <gtest/gtest.h>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace step_checks_test {

using testing::conversation;
using testing::entry;

// Account "a": two conversations in its inbox, three messages, one unread.
struct Counted : testing::StartedProfile {
  Counted()
      : StartedProfile("INSERT INTO accounts VALUES('a','A','imap','Me',NULL,0,'folders',1);"
                       "INSERT INTO collections VALUES('a','a:inbox','Inbox','inbox'),('a','a:box:X','X','custom'),"
                       "('a','a:box:Y','Y','custom'),('a','a:box:Z','Z','custom');") {
    EXPECT_TRUE(s.schema_steps().init_identity_facts());
    auto m1 = entry("m1", "c1", 1000, {"a:inbox", "a:box:X"});
    auto m3 = entry("m3", "c2", 3000, {"a:inbox", "a:box:Y"});
    m1.unread = m3.unread = false;
    auto r = s.intake().ingest_target(
        "a", {conversation("c1", "One", 2000), conversation("c2", "Two", 3000),
              orvel_source::Change::Entry{m1},
              orvel_source::Change::Entry{entry("m2", "c1", 2000, {"a:inbox"})},
              orvel_source::Change::Entry{m3}});
    EXPECT_TRUE(r) << r.error().message();
  }
};

TEST(LocalCount, CountsAsTheProviderDoes) {
  struct Case {
    const char* name;
    std::string box;
    bool conversations;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"conversations", "a:inbox", true, {2, 1}},
      {"messages", "a:inbox", false, {3, 1}},
      {"an empty mailbox", "a:box:Z", true, {0, 0}},
      {"an unknown mailbox", "a:box:nothing", false, {0, 0}},
  };
  Counted p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.account_book().local_count("a", c.box, c.conversations);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StepCheckStore, ReplacesTheLastCheckAndReadsItBack) {
  Counted p;
  ASSERT_TRUE(p.s.account_book().set_step_check("a", 5, false, {{"a:inbox", 10, 2, 10, 3, true}}));
  ASSERT_TRUE(p.s.account_book().set_step_check("a", 9, true, {}));
  auto got = p.s.account_book().step_check("a");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, (StoredStepCheck{9, true, {}}));
  ASSERT_TRUE(p.s.account_book().set_step_check("a", 11, false, {{"a:inbox", 10, 2, 10, 3, true}}));
  got = p.s.account_book().step_check("a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->rows, (std::vector<StepRow>{{"a:inbox", 10, 2, 10, 3, true}}));
  EXPECT_EQ(p.count("SELECT count(*) FROM step_check"), 1);
}

TEST(CollectionRole, NamesTheOneMailboxWithTheRole) {
  Counted p;
  auto inbox = p.s.account_book().collection_role("a", "inbox");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, "a:inbox");
  for (std::string_view role : {"sent", "custom"}) {
    SCOPED_TRACE(role);
    auto none = p.s.account_book().collection_role("a", role);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "unique mailbox role required");
  }
}

}  // namespace step_checks_test
}  // namespace orvel_store
