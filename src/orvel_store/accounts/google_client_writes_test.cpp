// The person's Google clients on a real profile: listed in order with their
// accounts, renamed, removed only while no account signs in with them, and
// an account's old-grant offer forgotten.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace google_client_writes_test {

using testing::StartedProfile;

// Two clients, "c2" added first; account "Zed" and "Alpha" use "c1".
constexpr std::string_view kClients = R"sql(
INSERT INTO accounts VALUES('z','Zed','google','Z',NULL,0.1,'labels',1);
INSERT INTO accounts VALUES('a','Alpha','google','A',NULL,0.2,'labels',1);
INSERT INTO accounts VALUES('b','Builtin','google','B',NULL,0.3,'labels',1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('z','client:c1','cz');
INSERT INTO google_accounts(a,config_path,credential) VALUES('a','client:c1','ca');
INSERT INTO google_accounts(a,config_path,credential) VALUES('b','builtin:google','cb');
INSERT INTO google_clients VALUES('c1','Team App','123-abcd','123','*','cred1','host',20,NULL);
INSERT INTO google_clients VALUES('c2','Home','456-efgh','456',NULL,'cred2','host',10,'456-efgh.apps');
INSERT INTO google_revoke_offer VALUES('z','cr','host','builtin:google',30);
)sql";

std::vector<std::string> ids(Store& s) {
  std::vector<std::string> out;
  auto all = s.account_book().google_clients();
  EXPECT_TRUE(all);
  if (all)
    for (auto& c : *all) out.push_back(c.id);
  return out;
}

TEST(GoogleClientWrites, ListsOldestFirstWithAccountNamesSorted) {
  StartedProfile p{std::string(kClients)};
  auto all = p.s.account_book().google_clients();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "c2");
  EXPECT_TRUE((*all)[0].accounts.empty());
  EXPECT_EQ((*all)[1].accounts, (std::vector<std::string>{"Alpha", "Zed"}));
  EXPECT_EQ((*all)[1].domain, std::optional<std::string>("*"));
}

TEST(GoogleClientWrites, EmptyProfileListsNone) {
  StartedProfile p{""};
  auto all = p.s.account_book().google_clients();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(GoogleClientWrites, RenameIsFoundByTheNewNameInAnyCase) {
  StartedProfile p{std::string(kClients)};
  ASSERT_TRUE(p.s.account_book().rename_google_client("c2", "Family"));
  auto found = p.s.account_book().google_client("FAMILY");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "c2");
  auto old = p.s.account_book().google_client("Home");
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  // Names stay unique without regard to case.
  EXPECT_FALSE(p.s.account_book().rename_google_client("c2", "team app"));
}

TEST(GoogleClientWrites, RenameSaysWhetherARowTookTheName) {
  struct Case {
    const char* name;
    const char* id;
    const char* to;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"another name", "c2", "Family", true},
      {"its own name in other letter case", "c1", "TEAM APP", true},
      {"an id that does not exist", "nope", "Other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p{std::string(kClients)};
    auto renamed = p.s.account_book().rename_google_client(c.id, c.to);
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(*renamed, c.changed);
  }
}

