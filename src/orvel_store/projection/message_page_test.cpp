#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace message_page_test {

using testing::kNow;
using testing::kOneDay;
using testing::Mail;
using testing::Pages;

std::string mid(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}

std::vector<std::string> ids(const projection::MessagePage& page) {
  std::vector<std::string> out;
  for (const auto& h : page.headers) out.push_back(h.id);
  return out;
}

std::vector<std::string> span(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(mid(i));
  return out;
}

// A conversation "long" of `n` messages m000 ... oldest first.
struct Long : Pages {
  explicit Long(int n) {
    conversation("long", kNow, "A long talk");
    run("BEGIN");
    for (int i = 0; i < n; ++i) mail({.id = mid(i), .conversation = "long", .date = kNow - n + i});
    run("COMMIT");
  }
};

TEST(StoreMessagePage, ForwardPagesContinueFromTheLastMessage) {
  Long p(450);
  std::optional<std::string> after;
  for (const auto& want : {span(0, 200), span(200, 400), span(400, 450)}) {
    auto page = p.s.read_model().message_page("acct", "long", after, 200);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->title, "A long talk");
    EXPECT_EQ(page->count, 450u);
    EXPECT_EQ(ids(*page), want);
    after = page->headers.back().id;
  }
  for (auto [limit, size] : {std::pair{0u, 1u}, std::pair{500u, 200u}, std::pair{7u, 7u}}) {
    auto page = p.s.read_model().message_page("acct", "long", std::nullopt, limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->headers.size(), size) << limit;
  }
  auto stranger = p.s.read_model().message_page("acct", "long", std::string("not-here"), 200);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->headers.empty());
  EXPECT_EQ(stranger->count, 450u);
}

TEST(StoreMessagePage, TailPagesWalkBackToTheFirstMessage) {
  Long p(450);
  struct Step {
    std::vector<std::string> want;
    bool older;
  };
  std::optional<std::string> before;
  for (const Step& step :
       {Step{span(250, 450), true}, Step{span(50, 250), true}, Step{span(0, 50), false}}) {
    auto page = p.s.read_model().message_page_tail("acct", "long", before, 200);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids(*page), step.want);
    EXPECT_EQ(page->older, step.older);
    EXPECT_EQ(page->count, 450u);
    before = page->headers.front().id;
  }
  // A cursor of another conversation: the first messages, nothing older.
  auto stranger = p.s.read_model().message_page_tail("acct", "long", std::string("nope"), 3);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(ids(*stranger), span(0, 3));
  EXPECT_FALSE(stranger->older);
  // The newest message alone.
  auto last = p.s.read_model().message_page_tail("acct", "long", std::nullopt, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids(*last), span(449, 450));
  EXPECT_TRUE(last->older);
}

TEST(StoreMessagePage, ShortTailAndEqualDates) {
  Pages p;
  p.conversation("c", kNow);
  for (const char* id : {"b", "a", "c"}) p.mail({.id = id, .conversation = "c", .date = kNow});
  auto tail = p.s.read_model().message_page_tail("acct", "c", std::nullopt, 200);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(ids(*tail), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(tail->older);
  auto after = p.s.read_model().message_page("acct", "c", std::string("a"), 200);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"b", "c"}));
  auto before = p.s.read_model().message_page_tail("acct", "c", std::string("c"), 200);
  ASSERT_TRUE(before);
  EXPECT_EQ(ids(*before), (std::vector<std::string>{"a", "b"}));
}

TEST(StoreMessagePage, UnknownAndDemonstrationConversations) {
  Pages p;
  auto unknown = p.s.read_model().message_page("acct", "nope", std::nullopt, 10);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown conversation");
  auto tail = p.s.read_model().message_page_tail("acct", "nope", std::nullopt, 10);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "unknown conversation");

  p.run("INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
        "INSERT INTO collections VALUES('demo','demo:inbox','Inbox','inbox')");
  p.conversation("d", kNow, "demo talk", "demo");
  p.mail({.id = "d1", .conversation = "d", .date = kNow, .boxes = {"demo:inbox"},
          .account = "demo"});
  auto hidden = p.s.read_model().message_page("demo", "d", std::nullopt, 10);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "unknown conversation");
  p.run("DELETE FROM collections WHERE a='acct'; DELETE FROM accounts WHERE id='acct'");
  auto shown = p.s.read_model().message_page("demo", "d", std::nullopt, 10);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(ids(*shown), (std::vector<std::string>{"d1"}));
}

