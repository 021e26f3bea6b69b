// The engine start's credential step: its tables, and the own address an
// IMAP account without one takes from a user name that is an address.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace credentials_schema_test {

using testing::TempDir;

std::optional<std::string> endpoint_of(Store& s, const std::string& account) {
  auto got = s.connection().query_one<std::optional<std::string>>(
      "SELECT endpoint FROM accounts WHERE id=?1", account);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::nullopt;
}

TEST(StoreCredentialsStep, AnIMAPAccountWithoutAnAddressTakesAnAddressLikeUserName) {
  struct Case {
    std::string name;
    std::string user;
    std::optional<std::string> endpoint;  // stored before the step
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"an address", "Alice.Smith@Example.org", std::nullopt, "Alice.Smith@Example.org"},
      {"beyond ASCII", "zoë@exämple.org", std::nullopt, "zoë@exämple.org"},
      {"a local part only", "alice", std::nullopt, std::nullopt},
      {"nothing before the at sign", "@example.org", std::nullopt, std::nullopt},
      {"nothing after it", "alice@", std::nullopt, std::nullopt},
      {"two at signs", "alice@home@example.org", std::nullopt, std::nullopt},
      {"a space", "alice @example.org", std::nullopt, std::nullopt},
      {"a space at the end", "alice@example.org ", std::nullopt, std::nullopt},
      {"a no-break space", "alice\u00a0x@example.org", std::nullopt, std::nullopt},
      {"a tab", "alice\t@example.org", std::nullopt, std::nullopt},
      {"a control character", "alice\x7f@example.org", std::nullopt, std::nullopt},
      {"a C1 control character", "alice\u0085@example.org", std::nullopt, std::nullopt},
      {"an address of its own already", "alice@example.org", "me@elsewhere.example",
       "me@elsewhere.example"},
  };
  TempDir tmp;
  auto s = Store::create(tmp.path(), std::nullopt, false);
  ASSERT_TRUE(s);
  auto& conn = s->connection();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "i" + std::to_string(i);
    ASSERT_TRUE(conn.execute("INSERT INTO accounts VALUES(?1,'Work','imap','I',?2,0.3,'folders',1)",
                             id, cases[i].endpoint));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO "
        "imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES(?1,'imap.example',993,'implicit',?2,NULL,?3,0,'IMAP4rev1')",
        id, cases[i].user, "handle-" + id));
  }
  // Not an IMAP account: left as it is.
  ASSERT_TRUE(
      conn.execute("INSERT INTO accounts VALUES('g','Gmail','google','G',NULL,0.1,'labels',1)"));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    ASSERT_TRUE(s->schema_steps().init_credentials());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(endpoint_of(*s, "i" + std::to_string(i)), cases[i].want);
    }
    EXPECT_EQ(endpoint_of(*s, "g"), std::nullopt);
  }
}

}  // namespace credentials_schema_test
}  // namespace orvel_store
