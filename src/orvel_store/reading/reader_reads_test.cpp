#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_store {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace reader_reads_test {
namespace reader_reads_test {

using testing::kNow;
using testing::Mail;
using testing::Pages;

std::string nth(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%02d", i);
  return buf;
}

// Conversation "c" of `n` messages m00 ... oldest first, the listed ones
// unread; ties in date when `same_date`.
struct Talk : Pages {
  Talk(int n, std::vector<int> unread = {}, bool same_date = false) {
    conversation("c", kNow);
    for (int i = 0; i < n; ++i) {
      const bool u = std::find(unread.begin(), unread.end(), i) != unread.end();
      mail({.id = nth(i), .conversation = "c", .date = same_date ? kNow : kNow - n + i, .unread = u});
    }
  }
};

TEST(StoreReaderReads, GoogleFocusPicksTheNewestUnreadAndAnOlderBoundary) {
  struct Case {
    const char* name;
    int messages;
    std::vector<int> unread;
    bool same_date;
    std::optional<Focus> want;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, false, std::nullopt},
      {"one message", 1, {}, false, Focus{"m00", std::nullopt}},
      {"17 read", 17, {}, false, Focus{"m16", "m00"}},
      {"16 read: no boundary", 16, {}, false, Focus{"m15", std::nullopt}},
      {"unread before newer read ones", 20, {3}, false, Focus{"m03", std::nullopt}},
      {"newest unread", 20, {3, 18}, false, Focus{"m18", "m02"}},
      {"same dates: greater id", 3, {}, true, Focus{"m02", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Talk p(c.messages, c.unread, c.same_date);
    auto focus = p.s.reader_reads().google_focus("acct", "c");
    ASSERT_TRUE(focus) << focus.error().message();
    EXPECT_EQ(*focus, c.want);
  }
}

TEST(StoreReaderReads, ReadyCountsMessagesWithNothingLeftToFetch) {
  Talk p(4);
  p.run(
      "INSERT INTO parts VALUES('acct','m00','1','text/plain',NULL,5,1,X'6869','hi'),"
      // still to fetch
      "('acct','m01','1','text/plain',NULL,5,1,NULL,NULL),"
      // not downloadable: nothing to wait for
      "('acct','m02','1','text/plain',NULL,5,0,NULL,NULL),"
      // an attached file still to fetch counts too
      "('acct','m03','1','text/plain',NULL,5,1,X'6869','hi'),"
      "('acct','m03','2','application/pdf','a.pdf',5,1,NULL,NULL)");
  p.mail({.id = "bare", .conversation = "c", .date = kNow});  // no parts at all
  auto ready = p.s.reader_reads().reader_ready("acct", "c");
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(*ready, 3u);  // m00, m02 and bare
  auto none = p.s.reader_reads().reader_ready("acct", "nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(StoreReaderReads, PartMetadataByIdWithFilesAndStoredBytes) {
  Talk p(1);
  p.run(
      "INSERT INTO parts VALUES('acct','m00','2','application/pdf','a.pdf',900,1,NULL,NULL),"
      "('acct','m00','1','text/plain',NULL,5,1,X'6869','hi'),"
      "('acct','m00','3','image/png','b.png',4,1,X'41424344',NULL)");
  auto parts = p.s.reader_reads().part_metadata("acct", "m00");
  ASSERT_TRUE(parts) << parts.error().message();
  using orvel_api::mail::PartMeta;
  EXPECT_EQ(*parts, (std::vector<PartMeta>{{"1", "text/plain", 5, false, true},
                                           {"2", "application/pdf", 900, true, false},
                                           {"3", "image/png", 4, true, true}}));
  auto none = p.s.reader_reads().part_metadata("acct", "nothing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A negative recorded size reads as 0 rather than failing the message page.
  p.run("UPDATE parts SET size=-1 WHERE id='2'");
  parts = p.s.reader_reads().part_metadata("acct", "m00");
  ASSERT_TRUE(parts);
  EXPECT_EQ((*parts)[1].bytes, 0u);
}

TEST(StoreReaderReads, MembersOldestFirstTitleAndDate) {
  Talk p(3, {}, true);
  auto members = p.s.reader_reads().member_ids("acct", "c");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<std::string>{"m00", "m01", "m02"}));  // one date: by id
  auto empty = p.s.reader_reads().member_ids("acct", "nothing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto date = p.s.reader_reads().entry_date("acct", "m01");
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, std::optional<std::int64_t>(kNow));
  auto no_date = p.s.reader_reads().entry_date("acct", "nothing");
  ASSERT_TRUE(no_date);
  EXPECT_EQ(*no_date, std::nullopt);
  auto title = p.s.reader_reads().conversation_title("acct", "c");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->has_value());
  auto no_title = p.s.reader_reads().conversation_title("acct", "nothing");
  ASSERT_TRUE(no_title);
  EXPECT_EQ(*no_title, std::nullopt);
}

TEST(StoreReaderReads, CutTextDomainAndMarkup) {
  Talk p(2);
  p.run(
      "INSERT INTO parts VALUES('acct','m00','1','text/plain',NULL,5000,1,X'6869','h\xC3\xA9llo');"
      "INSERT INTO part_cut VALUES('acct','m00','1');"
      "INSERT INTO mail_auth VALUES('acct','m00','shop.example'),('acct','m01','');"
      "INSERT INTO mail_markup VALUES('acct','m00',1,'TrackAction',NULL,'https://t.example/x',"
      "'t.example'),('acct','m00',0,'Order',NULL,NULL,NULL)");
  auto cut = p.s.reader_reads().text_cut("acct", "m00");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, (orvel_api::reader::TextCut{"1", 6, 5000}));  // bytes, not characters
  auto no_cut = p.s.reader_reads().text_cut("acct", "m01");
  ASSERT_TRUE(no_cut);
  EXPECT_FALSE(*no_cut);

