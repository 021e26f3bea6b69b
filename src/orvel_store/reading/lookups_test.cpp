#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
namespace lookups_test {

using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;

TEST(StoreLookups, MessageSizeAndConversation) {
  Pages p;
  p.thread("c", kNow);
  p.mail({.id = "sized", .conversation = "c", .date = kNow + 1});
  p.run("UPDATE entries SET size_estimate=4096 WHERE id='sized'");
  auto sized = p.s.reader_reads().message_size("acct", "sized");
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ(*sized, 4096u);
  for (const char* id : {"c.1", "unknown"}) {
    auto none = p.s.reader_reads().message_size("acct", id);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt) << id;
  }
  auto conv = p.s.reader_reads().entry_conversation("acct", "sized");
  ASSERT_TRUE(conv);
  EXPECT_EQ(*conv, "c");
  auto gone = p.s.reader_reads().entry_conversation("acct", "unknown");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(StoreLookups, MissingPartsListBodyPartsStillToFetch) {
  Pages p;
  p.thread("c", kNow);
  p.mail({.id = "m2", .conversation = "c", .date = kNow + 1});
  p.thread("other", kNow);
  p.run("INSERT INTO parts VALUES"
        "('acct','c.1','1','text/html',NULL,10,1,NULL,NULL),"
        "('acct','c.1','2','text/plain',NULL,10,1,NULL,NULL),"
        "('acct','c.1','3','application/pdf','a.pdf',10,1,NULL,NULL),"
        "('acct','c.1','4','text/calendar',NULL,10,0,NULL,NULL),"
        "('acct','c.1','5','image/png',NULL,10,1,x'00',NULL),"
        "('acct','m2','1','text/plain',NULL,10,1,x'00','stored')");
  auto parts = p.s.reader_reads().missing_parts("acct", "c", "c.1");
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(*parts, (std::vector<std::string>{"2", "1"}));
  auto stored = p.s.reader_reads().missing_parts("acct", "c", "m2");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  for (const char* entry : {"other.1", "unknown"}) {
    auto refused = p.s.reader_reads().missing_parts("acct", "c", entry);
    ASSERT_FALSE(refused) << entry;
    EXPECT_EQ(refused.error().message(), "message not in conversation");
  }
  auto missing = p.s.reader_reads().missing_in_conversation("acct", "c");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 1);  // c.1 once, though two of its parts are missing
}

// A message of very many text parts: one read fetches the first 32, by
// section number.
TEST(StoreLookups, MissingPartsAreBoundedPerRead) {
  Pages p;
  p.thread("c", kNow);
  p.run("BEGIN");
  for (int n = 40; n >= 1; --n)
    ASSERT_TRUE(p.c.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) "
                            "VALUES('acct','c.1',?1,'text/plain',NULL,4,1)",
                            std::to_string(n) + ":text/plain:7bit:utf-8"));
  p.run("COMMIT");
  std::vector<std::string> first;
  for (int n = 1; n <= 32; ++n) first.push_back(std::to_string(n) + ":text/plain:7bit:utf-8");
  auto parts = p.s.reader_reads().missing_parts("acct", "c", "c.1");
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(*parts, first);
}

TEST(StoreLookups, NewestMessagePrefersMessagesOverDrafts) {
  Pages p;
  p.conversation("c", kNow);
  p.mail({.id = "a", .conversation = "c", .date = kNow - 10, .author = "Ann"});
  p.mail({.id = "b", .conversation = "c", .date = kNow - 10, .author = "Bea",
          .endpoint = "bea@example.com"});
  p.mail({.id = "z", .conversation = "c", .date = kNow, .boxes = {"acct:drafts"}, .author = "Me"});
  p.conversation("drafts", kNow);
  p.mail({.id = "d1", .conversation = "drafts", .date = kNow - 5, .boxes = {"acct:drafts"}});
  p.mail({.id = "d2", .conversation = "drafts", .date = kNow - 4, .boxes = {"acct:drafts"}});
  p.run("INSERT INTO imap_snippet VALUES('acct','b','snippet of b');"
        "INSERT INTO parts VALUES('acct','b','1','text/html',NULL,10,1,NULL,'<p>html'),"
        "('acct','b','2','text/plain',NULL,10,1,NULL,'plain');"
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) "
        "VALUES('acct','b','<b@x>','[]','[]','s','<https://list.example/u>',1)");

  auto newest = p.s.read_model().newest_message("acct", "c");
  ASSERT_TRUE(newest) << newest.error().message();
  ASSERT_TRUE(*newest);
  EXPECT_EQ((*newest)->id, "b");  // the same date: the larger id
  EXPECT_EQ((*newest)->from, (orvel_api::mail::Person{"Bea", "bea@example.com"}));
  EXPECT_EQ((*newest)->preview, "snippet of b");
  EXPECT_EQ((*newest)->text, "plain");
  EXPECT_EQ((*newest)->unsubscribe,
            (orvel_api::mail::Unsubscribe{.https = {"https://list.example/u"}, .one_click = true}));

  auto drafts = p.s.read_model().newest_message("acct", "drafts");
  ASSERT_TRUE(drafts);
  ASSERT_TRUE(*drafts);
  EXPECT_EQ((*drafts)->id, "d2");
  EXPECT_EQ((*drafts)->text, std::nullopt);
  EXPECT_EQ((*drafts)->unsubscribe, std::nullopt);

  auto unknown = p.s.read_model().newest_message("acct", "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(StoreLookups, PendingChangeProbes) {
  Pages p;
  p.run("INSERT INTO accounts VALUES('b','B','imap','Me',NULL,0,'folders',1)");
  p.thread("c", kNow);
  auto none = p.s.read_model().has_queued_ops(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  p.run("INSERT INTO ops(id,a,conversation,verb,state) VALUES(1,'b','x','archive','queued')");
  struct Case {
    std::optional<std::string_view> account;
    bool want;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"b", true}, Case{"acct", false}}) {
    auto q = p.s.read_model().has_queued_ops(c.account);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.want) << c.account.value_or("(all)");
  }

  p.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'c.1','c','read','',"
        "'queued')");
  for (const char* state : {"queued", "handed", "sending", "waiting", "accepted", "uncertain"}) {
    ASSERT_TRUE(p.c.execute("UPDATE write_job SET state=?1", state));
    auto a = p.s.read_model().has_active_writes();
    ASSERT_TRUE(a);
    EXPECT_TRUE(*a) << state;
  }
  for (const char* state : {"applied", "satisfied", "conflict", "rejected", "gone", "canceled"}) {
    ASSERT_TRUE(p.c.execute("UPDATE write_job SET state=?1", state));
    auto a = p.s.read_model().has_active_writes();
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a) << state;
  }
}

}  // namespace lookups_test
}  // namespace orvel_store
