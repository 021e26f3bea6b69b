// The per-account reads of the directory on a real profile: counts from the
// tallies, sending readiness and limits, folder progress, identities and
// their facts, step checks, Google clients, Microsoft apps and role guesses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/role_suggest.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace account_reads_test {

using testing::StartedProfile;

// One IMAP account "i", one Google account "g" and one synthetic "s".
constexpr std::string_view kAccounts = R"sql(
INSERT INTO accounts VALUES('i','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.2,'labels',1);
INSERT INTO accounts VALUES('s','Demo','synthetic','S',NULL,0.3,'none',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'tls','me',NULL,'ci',0,'IMAP4rev1 IDLE');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg');
)sql";

TEST(AccountReads, SendLimitsFollowTheStoredSize) {
  StartedProfile p(kAccounts);
  struct Case {
    const char* name;
    const char* sql;
    std::string_view account;
    std::optional<SendLimits> want;
  };
  const std::vector<Case> cases = {
      {"gmail has the fixed limit", "", "g", SendLimits{19108737, 26214400}},
      {"no stored size", "", "i", std::nullopt},
      {"ten MiB", "INSERT OR REPLACE INTO smtp_size VALUES('i',10485760,1)", "i", SendLimits{7614744, 10485760}},
      {"below the reserve", "INSERT OR REPLACE INTO smtp_size VALUES('i',50000,1)", "i", SendLimits{0, 50000}},
      {"zero is no limit", "INSERT OR REPLACE INTO smtp_size VALUES('i',0,1)", "i", std::nullopt},
      {"null is no limit", "INSERT OR REPLACE INTO smtp_size VALUES('i',NULL,1)", "i", std::nullopt},
      {"unknown account", "", "nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) p.run(c.sql);
    auto got = p.s.account_book().send_limits(c.account);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AccountReads, RepairCountAndInventoryReadTheTallies) {
  StartedProfile p(kAccounts);
  auto none = p.s.account_book().repair_pending("i");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto empty = p.s.account_book().inventory("i");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (StoredInventory{0, std::nullopt}));

  p.run("INSERT OR REPLACE INTO entry_tally VALUES('i',10,7);"
        "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,local_entry) "
        "VALUES('i','sent',0,'m1','{}',x'','{}','me','Me',0,'e1'),('i','sent',0,'m2','{}',x'','{}','me','Me',0,'e2'),"
        "('i','sent',0,'m3','{}',x'','{}','me','Me',0,NULL)");
  auto one = p.s.account_book().repair_pending("i");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  p.run("UPDATE entry_tally SET signals=9 WHERE a='i'");
  auto floor = p.s.account_book().repair_pending("i");
  ASSERT_TRUE(floor);
  EXPECT_EQ(*floor, 0u) << "never below zero";

  // The synthetic source gives no signals, so its messages are never due.
  p.run("INSERT OR REPLACE INTO entry_tally VALUES('s',321,0)");
  auto demo = p.s.account_book().repair_pending("s");
  ASSERT_TRUE(demo);
  EXPECT_EQ(*demo, 0u);

  p.run("CREATE TABLE IF NOT EXISTS inventory_estimate(a TEXT PRIMARY KEY,messages INTEGER NOT NULL);"
        "INSERT INTO inventory_estimate VALUES('i',-5)");
  auto negative = p.s.account_book().inventory("i");
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, (StoredInventory{10, 0}));
}

