#include "orvel_store/accounts/discovery_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace discovery_store_test {

namespace os = owner_services;
using orvel_source::SendAs;
using testing::conversation;
using testing::entry;

// A started profile with the read model, IMAP account "acct" (folders A, B
// and A:deep, one message each, located and with a sync checkpoint), its
// non-folder inbox, and account "other" with a folder of its own.
struct Folders : testing::StartedProfile {
  Folders()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Work','imap','Me',NULL,0,'folders',1),"
            "('other','Home','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
            "VALUES('acct','imap.example.com',993,'implicit','me',NULL,'cred-1',0,'IMAP4rev1 UIDPLUS');"
            "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox'),"
            "('acct','acct:box:A','A','custom'),('acct','acct:box:B','B','custom'),"
            "('acct','acct:box:A:deep','A:deep','custom'),('other','other:box:A','A','custom');"
            "INSERT INTO checkpoints VALUES('acct','acct:box:A','1',NULL),('acct','acct:box:B','1',NULL),"
            "('acct','acct:box:A:deep','1',NULL),('other','other:box:A','1',NULL);") {
    auto on = s.enable_projection(0);
    EXPECT_TRUE(on) << (on ? "" : on.error().message());
    add("acct", "acct:box:A", "acct:box:A:7:1");
    add("acct", "acct:box:B", "acct:box:B:7:1");
    add("acct", "acct:box:A:deep", "acct:box:A:deep:7:1");
    add("other", "other:box:A", "other:box:A:7:1");
  }

  void add(const std::string& a, const std::string& box, const std::string& id) {
    auto r = s.intake().ingest_target(
        a, {conversation("c-" + id, "Hello", 1000),
            orvel_source::Change::Entry{entry(id, "c-" + id, 1000, {box})}});
    ASSERT_TRUE(r) << r.error().message();
    auto l = c.execute("INSERT INTO imap_location VALUES(?1,?2,?3,?4)", a, box + ":7:1", id, box);
    ASSERT_TRUE(l) << l.error().message();
  }

  // The ids a query gives, joined by spaces.
  std::string list(std::string_view sql) {
    return text(std::string("SELECT coalesce(group_concat(x,' '),'') FROM (") + std::string(sql) + " ORDER BY 1)");
  }
};

TEST(ForgetFolders, ForgetsWhatIsNotKeptWithItsRows) {
  struct Case {
    std::string_view name;
    std::vector<std::string> keep;
    std::int64_t forgotten;
    std::string collections;  // of acct
    std::string entries;      // of acct
  };
  const std::vector<Case> cases = {
      {"all kept", {"acct:box:A", "acct:box:B", "acct:box:A:deep"}, 0,
       "acct:box:A acct:box:A:deep acct:box:B acct:inbox", "acct:box:A:7:1 acct:box:A:deep:7:1 acct:box:B:7:1"},
      {"none kept", {}, 3, "acct:inbox", ""},
      {"one dropped", {"acct:box:A", "acct:box:A:deep", "acct:inbox"}, 1,
       "acct:box:A acct:box:A:deep acct:inbox", "acct:box:A:7:1 acct:box:A:deep:7:1"},
      // The folder below a forgotten one keeps its message.
      {"parent dropped", {"acct:box:B", "acct:box:A:deep"}, 1, "acct:box:A:deep acct:box:B acct:inbox",
       "acct:box:A:deep:7:1 acct:box:B:7:1"},
      // Keeping is by exact id.
      {"other letter case", {"ACCT:BOX:A", "acct:box:B", "acct:box:A:deep"}, 1,
       "acct:box:A:deep acct:box:B acct:inbox", "acct:box:A:deep:7:1 acct:box:B:7:1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folders p;
    auto before = p.s.read_model().version();
    ASSERT_TRUE(before);
    auto n = p.s.account_book().forget_folders("acct", k.keep);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, k.forgotten);
    EXPECT_EQ(p.list("SELECT id AS x FROM collections WHERE a='acct'"), k.collections);
    EXPECT_EQ(p.list("SELECT id AS x FROM entries WHERE a='acct'"), k.entries);
    // Every row of a forgotten folder goes with it.
    EXPECT_EQ(p.count("SELECT count(*) FROM memberships m WHERE m.a='acct' AND NOT EXISTS(SELECT 1 FROM "
                      "collections b WHERE (b.a,b.id)=(m.a,m.box))"),
              0);
    EXPECT_EQ(p.list("SELECT stream AS x FROM checkpoints WHERE a='acct'"),
              p.list("SELECT id AS x FROM collections WHERE a='acct' AND id LIKE 'acct:box:%'"));
    EXPECT_EQ(p.list("SELECT folder AS x FROM imap_location WHERE a='acct'"),
              p.list("SELECT b.id AS x FROM collections b WHERE b.a='acct' AND EXISTS(SELECT 1 FROM imap_location l "
                     "WHERE l.a=b.a AND l.folder=b.id)"));
    // The other account is untouched.
    EXPECT_EQ(p.count("SELECT count(*) FROM entries WHERE a='other'"), 1);
    EXPECT_EQ(p.count("SELECT count(*) FROM collections WHERE a='other'"), 1);
    auto after = p.s.read_model().version();
    ASSERT_TRUE(after);
    if (k.forgotten == 0)
      EXPECT_EQ(*after, *before);
    else
      EXPECT_GT(*after, *before);
  }
}