  auto domain = p.s.reader_reads().authenticated_domain("acct", "m00");
  ASSERT_TRUE(domain);
  EXPECT_EQ(*domain, "shop.example");
  for (const char* entry : {"m01", "absent"}) {
    auto none = p.s.reader_reads().authenticated_domain("acct", entry);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << entry;
  }

  auto facts = p.s.reader_reads().markup("acct", "m00");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(*facts, (std::vector<MarkupFact>{
                        {"Order", std::nullopt, std::nullopt, std::nullopt},
                        {"TrackAction", std::nullopt, "https://t.example/x", "t.example"}}));
  auto no_facts = p.s.reader_reads().markup("acct", "m01");
  ASSERT_TRUE(no_facts);
  EXPECT_TRUE(no_facts->empty());
}

TEST(StoreReaderReads, MessageHeadersFromTheComposedHeaders) {
  using orvel_api::reader::MessageHeaders;
  struct Case {
    const char* name;
    const char* mid;
    const char* reply_to;
    std::optional<std::string> unsub;
    std::optional<std::string> delivered_to;
    std::optional<MessageHeaders> want;  // none: Invalid "invalid header list"
  };
  const std::vector<Case> cases = {
      {"plain id", "a@b", "[]", std::nullopt, std::nullopt,
       MessageHeaders{"<a@b>", {}, std::nullopt, std::nullopt}},
      {"brackets stripped to one pair", "<<a@b>>", "[\"x@y\",\"z@w\"]", "<mailto:u@x>", "[]",
       MessageHeaders{"<a@b>", {"x@y", "z@w"}, "<mailto:u@x>", std::vector<std::string>{}}},
      {"empty id and reply-to", "", "", std::nullopt, "[\"me@x\"]",
       MessageHeaders{std::nullopt, {}, std::nullopt, std::vector<std::string>{"me@x"}}},
      {"reply-to not a list", "a", "x@y", std::nullopt, std::nullopt, std::nullopt},
      {"delivered-to not texts", "a", "[]", std::nullopt, "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Talk p(1);
    auto r = p.c.execute(
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,delivered_to) "
        "VALUES('acct','m00',?1,'',?2,'',?3,?4)",
        c.mid, c.reply_to, c.unsub, c.delivered_to);
    ASSERT_TRUE(r) << r.error().message();
    auto h = p.s.reader_reads().message_headers("acct", "m00");
    if (!c.want) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), "invalid header list");
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, *c.want);
  }
  Talk p(1);
  auto none = p.s.reader_reads().message_headers("acct", "m00");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, MessageHeaders{});
}

