#include <gtest/gtest.h>

#include <algorithm>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace credential_sweep_test {

using testing::TempDir;

constexpr const char* kNamed = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kGoogle = "bbbbbbbb-1111-4222-8333-444444444444";
constexpr const char* kLoose = "cccccccc-1111-4222-8333-444444444444";

std::vector<std::string> handles_of(const std::vector<schema::PendingCredential>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.handle);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreCredentialSweep, OnlyReservationsNoRowNamesAreLeft) {
  struct Case {
    const char* name;
    bool account_tables;  // the Google and sending tables exist
    std::vector<std::string> left;
    std::vector<std::string> kept;  // reservations still stored afterwards
  };
  const std::vector<Case> cases = {
      {"every table", true, {kLoose}, {kLoose}},
      {"an old profile without the Google and sending tables", false, {kGoogle, kLoose}, {kGoogle, kLoose}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = Store::create(tmp.path(), std::nullopt, false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->schema_steps().init_credentials());
    if (c.account_tables) {
      ASSERT_TRUE(s->schema_steps().init_google());
      ASSERT_TRUE(s->schema_steps().init_submissions());
    }
    auto& conn = s->connection();
    ASSERT_TRUE(conn.batch(std::string(R"sql(
INSERT INTO accounts VALUES('i','Work','imap','I','i@work.example',0.3,'folders',1);
INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('i','imap.work.example',993,'implicit','i',NULL,')sql") +
                           kNamed + "',0,'IMAP4rev1');"));
    if (c.account_tables) {
      ASSERT_TRUE(conn.execute("INSERT INTO accounts VALUES('g','Gmail','google','G','g@gmail.example',0.1,'labels',1)"));
      ASSERT_TRUE(conn.execute("INSERT INTO google_accounts(a,config_path,credential) VALUES('g','builtin:google',?1)",
                               std::string(kGoogle)));
    }
    for (const char* h : {kNamed, kGoogle, kLoose}) ASSERT_TRUE(s->account_book().reserve_handle(h, "host", false));

    auto named = s->checkup().handle_referenced(kNamed);
    ASSERT_TRUE(named);
    EXPECT_TRUE(*named);
    auto loose = s->checkup().handle_referenced(kLoose);
    ASSERT_TRUE(loose);
    EXPECT_FALSE(*loose);

    auto left = s->checkup().pending_credentials_unreferenced();
    ASSERT_TRUE(left);
    EXPECT_EQ(handles_of(*left), c.left);
    auto stored = s->schema_steps().pending_credentials();
    ASSERT_TRUE(stored);
    EXPECT_EQ(handles_of(*stored), c.kept);
    // A second sweep finds the same.
    auto again = s->checkup().pending_credentials_unreferenced();
    ASSERT_TRUE(again);
    EXPECT_EQ(handles_of(*again), c.left);
  }
}

}  // namespace credential_sweep_test
}  // namespace orvel_store