TEST(StoreMessagePage, PendingChangesShowInFlagsAndMailboxes) {
  Pages p;
  p.conversation("c", kNow);
  p.mail({.id = "m", .conversation = "c", .date = kNow, .boxes = {"acct:inbox", "acct:sent"},
          .unread = true});
  const auto header = [&] {
    auto page = p.s.read_model().message_page("acct", "c", std::nullopt, 10);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->headers.at(0) : orvel_api::mail::Header{};
  };
  auto plain = header();
  EXPECT_TRUE(plain.unread);
  EXPECT_FALSE(plain.starred);
  EXPECT_EQ(plain.mailboxes, (std::vector<std::string>{"acct:inbox", "acct:sent"}));

  // A queued archive takes the message out of the inbox.
  p.run("INSERT INTO ops(id,a,conversation,verb,state) VALUES(1,'acct','c','archive','queued');"
        "INSERT INTO patches VALUES('acct',1,'m','acct:inbox',1,0),('acct',1,'m','acct:archive',0,1)");
  EXPECT_EQ(header().mailboxes, (std::vector<std::string>{"acct:archive", "acct:sent"}));

  // An active write job marks it read and starred and files it in trash.
  p.run("INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m','c','read','',"
        "'handed');INSERT INTO write_patch VALUES(1,'unread',1,0),(1,'starred',0,1),"
        "(1,'box:acct:trash',0,1),(1,'box:acct:sent',1,0)");
  auto pending = header();
  EXPECT_FALSE(pending.unread);
  EXPECT_TRUE(pending.starred);
  EXPECT_EQ(pending.mailboxes, (std::vector<std::string>{"acct:archive", "acct:trash"}));

  // Without the queued operation only the write job corrects the memberships.
  p.run("UPDATE ops SET state='applied'");
  EXPECT_EQ(header().mailboxes, (std::vector<std::string>{"acct:inbox", "acct:trash"}));
  p.run("UPDATE write_job SET state='applied'");
  auto settled = header();
  EXPECT_TRUE(settled.unread);
  EXPECT_EQ(settled.mailboxes, (std::vector<std::string>{"acct:inbox", "acct:sent"}));
}

TEST(StoreMessagePage, PeopleBodyFilesAndFacts) {
  Pages p;
  p.conversation("c", kNow);
  p.mail({.id = "m", .conversation = "c", .date = kNow, .author = "Bob",
          .endpoint = "Bob@Example.com", .preview = "short"});
  p.mail({.id = "many", .conversation = "c", .date = kNow + 1});
  p.run("INSERT INTO recipients VALUES('acct','m','to',0,'Me','me@example.com'),"
        "('acct','m','cc',0,'Cy','cy@example.com'),('acct','m','bcc',0,'Di',NULL);"
        "INSERT INTO parts VALUES('acct','m','1','text/html',NULL,10,1,NULL,'<p>hi'),"
        "('acct','m','2','text/plain',NULL,10,0,NULL,NULL),"
        "('acct','m','3','application/pdf','big.pdf',67108865,1,NULL,NULL),"
        "('acct','m','4','application/pdf','fits.pdf',9,1,x'00',NULL);"
        "INSERT INTO attachment_cache VALUES('acct','m','4','c4',67108864,NULL,0);"
        "INSERT INTO invites VALUES('acct','m','Lunch',10,20,'Cafe');"
        "INSERT INTO image_sender VALUES('@example.com',NULL,0);"
        "UPDATE entries SET quote_by='Ann wrote',quote_text='earlier' WHERE id='m'");
  p.run("UPDATE parts SET readable='" + std::string(70000, 'p') + "' WHERE entry='m' AND id='2'");
  p.run("BEGIN");
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(p.c.execute("INSERT INTO recipients VALUES('acct','many','cc',?1,'x',NULL)", i));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(p.c.execute("INSERT INTO recipients VALUES('acct','many','to',?1,'y',NULL)", i));
  p.run("COMMIT");

  auto page = p.s.read_model().message_page("acct", "c", std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->headers.size(), 2u);
  const auto& h = page->headers[0];
  EXPECT_EQ(h.to, (std::vector<orvel_api::mail::Person>{{"Me", "me@example.com"}}));
  EXPECT_EQ(h.cc, (std::vector<orvel_api::mail::Person>{{"Di", std::nullopt},
                                                        {"Cy", "cy@example.com"}}));
  EXPECT_EQ(h.mime, "text/plain");
  ASSERT_TRUE(h.text);
  EXPECT_EQ(h.text->size(), 65536u);
  EXPECT_TRUE(h.clipped);
  EXPECT_FALSE(h.fetchable);
  EXPECT_EQ(h.quoted, (std::pair<std::string, std::string>{"Ann wrote", "earlier"}));
  EXPECT_EQ(h.invite, (orvel_api::mail::Invitation{"Lunch", 10, 20, "Cafe"}));
  EXPECT_TRUE(h.images_allowed);
  EXPECT_EQ(h.arrived_at, "me@example.com");
  ASSERT_EQ(h.parts.size(), 4u);
  EXPECT_TRUE(h.parts[2].attachment);
  EXPECT_TRUE(h.parts[3].cached);
  ASSERT_EQ(h.attachments.size(), 2u);
  EXPECT_EQ(h.attachments[0].name, "big.pdf");
  EXPECT_TRUE(h.attachments[0].too_large);
  EXPECT_FALSE(h.attachments[1].too_large);
  EXPECT_TRUE(h.attachments[1].cached);
  EXPECT_TRUE(h.attachments[1].downloadable);

  const auto& many = page->headers[1];
  EXPECT_EQ(many.cc.size(), 512u);  // the limit applies in role order
  EXPECT_TRUE(many.to.empty());
  EXPECT_EQ(many.mime, std::nullopt);
  EXPECT_FALSE(many.clipped);

  // An encrypted message lists no files; another problem keeps them.
  for (auto [reason, files] : {std::pair{"encrypted", 0u}, std::pair{"unreadable", 2u}}) {
    ASSERT_TRUE(p.c.execute("INSERT OR REPLACE INTO entry_problem(a,entry,reason,tries,next_ms) "
                            "VALUES('acct','m',?1,0,NULL)",
                            std::string(reason)));
    auto again = p.s.read_model().message_page("acct", "c", std::nullopt, 1);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->headers[0].problem, reason);
    EXPECT_EQ(again->headers[0].attachments.size(), files) << reason;
  }
}

