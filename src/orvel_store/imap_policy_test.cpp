#include "orvel_store/imap_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace imap_policy_test {

constexpr std::string_view kAccounts =
    "INSERT INTO accounts VALUES('work','Work','imap','Me','me@example.com',180,'folders',0),"
    "('gmail','G','google','Me','g@gmail.com',0,'labels',1);"
    "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
    "VALUES('work','imap.example.com',993,'implicit','me',NULL,'cred-work',0,'');";

// Only bit 4 counts; a missing bit field, another account kind or an
// unknown account reads as false.
TEST(ImapPolicy, ReceiveOnlyReadsItsOwnBit) {
  struct Case {
    const char* name;
    const char* public_only;  // the stored column
    const char* account;
    bool want;
  };
  for (const Case& c : {Case{"never set", "NULL", "work", false}, Case{"no bits", "0", "work", false},
                        Case{"the public-only bits", "3", "work", false}, Case{"receive only", "4", "work", true},
                        Case{"every bit", "7", "work", true}, Case{"a Google account", "4", "gmail", false},
                        Case{"an unknown account", "4", "nobody", false}}) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p(kAccounts);
    p.run(std::string("UPDATE imap_accounts SET public_only=") + c.public_only);
    auto got = receive_only(p.s, c.account);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// What saving an account sets is what sending reads.
TEST(ImapPolicy, ReceiveOnlyFollowsItsSetter) {
  testing::StartedProfile p(kAccounts);
  auto before = receive_only(p.s, "work");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(p.s.account_book().set_smtp_public("work", true));
  ASSERT_TRUE(p.s.account_book().set_receive_only("work"));
  ASSERT_TRUE(p.s.account_book().set_smtp_public("work", false));
  auto after = receive_only(p.s, "work");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

}  // namespace imap_policy_test
}  // namespace orvel_store
