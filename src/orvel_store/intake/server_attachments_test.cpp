#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/intake/intake.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace server_attachments_test {

constexpr std::string_view kAccounts =
    "INSERT INTO accounts VALUES('g','me@gmail.example','google','Me',NULL,0,'labels',1),"
    "('mail','Work','imap','Me',NULL,0,'folders',1);";

TEST(ServerAttachments, TheScanIsDueOncePerGoogleAccount) {
  testing::StartedProfile p(kAccounts);
  struct Case {
    const char* account;
    bool due;
  };
  for (const Case& c : {Case{"g", true}, Case{"mail", false}, Case{"nobody", false}}) {
    SCOPED_TRACE(c.account);
    auto due = p.s.intake().attachment_scan_due(c.account);
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, c.due);
  }
  // An empty scan is a scan: the account is no longer due.
  ASSERT_TRUE(p.s.intake().save_server_attachments("g", {}, 1000));
  auto due = p.s.intake().attachment_scan_due("g");
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  EXPECT_EQ(p.count("SELECT done_ms FROM server_scan WHERE a='g'"), 1000);
}

TEST(ServerAttachments, ASecondScanReplacesTheFirstWholly) {
  testing::StartedProfile p(kAccounts);
  ASSERT_TRUE(p.s.intake().save_server_attachments("g", {"g:g:m:a", "g:g:m:b", "g:g:m:a"}, 1000));
  EXPECT_EQ(p.text("SELECT group_concat(entry,',') FROM (SELECT entry FROM server_attachment WHERE a='g' ORDER BY "
                   "entry)"),
            "g:g:m:a,g:g:m:b");
  ASSERT_TRUE(p.s.intake().save_server_attachments("g", {"g:g:m:c"}, 2000));
  EXPECT_EQ(p.text("SELECT group_concat(entry,',') FROM server_attachment WHERE a='g'"), "g:g:m:c");
  EXPECT_EQ(p.count("SELECT done_ms FROM server_scan WHERE a='g'"), 2000);
}

}  // namespace server_attachments_test
}  // namespace orvel_store
