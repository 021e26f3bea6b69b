#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace keys_test {

using orvel_api::accounts::MailIdentity;
using testing::NoPeers;
using testing::WorkerRig;

const std::string kImapAccount = R"sql(
INSERT INTO accounts VALUES('imap-1','Work','imap','Work',NULL,180,'folders',0);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps,public_only)
  VALUES('imap-1','mail.example','993','implicit','me',NULL,'cred-1',0,'IMAP4rev1',3);
)sql";

// An account copied from a peer: a profile that holds a follower copy.
const std::string kCopied = R"sql(
CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;
INSERT INTO accounts VALUES('acct-7','Home','imap','Home',NULL,180,'folders',0);
INSERT INTO peer_catalog VALUES('acct-7','{"kind":"imap"}');
)sql";

bool generated(const std::string& id, std::string_view kind) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string prefix = std::string(kind) + ":";
  return id.starts_with(prefix) && std::regex_match(id.substr(prefix.size()), uuid);
}

TEST(WorkerKeys, AccountKey) {
  struct Case {
    std::string name;
    std::string_view kind;
    std::string requested;
    bool mesh = false;
    std::string setup;
    // The expected id; empty: kind ":" and a new UUID.
    std::string expected;
    bool invalid = false;
  };
  const std::vector<Case> cases = {
      {"plain key of 48 bytes is used unchanged", "imap", std::string(48, 'k'), false, "", std::string(48, 'k')},
      {"plain key with digits, hyphen, underscore", "google", "Work_2-x", false, "", "Work_2-x"},
      {"49 bytes is not a plain key", "imap", std::string(49, 'k'), false, "", ""},
      {"a blank inside is not a plain key", "google", "my work", false, "", ""},
      {"a blank and a letter is accepted", "imap", " x", false, "", ""},
      {"a non-ASCII letter is not a plain key", "imap", "caf\xc3\xa9", false, "", ""},
      {"4096 bytes is accepted", "imap", std::string(4095, 'k') + " ", false, "", ""},
      {"4097 bytes is refused", "imap", std::string(4097, 'k'), false, "", "", true},
      {"empty is refused", "imap", "", false, "", "", true},
      {"a single blank is refused", "imap", " ", false, "", "", true},
      {"Unicode white space only is refused", "google", "\xe3\x80\x80\t", false, "", "", true},
      {"a NUL is refused", "imap", std::string("a\0b", 3), false, "", "", true},
      {"a demonstration account's id gets the kind", "imap", "demo-1", false,
       "INSERT INTO accounts VALUES('demo-1','Demo','synthetic','Demo',NULL,0,'labels',0);", "imap:demo-1"},
      {"a demonstration account's name is not its id", "google", "Demo", false,
       "INSERT INTO accounts VALUES('demo-1','Demo','synthetic','Demo',NULL,0,'labels',0);", "Demo"},
      {"in a mesh a copied account's name gives its id", "imap", "Home", true, kCopied, "acct-7"},
      {"in a mesh a copied account's id gives itself", "google", "acct-7", true, kCopied, "acct-7"},
      {"outside a mesh copies are not looked at", "imap", "Home", false, kCopied, "Home"},
      {"in a mesh a name two accounts share names none", "imap", "Home", true,
       kCopied + "INSERT INTO accounts VALUES('acct-8','Home','imap','Home',NULL,180,'folders',0);"
                 "INSERT INTO peer_catalog VALUES('acct-8','{}');",
       "Home"},
      {"in a mesh an id wins over another account's name", "imap", "acct-7", true,
       kCopied + "INSERT INTO accounts VALUES('acct-6','acct-7','imap','x',NULL,180,'folders',0);"
                 "INSERT INTO peer_catalog VALUES('acct-6','{}');",
       "acct-7"},
      {"in a mesh an account that is not a copy is not taken", "imap", "Local", true,
       kCopied + "INSERT INTO accounts VALUES('acct-5','Local','imap','x',NULL,180,'folders',0);", "Local"},
      {"a copied account set up here already keeps nothing", "imap", "Home", true,
       std::string(kCopied) +
           "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)"
           " VALUES('acct-7','h',993,'implicit','u','c-7',0,'');",
       "Home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Options options;
    if (c.mesh) options.peers = std::make_shared<NoPeers>();
    WorkerRig rig(options);
    ASSERT_TRUE(rig.worker);
    if (!c.setup.empty()) {
      ASSERT_TRUE(rig.sql(c.setup));
    }
    auto id = rig.worker->accounts().account_key(c.kind, c.requested);
    if (c.invalid) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), Fault(Fault::Invalid{}));
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    if (c.expected.empty()) {
      EXPECT_TRUE(generated(*id, c.kind)) << *id;
    } else {
      EXPECT_EQ(*id, c.expected);
    }
  }
}

TEST(WorkerKeys, AccountKeyNewIdsDiffer) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto a = rig.worker->accounts().account_key("imap", "my mail");
  auto b = rig.worker->accounts().account_key("imap", "my mail");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(WorkerKeys, AccountKeyStoreFailureIsItsFault) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(rig.sql("ALTER TABLE accounts RENAME TO accounts_gone;"));
  auto id = rig.worker->accounts().account_key("imap", "work");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), Fault(Fault::Storage{}));
}

