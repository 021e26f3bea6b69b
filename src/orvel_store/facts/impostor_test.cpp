#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_store/facts/arrival_rows.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/pages_testing.hpp"

namespace orvel_store {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace impostor_facts_test {
namespace impostor_test {

using namespace orvel_store::testing;

// The Pages profile with correspondents: ann (written to, twice under her
// name), bob (only wrote to the person), a Google account and a message with
// and one without an authentication record.
struct Facts : Pages {
  Facts() {
    run("INSERT INTO accounts VALUES('g','Google','google','Me','me@gmail.com',0.5,'labels',1);"
        "INSERT INTO correspondent VALUES"
        "('acct','ann@corp.example','Ann Lee',300,1),"
        "('acct','ann.lee@Other.Example','Ann Lee',500,1),"
        "('acct','bob@corp.example','Bob',900,0),"
        "('acct','x@y@Two.Example','X',100,1),"
        "('acct','nobody','Nobody',100,1),"
        "('g','ann@corp.example','Ann Lee',300,1);"
        "INSERT INTO correspondent_term VALUES"
        "('acct','ann@corp.example','ann lee'),('acct','ann.lee@Other.Example','ann lee'),"
        "('acct','bob@corp.example','bob');");
    conversation("c", kNow);
    mail({.id = "m1", .conversation = "c", .date = kNow});
    mail({.id = "m2", .conversation = "c", .date = kNow});
    mail({.id = "m3", .conversation = "c", .date = kNow});
    run("INSERT INTO mail_auth VALUES('acct','m1','corp.example'),('acct','m2','')");
  }
};

TEST(ImpostorFacts, WrittenTo) {
  Facts p;
  struct Case {
    std::string account, address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"acct", "ann@corp.example", true},
      {"acct", "  ANN@Corp.Example\t", true},
      {"acct", "bob@corp.example", false},  // wrote to the person only
      {"acct", "carl@corp.example", false},
      {"g", "ann@corp.example", true},
      {"other", "ann@corp.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.address);
    auto r = p.s.mail_facts().has_written_to(c.account, c.address);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ImpostorFacts, WrittenByName) {
  Facts p;
  struct Case {
    std::string term;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ann lee", {"ann.lee@Other.Example", "ann@corp.example"}},  // newest first
      {"Ann Lee", {}},
      {" ann lee", {}},
      {"bob", {}},  // never written to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    auto r = p.s.mail_facts().written_by_name("acct", c.term);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // At most eight, however many carry the name.
  for (int i = 0; i < 12; ++i) {
    const std::string a = "many" + std::to_string(i) + "@x.example";
    p.run("INSERT INTO correspondent VALUES('acct','" + a + "','Many'," + std::to_string(i) +
          ",1);INSERT INTO correspondent_term VALUES('acct','" + a + "','many')");
  }
  auto many = p.s.mail_facts().written_by_name("acct", "many");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 8u);
  EXPECT_EQ(many->front(), "many11@x.example");
}

TEST(ImpostorFacts, WrittenDomains) {
  Facts p;
  p.run("INSERT INTO correspondent VALUES('acct','dee@corp.example','Dee',1,1)");
  auto r = p.s.mail_facts().written_domains("acct");
  ASSERT_TRUE(r) << r.error().message();
  auto got = *r;
  std::sort(got.begin(), got.end());
  // corp.example once; bob's domain only through ann; "nobody" has no "@".
  EXPECT_EQ(got, (std::vector<std::string>{"corp.example", "other.example", "y@two.example"}));
  auto none = p.s.mail_facts().written_domains("other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ImpostorFacts, AuthenticationAndAccountKind) {
  Facts p;
  struct Auth {
    std::string entry;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Auth>{{"m1", "corp.example"}, {"m2", ""}, {"m3", std::nullopt}}) {
    SCOPED_TRACE(c.entry);
    auto r = p.s.mail_facts().auth_read("acct", c.entry);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  struct Kind {
    std::string account;
    bool want;
  };
  for (const auto& c : std::vector<Kind>{{"g", true}, {"acct", false}, {"missing", false}}) {
    SCOPED_TRACE(c.account);
    auto r = p.s.mail_facts().is_google(c.account);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The feed's sequence numbers of the arrivals after `after`.
std::vector<std::int64_t> seqs(const arrivals::Feed& feed) {
  std::vector<std::int64_t> out;
  for (const auto& r : feed.rows) out.push_back(r.seq);
  return out;
}

TEST(ArrivalFeed, InboxMailOnly) {
  Pages p;
  p.conversation("c", kNow, "Hello");
  p.mail({.id = "in", .conversation = "c", .date = kNow, .unread = true, .author = "Ann",
          .preview = "hi"});
  p.mail({.id = "read", .conversation = "c", .date = kNow});
  p.mail({.id = "archived", .conversation = "c", .date = kNow, .boxes = {"acct:archive"},
          .unread = true});
  p.mail({.id = "leaving", .conversation = "c", .date = kNow, .unread = true});
  p.mail({.id = "trashing", .conversation = "c", .date = kNow, .unread = true});
  p.mail({.id = "coming", .conversation = "c", .date = kNow, .boxes = {"acct:inbox"},
          .unread = true});
  p.run("INSERT INTO arrival(a,entry,conversation,at_ms) VALUES"
        "('acct','in','c',5),('acct','read','c',6),('acct','archived','c',7),"
        "('acct','leaving','c',8),('acct','trashing','c',9),('acct','coming','c',10);"
        "INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES"
        "(1,1,'leaving','c','archive','','queued'),(2,1,'trashing','c','trash','','sending');"
        "INSERT INTO write_patch VALUES(1,'box:acct:inbox',1,0),(2,'box:acct:trash',0,1)");

  auto unread = p.s.mail_facts().arrivals(0, 100);
  ASSERT_TRUE(unread) << unread.error().message();
  EXPECT_EQ(seqs(*unread), (std::vector<std::int64_t>{1, 6}));
  EXPECT_EQ(unread->newest, 6);
  ASSERT_FALSE(unread->rows.empty());
  const auto& first = unread->rows.front();
  EXPECT_EQ(first.a, "acct");
  EXPECT_EQ(first.entry, "in");
  EXPECT_EQ(first.conversation, "c");
  EXPECT_EQ(first.at_ms, 5);
  EXPECT_EQ(first.date_ms, kNow);
  EXPECT_EQ(first.author, "Ann");
  EXPECT_EQ(first.endpoint, "ann@example.com");
  EXPECT_EQ(first.title, "Hello");
  EXPECT_EQ(first.preview, "hi");

  auto all = p.s.mail_facts().inbox_arrivals(0, 100, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(seqs(*all), (std::vector<std::int64_t>{1, 2, 6}));
  auto paged = p.s.mail_facts().inbox_arrivals(1, 1, false);
  ASSERT_TRUE(paged);
  EXPECT_EQ(seqs(*paged), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(paged->newest, 6);
}

TEST(ArrivalFeed, EmptyFeed) {
  Pages p;
  auto r = p.s.mail_facts().arrivals(0, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rows.empty());
  EXPECT_EQ(r->newest, 0);
}

TEST(HtmlOriginal, DecodedHtmlBodyOfTheConversation) {
  Pages p;
  p.conversation("c", kNow);
  p.conversation("d", kNow);
  for (const char* id : {"m", "plain", "latin", "bad", "huge"})
    p.mail({.id = id, .conversation = "c", .date = kNow});
  p.run("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,original) VALUES"
        "('acct','m','1','text/plain',NULL,3,1,CAST('abc' AS BLOB)),"
        "('acct','m','2','text/html',NULL,9,1,CAST('<b>hi</b>' AS BLOB)),"
        "('acct','m','3','text/html','page.html',9,1,CAST('<i>no</i>' AS BLOB)),"
        "('acct','plain','1','text/plain',NULL,3,1,CAST('abc' AS BLOB)),"
        "('acct','latin','1','text/html',NULL,9,1,X'3C703E68E93C2F703E'),"
        "('acct','bad','1','text/html',NULL,8,1,X'3C703EFF3C2F703E'),"
        "('acct','huge','1','text/html',NULL,8388609,1,zeroblob(8388609));"
        "INSERT INTO mime_descriptor VALUES('acct','latin','1','iso-8859-1',NULL),"
        "('acct','bad','1','utf-8',NULL)");
  struct Case {
    std::string conversation, entry;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"c", "m", "<b>hi</b>"},
      {"d", "m", std::nullopt},  // not a message of that conversation
      {"c", "plain", std::nullopt},
      {"c", "missing", std::nullopt},
      {"c", "latin", "<p>h\xC3\xA9</p>"},    // decoded by its declared set
      {"c", "bad", "<p>\xEF\xBF\xBD</p>"},  // a byte that is no UTF-8 is replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation + "/" + c.entry);
    auto r = p.s.mail_facts().html_original("acct", c.conversation, c.entry);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // The reader's own limit, in its own words.
  auto huge = p.s.mail_facts().html_original("acct", "c", "huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "HTML exceeds reader limit");
}

}  // namespace impostor_test
}  // namespace impostor_facts_test
}  // namespace orvel_store