// The body is the first plain-text part in section order, numbers taken
// as numbers at every level, else the first part without a file name.
TEST(StoreMessagePage, TheBodyIsTheFirstPartBySectionNumber) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;  // id, mime
    std::string body;                                       // the id of the part shown
  };
  std::vector<std::pair<std::string, std::string>> twelve;
  for (int n = 12; n >= 1; --n) twelve.emplace_back(std::to_string(n) + ":text/plain:7bit:utf-8", "text/plain");
  const std::vector<Case> cases = {
      {"twelve plain parts", twelve, "1:text/plain:7bit:utf-8"},
      {"nine before ten", {{"10:text/plain:7bit:utf-8", "text/plain"}, {"9:text/plain:7bit:utf-8", "text/plain"}},
       "9:text/plain:7bit:utf-8"},
      {"at a deeper level",
       {{"1.10:text/plain:7bit:utf-8", "text/plain"}, {"1.9:text/plain:7bit:utf-8", "text/plain"}},
       "1.9:text/plain:7bit:utf-8"},
      {"a part inside the first before the second",
       {{"2:text/plain:7bit:utf-8", "text/plain"}, {"1.2:text/plain:7bit:utf-8", "text/plain"}},
       "1.2:text/plain:7bit:utf-8"},
      {"Gmail's part numbers", {{"gpart:0.10", "text/plain"}, {"gpart:0.9", "text/plain"}}, "gpart:0.9"},
      {"plain text before HTML whatever its number",
       {{"1:text/html:7bit:utf-8", "text/html"}, {"11:text/plain:7bit:utf-8", "text/plain"}},
       "11:text/plain:7bit:utf-8"},
      {"HTML alone", {{"10:text/html:7bit:utf-8", "text/html"}, {"2:text/html:7bit:utf-8", "text/html"}},
       "2:text/html:7bit:utf-8"},
  };
  Pages p;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string conversation = "c" + std::to_string(i);
    const std::string message = "m" + std::to_string(i);
    p.conversation(conversation, kNow);
    p.mail({.id = message, .conversation = conversation, .date = kNow});
    for (const auto& [id, mime] : c.parts)
      ASSERT_TRUE(p.c.execute("INSERT INTO parts(a,entry,id,mime,filename,size,downloadable,readable) "
                              "VALUES('acct',?1,?2,?3,NULL,4,1,?2)",
                              message, id, mime));
    auto page = p.s.read_model().message_page("acct", conversation, std::nullopt, 10);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->headers.size(), 1u);
    EXPECT_EQ(page->headers[0].text, c.body);
  }
}