TEST(StoreReaderReads, OwnAddressAndIdentities) {
  Pages p;
  p.run(
      "INSERT INTO accounts VALUES('bare','Bare','imap','Nobody',NULL,0,'folders',1),"
      "('g','G','google','Gee','gee@gmail.com',0,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c.json','cred-g');"
      "INSERT INTO send_as VALUES('g','gee@gmail.com','Gee',1,1),('g','Alias@work.example','',0,1),"
      "('g','b@other.example','B',0,0);"
      "INSERT INTO send_as_signature VALUES('g','b@other.example','<b>sig</b>')");
  auto own = p.s.reader_reads().own_address("acct");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "me@example.com");
  auto bare = p.s.reader_reads().own_address("bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare);
  EXPECT_FALSE(p.s.reader_reads().own_address("nobody"));
  EXPECT_FALSE(p.s.account_book().identities("nobody"));

  using orvel_source::SendAs;
  auto imap = p.s.account_book().identities("acct");
  ASSERT_TRUE(imap) << imap.error().message();
  EXPECT_EQ(*imap, (std::vector<SendAs>{{"me@example.com", "Me", true, true, "", ""}}));
  auto none = p.s.account_book().identities("bare");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::vector<SendAs> provider = {{"gee@gmail.com", "Gee", true, true, "", ""},
                                        {"Alias@work.example", "", false, true, "", ""},
                                        {"b@other.example", "B", false, false, "<b>sig</b>", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    std::vector<SendAs> want;
  };
  const std::vector<Case> cases = {
      {"provider order", std::nullopt, provider},
      {"chosen unverified alias changes nothing", "B@OTHER.example", provider},
      {"chosen verified alias leads",
       "alias@WORK.example",
       {{"Alias@work.example", "", true, true, "", ""},
        {"gee@gmail.com", "Gee", false, true, "", ""},
        {"b@other.example", "B", false, false, "<b>sig</b>", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.run("DELETE FROM default_from");
    if (c.chosen) {
      auto r = p.c.execute("INSERT INTO default_from VALUES('g',?1)", *c.chosen);
      ASSERT_TRUE(r) << r.error().message();
    }
    auto ids = p.s.account_book().identities("g");
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c.want);
  }
}

TEST(StoreReaderReads, HtmlBundleOfAStoredHtmlPart) {
  Talk p(3);
  p.conversation("other", kNow);
  p.run(
      "INSERT INTO parts VALUES('acct','m00','1','text/plain',NULL,5,1,X'6869','hi'),"
      "('acct','m00','2','text/html',NULL,20,1,X'3C703E68C3A93C2F703E','x'),"
      "('acct','m00','3','image/png',NULL,3,1,X'010203',NULL),"
      "('acct','m00','4','image/gif',NULL,3,1,NULL,NULL),"
      "('acct','m01','1','text/html',NULL,20,1,X'3C703E68E93C2F703E','x'),"
      "('acct','m02','1','text/html',NULL,20,1,NULL,NULL);"
      "INSERT INTO mime_descriptor VALUES('acct','m00','2','utf-8',NULL),"
      "('acct','m00','3',NULL,'logo@x'),('acct','m00','4',NULL,'late@x');"
      "INSERT INTO mime_descriptor VALUES('acct','m01','1','iso-8859-1',NULL)");
  using orvel_api::mail::HtmlBody;
  struct Case {
    const char* name;
    const char* conversation;
    const char* entry;
    bool images;
    std::optional<HtmlBody> want;
  };
  const std::vector<Case> cases = {
      {"utf-8 with its stored images", "c", "m00", true,
       HtmlBody{"<p>h\xC3\xA9</p>", {{"logo@x", "image/png", orvel_api::bytes::Bytes{1, 2, 3}}},
                false}},
      {"without images", "c", "m00", false, HtmlBody{"<p>h\xC3\xA9</p>", {}, false}},
      {"latin-1", "c", "m01", false, HtmlBody{"<p>h\xC3\xA9</p>", {}, false}},
      {"not stored yet", "c", "m02", true, std::nullopt},
      {"another conversation", "other", "m00", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = p.s.reader_reads().html_bundle("acct", c.conversation, c.entry, {.inline_images = c.images});
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.want);
  }
  // Without a descriptor the part's character set was never known.
  p.run("DELETE FROM mime_descriptor WHERE entry='m01'");
  auto legacy = p.s.reader_reads().html_bundle("acct", "c", "m01", {});
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(*legacy);
  EXPECT_TRUE((*legacy)->legacy_metadata);
  EXPECT_EQ((*legacy)->html, "<p>h\xEF\xBF\xBD</p>");
}

}  // namespace reader_reads_test
}  // namespace reader_reads_test
}  // namespace orvel_store
