#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace account_edits_test {

using testing::conversation;
using testing::entry;

// IMAP account "mail" with an outgoing password, Google account "g", and a
// demonstration account "demo"; each with one conversation in its inbox.
struct Accounts : testing::StartedProfile {
  Accounts()
      : StartedProfile(
            "INSERT INTO accounts VALUES('mail','Work','imap','Me',NULL,0,'folders',1),"
            "('g','me@gmail.example','google','Me',NULL,0,'labels',1),"
            "('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
            "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
            "VALUES('mail','imap.example.com',993,'implicit','me',NULL,'cred-imap',0,'IMAP4rev1');"
            "INSERT INTO smtp_settings VALUES('mail','smtp.example.com',465,0,'me','cred-smtp','acct',0);"
            "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cred-g');"
            "INSERT INTO send_as VALUES('g','me@gmail.example','Me',1,1);"
            "INSERT INTO collections VALUES('mail','mail:inbox','Inbox','inbox'),('g','g:INBOX','Inbox','inbox'),"
            "('demo','demo:inbox','Inbox','inbox');"
            "INSERT INTO checkpoints VALUES('mail','mail:inbox','1',NULL),('g','g','1',NULL);") {
    auto on = s.enable_projection(0);
    EXPECT_TRUE(on) << (on ? "" : on.error().message());
    EXPECT_TRUE(s.schema_steps().init_identity_facts());
    for (auto [a, box] : {std::pair{"mail", "mail:inbox"}, {"g", "g:INBOX"}, {"demo", "demo:inbox"}}) {
      const std::string id = std::string(a) + ":m1";
      auto r = s.intake().ingest_target(
          a, {conversation(std::string(a) + ":c1", "Hello", 1000),
              orvel_source::Change::Entry{entry(id, std::string(a) + ":c1", 1000, {box})}});
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  std::int64_t rows(std::string_view table, std::string_view account) {
    return count("SELECT count(*) FROM " + std::string(table) + " WHERE a='" + std::string(account) + "'");
  }
};

std::string refusal(const Result<void>& r) {
  if (r) return "";
  return r.error().message();
}

TEST(RenameAccount, RefusesUnusableAndTakenNames) {
  struct Case {
    std::string_view name;
    std::string account;
    std::string new_name;
    std::string refusal;  // empty: renamed
  };
  const std::vector<Case> cases = {
      {"plain", "mail", "Office", ""},
      {"a Google account", "g", "Private", ""},
      {"its own name in other case", "mail", "WORK", ""},
      {"non-ASCII", "mail", "B\xC3\xBCro", ""},
      {"256 bytes", "mail", std::string(256, 'x'), ""},
      {"257 bytes", "mail", std::string(257, 'x'), "account name unavailable"},
      {"empty", "mail", "", "account name unavailable"},
      {"leading space", "mail", " Office", "account name unavailable"},
      {"trailing no-break space", "mail", "Office\xC2\xA0", "account name unavailable"},
      {"a tab inside", "mail", "Of\tfice", "account name unavailable"},
      {"a C1 control", "mail", "Of\xC2\x85" "fice", "account name unavailable"},
      {"another account's name ignoring case", "mail", "ME@GMAIL.EXAMPLE", "account name unavailable"},
      {"another account's id", "mail", "Demo", "account name unavailable"},
      {"another account's id exactly", "mail", "g", "account name unavailable"},
      {"a demonstration account", "demo", "Shown", "unknown account"},
      {"no such account", "nobody", "Shown", "unknown account"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Accounts p;
    auto before = p.s.read_model().version();
    ASSERT_TRUE(before);
    const std::string old = p.text("SELECT name FROM accounts WHERE id='" + k.account + "'");
    auto r = p.s.account_book().rename_account(k.account, k.new_name);
    EXPECT_EQ(refusal(r), k.refusal);
    auto after = p.s.read_model().version();
    ASSERT_TRUE(after);
    if (k.refusal.empty()) {
      EXPECT_EQ(p.text("SELECT name FROM accounts WHERE id='" + k.account + "'"), k.new_name);
      EXPECT_GT(*after, *before);
    } else {
      EXPECT_EQ(p.text("SELECT name FROM accounts WHERE id='" + k.account + "'"), old);
      EXPECT_EQ(*after, *before);
    }
  }
}

TEST(RemoveAccount, TakesTheAccountAndOnlyItsRows) {
  struct Case {
    std::string_view name;
    bool google;
    std::string account;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"IMAP", false, "mail", ""},
      {"Google", true, "g", ""},
      {"a Google account as IMAP", false, "g", "not an IMAP account"},
      {"an IMAP account as Google", true, "mail", "unknown Google account"},
      {"a demonstration account", false, "demo", "not an IMAP account"},
      {"nobody", true, "nobody", "unknown Google account"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Accounts p;
    auto r = k.google ? p.s.account_book().remove_google(k.account) : p.s.account_book().remove_imap(k.account);
    EXPECT_EQ(refusal(r), k.refusal);
    for (const std::string a : {"mail", "g", "demo"}) {
      SCOPED_TRACE(a);
      const bool gone = k.refusal.empty() && a == k.account;
      EXPECT_EQ(p.count("SELECT count(*) FROM accounts WHERE id='" + a + "'"), gone ? 0 : 1);
      EXPECT_EQ(p.rows("conversations", a), gone ? 0 : 1);
      EXPECT_EQ(p.rows("entries", a), gone ? 0 : 1);
      EXPECT_EQ(p.rows("collections", a), gone ? 0 : 1);
    }
    const bool imap_gone = k.refusal.empty() && !k.google;
    const bool google_gone = k.refusal.empty() && k.google;
    EXPECT_EQ(p.rows("imap_accounts", "mail"), imap_gone ? 0 : 1);
    EXPECT_EQ(p.rows("smtp_settings", "mail"), imap_gone ? 0 : 1);
    EXPECT_EQ(p.rows("checkpoints", "mail"), imap_gone ? 0 : 1);
    EXPECT_EQ(p.rows("google_accounts", "g"), google_gone ? 0 : 1);
    EXPECT_EQ(p.rows("send_as", "g"), google_gone ? 0 : 1);
    EXPECT_EQ(p.rows("checkpoints", "g"), google_gone ? 0 : 1);
    // Only the outgoing secret of a removed IMAP account waits for deletion.
    EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential WHERE handle='cred-smtp' AND "
                      "host='smtp.example.com'"),
              imap_gone ? 1 : 0);
    EXPECT_EQ(p.count("SELECT count(*) FROM pending_credential"), imap_gone ? 1 : 0);
  }
}

TEST(ForgetReservation, DeletesOnlyThatHandle) {
  Accounts p;
  p.run("INSERT INTO pending_credential VALUES('h1','a.example',0),('h2','b.example',1)");
  ASSERT_TRUE(p.s.account_book().forget_reservation("h1"));
  ASSERT_TRUE(p.s.account_book().forget_reservation("unknown"));
  EXPECT_EQ(p.text("SELECT group_concat(handle) FROM pending_credential"), "h2");
}

TEST(ImapIdentity, StoresNameAndAddressOfImapAccountsOnly) {
  Accounts p;
  ASSERT_TRUE(p.s.account_book().set_imap_identity("mail", "Me Myself", "me@example.com"));
  EXPECT_EQ(p.text("SELECT identity_name||' '||endpoint FROM accounts WHERE id='mail'"), "Me Myself me@example.com");
  EXPECT_EQ(refusal(p.s.account_book().set_imap_identity("g", "X", "x@example.com")), "unknown IMAP account");
  EXPECT_EQ(refusal(p.s.account_book().set_imap_identity("nobody", "X", "x@example.com")), "unknown IMAP account");
  EXPECT_EQ(p.count("SELECT count(*) FROM accounts WHERE endpoint='x@example.com'"), 0);
}

TEST(IdentityCheck, LatestCheckPerAddressIsKept) {
  Accounts p;
  ASSERT_TRUE(p.s.account_book().note_identity_check("mail", "me@example.com", 5, false, std::string("refused")));
  ASSERT_TRUE(p.s.account_book().note_identity_check("mail", "ME@example.com", 9, true, std::nullopt));
  EXPECT_EQ(p.text("SELECT group_concat(at_ms||' '||passed||' '||coalesce(why,'-')) FROM identity_check"), "9 1 -");
}

TEST(SmtpCredential, NamesTheOutgoingSecret) {
  Accounts p;
  auto got = p.s.account_book().smtp_credential("mail");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, std::pair(std::string("cred-smtp"), std::string("smtp.example.com")));
  auto none = p.s.account_book().smtp_credential("g");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace account_edits_test
}  // namespace orvel_store