TEST(StoreMessagePage, ListMailCarriesItsUnsubscribeFacts) {
  Pages p;
  p.conversation("c", kNow);
  p.mail({.id = "list", .conversation = "c", .date = kNow, .endpoint = "news@list.example"});
  p.mail({.id = "plain", .conversation = "c", .date = kNow + 1});
  p.run("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) VALUES"
        "('acct','list','<l@x>','[]','[]','s','<https://list.example/u>, <mailto:leave@list.example>',1),"
        "('acct','plain','<p@x>','[]','[]','s',NULL,0)");
  orvel_api::mail::Unsubscribe want{.https = {"https://list.example/u"}, .one_click = true};
  want.mailto.push_back({.to = "leave@list.example"});
  auto page = p.s.read_model().message_page("acct", "c", std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->headers.size(), 2u);
  EXPECT_EQ(page->headers[0].unsubscribe, want);
  EXPECT_EQ(page->headers[1].unsubscribe, std::nullopt);
  auto tail = p.s.read_model().message_page_tail("acct", "c", std::string("plain"), 1);
  ASSERT_TRUE(tail) << tail.error().message();
  ASSERT_EQ(tail->headers.size(), 1u);
  EXPECT_EQ(tail->headers[0].unsubscribe, want);
}

TEST(StoreMessagePage, FilesAreNamedSafelyAndCarryTheirFacts) {
  Pages p;
  p.conversation("c", kNow);
  p.mail({.id = "f", .conversation = "c", .date = kNow});
  p.mail({.id = "g", .conversation = "c", .date = kNow + 1});
  p.run("INSERT INTO parts VALUES"
        "('acct','f','01','text/html',NULL,40,1,CAST('<p><img src=\"CID:Logo@X\"></p>' AS BLOB),NULL),"
        "('acct','f','02','application/pdf','Report.pdf',10,1,NULL,NULL),"
        "('acct','f','03','application/pdf','report.pdf',20,1,NULL,NULL),"
        "('acct','f','04','application/pdf','../../home/evil.pdf',-5,1,NULL,NULL),"
        "('acct','f','05','image/png',NULL,100,1,NULL,NULL),"
        "('acct','f','06','image/gif','spacer.gif',43,1,NULL,NULL),"
        "('acct','f','07','application/octet-stream','notes.bin',280,1,NULL,NULL),"
        "('acct','f','08','application/pdf','scan.pdf',68451041,1,NULL,NULL),"
        "('acct','f','09','','blob',5,0,NULL,NULL),"
        "('acct','f','10','text/plain','\xC3\x84RGER.txt',1,1,NULL,NULL),"
        "('acct','f','11','text/plain','\xC3\xA4rger.txt',1,1,NULL,NULL),"
        "('acct','g','1','image/jpeg',NULL,7,1,NULL,NULL),"
        "('acct','g','2','application/pdf','a.pdf',7,1,NULL,NULL);"
        "INSERT INTO mime_descriptor VALUES('acct','f','05',NULL,'logo@x'),"
        "('acct','f','06',NULL,'other@x'),('acct','g','1',NULL,'pic@x'),('acct','g','2',NULL,'doc@x');"
        "INSERT INTO attachment_cache VALUES('acct','f','07','c7',300,'application/pdf',0);"
        "INSERT INTO part_size_estimate VALUES('acct','f','07'),('acct','f','08')");
  using orvel_api::mail::FileInfo;
  const auto file = [](std::string id, std::string name, std::uint64_t size, std::string mime) {
    return FileInfo{.id = std::move(id), .name = std::move(name), .size = size, .mime = mime,
                    .downloadable = !mime.empty()};
  };
  struct Case {
    const char* name;
    FileInfo want;
  };
  auto with = [](FileInfo f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> f_cases = {
      {"named", file("02", "Report.pdf", 10, "application/pdf")},
      {"the same name in other letter case",
       with(file("03", "report-2.pdf", 20, "application/pdf"), [](auto& f) { f.original_name = "report.pdf"; })},
      {"a name with folders and a negative size",
       with(file("04", "evil.pdf", 0, "application/pdf"), [](auto& f) { f.original_name = "../../home/evil.pdf"; })},
      {"a picture the HTML shows", with(file("05", "image-4.png", 100, "image/png"), [](auto& f) { f.inline_ = true; })},
      {"a picture the HTML does not show", file("06", "spacer.gif", 43, "image/gif")},
      {"cached with a detected type", with(file("07", "notes.bin", 300, "application/octet-stream"),
                                           [](auto& f) {
                                             f.cached = true;
                                             f.detected = "application/pdf";
                                           })},
      {"an estimate within its bound",
       with(file("08", "scan.pdf", 68451041, "application/pdf"), [](auto& f) { f.size_estimated = true; })},
      {"without a type", file("09", "blob", 5, "")},
      {"letter case beyond ASCII", file("10", "\xC3\x84RGER.txt", 1, "text/plain")},
      {"its other case", with(file("11", "\xC3\xA4rger-2.txt", 1, "text/plain"),
                              [](auto& f) { f.original_name = "\xC3\xA4rger.txt"; })},
  };
  const std::vector<Case> g_cases = {
      // Without stored HTML, a picture with a content id is shown inside.
      {"a picture with a content id", with(file("1", "image-1.jpg", 7, "image/jpeg"), [](auto& f) { f.inline_ = true; })},
      {"a document with a content id", file("2", "a.pdf", 7, "application/pdf")},
  };
  auto page = p.s.read_model().message_page("acct", "c", std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->headers.size(), 2u);
  ASSERT_EQ(page->headers[0].parts.size(), 11u);
  EXPECT_EQ(page->headers[0].parts[3].bytes, 0u);  // the negative size in the part list too
  for (const auto& [header, cases] : {std::pair{&page->headers[0], &f_cases}, std::pair{&page->headers[1], &g_cases}}) {
    SCOPED_TRACE(header->id);
    ASSERT_EQ(header->attachments.size(), cases->size());
    for (std::size_t i = 0; i < cases->size(); ++i) {
      SCOPED_TRACE((*cases)[i].name);
      EXPECT_EQ(header->attachments[i], (*cases)[i].want);
    }
  }
}

TEST(StoreMessagePage, AutomatedSenders) {
  Pages p;
  p.conversation("c", kNow);
  struct Case {
    const char* name;
    std::optional<std::int64_t> bits;
    const char* sender;
    bool category;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"list header", 1 | 2 | 16, "ann@example.com", false, "list"},
      {"auto submitted", 1 | 16 | 8, "ann@example.com", false, "autoSubmitted"},
      {"bulk", 1 | 8, "ann@example.com", false, "bulk"},
      {"bits without the known bit", 2, "ann@example.com", false, std::nullopt},
      {"no-reply plus tag", std::nullopt, "No-Reply+news@example.com", false, "noReply"},
      {"mailer daemon", 1, "MAILER-DAEMON@example.com", false, "noReply"},
      {"noreply prefix", std::nullopt, "noreply-billing@example.com", false, "noReply"},
      {"reply", std::nullopt, "reply@example.com", false, std::nullopt},
      {"bouncer", std::nullopt, "bouncer@example.com", false, std::nullopt},
      {"category label", std::nullopt, "ann@example.com", true, "category"},
      {"no address", std::nullopt, "", true, "category"},
  };
  p.run("INSERT INTO collections VALUES('acct','acct:g:l:CATEGORY_UPDATES','CATEGORY_UPDATES',"
        "'category')");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(n++);
    p.mail({.id = id, .conversation = "c", .date = kNow + n,
            .boxes = c.category ? std::vector<std::string>{"acct:g:l:CATEGORY_UPDATES"}
                                : std::vector<std::string>{"acct:inbox"}});
    if (c.bits) { ASSERT_TRUE(p.c.execute("INSERT INTO mail_signals VALUES('acct',?1,?2)", id, *c.bits)); }
    const std::optional<std::string> sender =
        *c.sender ? std::optional<std::string>(c.sender) : std::nullopt;
    auto why = projection::automated(p.s, "acct", id, sender);
    ASSERT_TRUE(why) << why.error().message();
    EXPECT_EQ(why->has_value(), c.want.has_value());
    if (*why && c.want) { EXPECT_EQ(std::string_view(**why), *c.want); }
  }
}

TEST(StoreMessagePage, ReadsAreKeyedLookups) {
  Long p(30);
  p.run("INSERT INTO ops(id,a,conversation,verb,state) VALUES(1,'acct','long','archive','queued');"
        "INSERT INTO patches VALUES('acct',1,'m001','acct:inbox',1,0);"
        "INSERT INTO write_group VALUES(1,'acct',0,0);"
        "INSERT INTO write_job(j,op,entry,thread,verb,dest,state) VALUES(1,1,'m002','long','read',"
        "'','queued');INSERT INTO write_patch VALUES(1,'unread',1,0)");
  auto seen = testing::statements_of(p.s, [&] {
    ASSERT_TRUE(p.s.read_model().message_page_tail("acct", "long", std::nullopt, 10));
    ASSERT_TRUE(p.s.read_model().message_page("acct", "long", std::string("m003"), 10));
  });
  ASSERT_FALSE(seen.empty());
  for (const auto& sql : seen)
    EXPECT_EQ(testing::full_scans(p.s, sql), std::vector<std::string>{});
}

}  // namespace message_page_test
}  // namespace orvel_store
