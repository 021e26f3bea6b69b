#include <gtest/gtest.h>

#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace imap_settings_store_test {

using orvel_source::WritableFolder;

constexpr std::string_view kAccount =
    "INSERT INTO accounts VALUES('work','Work','imap','Me',NULL,0,'folders',1);"
    "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
    "VALUES('work','imap.example.com',993,'implicit','me',NULL,'h1',0,'IMAP4rev1');"
    "INSERT INTO collections VALUES('work','A','A','custom');"
    "INSERT INTO collections VALUES('work','T','Trash','trash');";

std::string invalid_text(const Result<void>& r) {
  if (r) return "(none)";
  const auto* i = std::get_if<Error::Invalid>(&r.error().v);
  return i ? i->value.str() : r.error().message();
}

TEST(ImapSettingsStore, WriteFoldersAreChosenAmongTheWritableOnes) {
  const std::vector<WritableFolder> listed = {{"A", true, true}, {"T", true, false}};
  struct Case {
    const char* name;
    std::optional<std::string> archive;
    std::optional<std::string> trash;
    std::vector<WritableFolder> folders;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"both writable", "A", "T", listed, "(none)"},
      {"none chosen", std::nullopt, std::nullopt, listed, "(none)"},
      {"the same folder", "A", "A", listed, "destinations coincide"},
      {"an archive not listed", "X", std::nullopt, listed, "folder not writable"},
      {"a trash not listed", std::nullopt, "X", listed, "folder not writable"},
      {"nothing writable", "A", std::nullopt, {}, "folder not writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartedProfile p(kAccount);
    auto r = p.s.account_book().set_write_folders("work", c.archive, c.trash, c.folders);
    EXPECT_EQ(invalid_text(r), c.refused);
    const bool stored = c.refused == "(none)";
    EXPECT_EQ(p.count("SELECT count(*) FROM write_policy"), stored ? 1 : 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM write_folder"), stored ? 2 : 0);
  }
  // A new choice replaces the folders listed before.
  testing::StartedProfile p(kAccount);
  ASSERT_TRUE(p.s.account_book().set_write_folders("work", "A", "T", listed));
  ASSERT_TRUE(p.s.account_book().set_write_folders("work", std::nullopt, "T", {{"T", false, true}}));
  EXPECT_EQ(p.text("SELECT coalesce(archive,'-')||trash FROM write_policy"), "-T");
  EXPECT_EQ(p.text("SELECT group_concat(box||flags||star) FROM write_folder"), "T01");
}

TEST(ImapSettingsStore, ANewPasswordClearsWhatTheOldOneLeft) {
  testing::StartedProfile p(kAccount);
  p.run("INSERT INTO imap_signin_needed VALUES('work');"
        "INSERT INTO smtp_settings VALUES('work','smtp.example.com',465,0,'me',NULL,'acct',0);"
        "INSERT INTO write_group VALUES(1,'work',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'e','t','read','',"
        "'sending'),(2,1,'e2','t','read','','queued');");
  ASSERT_TRUE(p.s.account_book().set_imap_signin_needed("work", false));
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_signin_needed"), 0);
  ASSERT_TRUE(p.s.account_book().set_imap_signin_needed("work", true));
  ASSERT_TRUE(p.s.account_book().set_imap_signin_needed("work", true));
  EXPECT_EQ(p.count("SELECT count(*) FROM imap_signin_needed"), 1);

  ASSERT_TRUE(p.s.account_book().reset_linked_submission("work"));
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_settings"), 0);
  // Outgoing settings with a password of their own stay.
  p.run("INSERT INTO smtp_settings VALUES('work','smtp.example.com',465,0,'me','h2','acct',0);");
  ASSERT_TRUE(p.s.account_book().reset_linked_submission("work"));
  EXPECT_EQ(p.count("SELECT count(*) FROM smtp_settings"), 1);

  ASSERT_TRUE(p.s.account_book().interrupt_writes("work"));
  EXPECT_EQ(p.text("SELECT group_concat(state) FROM (SELECT state FROM write_job ORDER BY j)"), "uncertain,queued");
}

}  // namespace imap_settings_store_test
}  // namespace orvel_store
