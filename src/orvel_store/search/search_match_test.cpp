// Finding a search text inside one conversation, on a real profile: the
// groups of the text, the messages that meet them and their spans.

#include <gtest/gtest.h>

#include "orvel_api/list_search.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/search/search_match.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace {

using orvel_api::list::MessageMatch;
using Spans = std::vector<search::Span>;

// Conversation c1 of four messages, oldest first:
//   m1 Ann Lee <ann@acme.test>, a plain text part;
//   m2 Bob, its body never fetched: only the preview;
//   m3 Zoë Ann, an HTML part before an attached plain text file;
//   m4 Carl <carl@ann.test>, a plain text part.
// c2 holds one more message that a find in c1 never sees.
struct Conversation : testing::StartedProfile {
  Conversation()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me','me@home.org',0,'folders',1);"
            "INSERT INTO conversations VALUES('acct','c1','Bills',4,'People',0),"
            "('acct','c2','Other',5,'People',0);"
            "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
            "VALUES('acct','m1','c1','Ann Lee','ann@acme.test',1,'see the invoice',0,0),"
            "('acct','m2','c1','Bob','bob@acme.test',2,'the receipt total',0,0),"
            "('acct','m3','c1','Zoë Ann','zoe@x.test',3,'receipt',0,0),"
            "('acct','m4','c1','Carl','carl@ann.test',4,'nothing',0,0),"
            "('acct','o1','c2','Ann','ann@acme.test',5,'invoice total',0,0);"
            "INSERT INTO parts VALUES('acct','m1','1','text/plain',NULL,9,1,NULL,'Invoice total: 40'),"
            "('acct','m3','1','text/plain','bill.txt',9,1,NULL,'invoice total attached'),"
            "('acct','m3','2','text/html',NULL,9,1,NULL,'just a receipt'),"
            "('acct','m4','1','text/plain',NULL,9,1,NULL,'nothing here');") {}

  std::vector<MessageMatch> find(std::string_view text) {
    auto r = s.searcher().conversation_find("acct", "c1", search::parse(text, 0, 0));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<MessageMatch>{};
  }
};

