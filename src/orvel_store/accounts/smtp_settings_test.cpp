#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/smtp_settings.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace smtp_settings_test {

using submission::SmtpSettings;

// IMAP account "mail" without outgoing settings.
struct Mail : testing::StartedProfile {
  Mail()
      : StartedProfile(
            "INSERT INTO accounts VALUES('mail','Work','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
            "VALUES('mail','imap.example.com',993,'implicit','me',NULL,'cred-imap',0,'IMAP4rev1');") {
    auto on = s.enable_projection(0);
    EXPECT_TRUE(on) << (on ? "" : on.error().message());
  }
};

SmtpSettings settings(std::optional<std::string> credential = std::nullopt) {
  return SmtpSettings{"smtp.example.com", 587, true, "me", std::move(credential), "mail:sent", 1};
}

TEST(SmtpSettings, StoredSettingsReadBackWhole) {
  Mail p;
  auto none = p.s.account_book().smtp("mail");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  for (const auto& s : {settings(), settings("cred-1")}) {
    auto before = p.s.account_book().smtp("mail");
    ASSERT_TRUE(before);
    auto stored = p.s.account_book().set_smtp("mail", s, *before);
    ASSERT_TRUE(stored) << stored.error().message();
    auto got = p.s.account_book().smtp("mail");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, s);
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_settings"), 1);
}

TEST(SmtpSettings, AnUnknownFilingValueReadsAsNotLearned) {
  Mail p;
  p.run("INSERT INTO smtp_settings VALUES('mail','smtp.example.com',465,0,'me',NULL,'',7)");
  auto got = p.s.account_book().smtp("mail");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->append_copy, 0);
  EXPECT_FALSE((*got)->starttls);
}

TEST(SmtpSettings, ReplacedHandlesBecomeCandidatesForRemoval) {
  struct Case {
    std::string name;
    std::optional<std::string> old_handle;
    std::optional<std::string> new_handle;
    std::vector<std::string> pending;  // handles listed afterwards
  };
  const std::vector<Case> cases = {
      {"no handles", std::nullopt, std::nullopt, {}},
      {"a new handle is in use", std::nullopt, "cred-new", {}},
      {"the old handle is released", "cred-old", std::nullopt, {"cred-old"}},
      {"old released, new taken", "cred-old", "cred-new", {"cred-old"}},
      {"the same handle stays listed for the cleanup", "cred-old", "cred-old", {"cred-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mail p;
    p.run("INSERT INTO pending_credential VALUES('cred-new','smtp.example.com',0)");
    std::optional<SmtpSettings> old;
    if (c.old_handle) {
      old = settings(c.old_handle);
      old->host = "old.example.com";
      ASSERT_TRUE(p.s.account_book().set_smtp("mail", *old, std::nullopt));
    }
    if (c.new_handle != std::optional<std::string>("cred-new"))
      p.run("DELETE FROM pending_credential WHERE handle='cred-new'");
    ASSERT_TRUE(p.s.account_book().set_smtp("mail", settings(c.new_handle), old));
    auto rows = p.c.query_rows<std::string, std::string>("SELECT handle,host FROM pending_credential ORDER BY handle");
    ASSERT_TRUE(rows);
    std::vector<std::string> handles;
    for (auto& [h, host] : *rows) {
      handles.push_back(h);
      EXPECT_EQ(host, "old.example.com");
    }
    EXPECT_EQ(handles, c.pending);
  }
}

TEST(SmtpSettings, TheSizeRowIsReplacedWhole) {
  Mail p;
  ASSERT_TRUE(p.s.account_book().set_smtp_size("mail", 35'882'577, 1000));
  EXPECT_EQ(p.count("SELECT size FROM smtp_size WHERE a='mail' AND at_ms=1000"), 35'882'577);
  ASSERT_TRUE(p.s.account_book().set_smtp_size("mail", std::nullopt, 2000));
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_size WHERE a='mail' AND size IS NULL AND at_ms=2000"), 1);
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_size"), 1);
}

TEST(SmtpSettings, ThePublicMarkLeavesTheOtherBits) {
  Mail p;
  p.run("UPDATE imap_accounts SET public_only=5 WHERE a='mail'");
  ASSERT_TRUE(p.s.account_book().set_smtp_public("mail", true));
  EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts"), 7);
  ASSERT_TRUE(p.s.account_book().set_smtp_public("mail", false));
  EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts"), 5);
  p.run("UPDATE imap_accounts SET public_only=NULL WHERE a='mail'");
  ASSERT_TRUE(p.s.account_book().set_smtp_public("mail", true));
  EXPECT_EQ(p.count("SELECT public_only FROM imap_accounts"), 2);
}

}  // namespace smtp_settings_test
}  // namespace orvel_store
