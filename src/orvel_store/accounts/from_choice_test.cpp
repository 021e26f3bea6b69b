// Choosing the identity a message goes out from, on a real profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace from_choice_test {

using testing::StartedProfile;

// A Google account "g" with a default alias, a verified alias without a
// name, an unverified one, and an address it once had; an IMAP account "i".
constexpr std::string_view kAccounts = R"sql(
INSERT INTO accounts VALUES('i','Work','imap','Me','me@work.example',0.1,'folders',1);
INSERT INTO accounts VALUES('g','Gmail','google','Gee','g@gmail.example',0.2,'labels',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'tls','me',NULL,'ci',0,'');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google','cg');
INSERT INTO send_as VALUES('g','g@gmail.example','',1,1),('g','b@alias.example','',0,1),
  ('g','c@alias.example','C',0,0);
INSERT INTO identity_seen VALUES('g','gone@alias.example',1,2);
)sql";

TEST(FromChoice, ChoosesTheGivenRecipientOrDefaultIdentity) {
  StartedProfile p(kAccounts);
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::string> from;
    std::vector<std::string> recipients;
    std::string want;  // address and name, or the refusal
  };
  const std::vector<Case> cases = {
      {"given, any case", "g", "B@Alias.example", {}, "b@alias.example/b@alias.example"},
      {"default, named after the account", "g", std::nullopt, {}, "g@gmail.example/Gee"},
      {"recipient names an alias", "g", std::nullopt, {"Ann <ann@x.example>", "Bee <B@ALIAS.example>"},
       "b@alias.example/b@alias.example"},
      {"recipient names an unverified alias", "g", std::nullopt, {"c@alias.example"}, "g@gmail.example/Gee"},
      {"unverified", "g", "c@alias.example", {}, "from not verified"},
      {"unknown", "g", "x@alias.example", {}, "from not verified"},
      {"gone", "g", "Gone@alias.example", {}, "from gone"},
      {"imap", "i", std::nullopt, {}, "me@work.example/Me"},
      {"imap, another address", "i", "b@alias.example", {}, "from not verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.account_book().select_from(c.account, c.from, c.recipients);
    EXPECT_EQ(got ? got->address + "/" + got->name : got.error().message(), c.want);
  }
}

TEST(FromChoice, TheDefaultMustBeVerified) {
  StartedProfile p(kAccounts);
  p.run("UPDATE send_as SET verified=0 WHERE address='g@gmail.example'");
  auto got = p.s.account_book().select_from("g", std::nullopt, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "from not verified");
}

TEST(FromChoice, IdentityGoneComparesIgnoringAsciiCase) {
  StartedProfile p(kAccounts);
  for (auto [address, want] : {std::pair{"GONE@alias.example", true}, std::pair{"b@alias.example", false},
                               std::pair{"never@alias.example", false}}) {
    auto gone = p.s.account_book().identity_gone("g", address);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, want) << address;
  }
}

// An account signed in only on another computer sends as that computer's
// catalog says.
TEST(FromChoice, IdentitiesOfACopiedAccountComeFromItsCatalog) {
  StartedProfile p(std::string(kAccounts) +
                   "CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;"
                   "INSERT INTO accounts VALUES('copy','Copied','google','Peer','p@gmail.example',0,'labels',1);"
                   R"(INSERT INTO peer_catalog VALUES('copy','{"kind":"google","send_as":[)"
                   R"({"address":"p@gmail.example","name":"P","preferred":true,"verified":true},)"
                   R"({"address":"q@alias.example","name":"Q","preferred":false,"verified":false,)"
                   R"("signature_html":"<b>q</b>"}]}');)");
  auto ids = p.s.account_book().identities("copy");
  ASSERT_TRUE(ids) << ids.error().message();
  const std::vector<orvel_source::SendAs> want = {{"p@gmail.example", "P", true, true, "", ""},
                                                  {"q@alias.example", "Q", false, false, "<b>q</b>", ""}};
  EXPECT_EQ(*ids, want);
  p.run("UPDATE peer_catalog SET data='{\"kind\":\"google\",\"send_as\":7}' WHERE a='copy'");
  auto unreadable = p.s.account_book().identities("copy");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "page data");
}

}  // namespace from_choice_test
}  // namespace orvel_store