TEST(GoogleClientWrites, ClientAccountsAreTheNamesOfItsAccountsByName) {
  StartedProfile p{std::string(kClients)};
  struct Case {
    const char* id;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"c1", {"Alpha", "Zed"}},
      {"c2", {}},
      {"nope", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = p.s.account_book().client_accounts(c.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GoogleClientWrites, ClientIdIsWrittenOnlyWhileItHasNone) {
  StartedProfile p{std::string(kClients)};
  ASSERT_TRUE(p.s.account_book().set_client_id("c1", "123-abcd.apps"));
  ASSERT_TRUE(p.s.account_book().set_client_id("c2", "456-other.apps"));
  ASSERT_TRUE(p.s.account_book().set_client_id("nope", "789.apps"));
  auto c1 = p.s.account_book().google_client("c1");
  auto c2 = p.s.account_book().google_client("c2");
  ASSERT_TRUE(c1 && *c1 && c2 && *c2);
  EXPECT_EQ((*c1)->client_id, std::optional<std::string>("123-abcd.apps"));
  EXPECT_EQ((*c2)->client_id, std::optional<std::string>("456-efgh.apps"));
  ASSERT_TRUE(p.s.account_book().set_client_id("c1", "123-later.apps"));
  c1 = p.s.account_book().google_client("c1");
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->client_id, std::optional<std::string>("123-abcd.apps"));
}

TEST(GoogleClientWrites, ClientDomainTakesADomainOrTheUnknownMark) {
  StartedProfile p{std::string(kClients)};
  ASSERT_TRUE(p.s.account_book().set_client_domain("c2", "*"));
  auto c2 = p.s.account_book().google_client("c2");
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ((*c2)->domain, std::optional<std::string>("*"));
  ASSERT_TRUE(p.s.account_book().set_client_domain("c2", "corp.example"));
  ASSERT_TRUE(p.s.account_book().set_client_domain("nope", "corp.example"));
  c2 = p.s.account_book().google_client("c2");
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ((*c2)->domain, std::optional<std::string>("corp.example"));
}

TEST(GoogleClientWrites, RemoveRefusesWhileAccountsUseTheClient) {
  struct Case {
    const char* name;
    const char* id;
    std::vector<std::string> users;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"in use", "c1", {"Alpha", "Zed"}, {"c2", "c1"}},
      {"unused", "c2", {}, {"c1"}},
      {"unknown", "nope", {}, {"c2", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p{std::string(kClients)};
    auto users = p.s.account_book().remove_google_client(c.id);
    ASSERT_TRUE(users) << users.error().message();
    EXPECT_EQ(*users, c.users);
    EXPECT_EQ(ids(p.s), c.left);
  }
}

// The addresses of a client's accounts: those without an address, and
// accounts on other clients, are left out.
TEST(GoogleClientWrites, ClientAddressesAreThoseOfItsAccountsWithOne) {
  StartedProfile p{std::string(kClients) + R"sql(
UPDATE accounts SET endpoint='zed@corp.example' WHERE id='z';
UPDATE accounts SET endpoint='b@gmail.example' WHERE id='b';
INSERT INTO accounts VALUES('y','Yve','google','Y','yve@corp.example',0.4,'labels',1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('y','client:c1','cy');
)sql"};
  struct Case {
    const char* name;
    const char* id;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"used by three, one without an address", "c1", {"yve@corp.example", "zed@corp.example"}},
      {"used by none", "c2", {}},
      {"unknown", "nope", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.account_book().client_addresses(c.id);
    ASSERT_TRUE(got) << got.error().message();
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GoogleClientWrites, ClientAddressesOfAProfileWithoutGoogleAccountsAreNone) {
  StartedProfile p{""};
  auto got = p.s.account_book().client_addresses("c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(GoogleClientWrites, ForgettingTheOfferLeavesOthersAlone) {
  StartedProfile p{std::string(kClients) + "INSERT INTO google_revoke_offer VALUES('a','cr2','host','x',31);"};
  ASSERT_TRUE(p.s.account_book().forget_revoke_offer("z"));
  auto gone = p.s.account_book().revoke_offer("z");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = p.s.account_book().revoke_offer("a");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->credential, "cr2");
}

TEST(GoogleClientWrites, MicrosoftRegistrationsByNameWithTheirOwnAccounts) {
  StartedProfile p{R"sql(
INSERT INTO accounts VALUES('m1','Mail One','imap','M',NULL,0.1,'folders',1);
INSERT INTO accounts VALUES('m2','Mail Two','imap','M',NULL,0.2,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m1','h',993,'tls','u','k1',0,'','{"app":"APP-B","tenant":"t","base":null,"source":"own"}');
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m2','h',993,'tls','u','k2',0,'','{"app":"APP-B","tenant":"t","base":null,"source":"builtIn"}');
INSERT INTO ms_registrations VALUES('ms-b','Beta','APP-B','t',5);
INSERT INTO ms_registrations VALUES('ms-a','alpha','APP-A','t',9);
)sql"};
  auto all = p.s.account_book().ms_registrations();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (google_clients::MsRegistration{"ms-a", "alpha", "APP-A", "t", 9, {}}));
  // The account on the built-in registration is not counted as using it.
  EXPECT_EQ((*all)[1].accounts, std::vector<std::string>{"Mail One"});
}

TEST(GoogleClientWrites, AMicrosoftRegistrationIsFoundByIdOrNameAndListsItsAccountsByName) {
  StartedProfile p{R"sql(
INSERT INTO accounts VALUES('m1','Zed','imap','M',NULL,0.1,'folders',1);
INSERT INTO accounts VALUES('m2','Ann','imap','M',NULL,0.2,'folders',1);
INSERT INTO accounts VALUES('m3','Pat','imap','M',NULL,0.3,'folders',1);
INSERT INTO accounts VALUES('m4','Bob','imap','M',NULL,0.4,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m1','h',993,'tls','u','k1',0,'','{"app":"APP-B","tenant":"t","base":null,"source":"own"}');
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m2','h',993,'tls','u','k2',0,'','{"app":"APP-B","tenant":"t"}');
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m3','h',993,'tls','u','k3',0,'','{"app":"app-b","tenant":"t"}');
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m4','h',993,'tls','u','k4',0,'','not json');
INSERT INTO ms_registrations VALUES('ms-app-b-t','Beta','APP-B','t',5);
)sql"};
  auto book = p.s.account_book();
  auto users = book.ms_registration_accounts("APP-B", "t");
  ASSERT_TRUE(users) << users.error().message();
  // A description without "source" is the person's own; the pair is compared exactly.
  EXPECT_EQ(*users, (std::vector<std::string>{"Ann", "Zed"}));
  struct Case {
    std::string key;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"ms-app-b-t", true}, {"BETA", true}, {"MS-APP-B-T", false}, {"Bet", false}}) {
    auto one = book.ms_registration(c.key);
    ASSERT_TRUE(one) << c.key;
    EXPECT_EQ(one->has_value(), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ((*one)->accounts, (std::vector<std::string>{"Ann", "Zed"}));
    }
  }
}

TEST(GoogleClientWrites, AnAccountsOAuthDescriptionIsReplacedOnlyWhenItHasOne) {
  StartedProfile p{R"sql(
INSERT INTO accounts VALUES('m1','One','imap','M',NULL,0.1,'folders',1);
INSERT INTO accounts VALUES('p1','Two','imap','M',NULL,0.2,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('m1','h',993,'tls','u','k1',0,'','{"app":"A","tenant":"t","base":null,"source":"own"}');
INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps,oauth) VALUES('p1','h',993,'tls','u','k2',0,'',NULL);
)sql"};
  auto book = p.s.account_book();
  const std::string next = R"({"app":"B","tenant":"common","base":null,"source":"builtIn"})";
  for (const char* account : {"m1", "p1", "nobody"}) ASSERT_TRUE(book.set_imap_oauth(account, next)) << account;
  auto rows = p.s.connection().query_rows<std::string, std::optional<std::string>>("SELECT a,oauth FROM imap_accounts ORDER BY a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<1>((*rows)[0]), next);
  EXPECT_EQ(std::get<1>((*rows)[1]), std::nullopt);
}

}  // namespace google_client_writes_test
}  // namespace orvel_store
