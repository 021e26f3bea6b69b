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

std::string counts(Connection& c) {
  auto v = c.query_one<std::string>(
      "SELECT coalesce(group_concat(address||'@'||day||'='||n,' '),'') FROM (SELECT * FROM correspondent_sent "
      "ORDER BY address,day)");
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? *v : "<none>";
}

TEST(PeopleIndex, OpeningBuildsOrMendsTheIndex) {
  TempDir tmp;
  Store s = people_profile(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(s.schema_steps().init_submissions());
  // Ann writes to the person and Cy; the person writes to Ann and Gus (with
  // Fay in Bcc), from a send-as address to Jo, and before 1970 to Hal; a
  // draft goes to Dee, Fay and Ivy; an accepted send has Eve in Bcc.
  auto r = c.batch(
      "INSERT INTO conversations VALUES('acct','c','t',1,'People',0);"
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) VALUES"
      "('acct','in','c','Ann','ann@example.com',5*86400000,'',0,0),"
      "('acct','out','c','Me','me@example.com',6*86400000,'',0,0),"
      "('acct','draft','c','Me','me@example.com',7*86400000,'',0,0),"
      "('acct','alias','c','Me','Alias@example.com',8*86400000,'',0,0),"
      "('acct','old','c','Me',NULL,-1,'',0,0);"
      "INSERT INTO memberships VALUES('acct','in','acct:inbox'),('acct','out','acct:sent'),"
      "('acct','draft','acct:drafts'),('acct','old','acct:sent');"
      "INSERT INTO recipients VALUES('acct','in','to',0,'Me','me@example.com'),"
      "('acct','in','cc',0,'Cy','cy@example.com'),('acct','out','to',0,'Ann','ANN@example.com'),"
      "('acct','out','to',1,'','gus@example.com'),('acct','draft','to',0,'Dee','dee@example.com'),"
      "('acct','draft','to',1,'Fay','fay@example.com'),('acct','draft','to',2,'Ivy','ivy@example.com'),"
      "('acct','alias','to',0,'Jo','jo@example.com'),('acct','old','to',0,'Hal','hal@example.com');"
      "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,bcc) VALUES"
      "('acct','out','<o@x>','','','','[\"Fay <fay@example.com>\",7]');"
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES"
      "('acct','accepted',9*86400000,'<s@x>','{\"fields\":{\"bcc\":[\"Eve <eve@example.com>\"]}}',x'','','me',"
      "'Me',0);");
  ASSERT_TRUE(r) << r.error().message();
  auto version = [&] { return c.query_one<std::int64_t>("SELECT max(v) FROM people_version").value_or(-1); };
  const std::string built =
      "ann@example.com|Ann|518400000|1 cy@example.com|Cy|432000000|0 dee@example.com|Dee|604800000|0 "
      "eve@example.com|Eve|777600000|1 fay@example.com|Fay|604800000|0 gus@example.com|gus@example.com|518400000|1 "
      "hal@example.com|Hal|-1|1 ivy@example.com|Ivy|604800000|0 jo@example.com|Jo|691200000|1";
  const std::string built_counts =
      "ann@example.com@6=1 eve@example.com@9=1 gus@example.com@6=1 hal@example.com@-1=1 jo@example.com@8=1";

  // Below version 2 the index is dropped and built afresh from the mail.
  ASSERT_TRUE(c.batch("DELETE FROM people_version;INSERT INTO people_version VALUES(1);"
                      "UPDATE correspondent SET name='Stale'"));
  ASSERT_TRUE(s.schema_steps().init_people());
  EXPECT_EQ(rows(c), built);
  EXPECT_EQ(counts(c), built_counts);
  EXPECT_EQ(version(), 3);

  // At version 3 nothing is written.
  ASSERT_TRUE(c.batch("UPDATE correspondent SET name='Kept' WHERE address='cy@example.com'"));
  ASSERT_TRUE(s.schema_steps().init_people());
  EXPECT_EQ(c.query_one<std::string>("SELECT name FROM correspondent WHERE address='cy@example.com'").value_or(""),
            "Kept");

  // Version 2 counted the draft as sent. Dee keeps nothing of it; Fay was
  // reached by a Bcc and Ivy on a day without drafts, so both stay written.
  ASSERT_TRUE(c.batch("UPDATE correspondent SET written=1 WHERE address IN ('dee@example.com','fay@example.com',"
                      "'ivy@example.com');"
                      "INSERT INTO correspondent_sent VALUES('acct','dee@example.com',7,1),"
                      "('acct','fay@example.com',7,1),('acct','ivy@example.com',7,1),('acct','ivy@example.com',10,1);"
                      "DELETE FROM people_version;INSERT INTO people_version VALUES(2)"));
  ASSERT_TRUE(s.schema_steps().init_people());
  EXPECT_EQ(c.query_one<std::string>("SELECT group_concat(address||'='||written,' ') FROM (SELECT * FROM "
                                     "correspondent WHERE address IN ('dee@example.com','fay@example.com',"
                                     "'ivy@example.com') ORDER BY address)")
                .value_or(""),
            "dee@example.com=0 fay@example.com=1 ivy@example.com=1");
  EXPECT_EQ(counts(c), "ann@example.com@6=1 eve@example.com@9=1 fay@example.com@7=1 gus@example.com@6=1 "
                       "hal@example.com@-1=1 ivy@example.com@7=1 ivy@example.com@10=1 jo@example.com@8=1");
  EXPECT_EQ(version(), 3);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM sqlite_temp_master WHERE name IN "
                                      "('draft_recipient','draft_day','went_recipient')").value_or(-1), 0);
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
