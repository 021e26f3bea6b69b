#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace people_index_test {
namespace people_index_test {

using namespace orvel_store::testing;

std::string rows(Connection& c) {
  auto v = c.query_one<std::string>(
      "SELECT coalesce(group_concat(address||'|'||name||'|'||last_ms||'|'||written,' '),'') FROM "
      "(SELECT * FROM correspondent ORDER BY address)");
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? *v : "<none>";
}

Store people_profile(const std::filesystem::path& dir) {
  Store s = profile_with_account(dir);
  EXPECT_TRUE(s.schema_steps().init_google());  // the send-as table
  auto& c = s.connection();
  EXPECT_TRUE(c.batch(
      "UPDATE accounts SET endpoint='Me@Example.com';"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('acct','imap.example.com',993,'implicit','login@Example.com','c',0,'');"
      // The send-as row stands alone here: it is read, not its Google account.
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO send_as(a,address) VALUES('acct','alias@example.com');"
      "PRAGMA foreign_keys=ON;"));
  return s;
}

TEST(PeopleIndex, WhichAddressesAreKept) {
  struct Case {
    std::string address;
    std::string want;  // the stored row, or "" for none
  };
  const std::string long_local(243, 'a');  // with "@example.com": 255 bytes
  const std::vector<Case> cases = {
      {" Bo+Tag@Example.COM ", "bo+tag@example.com|Bo|5|0"},
      {"bo@lists", "bo@lists|Bo|5|0"},
      {std::string(242, 'a') + "@example.com", std::string(242, 'a') + "@example.com|Bo|5|0"},
      {long_local + "@example.com", ""},
      {"no-reply@example.com", ""},
      {"do.not.reply@example.com", ""},
      {"Mailer-Daemon@example.com", ""},
      {"bounces+123@example.com", ""},
      {"list@example.com", ""},
      {"lists@example.com", ""},
      {"newsletter@example.com", ""},
      {"x-list-owner@example.com", ""},
      {"bo@lists.example.com", ""},
      {"@example.com", ""},
      {"bo@", ""},
      {"b o@example.com", ""},
      {"b\to@example.com", ""},
      {"nobody", ""},
      {"ME@example.com", ""},
      {"LOGIN@example.com", ""},
      {"Alias@Example.com", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address);
    TempDir tmp;
    Store s = people_profile(tmp.path());
    auto& c = s.connection();
    ASSERT_TRUE(people::index(c, "acct", "Bo", k.address, 5, false));
    EXPECT_EQ(rows(c), k.want);
  }
}

TEST(PeopleIndex, NamesAndTimes) {
  struct Step {
    std::string name;
    std::int64_t t;
    bool written;
  };
  struct Case {
    std::string title;
    std::vector<Step> steps;
    std::string want;
  };
  const std::string a = "bo@example.com";
  const std::vector<Case> cases = {
      {"a name equal to the address but for case is not taken", {{"BO@example.com", 5, false}},
       "bo@example.com|bo@example.com|5|0"},
      {"a name too long is not taken", {{std::string(513, 'n'), 5, false}},
       "bo@example.com|bo@example.com|5|0"},
      {"a name with a control character is not taken", {{"B\x01o", 5, false}},
       "bo@example.com|bo@example.com|5|0"},
      {"a newer name replaces", {{"Bo", 5, false}, {"Bob", 9, false}}, "bo@example.com|Bob|9|0"},
      {"an older name does not", {{"Bo", 9, false}, {"Bob", 5, false}}, "bo@example.com|Bo|9|0"},
      {"an older name replaces the bare address",
       {{"", 9, false}, {"Bob", 5, false}},
       "bo@example.com|Bob|9|0"},
      {"written stays written", {{"Bo", 5, true}, {"Bo", 9, false}}, "bo@example.com|Bo|9|1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.title);
    TempDir tmp;
    Store s = people_profile(tmp.path());
    auto& c = s.connection();
    for (const auto& step : k.steps) {
      ASSERT_TRUE(people::index(c, "acct", step.name, a, step.t, step.written));
    }
    EXPECT_EQ(rows(c), k.want);
  }
}

TEST(PeopleIndex, TermsFollowTheName) {
  TempDir tmp;
  Store s = people_profile(tmp.path());
  auto& c = s.connection();
  auto terms = [&] {
    auto v = c.query_one<std::string>(
        "SELECT group_concat(term,',') FROM (SELECT term FROM correspondent_term ORDER BY term)");
    EXPECT_TRUE(v);
    return v ? *v : "";
  };
  ASSERT_TRUE(people::index(c, "acct", "José Núñez", "jose.nunez@example.com", 5, false));
  EXPECT_EQ(terms(),
            "com,example,jose,jose nunez,jose.nunez@example.com,josé,josé núñez,nunez,núñez");
  ASSERT_TRUE(people::index(c, "acct", "Pepe", "jose.nunez@example.com", 9, false));
  EXPECT_EQ(terms(), "com,example,jose,jose.nunez@example.com,nunez,pepe");
}

TEST(PeopleIndex, SentCountsByDay) {
  TempDir tmp;
  Store s = people_profile(tmp.path());
  auto& c = s.connection();
  constexpr std::int64_t kDay = 86400000;
  for (std::int64_t t : {kDay + 1, 2 * kDay - 1, std::int64_t{-1}, std::int64_t{0}}) {
    ASSERT_TRUE(people::index(c, "acct", "Bo", "bo@example.com", t, true));
  }
  ASSERT_TRUE(people::index(c, "acct", "Bo", "bo@example.com", 3 * kDay, false));
  auto v = c.query_one<std::string>(
      "SELECT group_concat(day||'='||n,' ') FROM (SELECT * FROM correspondent_sent ORDER BY day)");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "-1=1 0=1 1=2");
}

TEST(PeopleIndex, Fold) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Łódź", "lodz"},         {"Straße", "strasse"}, {"Ærø", "aero"},
      {"e\xCC\x81t\xC3\xA9", "ete"}, {"İ", "i"},     {"ĳ ŉ ǎ ơ", "ĳ ŉ ǎ ơ"},
      {"Þór Œuvre", "thor oeuvre"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(people::fold(k.in), k.want);
  }
}

}  // namespace people_index_test
}  // namespace people_index_test
}  // namespace orvel_store