TEST(ConversationFind, GroupsOfTheText) {
  using search::FindTerm;
  struct Case {
    std::string_view text;
    std::vector<std::vector<FindTerm>> want;
  };
  const Case cases[] = {
      {"invoice OR receipt total",
       {{{"invoice", true}, {"receipt", true}}, {{"total", true}}}},
      {"from:ann", {{{"ann", false}}}},
      {"ann OR from:bob", {{{"ann", true}, {"bob", false}}}},
      {"to:bob subject:bills", {}},
      {"?! total", {{{"total", true}}}},
      {"?!", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(search::find_groups(search::parse(c.text, 0, 0)), c.want);
  }
}

TEST(ConversationFind, MessagesThatMeetEveryGroup) {
  Conversation p;
  struct Case {
    std::string_view text;
    std::vector<MessageMatch> want;
  };
  const Case cases[] = {
      // m1 in its text; m2 in its preview, so nothing of its text is listed.
      {"invoice OR receipt total",
       {{"m1", {}, {{0, 7}, {8, 13}}, true}, {"m2", {}, {}, false}}},
      // A from: value is looked for in the author alone; an address match
      // marks the whole name (m4).
      {"from:ann", {{"m1", {{0, 3}}, {}, true}, {"m3", {{5, 8}}, {}, true},
                    {"m4", {{0, 4}}, {}, true}}},
      // The first part without a file name is m3's text, plain or not.
      {"receipt", {{"m2", {}, {}, false}, {"m3", {}, {{7, 14}}, true}}},
      {"invoice total", {{"m1", {}, {{0, 7}, {8, 13}}, true}}},
      {"\"invoice total\"", {{"m1", {}, {{0, 13}}, true}}},
      {"ann receipt", {{"m3", {{5, 8}}, {{7, 14}}, true}}},
      {"?!", {}},
      {"to:bob", {}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p.find(c.text), c.want);
  }
}

TEST(ConversationFind, SpansAreSortedWithoutDuplicates) {
  Conversation p;
  // Both alternatives mark the same word of the text; "inv" also its start.
  EXPECT_EQ(p.find("invoice OR invoice OR inv"),
            (std::vector<MessageMatch>{{"m1", {}, {{0, 3}, {0, 7}}, true}}));
  auto other = p.s.searcher().conversation_find("acct", "nowhere", search::parse("ann", 0, 0));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace orvel_store

namespace orvel_store {
namespace {

using testing::kNow;

// c1 "Budget": c1.1 and c1.2 (the newest, with recipients and headers);
// c2 "Lunch": c2.1 between them; c3: c3.1 without the word.
struct Messages : testing::Pages {
  Messages() {
    conversation("c1", kNow - 1, "Budget");
    mail({.id = "c1.1", .conversation = "c1", .date = kNow - 3, .preview = "budget draft"});
    mail({.id = "c1.2", .conversation = "c1", .date = kNow - 1, .unread = true,
          .preview = "budget final"});
    conversation("c2", kNow - 2, "Lunch");
    mail({.id = "c2.1", .conversation = "c2", .date = kNow - 2, .author = "Bob",
          .endpoint = "bob@example.com", .preview = "lunch budget"});
    conversation("c3", kNow - 4, "Other");
    mail({.id = "c3.1", .conversation = "c3", .date = kNow - 4, .preview = "nothing"});
    run("INSERT INTO recipients VALUES('acct','c1.2','to',0,'Bob','bob@example.com'),"
        "('acct','c1.2','cc',1,'Cat',NULL),('acct','c1.2','bcc',2,'Dan','dan@example.com'),"
        "('acct','c1.2','to',3,'Eve','eve@example.com');"
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES"
        "('acct','c1.2','<abc@x.test>','','[\"r@x.test\"]','Re: Budget')");
    publish();
    index();
  }
  void index() {
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  }

  search::MessagePage hits(std::string_view text, search::MessageQuery q) {
    q.now_ms = kNow;
    if (q.scope.empty()) q.scope = "@inboxes";
    auto r = s.searcher().message_hits(search::parse(text, kNow, 0), q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : search::MessagePage{};
  }
};

std::vector<std::string> ids(const search::MessagePage& page) {
  std::vector<std::string> out;
  for (const auto& h : page.hits) out.push_back(h.message_id);
  return out;
}

TEST(MessageHits, PagesNewestFirst) {
  Messages p;
  struct Case {
    std::string name;
    std::string text;
    search::MessageQuery query;
    std::vector<std::string> want;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"every message", "budget", {.limit = 10}, {"c1.2", "c2.1", "c1.1"}, 3},
      {"one per conversation", "budget", {.limit = 10, .per_conversation = true},
       {"c1.2", "c2.1"}, 2},
      {"after the first", "budget",
       {.after = search::MessagePosition{kNow - 1, "acct", "c1.2"}, .limit = 1}, {"c2.1"}, 3},
      {"after the last", "budget",
       {.after = search::MessagePosition{kNow - 3, "acct", "c1.1"}, .limit = 5}, {}, 3},
      {"no words: every message", "is:read", {.limit = 2}, {"c2.1", "c1.1"}, 3},
      {"an author filter", "from:bob", {.limit = 5}, {"c2.1"}, 1},
      {"nothing", "zebra", {.limit = 5}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = p.hits(c.text, c.query);
    EXPECT_EQ(ids(page), c.want);
    EXPECT_EQ(page.total, c.total);
  }
}

TEST(MessageHits, EqualDatesGoByAccountThenIdDescending) {
  Messages p;
  p.run("INSERT INTO accounts VALUES('zed','Zed','imap','Me','me2@example.com',0.5,'folders',1);"
        "INSERT INTO collections VALUES('zed','zed:inbox','INBOX','inbox')");
  p.conversation("c4", kNow - 5, "Tie");
  p.mail({.id = "c4.a", .conversation = "c4", .date = kNow - 5, .preview = "tie"});
  p.mail({.id = "c4.b", .conversation = "c4", .date = kNow - 5, .preview = "tie"});
  p.conversation("z1", kNow - 5, "Tie", "zed");
  p.mail({.id = "z1.a", .conversation = "z1", .date = kNow - 5, .boxes = {"zed:inbox"},
          .preview = "tie", .account = "zed"});
  p.publish();
  p.index();
  EXPECT_EQ(ids(p.hits("tie", {.limit = 5})), (std::vector<std::string>{"z1.a", "c4.b", "c4.a"}));
  // The larger id is the newest of a conversation whose dates tie.
  EXPECT_EQ(ids(p.hits("tie", {.limit = 5, .per_conversation = true})),
            (std::vector<std::string>{"z1.a", "c4.b"}));
  EXPECT_EQ(ids(p.hits("tie", {.after = search::MessagePosition{kNow - 5, "acct", "c4.b"},
                               .limit = 5})),
            std::vector<std::string>{"c4.a"});
}

TEST(MessageHits, HitsCarryTheirPeopleAndHeaders) {
  Messages p;
  const auto page = p.hits("budget", {.limit = 2});
  ASSERT_EQ(page.hits.size(), 2u);
  using orvel_api::mail::Person;
  const auto& full = page.hits[0];
  EXPECT_EQ(full.conversation_id, "c1");
  EXPECT_EQ(full.account, "acct");
  EXPECT_EQ(full.from, (Person{"Ann", "ann@example.com"}));
  // Blind copies never show.
  EXPECT_EQ(full.to, (std::vector<Person>{{"Bob", "bob@example.com"}, {"Eve", "eve@example.com"}}));
  EXPECT_EQ(full.cc, (std::vector<Person>{{"Cat", std::nullopt}}));
  EXPECT_EQ(full.date_ms, kNow - 1);
  EXPECT_EQ(full.subject, "Re: Budget");
  EXPECT_EQ(full.snippet, "budget final");
  EXPECT_TRUE(full.unread);
  EXPECT_EQ(full.headers.message_id_header, "<abc@x.test>");
  EXPECT_EQ(full.headers.reply_to, std::vector<std::string>{"r@x.test"});
  // Without stored headers: the conversation's title and empty headers.
  const auto& bare = page.hits[1];
  EXPECT_EQ(bare.subject, "Lunch");
  EXPECT_EQ(bare.headers, orvel_api::reader::MessageHeaders{});
  EXPECT_TRUE(bare.to.empty());
}

}  // namespace
}  // namespace orvel_store