TEST(AccountReads, TransportReadinessByKind) {
  StartedProfile p(kAccounts);
  struct Case {
    const char* name;
    const char* sql;
    std::string_view account;
    bool want;
  };
  const std::vector<Case> cases = {
      {"imap without smtp settings", "", "i", false},
      {"imap with smtp settings",
       "INSERT INTO smtp_settings VALUES('i','smtp.work.example',465,0,'me','cs','Sent',0)", "i", true},
      {"gmail without writes", "", "g", false},
      {"gmail with writes but nothing verified",
       "INSERT INTO modify_grant VALUES('g',1);INSERT INTO send_as VALUES('g','g@gmail.example','G',1,0)", "g",
       false},
      {"gmail with a verified identity", "UPDATE send_as SET verified=1", "g", true},
      {"no own address", "", "s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) p.run(c.sql);
    auto got = p.s.account_book().transport_ready(c.account);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto unknown = p.s.account_book().transport_ready("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is_no_row(unknown.error()));
}

TEST(AccountReads, ImapInventoryCountsFoldersAndStreams) {
  StartedProfile p(std::string(kAccounts) +
                   "INSERT INTO collections VALUES('i','i:a','A','inbox'),('i','i:b','B','sent'),"
                   "('i','i:c','C','custom'),('i','i:z','Snoozed by Orvel','custom');");
  struct Case {
    const char* name;
    const char* sql;
    ImapInventory want;
  };
  const std::vector<Case> cases = {
      {"no stream", "", {3, 0, 0}},
      {"one running stream", "INSERT INTO checkpoints VALUES('i','i:a',NULL,'c')", {3, 1, 0}},
      {"all finished",
       "UPDATE checkpoints SET checkpoint='1',continuation=NULL;"
       "INSERT INTO checkpoints VALUES('i','i:b','1',NULL),('i','i:c','1',NULL)",
       {3, 3, 3}},
      {"the snooze folder counts once it has a stream", "INSERT INTO checkpoints VALUES('i','i:z',NULL,'c')",
       {4, 4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql) p.run(c.sql);
    auto got = p.s.account_book().imap_inventory("i", false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AccountReads, IdentitiesPutTheChosenDefaultFirst) {
  StartedProfile p(std::string(kAccounts) +
                   "INSERT INTO send_as VALUES('g','a@gmail.example','A',1,1),('g','b@alias.example','B',0,1),"
                   "('g','c@alias.example','C',0,0);"
                   "INSERT INTO send_as_signature VALUES('g','b@alias.example','<p>Bee</p>');");
  auto imap = p.s.account_book().identities("i");
  ASSERT_TRUE(imap) << imap.error().message();
  ASSERT_EQ(imap->size(), 1u);
  EXPECT_EQ((*imap)[0], (orvel_source::SendAs{"me@work.example", "Me", true, true, "", ""}));
  auto none = p.s.account_book().identities("s");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(p.s.account_book().identities("nobody"));

  const auto addresses = [&]() {
    std::vector<std::string> out;
    auto ids = p.s.account_book().identities("g");
    EXPECT_TRUE(ids);
    if (ids)
      for (const auto& i : *ids) out.push_back(i.address + (i.default_ ? "*" : ""));
    return out;
  };
  EXPECT_EQ(addresses(), (std::vector<std::string>{"a@gmail.example*", "b@alias.example", "c@alias.example"}));
  p.run("INSERT INTO default_from VALUES('g','B@ALIAS.example')");
  EXPECT_EQ(addresses(), (std::vector<std::string>{"b@alias.example*", "a@gmail.example", "c@alias.example"}));
  p.run("UPDATE default_from SET address='c@alias.example'");
  EXPECT_EQ(addresses(), (std::vector<std::string>{"a@gmail.example*", "b@alias.example", "c@alias.example"}))
      << "an unverified choice is not followed";
}

TEST(AccountReads, IdentityFactsListChecksAndGoneAddresses) {
  StartedProfile p(std::string(kAccounts) +
                   "INSERT INTO send_as VALUES('g','a@gmail.example','A',1,1),('g','c@alias.example','C',0,0);"
                   "INSERT INTO identity_check VALUES('g','A@gmail.example',5,1,NULL),"
                   "('g','old@alias.example',6,0,'refused');"
                   "INSERT INTO identity_seen VALUES('g','gone@alias.example',1,2);");
  auto facts = p.s.account_book().identity_facts("g");
  ASSERT_TRUE(facts) << facts.error().message();
  using orvel_api::mail::IdentityFact;
  using K = orvel_domain::statics::Kept;
  const std::vector<IdentityFact> want = {
      {"a@gmail.example", std::nullopt, 5, true, std::nullopt},
      {"c@alias.example", K("notVerified"), std::nullopt, std::nullopt, std::nullopt},
      {"gone@alias.example", K("goneFromAccount"), std::nullopt, std::nullopt, std::nullopt},
      {"old@alias.example", K("goneFromAccount"), 6, false, "refused"},
  };
  EXPECT_EQ(*facts, want);
  auto imap = p.s.account_book().identity_facts("i");
  ASSERT_TRUE(imap);
  ASSERT_EQ(imap->size(), 1u);
  EXPECT_EQ((*imap)[0].address, "me@work.example");
}

TEST(AccountReads, StepCheckReadsItsRowsOrNone) {
  StartedProfile p(kAccounts);
  auto none = p.s.account_book().step_check("i");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  p.run(R"(INSERT INTO step_check VALUES('i',7,0,'[["i:a",5,1,4,1,false]]'),('g',8,1,'not json'))");
  auto rows = p.s.account_book().step_check("i");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, (StoredStepCheck{7, false, {StepRow{"i:a", 5, 1, 4, 1, false}}}));
  auto unreadable = p.s.account_book().step_check("g");
  ASSERT_TRUE(unreadable && *unreadable);
  EXPECT_EQ(**unreadable, (StoredStepCheck{8, true, {}}));
}

TEST(AccountReads, GoogleClientAdoptionAndOldGrant) {
  StartedProfile p(std::string(kAccounts) +
                   "INSERT INTO accounts VALUES('h','Other','google','H',NULL,0.4,'labels',1);"
                   "INSERT INTO google_accounts(a,config_path,credential) VALUES('h','client:c1','ch');"
                   "INSERT INTO google_clients VALUES('c1','Team App','123-abcd','123',NULL,'cred1','host',10,NULL);"
                   "INSERT INTO google_adoption VALUES('g','/f.json','c1','trying',NULL,3,20);"
                   "INSERT INTO google_revoke_offer VALUES('h','cr','host','client:c1',30);");
  auto by_name = p.s.account_book().google_client("team app");
  ASSERT_TRUE(by_name && *by_name) << (by_name ? "none" : by_name.error().message());
  EXPECT_EQ((*by_name)->id, "c1");
  EXPECT_EQ((*by_name)->accounts, std::vector<std::string>{"Other"});
  auto by_id = p.s.account_book().google_client("c1");
  ASSERT_TRUE(by_id && *by_id);
  auto missing = p.s.account_book().google_client("C1x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto name = p.s.account_book().client_name_of("h");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("Team App"));
  auto builtin_name = p.s.account_book().client_name_of("g");
  ASSERT_TRUE(builtin_name);
  EXPECT_FALSE(*builtin_name);
  for (auto [account, want] : {std::pair{"g", true}, {"h", false}, {"i", false}}) {
    auto b = p.s.account_book().on_built_in_client(account);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, want) << account;
  }

  auto adoption = p.s.account_book().adoption("g");
  ASSERT_TRUE(adoption && *adoption);
  EXPECT_EQ(**adoption, (google_clients::Adoption{"/f.json", "c1", "trying", std::nullopt, 3, 20}));
  auto no_adoption = p.s.account_book().adoption("h");
  ASSERT_TRUE(no_adoption);
  EXPECT_FALSE(*no_adoption);
  auto offer = p.s.account_book().revoke_offer("h");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(**offer, (google_clients::RevokeOffer{"cr", "host", "client:c1", 30}));
}

TEST(AccountReads, MicrosoftAppOfAnAccount) {
  StartedProfile p(kAccounts);
  struct Case {
    const char* name;
    const char* oauth;  // NULL for none
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"password account", nullptr, std::nullopt},
      {"built-in app", R"({"source":"builtIn","app":"x","tenant":"common"})", "Tovra"},
      {"own app without registration", R"({"app":"abcdef123456","tenant":"t"})", "Microsoft app abcdef12"},
      {"not json", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = c.oauth ? p.c.execute("UPDATE imap_accounts SET oauth=?1 WHERE a='i'", std::string_view(c.oauth))
                       : p.c.execute("UPDATE imap_accounts SET oauth=NULL WHERE a='i'");
    ASSERT_TRUE(set) << set.error().message();
    auto got = p.s.account_book().ms_registration_of("i");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  ASSERT_TRUE(p.c.execute(R"(UPDATE imap_accounts SET oauth='{"app":"abcdef123456","tenant":"t"}')"));
  auto id = p.s.account_book().ms_registration_for("abcdef123456", "t", 1);
  ASSERT_TRUE(id);
  auto named = p.s.account_book().ms_registration_of("i");
  ASSERT_TRUE(named);
  auto stored = p.c.query_one<std::string>("SELECT name FROM ms_registrations WHERE id=?1", *id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*named, std::optional<std::string>(*stored));
}

TEST(AccountReads, TimesRolesHostAndPendingChanges) {
  StartedProfile p(kAccounts);
  auto roles = p.s.account_book().assigned_roles();
  ASSERT_TRUE(roles);
  EXPECT_TRUE(roles->empty());
  EXPECT_EQ(p.count("SELECT count(*) FROM sqlite_master WHERE name='role_override'"), 0)
      << "reading never makes the table";

  p.run("INSERT INTO account_sync_time VALUES('i',100);INSERT INTO account_check_time VALUES('g',50);"
        "CREATE TABLE role_override(a TEXT,role TEXT,box TEXT NOT NULL,PRIMARY KEY(a,role)) WITHOUT ROWID;"
        "INSERT INTO role_override VALUES('i','sent','i:b');"
        "INSERT INTO write_group(id,a,created) VALUES(1,'i',0);"
        "INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(1,'e','t','read','','queued'),"
        "(1,'e','t','read','','accepted'),(1,'e','t','read','','uncertain')");
  auto times = p.s.account_book().sync_times();
  ASSERT_TRUE(times);
  EXPECT_EQ(*times, (std::vector<std::pair<std::string, std::int64_t>>{{"i", 100}}));
  auto checked = p.s.account_book().last_check("g");
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, std::optional<std::int64_t>(50));
  auto unchecked = p.s.account_book().last_check("i");
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(*unchecked);
  roles = p.s.account_book().assigned_roles();
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::pair<std::string, std::string>>{{"i", "i:b"}}));
  auto host = p.s.account_book().imap_host("i");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, std::optional<std::string>("imap.work.example"));
  auto no_host = p.s.account_book().imap_host("g");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(*no_host);
  auto pending = p.s.account_book().pending_changes("i");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 2u);
}

TEST(RoleSuggest, NamesInTheirLastPathPart) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"Sent", "sent"},
      {"INBOX/Sent", "sent"},
      {"INBOX.sent items", "sent"},
      {"  Deleted Items  ", "trash"},
      {"Gelöschte Elemente", "trash"},
      {"ОТПРАВЛЕННЫЕ", "sent"},
      {"Archive/2024", std::nullopt},
      {"Spam", "junk"},
      {"Drafts/", std::nullopt},
      {"Sent.", std::nullopt},
      {"Sent stuff", std::nullopt},
      {"Receipts", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(roles::suggest(name), want) << name;
}

}  // namespace account_reads_test
}  // namespace orvel_store