TEST(ForgetFolders, FailureKeepsTheFolderForTheNextCall) {
  Folders p;
  // A folder whose rows cannot be removed stops the call at that folder.
  p.run("CREATE TRIGGER stuck BEFORE DELETE ON collections WHEN old.id='acct:box:B' BEGIN "
        "SELECT RAISE(ABORT,'stuck'); END;");
  auto n = p.s.account_book().forget_folders("acct", {});
  ASSERT_FALSE(n);
  EXPECT_EQ(p.list("SELECT id AS x FROM collections WHERE a='acct'"), "acct:box:B acct:inbox");
  EXPECT_EQ(p.count("SELECT count(*) FROM checkpoints WHERE a='acct' AND stream='acct:box:B'"), 1);

  p.run("DROP TRIGGER stuck");
  auto again = p.s.account_book().forget_folders("acct", {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(p.list("SELECT id AS x FROM collections WHERE a='acct'"), "acct:inbox");
}

TEST(UpdateCaps, WritesAndPublishesOnlyAChange) {
  struct Case {
    std::string_view name;
    std::string account;
    std::string caps;
    bool changed;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"same text", "acct", "IMAP4rev1 UIDPLUS", false, "IMAP4rev1 UIDPLUS"},
      {"new text", "acct", "IMAP4rev1 UIDPLUS MOVE", true, "IMAP4rev1 UIDPLUS MOVE"},
      {"unknown account", "nobody", "IMAP4rev1", false, "IMAP4rev1 UIDPLUS"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folders p;
    auto before = p.s.read_model().version();
    ASSERT_TRUE(before);
    auto changed = p.s.account_book().update_caps(k.account, k.caps);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, k.changed);
    EXPECT_EQ(p.text("SELECT server_caps FROM imap_accounts WHERE a='acct'"), k.stored);
    auto after = p.s.read_model().version();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before + (k.changed ? 1 : 0));
  }
}

// A started profile with the read model and Google account "g".
struct Aliases : testing::StartedProfile {
  Aliases()
      : StartedProfile(
            "INSERT INTO accounts VALUES('g','Mail','google','Me',NULL,0,'labels',1);"
            "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cred-g');") {
    auto on = s.enable_projection(0);
    EXPECT_TRUE(on) << (on ? "" : on.error().message());
  }
  std::string rows() {
    return text("SELECT coalesce(group_concat(x,' '),'') FROM (SELECT s.address||'/'||s.name||'/'||s.preferred||"
                "s.verified||'/'||coalesce(g.html,'') AS x FROM send_as s LEFT JOIN send_as_signature g ON "
                "(g.a,g.address)=(s.a,s.address) WHERE s.a='g' ORDER BY s.address)");
  }
};

TEST(SaveAliases, ReplacesStampsAndNotesSeen) {
  Aliases p;
  ASSERT_TRUE(p.s.account_book().save_aliases("g",
                               {SendAs{"me@example.com", "Me", true, true, "<b>Me</b>", ""},
                                SendAs{"old@example.com", "", false, false, "", ""}},
                               1000));
  EXPECT_EQ(p.rows(), "me@example.com/Me/11/<b>Me</b> old@example.com//00/");
  EXPECT_EQ(p.count("SELECT at_ms FROM send_as_refresh WHERE a='g'"), 1000);
  auto before = p.s.read_model().version();
  ASSERT_TRUE(before);

  ASSERT_TRUE(p.s.account_book().save_aliases("g", {SendAs{"ME@example.com", "Me", false, true, "", ""}}, 2000));
  EXPECT_EQ(p.rows(), "ME@example.com/Me/01/");
  EXPECT_EQ(p.count("SELECT count(*) FROM send_as_signature"), 0);
  EXPECT_EQ(p.count("SELECT at_ms FROM send_as_refresh WHERE a='g'"), 2000);
  // A known address keeps its first sighting; a dropped one stays seen.
  EXPECT_EQ(p.text("SELECT group_concat(address||'='||first_ms||'-'||last_ms,' ') FROM (SELECT * FROM "
                   "identity_seen WHERE a='g' ORDER BY address)"),
            "me@example.com=1000-2000 old@example.com=1000-1000");
  auto after = p.s.read_model().version();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
}

TEST(SaveAliases, AddressesEqualIgnoringCaseFailAndChangeNothing) {
  Aliases p;
  ASSERT_TRUE(p.s.account_book().save_aliases("g", {SendAs{"me@example.com", "Me", true, true, "", ""}}, 1000));
  auto r = p.s.account_book().save_aliases("g",
                            {SendAs{"a@example.com", "A", true, true, "", ""},
                             SendAs{"A@Example.com", "A", false, true, "", ""}},
                            2000);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.rows(), "me@example.com/Me/11/");
  EXPECT_EQ(p.count("SELECT at_ms FROM send_as_refresh WHERE a='g'"), 1000);
}

TEST(AccountMailboxes, TheAccountsOwnInIdOrder) {
  Folders p;
  auto boxes = p.s.account_book().account_mailboxes("acct");
  ASSERT_TRUE(boxes) << boxes.error().message();
  const std::vector<os::MailboxTexts> want = {{"acct:box:A", "A", "custom"},
                                              {"acct:box:A:deep", "A:deep", "custom"},
                                              {"acct:box:B", "B", "custom"},
                                              {"acct:inbox", "Inbox", "inbox"}};
  EXPECT_EQ(*boxes, want);
  auto none = p.s.account_book().account_mailboxes("nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace discovery_store_test
}  // namespace orvel_store
