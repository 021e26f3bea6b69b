#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace page_addresses_test {

using orvel_api::mail::Person;
using testing::kNow;
using testing::Mail;
using testing::Pages;

projection::Page address_page(const std::vector<std::string>& ids, const std::string& account = "acct") {
  projection::Page out;
  for (const auto& id : ids) {
    orvel_api::mail::Card card;
    card.account = account;
    card.id = id;
    out.emplace_back(std::move(card), false);
  }
  return out;
}

struct AddressProfile : Pages {
  // A recipient of message `entry`.
  void to(const std::string& entry, const std::string& role, int ordinal, const std::string& name,
          std::optional<std::string> endpoint) {
    auto r = c.execute("INSERT INTO recipients VALUES('acct',?1,?2,?3,?4,?5)", entry, role, ordinal,
                       name, endpoint);
    ASSERT_TRUE(r) << r.error().message();
  }

  projection::Addresses of(const std::string& id) {
    auto r = s.read_model().page_addresses(address_page({id}));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_EQ(r->size(), 1u);
    return (*r)[{"acct", id}];
  }
};

Person who(std::string name, std::optional<std::string> address) {
  return Person{std::move(name), std::move(address)};
}

TEST(StorePageAddresses, EmptyPageMakesNoQuery) {
  AddressProfile p;
  auto seen = testing::statements_of(p.s, [&] {
    auto r = p.s.read_model().page_addresses({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  });
  EXPECT_TRUE(seen.empty());
}

TEST(StorePageAddresses, EveryConversationHasAnEntry) {
  AddressProfile p;
  p.thread("a", kNow - 1000);
  auto r = p.s.read_model().page_addresses(address_page({"a", "missing"}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(((*r)[{"acct", "missing"}]), projection::Addresses{});
  EXPECT_EQ(((*r)[{"acct", "a"}].authors), (std::vector<Person>{who("Ann", "ann@example.com")}));
  EXPECT_EQ(((*r)[{"acct", "a"}].boxes), (std::vector<std::string>{"acct:inbox"}));
}

TEST(StorePageAddresses, AuthorsInOrderOfFirstMessageUpTo64) {
  AddressProfile p;
  p.conversation("c", kNow);
  p.run("BEGIN");
  // 70 senders, the 0th writing last as well; an address-less sender is
  // grouped by name; addresses that differ in case are two senders.
  for (int i = 0; i < 70; ++i)
    p.mail({.id = "m" + std::to_string(i), .conversation = "c", .date = kNow - 100000 + i,
            .author = "P" + std::to_string(i), .endpoint = "p" + std::to_string(i) + "@x.org"});
  p.mail({.id = "again", .conversation = "c", .date = kNow, .author = "P0", .endpoint = "p0@x.org"});
  p.run("COMMIT");
  auto a = p.of("c");
  ASSERT_EQ(a.authors.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a.authors[i].address, "p" + std::to_string(i) + "@x.org");

  AddressProfile q;
  q.conversation("c", kNow);
  q.mail({.id = "1", .conversation = "c", .date = kNow - 5, .author = "Bob", .endpoint = "bob@x.org"});
  q.mail({.id = "2", .conversation = "c", .date = kNow - 4, .author = "Bob", .endpoint = "BOB@x.org"});
  auto r = q.c.execute(
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "VALUES('acct','3','c','Nobody',NULL,?1,'',0,0),('acct','4','c','Nobody',NULL,?2,'',0,0)",
      kNow - 3, kNow - 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(q.of("c").authors,
            (std::vector<Person>{who("Bob", "bob@x.org"), who("Bob", "BOB@x.org"),
                                 who("Nobody", std::nullopt)}));
}

TEST(StorePageAddresses, DraftsAndRecipients) {
  AddressProfile p;
  // A real message from Ann and a newer draft of the person's.
  p.conversation("c", kNow);
  p.mail({.id = "real", .conversation = "c", .date = kNow - 10});
  p.mail({.id = "draft", .conversation = "c", .date = kNow, .boxes = {"acct:drafts"}, .author = "Me",
          .endpoint = "me@example.com"});
  p.to("real", "cc", 0, "Cy", "cy@x.org");
  p.to("real", "to", 1, "Bea", "bea@x.org");
  p.to("real", "to", 0, "Al", std::nullopt);
  p.to("draft", "to", 0, "Dee", "dee@x.org");
  auto a = p.of("c");
  EXPECT_EQ(a.authors, (std::vector<Person>{who("Ann", "ann@example.com")}));
  // The newest non-draft message's recipients, to before cc, by ordinal.
  EXPECT_EQ(a.recipients, (std::vector<Person>{who("Al", std::nullopt), who("Bea", "bea@x.org"),
                                               who("Cy", "cy@x.org")}));
  EXPECT_EQ(a.first_to, who("Al", std::nullopt));
  EXPECT_TRUE(a.sent_to.empty());
  EXPECT_EQ(a.boxes, (std::vector<std::string>{"acct:drafts", "acct:inbox"}));

  // Drafts only: the drafts' authors and the newest draft's recipients.
  p.conversation("d", kNow);
  p.mail({.id = "d1", .conversation = "d", .date = kNow, .boxes = {"acct:drafts"}, .author = "Me",
          .endpoint = "me@example.com"});
  p.to("d1", "cc", 0, "Dee", "dee@x.org");
  auto d = p.of("d");
  EXPECT_EQ(d.authors, (std::vector<Person>{who("Me", "me@example.com")}));
  EXPECT_EQ(d.recipients, (std::vector<Person>{who("Dee", "dee@x.org")}));
  EXPECT_EQ(d.first_to, std::nullopt);  // no "to" of ordinal 0
}

TEST(StorePageAddresses, RecipientsAndSentToStopAt16ToFirst) {
  AddressProfile p;
  p.conversation("c", kNow);
  p.mail({.id = "in", .conversation = "c", .date = kNow - 10});
  p.mail({.id = "out", .conversation = "c", .date = kNow - 20, .boxes = {"acct:sent"}, .author = "Me",
          .endpoint = "me@example.com"});
  p.run("BEGIN");
  for (int i = 0; i < 10; ++i) {
    for (const std::string entry : {"in", "out"}) {
      p.to(entry, "cc", i, "cc" + std::to_string(i), "cc" + std::to_string(i) + "@x.org");
      p.to(entry, "to", i, "to" + std::to_string(i), "to" + std::to_string(i) + "@x.org");
    }
  }
  p.run("COMMIT");
  auto a = p.of("c");
  for (const auto* list : {&a.recipients, &a.sent_to}) {
    ASSERT_EQ(list->size(), 16u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*list)[i].name, "to" + std::to_string(i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ((*list)[10 + i].name, "cc" + std::to_string(i));
  }
  // The first message (the sent one) gives the first to recipient.
  EXPECT_EQ(a.first_to, who("to0", "to0@x.org"));
}

TEST(StorePageAddresses, BoxesStopAt256AndCountPendingChanges) {
  AddressProfile p;
  p.run("BEGIN");
  for (int i = 0; i < 300; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "acct:l%03d", i);
    auto r = p.c.execute("INSERT INTO collections VALUES('acct',?1,?1,'')", std::string(id));
    ASSERT_TRUE(r) << r.error().message();
  }
  p.conversation("c", kNow);
  p.mail({.id = "m", .conversation = "c", .date = kNow});
  p.run("INSERT INTO memberships SELECT 'acct','m',id FROM collections WHERE id LIKE 'acct:l%'");
  p.run("COMMIT");
  auto many = p.of("c").boxes;
  ASSERT_EQ(many.size(), 256u);
  EXPECT_EQ(many.front(), "acct:inbox");
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));

  AddressProfile q;
  q.thread("c", kNow);
  // A queued archive takes the conversation out of the inbox at once.
  q.run("INSERT INTO ops(id,a,conversation,verb,state) VALUES(1,'acct','c','archive','queued');"
        "INSERT INTO patches VALUES('acct',1,'c.1','acct:inbox',1,0),('acct',1,'c.1','acct:archive',0,1)");
  EXPECT_EQ(q.of("c").boxes, (std::vector<std::string>{"acct:archive"}));
  // An active write job's box patch with a true desired value adds its mailbox.
  q.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'c.1','c','move','',"
        "'handed');INSERT INTO write_patch VALUES(1,'box:acct:trash',0,1),(1,'box:acct:archive',1,0)");
  EXPECT_EQ(q.of("c").boxes, (std::vector<std::string>{"acct:trash"}));
  // Write jobs alone.
  q.run("UPDATE ops SET state='applied'");
  EXPECT_EQ(q.of("c").boxes, (std::vector<std::string>{"acct:inbox", "acct:trash"}));
}

TEST(StorePageAddresses, FiveStatementsOfKeyedLookups) {
  for (const int pending : {0, 1, 2, 3}) {
    SCOPED_TRACE(pending);
    AddressProfile p;
    for (int i = 0; i < 40; ++i) p.thread("q" + std::to_string(i), kNow - i * 1000);
    if (pending & 1)
      p.run("INSERT INTO ops(id,a,conversation,verb,state) VALUES(1,'acct','q1','archive','queued');"
            "INSERT INTO patches VALUES('acct',1,'q1.1','acct:inbox',1,0)");
    if (pending & 2)
      p.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
            "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'q2.1','q2','move',"
            "'','queued');INSERT INTO write_patch VALUES(1,'box:acct:trash',0,1)");
    std::vector<std::string> ids;
    for (int i = 0; i < 40; i += 3) ids.push_back("q" + std::to_string(i));
    auto seen = testing::statements_of(p.s, [&] {
      auto r = p.s.read_model().page_addresses(address_page(ids));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), ids.size());
    });
    std::vector<std::string> keyed;
    for (const auto& sql : seen)
      if (sql.starts_with("WITH keys")) keyed.push_back(sql);
    EXPECT_EQ(keyed.size(), 5u);
    for (const auto& sql : keyed) EXPECT_EQ(testing::full_scans(p.s, sql), std::vector<std::string>{});
  }
}

