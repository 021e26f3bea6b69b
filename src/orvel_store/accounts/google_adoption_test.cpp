// The record of moving a file-configured Google account onto a stored
// client, on a real profile: how its attempts are counted, how it ends, and
// when a client is still wanted.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/google_clients.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace google_adoption_test {

using testing::StartedProfile;

// Account "f" on a client file, "g" on client c1, "h" on the built-in one.
constexpr std::string_view kAccounts = R"sql(
INSERT INTO accounts VALUES('f','File','google','F','f@corp.example',0.1,'labels',1);
INSERT INTO accounts VALUES('g','Gee','google','G','g@corp.example',0.2,'labels',1);
INSERT INTO accounts VALUES('h','Aitch','google','H','h@gmail.example',0.3,'labels',1);
INSERT INTO google_accounts(a,config_path,credential) VALUES('f','/home/p/client.env','cf');
INSERT INTO google_accounts(a,config_path,credential) VALUES('g','client:c1','cg');
INSERT INTO google_accounts(a,config_path,credential) VALUES('h','builtin:google','ch');
INSERT INTO google_clients VALUES('c1','One','1-abcd','1',NULL,'cred1','host',10,NULL);
INSERT INTO google_clients VALUES('c2','Two','2-abcd','2',NULL,'cred2','host',20,NULL);
)sql";

google_clients::Adoption row(Store& s, std::string_view account) {
  auto got = s.account_book().adoption(account);
  EXPECT_TRUE(got && *got);
  return got && *got ? **got : google_clients::Adoption{};
}

TEST(GoogleAdoption, AttemptsAreCountedOnceEach) {
  using Step = std::function<Result<void>(accounts::AccountBook&, std::int64_t)>;
  const Step trying = [](accounts::AccountBook& b, std::int64_t at) {
    return b.adoption_trying("f", "/home/p/client.env", "c2", at);
  };
  const Step held = [](accounts::AccountBook& b, std::int64_t at) {
    return b.adoption_held("f", "/home/p/client.env", "refreshWaits", at);
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string state;
    std::int64_t tries;
  };
  const std::vector<Case> cases = {
      {"tried", {trying}, "trying", 1},
      {"held at once", {held}, "held", 1},
      {"tried, then held", {trying, held}, "held", 1},
      {"held twice", {held, held}, "held", 2},
      {"held, then tried", {held, trying}, "trying", 2},
      {"tried twice", {trying, trying}, "trying", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p{std::string(kAccounts)};
    std::int64_t at = 100;
    auto book = p.s.account_book();
    for (const auto& step : c.steps) ASSERT_TRUE(step(book, ++at));
    const auto a = row(p.s, "f");
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(a.tries, c.tries);
    EXPECT_EQ(a.at_ms, at);
    EXPECT_EQ(a.file, "/home/p/client.env");
    if (c.state == "held") {
      EXPECT_EQ(a.client, std::nullopt);
      EXPECT_EQ(a.reason, std::optional<std::string>("refreshWaits"));
    } else {
      EXPECT_EQ(a.client, std::optional<std::string>("c2"));
      EXPECT_EQ(a.reason, std::nullopt);
    }
  }
}

TEST(GoogleAdoption, DoneMovesTheAccountAndKeepsTheAttempt) {
  StartedProfile p{std::string(kAccounts)};
  ASSERT_TRUE(p.s.account_book().adoption_trying("f", "/home/p/client.env", "c2", 5));
  auto moved = p.s.account_book().adoption_done("f", "/home/p/client.env", "c2", 9);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  const auto a = row(p.s, "f");
  EXPECT_EQ(a, (google_clients::Adoption{"/home/p/client.env", "c2", "done", std::nullopt, 1, 9}));
  auto names = p.s.account_book().client_accounts("c2");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"File"});
}

TEST(GoogleAdoption, DoneChangesNothingOnceThePathMovedOn) {
  StartedProfile p{std::string(kAccounts)};
  ASSERT_TRUE(p.s.account_book().adoption_trying("f", "/home/p/old.env", "c2", 5));
  auto moved = p.s.account_book().adoption_done("f", "/home/p/old.env", "c2", 9);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(row(p.s, "f").state, "trying");
  auto names = p.s.account_book().client_accounts("c2");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(GoogleAdoption, DoneWithoutAnAttemptOnlyMovesTheAccount) {
  StartedProfile p{std::string(kAccounts)};
  auto moved = p.s.account_book().adoption_done("f", "/home/p/client.env", "c2", 9);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(*moved);
  auto a = p.s.account_book().adoption("f");
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  auto c = p.s.account_book().client_name_of("f");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::optional<std::string>("Two"));
}

TEST(GoogleAdoption, AClientIsNeededByOtherAttemptsAndByAnyAccountOnIt) {
  struct Case {
    const char* name;
    std::string sql;
    const char* account;
    const char* client;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"nobody", "", "f", "c2", false},
      {"only this account's own attempt", "INSERT INTO google_adoption VALUES('f','x','c2','trying',NULL,1,1);", "f",
       "c2", false},
      {"another account trying", "INSERT INTO google_adoption VALUES('h','x','c2','trying',NULL,1,1);", "f", "c2",
       true},
      {"another account done", "INSERT INTO google_adoption VALUES('h','x','c2','done',NULL,1,1);", "f", "c2", true},
      {"another account held", "INSERT INTO google_adoption VALUES('h','x',NULL,'held','store',1,1);", "f", "c2",
       false},
      {"an account signs in with it", "", "f", "c1", true},
      {"this account itself signs in with it", "", "g", "c1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedProfile p{std::string(kAccounts) + c.sql};
    auto needed = p.s.account_book().client_needed(c.account, c.client);
    ASSERT_TRUE(needed) << needed.error().message();
    EXPECT_EQ(*needed, c.needed);
  }
}

TEST(GoogleAdoption, RowsGoWithTheirAccount) {
  StartedProfile p{std::string(kAccounts) +
                   "INSERT INTO google_revoke_offer VALUES('f','old','host','builtin:google',3);"};
  ASSERT_TRUE(p.s.account_book().adoption_held("f", "/home/p/client.env", "store", 4));
  ASSERT_TRUE(p.s.connection().execute("DELETE FROM google_accounts WHERE a='f'"));
  ASSERT_TRUE(p.s.connection().execute("DELETE FROM accounts WHERE id='f'"));
  auto a = p.s.account_book().adoption("f");
  auto o = p.s.account_book().revoke_offer("f");
  ASSERT_TRUE(a && o);
  EXPECT_FALSE(*a);
  EXPECT_FALSE(*o);
}

}  // namespace google_adoption_test
}  // namespace orvel_store
