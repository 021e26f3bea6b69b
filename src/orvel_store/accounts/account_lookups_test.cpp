// The account lookups of the read-only account commands and the scale
// fixture's account registration, on a real profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace account_lookups_test {

using orvel_source::CollectionRole;

// An IMAP account "a" with a few folders, one named like another's id.
constexpr std::string_view kRows = R"sql(
INSERT INTO accounts VALUES('a','Account','imap','Me','me@example.com',0,'folders',1);
INSERT INTO accounts VALUES('b','Other','imap','Me','b@example.com',0,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)
  VALUES('a','imap.example',993,'implicit','me','cred-a',0,'IMAP4rev1'),
        ('b','imap.example',993,'implicit','b','cred-b',0,'IMAP4rev1');
INSERT INTO collections VALUES('a','a:box:INBOX','Inbox','inbox'),('a','a:box:Work','Work','custom'),
  ('a','a:box:Old','a:box:Work','custom'),('b','b:box:INBOX','Inbox','inbox');
INSERT INTO imap_signin_needed VALUES('b');
)sql";

TEST(AccountLookups, FolderByIdNameOrInboxRole) {
  orvel_store::testing::StartedProfile p(kRows);
  struct Case {
    std::string account, key, found;
  };
  const std::vector<Case> cases = {
      {"a", "a:box:Work", "a:box:Work"},  // the id wins over another folder's name
      {"a", "Work", "a:box:Work"},
      {"a", "inbox", "a:box:INBOX"},
      {"a", "Inbox", "a:box:INBOX"},
      {"b", "Inbox", "b:box:INBOX"},
      {"a", "b:box:INBOX", "unknown mailbox"},
      {"a", "work", "unknown mailbox"},
      {"nobody", "Inbox", "unknown mailbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.key);
    auto r = p.s.account_book().folder(c.account, c.key);
    EXPECT_EQ(r ? *r : r.error().message(), c.found);
  }
}

TEST(AccountLookups, SignInMarksAndScopeCounts) {
  orvel_store::testing::StartedProfile p(kRows);
  for (auto [account, needed] : {std::pair{"a", false}, {"b", true}, {"nobody", false}}) {
    auto r = p.s.account_book().imap_signin_needed(account);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, needed) << account;
  }
  // Without the read model there is nothing to count.
  auto none = p.s.account_book().scope_count("a:box:INBOX");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  p.run(R"sql(
CREATE TABLE scope_tally(scope TEXT,a TEXT,kind TEXT,team INTEGER,invite INTEGER,u INTEGER,day INTEGER,n INTEGER NOT NULL,PRIMARY KEY(scope,a,kind,team,invite,u,day)) WITHOUT ROWID;
INSERT INTO scope_tally VALUES('a:box:INBOX','a','p',0,0,0,1,3),('a:box:INBOX','a','p',0,0,1,2,4),('@live','a','p',0,0,0,1,9);
)sql");
  for (auto [scope, n] : {std::pair{"a:box:INBOX", 7u}, {"@live", 9u}, {"a:box:Work", 0u}}) {
    auto r = p.s.account_book().scope_count(scope);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, n) << scope;
  }
  // A negative total is no count.
  p.run("UPDATE scope_tally SET n=-20 WHERE scope='@live'");
  EXPECT_FALSE(p.s.account_book().scope_count("@live"));
}

TEST(ScaleAccount, RegisteredWithItsWritePolicyInOneGo) {
  orvel_store::testing::StartedProfile p;
  orvel_store::imap::ImapAccount account;
  account.a = "s";
  account.host = "127.0.0.1";
  account.port = 9;
  account.tls = "implicit";
  account.username = "me@scale.example";
  account.credential = "scale-1";
  account.fixture_file = true;
  account.server_caps = "IMAP4rev1 MOVE UIDPLUS";
  orvel_source::Discovery d;
  d.account = "s";
  d.name = "Scale";
  d.kind = "imap";
  d.identity = {"Me", "me@scale.example"};
  d.collections = {{"s:INBOX", "Inbox", CollectionRole::Inbox}, {"s:ARCHIVE", "Archive", CollectionRole::Archive}};
  d.capabilities = {{1, true}};
  d.stream = "s";
  ASSERT_TRUE(p.s.intake().add_scale_account(
      account, d, "s:ARCHIVE", "s:INBOX", {{"s:INBOX", true, true}, {"s:ARCHIVE", true, false}}));
  auto stored = p.s.account_book().imap_accounts();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].name, "Scale");
  EXPECT_EQ((*stored)[0].credential, "scale-1");
  EXPECT_TRUE((*stored)[0].fixture_file);
  auto rights = p.s.write_back().write_rights("s");
  ASSERT_TRUE(rights) << rights.error().message();
  EXPECT_EQ(rights->archive, "s:ARCHIVE");
  EXPECT_EQ(rights->trash, "s:INBOX");
  EXPECT_TRUE(rights->read);

  // A second registration of the same account fails whole: nothing of it is added.
  account.credential = "scale-2";
  EXPECT_FALSE(p.s.intake().add_scale_account(account, d, "s:ARCHIVE", "s:INBOX", {}));
  EXPECT_EQ(p.text("SELECT group_concat(credential) FROM imap_accounts"), "scale-1");
  EXPECT_EQ(p.count("SELECT count(*) FROM write_folder"), 2);
}

}  // namespace account_lookups_test
