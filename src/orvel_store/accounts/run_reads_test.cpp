#include <gtest/gtest.h>

#include <string>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace run_reads_test {

struct RunReads : testing::StartedProfile {
  RunReads()
      : StartedProfile("INSERT INTO accounts VALUES('g','Work','google','Me',NULL,0,'labels',1),"
                       "('h','Home','google','Me',NULL,0,'labels',1);") {
    // The inboxes list lives in the read model.
    EXPECT_TRUE(s.enable_projection(0));
  }
  void slots(const std::string& account, int n, const std::string& scope = "@inboxes") {
    for (int i = 0; i < n; ++i)
      run("INSERT INTO scope_slot VALUES('" + scope + "','" + account + "','c" + std::to_string(i) +
          "','mail',0,0,0,0," + std::to_string(i) + ")");
  }
};

TEST(RunReadsTest, TheVisibleInboxIsCountedUpToTwenty) {
  RunReads p;
  EXPECT_EQ(p.s.account_book().visible_inbox_count("g").value(), 0);
  p.slots("g", 25);
  p.slots("h", 3);
  p.slots("h", 30, "@all");
  EXPECT_EQ(p.s.account_book().visible_inbox_count("g").value(), 20);
  EXPECT_EQ(p.s.account_book().visible_inbox_count("h").value(), 3);
}

TEST(RunReadsTest, LabelChangesDueAreTheAccountsOwn) {
  RunReads p;
  EXPECT_FALSE(p.s.account_book().any_label_due("g").value());
  p.run("INSERT INTO label_due VALUES('h','h:g:m:1','h:g:l:X',1,1,0,NULL)");
  EXPECT_FALSE(p.s.account_book().any_label_due("g").value());
  EXPECT_TRUE(p.s.account_book().any_label_due("h").value());
  // A profile without the table has nothing due.
  p.run("DROP TABLE label_due");
  EXPECT_FALSE(p.s.account_book().any_label_due("h").value());
}

}  // namespace run_reads_test
}  // namespace orvel_store