TEST(WorkerKeys, MailboxAddress) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a@b", true},
      {"first.last+tag@example.org", true},
      {"\xc3\xa9@\xc3\xa9", true},       // letters beyond ASCII are fine
      {"@b", false},                      // nothing before the @
      {"a@", false},                      // nothing after it
      {"a@b@c", false},                   // two of them
      {"ab", false},                      // none
      {"a b@c", false},                   // a blank
      {"a@b ", false},                    // a blank at the end
      {"a@\xc2\xa0" "b", false},          // no-break space is white space
      {"a\x01@b", false},                 // a control character
      {"a@b\x7f", false},                 // DEL
      {"a@\xc2\x85" "b", false},          // a C1 control (also white space)
      {"a@\xc2\x9f" "b", false},          // a C1 control
      {std::string(1022, 'a') + "@b", true},   // 1024 bytes
      {std::string(1023, 'a') + "@b", false},  // 1025 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Accounts::mailbox_address(c.text), c.ok);
  }
}

TEST(WorkerKeys, Identity) {
  struct Case {
    std::string name;
    MailIdentity identity;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a name and an address", {"Ann Example", "ann@example.org"}, true},
      {"a name of 4096 bytes", {std::string(4096, 'n'), "a@b"}, true},
      {"an empty name", {"", "a@b"}, false},
      {"a name of 4097 bytes", {std::string(4097, 'n'), "a@b"}, false},
      {"a name with a NUL", {std::string("An\0n", 4), "a@b"}, false},
      {"a bad address", {"Ann", "ann at example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Accounts::identity(c.identity);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), Fault(Fault::Invalid{}));
    }
  }
}

TEST(WorkerKeys, Config) {
  struct Case {
    std::string name;
    std::string setup;
    std::string account;
    std::string expected;  // the id found; empty: Invalid
  };
  const std::vector<Case> cases = {
      {"by id", kImapAccount, "imap-1", "imap-1"},
      {"by name", kImapAccount, "Work", "imap-1"},
      {"names compare exactly", kImapAccount, "work", ""},
      {"nothing stored", "", "imap-1", ""},
      {"the first in id order whose id or name matches",
       std::string(kImapAccount) +
           "INSERT INTO accounts VALUES('imap-0','imap-1','imap','x',NULL,180,'folders',0);"
           "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps)"
           " VALUES('imap-0','h',143,'starttls','u','cred-0',0,'');",
       "imap-1", "imap-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    if (!c.setup.empty()) {
      ASSERT_TRUE(rig.sql(c.setup));
    }
    auto found = rig.worker->accounts().config(c.account);
    if (c.expected.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), Fault(Fault::Invalid{}));
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->a, c.expected);
    }
  }
}

TEST(WorkerKeys, ConfigReadsTheWholeRecord) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(rig.sql(kImapAccount));
  auto found = rig.worker->accounts().config("Work");
  ASSERT_TRUE(found) << found.error();
  const orvel_store::imap::ImapAccount expected{
      "imap-1", "mail.example", 993,     "implicit", "me",  std::nullopt, "cred-1",
      false,    "IMAP4rev1",    "Work",  std::nullopt, false, true,       true};
  EXPECT_EQ(*found, expected);
}

TEST(WorkerKeys, ConfigOnOlderAndNewerProfiles) {
  struct Case {
    std::string name;
    std::string setup;  // run after the account is stored
    std::optional<std::string> oauth;
    bool writes_configured;
    bool imap_public_only;
    bool smtp_public_only;
  };
  const std::vector<Case> cases = {
      {"as stored", "UPDATE imap_accounts SET oauth='{\"app\":1}';", "{\"app\":1}", false, true, true},
      {"without the later columns",
       "ALTER TABLE imap_accounts DROP COLUMN oauth; ALTER TABLE imap_accounts DROP COLUMN public_only;",
       std::nullopt, false, false, false},
      {"a NULL policy reads as none", "UPDATE imap_accounts SET public_only=NULL;", std::nullopt, false, false,
       false},
      {"only the second policy bit", "UPDATE imap_accounts SET public_only=6;", std::nullopt, false, false, true},
      {"with a write policy",
       "CREATE TABLE IF NOT EXISTS write_policy(a TEXT PRIMARY KEY,archive TEXT,trash TEXT);"
       "INSERT INTO write_policy VALUES('imap-1',NULL,NULL);",
       std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    ASSERT_TRUE(rig.sql(kImapAccount));
    ASSERT_TRUE(rig.sql(c.setup));
    auto found = rig.worker->accounts().config("imap-1");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->oauth, c.oauth);
    EXPECT_EQ(found->writes_configured, c.writes_configured);
    EXPECT_EQ(found->imap_public_only, c.imap_public_only);
    EXPECT_EQ(found->smtp_public_only, c.smtp_public_only);
  }
}

TEST(WorkerKeys, ConfigStoreFailureIsItsFault) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(rig.sql(kImapAccount));
  ASSERT_TRUE(rig.sql("UPDATE imap_accounts SET port=70000;"));  // no longer a port
  auto found = rig.worker->accounts().config("imap-1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), Fault(Fault::Storage{}));
}

TEST(WorkerKeys, GoogleConfig) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  // Without the Google tables nothing is found.
  auto none = rig.worker->accounts().google_config("g-1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(rig.worker->store.schema_steps().init_google());
  ASSERT_TRUE(rig.sql(
      "INSERT INTO accounts VALUES('g-1','Mail','google','Mail','me@example.org',220,'labels',0);"
      "INSERT INTO google_accounts VALUES('g-1','builtin:google',NULL,'cred-g',0);"));
  struct Case {
    std::string account;
    bool found;
  };
  const std::vector<Case> cases = {{"g-1", true}, {"Mail", true}, {"mail", false}, {"imap-1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto g = rig.worker->accounts().google_config(c.account);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*g)->a, "g-1");
      EXPECT_EQ((*g)->endpoint, "me@example.org");
      EXPECT_EQ((*g)->config_path, "builtin:google");
      EXPECT_EQ((*g)->credential, "cred-g");
    }
  }
}

}  // namespace keys_test
}  // namespace orvel_engine::worker