TEST(StoreScopeBox, MailboxOfAShownAccount) {
  AddressProfile p;
  auto inbox = p.s.read_model().scope_box("acct:inbox");
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(*inbox, (projection::ScopeBox{"acct", "Inbox", "inbox", "imap"}));
  auto none = p.s.read_model().scope_box("acct:nothing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  // A demonstration mailbox is not shown while a real account exists.
  p.run("INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox')");
  auto hidden = p.s.read_model().scope_box("demo:inbox");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(*hidden, std::nullopt);
}

TEST(StoreScopeBox, ShownNamesAndRetiredLabels) {
  AddressProfile p;
  p.run("INSERT INTO accounts VALUES('g','Gmail','google','Me','me@gmail.com',0.5,'labels',1);"
        "INSERT INTO collections VALUES('g','g:g:l:CATEGORY_PERSONAL','CATEGORY_PERSONAL','custom'),"
        "('g','g:g:l:MY_LABEL','MY_LABEL','custom'),('g','g:g:l:SOME_LABEL','SOME_LABEL','archive'),"
        "('g','g:g:l:Label_7','Receipts','custom'),('g','g:g:l:Label_8','Old','custom'),"
        "('acct','acct:cat','CATEGORY_PERSONAL','custom'),('acct','acct:in2','Incoming','inbox')");
  struct Case {
    std::string id;
    std::optional<std::string> shown;  // none: no scope
  };
  const std::vector<Case> cases = {
      {"g:g:l:CATEGORY_PERSONAL", "Primary"},
      {"acct:cat", "CATEGORY_PERSONAL"},  // not a Gmail account
      {"g:g:l:MY_LABEL", "MY_LABEL"},     // a custom label keeps its capitals
      {"g:g:l:SOME_LABEL", "Some label"},
      {"g:g:l:Label_7", "Receipts"},
      {"acct:in2", "Incoming"},
      {"g:g:l:Label_8", "Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = p.s.read_model().scope_box(c.id);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.shown.has_value());
    if (c.shown) { EXPECT_EQ((*got)->name, *c.shown); }
  }
  // A retired label names no scope.
  p.run("CREATE TABLE IF NOT EXISTS retired_google_label(a TEXT,id TEXT,PRIMARY KEY(a,id));"
        "INSERT INTO retired_google_label VALUES('g','g:g:l:Label_8')");
  auto retired = p.s.read_model().scope_box("g:g:l:Label_8");
  ASSERT_TRUE(retired) << retired.error().message();
  EXPECT_EQ(*retired, std::nullopt);
}

}  // namespace page_addresses_test
}  // namespace orvel_store
