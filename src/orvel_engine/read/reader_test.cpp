// Reader pages on real profiles: paging forwards and from the tail, the text
// and content states of messages, the page's counts, own mail, markup and the
// bodies sent with a page.

#include "orvel_engine/read/reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/read/directory_testing.hpp"
#include "orvel_engine/read/impostor.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/pages_testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/request.hpp"
#include "orvel_store/text.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::read {
namespace reader_test {

using orvel_api::fault::Fault;
using orvel_api::list::Key;
using orvel_api::reader::ContentState;
using orvel_api::reader::ReaderPage;
using orvel_api::reader::TextState;
using orvel_store::testing::kNow;
using orvel_store::testing::Pages;

std::string nth(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%03d", i);
  return buf;
}

std::vector<std::string> span(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(nth(i));
  return out;
}

std::vector<std::string> ids(const ReaderPage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.header.id);
  return out;
}

const Key kTalk{"acct", "talk"};

// A profile whose conversation "talk" holds `n` messages m000 ... oldest
// first, and the query threads' shared state.
struct Reading : Pages {
  explicit Reading(int n = 0) {
    conversation("talk", kNow, "A long talk");
    run("BEGIN");
    for (int i = 0; i < n; ++i) mail({.id = nth(i), .conversation = "talk", .date = kNow - n + i});
    run("COMMIT");
  }
  Meta meta{std::make_shared<ReadFlags>()};

  void content(const std::string& message, ContentState state, const Key& key = kTalk) {
    meta.content_states.lock()->insert_or_assign(ContentKey{key, message}, std::move(state));
  }
  ReaderPage page(std::optional<std::string_view> start = std::nullopt) {
    auto p = reader(s, 7, meta, kTalk, start);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : ReaderPage{};
  }
  const orvel_api::reader::ReaderMessage& message(const ReaderPage& p, std::string_view id) {
    for (const auto& m : p.messages)
      if (m.header.id == id) return m;
    ADD_FAILURE() << "no message " << id;
    static const orvel_api::reader::ReaderMessage none;
    return none;
  }
};

TEST(ReaderPages, ForwardPagesAndTheirCursors) {
  struct Case {
    const char* name;
    int messages;
    std::optional<std::string> start;
    std::vector<std::string> want;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"a short talk", 30, std::nullopt, span(0, 30), std::nullopt},
      {"exactly 200", 200, std::nullopt, span(0, 200), nth(199)},
      {"on from the 200th", 200, nth(199), {}, std::nullopt},
      {"middle of 450", 450, nth(199), span(200, 400), nth(399)},
      {"end of 450", 450, nth(399), span(400, 450), std::nullopt},
      {"a start that is no message here", 30, "elsewhere", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading p(c.messages);
    auto page = p.page(c.start);
    EXPECT_EQ(ids(page), c.want);
    EXPECT_EQ(page.next, c.next);
    EXPECT_EQ(page.start, c.start);
    EXPECT_EQ(page.total, static_cast<std::uint64_t>(c.messages));
    EXPECT_EQ(page.title, "A long talk");
    EXPECT_EQ(page.key, kTalk);
    EXPECT_EQ(page.revision, 7u);
    EXPECT_FALSE(page.earlier);
    EXPECT_FALSE(page.focus);
  }
}

TEST(ReaderPages, TailAndEarlierPages) {
  struct Case {
    const char* name;
    int messages;
    bool earlier_command;  // ReaderEarlier, else ReaderTail
    std::string before;
    std::vector<std::string> want;
    std::optional<std::string> earlier;
  };
  const std::vector<Case> cases = {
      {"tail of 30", 30, false, "", span(0, 30), std::nullopt},
      {"tail of 50", 50, false, "", span(0, 50), std::nullopt},
      {"tail of 51", 51, false, "", span(1, 51), nth(1)},
      {"before the 10th of 300", 300, true, nth(9), span(0, 9), std::nullopt},
      {"before the 251st of 300", 300, true, nth(250), span(50, 250), nth(50)},
      {"before a message of no conversation here", 300, true, "elsewhere", span(0, 200),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading p(c.messages);
    auto answer = c.earlier_command
                      ? answer_reader_earlier(p.s, 3, p.meta, {.key = kTalk, .before = c.before})
                      : answer_reader_tail(p.s, 3, p.meta, {.key = kTalk});
    ASSERT_TRUE(answer) << answer.error().message();
    auto* reader = std::get_if<orvel_api::answer::Answer::Reader>(&answer->v);
    ASSERT_TRUE(reader);
    const ReaderPage& page = reader->value;
    EXPECT_EQ(ids(page), c.want);
    EXPECT_EQ(page.earlier, c.earlier);
    EXPECT_FALSE(page.next);
    EXPECT_FALSE(page.start);
    EXPECT_EQ(page.total, static_cast<std::uint64_t>(c.messages));
    EXPECT_EQ(page.revision, 3u);
  }
}

TEST(ReaderPages, UnknownConversationsAreRefused) {
  Reading p(3);
  p.run(
      "INSERT INTO accounts VALUES('demo','Demo','synthetic','Me',NULL,0,'folders',1);"
      "INSERT INTO conversations VALUES('demo','d','t',0,'People',0)");
  for (const Key& key : {Key{"acct", "nothing"}, Key{"other", "talk"}, Key{"demo", "d"}}) {
    SCOPED_TRACE(key.account + "/" + key.id);
    auto page = reader(p.s, 1, p.meta, key, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), Fault(Fault::Invalid{}));
    auto tail = answer_reader_tail(p.s, 1, p.meta, {.key = key});
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error(), Fault(Fault::Invalid{}));
  }
}

TEST(ReaderPages, TextAndContentStatesOfMessages) {
  const Fault offline = Fault::Offline{};
  // The message's one part; no mime: no part at all.
  struct Part {
    std::optional<std::string> mime;
    std::optional<std::string> filename;
    bool downloadable = true;
    std::optional<std::string> readable;
  };
  struct Case {
    const char* name;
    Part part;
    std::optional<ContentState> held;  // in the content-state map
    TextState text;
    ContentState content;
  };
  const std::vector<Case> cases = {
      {"attached message not stored", {"message/rfc822"}, std::nullopt,
       TextState::NotFetched{false}, ContentState::NotLoaded{}},
      {"plain text not stored", {"text/plain"}, std::nullopt, TextState::NotFetched{true},
       ContentState::NotLoaded{}},
      {"plain text being fetched", {"text/plain"}, ContentState::Loading{},
       TextState::NotFetched{true}, ContentState::Loading{}},
      {"html whose fetch failed", {"text/html"}, ContentState::Failed{offline},
       TextState::NotFetched{true}, ContentState::Failed{offline}},
      {"only a file", {"application/pdf", "a.pdf"}, std::nullopt, TextState::NoText{},
       ContentState::Loaded{}},
      {"no parts", {}, ContentState::Loading{}, TextState::NoText{}, ContentState::Loaded{}},
      {"stored text beats a failed fetch", {"text/plain", std::nullopt, true, "hello"},
       ContentState::Failed{offline}, TextState::Here{}, ContentState::Loaded{}},
      {"not downloadable", {"text/plain", std::nullopt, false}, ContentState::Loading{},
       TextState::NotFetched{true}, ContentState::Failed{Fault::Invalid{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading p(1);
    if (c.part.mime) {
      auto r = p.c.execute("INSERT INTO parts VALUES('acct','m000','1',?1,?2,10,?3,NULL,?4)",
                           *c.part.mime, c.part.filename, c.part.downloadable, c.part.readable);
      ASSERT_TRUE(r) << r.error().message();
    }
    if (c.held) p.content(nth(0), *c.held);
    auto page = p.page();
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(page.messages[0].text, c.text);
    EXPECT_EQ(page.messages[0].content, c.content);
    // Only the map's failures count; a message that cannot be fetched does not.
    const bool map_failed = c.held && std::holds_alternative<ContentState::Failed>(c.held->v);
    EXPECT_EQ(page.failed, map_failed ? 1u : 0u);
    EXPECT_EQ(page.failure.has_value(), map_failed);
  }
}

TEST(ReaderPages, FailedAndReadyCountsCoverTheWholeConversation) {
  Reading p(250);
  const Fault offline = Fault::Offline{};
  const Fault refused = Fault::ServerRefused{};
  p.content(nth(3), ContentState::Failed{offline});
  p.content(nth(240), ContentState::Failed{refused});  // on the next page
  p.content(nth(5), ContentState::Loading{});
  p.content(nth(6), ContentState::Failed{offline}, Key{"acct", "other"});
  p.content(nth(7), ContentState::Failed{offline}, Key{"other", "talk"});
  p.run(
      "INSERT INTO parts VALUES('acct','m003','1','text/plain',NULL,5,1,NULL,NULL),"
      "('acct','m240','1','text/plain',NULL,5,1,NULL,NULL),"
      "('acct','m010','1','text/plain',NULL,5,1,X'6869','hi')");
  auto page = p.page();
  EXPECT_EQ(page.messages.size(), 200u);
  EXPECT_EQ(page.failed, 2u);
  ASSERT_TRUE(page.failure);
  EXPECT_TRUE(*page.failure == offline || *page.failure == refused);
  EXPECT_EQ(page.ready, 248u);  // every message but m003 and m240
}

TEST(ReaderPages, MailFromTheAccountsOwnAddresses) {
  struct Case {
    const char* name;
    const char* own;  // the account's address
    const char* author;
    std::optional<std::string> address;
    bool from_me;
  };
  const std::vector<Case> cases = {
      {"same address", "me@example.com", "Me", "me@example.com", true},
      {"other ASCII case", "me@example.com", "Me", "ME@Example.COM", true},
      {"relayed name", "me@example.com", "Me via Tool", "me@example.com", false},
      {"via a service of two words", "me@example.com", "Me via Big Tool", "me@example.com", true},
      {"someone else", "me@example.com", "Ann", "ann@example.com", false},
      {"no address", "me@example.com", "Me", std::nullopt, false},
      {"non-ASCII letter in other case", "zo\xC3\xAB@example.com", "Zoe", "zo\xC3\x8B@example.com",
       false},
      {"non-ASCII letter the same", "zo\xC3\xAB@example.com", "Zoe", "ZO\xC3\xAB@example.com",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reading p;
    auto r = p.c.execute("UPDATE accounts SET endpoint=?1 WHERE id='acct'", c.own);
    ASSERT_TRUE(r);
    r = p.c.execute(
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES('acct','m','talk',?1,?2,?3,'',0,0)",
        c.author, c.address, kNow);
    ASSERT_TRUE(r) << r.error().message();
    auto page = p.page();
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(page.messages[0].from_me, c.from_me);
    EXPECT_EQ(page.messages[0].from_raw, c.author);
  }
}

TEST(ReaderPages, MarkupMatchesTheAuthenticatedDomainExactly) {
  using orvel_api::reader::Markup;
  Reading p(3);
  p.run(
      "INSERT INTO mail_auth VALUES('acct','m001','shop.example'),('acct','m002','shop.example');"
      "INSERT INTO mail_markup VALUES"
      "('acct','m000',0,'ViewAction',NULL,'https://shop.example/o','shop.example'),"
      "('acct','m001',0,'ViewAction',NULL,'https://shop.example/o','shop.example'),"
      "('acct','m001',1,'Order',NULL,NULL,NULL),"
      "('acct','m002',0,'TrackAction',NULL,'https://Shop.example/t','Shop.example'),"
      "('acct','m002',1,'TrackAction',NULL,'https://t.example/t','t.example');"
      "INSERT INTO parts VALUES('acct','m002','1','text/plain',NULL,900,1,X'6869','hi');"
      "INSERT INTO part_cut VALUES('acct','m002','1')");
  auto page = p.page();
  const std::string view = "https://shop.example/o";
  EXPECT_EQ(p.message(page, "m000").markup,
            (std::vector<Markup>{{"ViewAction", std::nullopt, view, "shop.example", std::nullopt}}));
  EXPECT_EQ(p.message(page, "m001").markup,
            (std::vector<Markup>{{"ViewAction", std::nullopt, view, "shop.example", true},
                                 {"Order", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(p.message(page, "m002").markup,
            (std::vector<Markup>{
                {"TrackAction", std::nullopt, "https://Shop.example/t", "Shop.example", false},
                {"TrackAction", std::nullopt, "https://t.example/t", "t.example", false}}));
  EXPECT_EQ(p.message(page, "m001").authenticated_domain, "shop.example");
  EXPECT_FALSE(p.message(page, "m000").authenticated_domain);
  EXPECT_EQ(p.message(page, "m002").text_cut, (orvel_api::reader::TextCut{"1", 2, 900}));
  EXPECT_FALSE(p.message(page, "m001").text_cut);
}

TEST(ReaderPages, OptionalReadsAreAbsorbedAndHeaderReadsFailThePage) {
  {
    SCOPED_TRACE("cut text, domain and markup unreadable");
    Reading p(2);
    p.run(
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES"
        "('acct','m001','x@y','','[\"r@y\"]','');"
        "DROP TABLE part_cut; DROP TABLE mail_auth; DROP TABLE mail_markup");
    auto page = p.page();
    ASSERT_EQ(page.messages.size(), 2u);
    for (const auto& m : page.messages) {
      EXPECT_TRUE(m.markup.empty());
      EXPECT_FALSE(m.authenticated_domain);
      EXPECT_FALSE(m.text_cut);
    }
    EXPECT_EQ(page.messages[1].headers.message_id_header, "<x@y>");
    EXPECT_EQ(page.messages[1].headers.reply_to, std::vector<std::string>{"r@y"});
  }
  {
    SCOPED_TRACE("one message's extra headers unreadable");
    Reading p(2);
    p.run(
        "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) VALUES"
        "('acct','m001','x@y','','not a list','')");
    auto page = reader(p.s, 1, p.meta, kTalk, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), Fault(Fault::Invalid{}));
  }
}

// Bodies sent with a page.
struct WithBodies : Reading {
  explicit WithBodies(int n) : Reading(n) {
    run("BEGIN");
    for (int i = 0; i < n; ++i) {
      auto r = c.execute(
          "INSERT INTO parts VALUES('acct',?1,'1','text/html',NULL,10,1,cast(?2 AS blob),'x')",
          nth(i), "<p>" + nth(i) + "</p>");
      EXPECT_TRUE(r) << r.error().message();
    }
    run("COMMIT");
  }
  orvel_api::answer::Answer::ReaderWithBodies ask(orvel_api::command::ReaderWithBodies command) {
    command.key = kTalk;
    auto a = answer_reader_with_bodies(s, 5, meta, command);
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return {};
    auto* out = std::get_if<orvel_api::answer::Answer::ReaderWithBodies>(&a->v);
    EXPECT_TRUE(out);
    return out ? std::move(*out) : orvel_api::answer::Answer::ReaderWithBodies{};
  }
};

std::vector<std::string> body_ids(const orvel_api::answer::Answer::ReaderWithBodies& a) {
  std::vector<std::string> out;
  for (const auto& [id, body] : a.bodies) {
    out.push_back(id);
    EXPECT_TRUE(body) << id;
    if (body) {
      EXPECT_EQ(body->html, "<p>" + id + "</p>");
    }
  }
  return out;
}

TEST(ReaderPages, BodiesChosenForAPage) {
  struct Case {
    const char* name;
    std::vector<int> unread;
    std::optional<std::string> after;
    std::optional<std::vector<std::string>> bodies;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all read: the newest only", {}, std::nullopt, std::nullopt, {nth(9)}},
      {"unread ones and the newest", {2, 5}, std::nullopt, std::nullopt, {nth(2), nth(5), nth(9)}},
      {"the newest unread", {9}, std::nullopt, std::nullopt, {nth(9)}},
      {"from a start", {2, 5}, nth(3), std::nullopt, {nth(5), nth(9)}},
      {"asked ones in the asked order, others left out",
       {},
       std::nullopt,
       std::vector<std::string>{nth(4), "elsewhere", nth(1), "x.1"},
       {nth(4), nth(1)}},
      {"none asked", {1}, std::nullopt, std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithBodies p(10);
    p.thread("x", kNow);  // a message of another conversation
    for (int i : c.unread) {
      auto r = p.c.execute("UPDATE entries SET unread=1 WHERE id=?1", nth(i));
      ASSERT_TRUE(r);
    }
    auto a = p.ask({.after = c.after, .bodies = c.bodies});
    EXPECT_EQ(body_ids(a), c.want);
    EXPECT_FALSE(a.page.focus);
    EXPECT_EQ(a.page.start, c.after);
  }
}

TEST(ReaderPages, GmailConversationsOpenOnTheirFocus) {
  WithBodies p(20);
  p.run(
      "UPDATE accounts SET kind='google' WHERE id='acct';"
      "UPDATE entries SET unread=1 WHERE id IN ('m004','m018')");
  auto a = p.ask({});
  EXPECT_EQ(a.page.focus, nth(18));
  EXPECT_EQ(a.page.start, nth(2));  // 16 messages before the focus
  EXPECT_EQ(ids(a.page), span(3, 20));
  EXPECT_EQ(body_ids(a), (std::vector<std::string>{nth(4), nth(18), nth(19)}));

  // A given start wins over the focus.
  auto from = p.ask({.after = nth(10)});
  EXPECT_FALSE(from.page.focus);
  EXPECT_EQ(ids(from.page), span(11, 20));
  EXPECT_EQ(body_ids(from), (std::vector<std::string>{nth(18), nth(19)}));
}

TEST(ReaderPages, UnreadableBodiesAreLeftEmpty) {
  WithBodies p(2);
  p.run("UPDATE parts SET original=NULL WHERE entry='m001'");
  auto a = p.ask({.bodies = std::vector<std::string>{nth(0), nth(1)}});
  ASSERT_EQ(a.bodies.size(), 2u);
  EXPECT_TRUE(a.bodies[0].second);
  EXPECT_EQ(a.bodies[1].first, nth(1));
  EXPECT_FALSE(a.bodies[1].second);
}

TEST(ReaderPages, HeadersAreGuardedAndJudged) {
  impostor::detail::forget_written();
  Reading p;
  const std::string long_preview(1000, 'p');
  p.mail({.id = "m1", .conversation = "talk", .date = kNow - 2, .author = "\"Ann Lee\"",
          .endpoint = "ann@corp.example", .preview = long_preview});
  p.mail({.id = "m2", .conversation = "talk", .date = kNow - 1, .author = "Service",
          .endpoint = "x@paypa1.com", .preview = "Please sign in"});
  auto page = p.page();
  ASSERT_EQ(page.messages.size(), 2u);
  const auto& ann = page.messages[0];
  EXPECT_EQ(ann.from_raw, "\"Ann Lee\"");
  EXPECT_EQ(ann.header.from.name, "Ann Lee");
  EXPECT_EQ(ann.header.preview.size(), 300u);
  EXPECT_FALSE(ann.impostor);
  const orvel_api::reader::Impostor note = orvel_api::reader::Impostor::Lookalike{"paypa1.com",
                                                                                 "paypal.com"};
  EXPECT_EQ(page.messages[1].impostor, note);

  struct Case {
    const char* name;
    const char* conversation;
    std::optional<orvel_api::reader::Impostor> want;
  };
  p.conversation("empty", kNow);
  // Mail of a list from the same look-alike domain: list mail gets no note.
  p.conversation("list", kNow);
  p.mail({.id = "l1", .conversation = "list", .date = kNow - 1, .author = "Service",
          .endpoint = "news@paypa1.com", .preview = "Please sign in"});
  p.run("INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,unsub,unsub_post) "
        "VALUES('acct','l1','<l1@x>','[]','[]','s','<https://paypa1.com/u>',0)");
  auto listed = reader(p.s, 7, p.meta, Key{"acct", "list"}, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->messages.size(), 1u);
  EXPECT_TRUE(listed->messages[0].header.unsubscribe);
  EXPECT_FALSE(listed->messages[0].impostor);
  for (const Case& c : {Case{"newest raises a note", "talk", note},
                        Case{"list mail raises none", "list", std::nullopt},
                        Case{"no messages", "empty", std::nullopt},
                        Case{"no conversation", "nothing", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto got = newest_impostor(p.s, "acct", c.conversation, {"me@example.com"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  impostor::detail::forget_written();

  // The page reads back from its own compact text, as kept replies do.
  namespace cj = orvel_core::json;
  const std::string text = cj::to_text(page);
  EXPECT_TRUE(text.starts_with(R"({"earlier":null,"failure":null,"failed":0,"ready":2,"start":null,)"
                               R"("focus":null,"key":)"))
      << text;
  auto back = cj::from_text<ReaderPage>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, page);
}

TEST(ReaderPages, EveryDemonstrationConversationReadsWhole) {
  orvel_testing::TempDir tmp;
  const orvel_store::Demo demo{20261125, 1'764'000'000'000, 3600, 1};
  auto created = orvel_store::Store::create(tmp.path(), demo, false);
  ASSERT_TRUE(created) << created.error().message();
  orvel_store::Store& store = *created;
  testing::fill_demo(store, demo, std::nullopt, 1);
  if (HasFatalFailure()) return;
  const std::string account = source_synthetic::accounts(demo).front()->account.id;
  auto conversations = store.connection().query_rows<std::string, std::uint64_t>(
      "SELECT conversation,count(*) FROM entries WHERE a=?1 GROUP BY conversation", account);
  ASSERT_TRUE(conversations);
  ASSERT_FALSE(conversations->empty());
  auto own = store.reader_reads().own_address(account);
  ASSERT_TRUE(own);
  Meta meta{std::make_shared<ReadFlags>()};
  for (const auto& [id, count] : *conversations) {
    SCOPED_TRACE(id);
    const Key key{account, id};
    auto page = reader(store, 1, meta, key, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, count);
    EXPECT_EQ(page->messages.size(), std::min<std::uint64_t>(count, 200));
    EXPECT_LE(page->ready, count);
    EXPECT_EQ(page->failed, 0u);
    std::int64_t last = INT64_MIN;
    for (const auto& m : page->messages) {
      EXPECT_GE(m.header.date, last);
      last = m.header.date;
      EXPECT_EQ(m.from_me, *own && m.header.from.address == *own &&
                               !orvel_store::text::relayed(m.from_raw));
    }
    auto tail = reader_tail(store, 1, meta, key, std::nullopt, 50);
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(tail->messages.size(), std::min<std::uint64_t>(count, 50));
    EXPECT_EQ(tail->earlier.has_value(), count > 50);

    // Kept as the reply of a repeated request, each answer that carries the
    // page reads back equal, bodies and inline images included.
    orvel_api::command::ReaderWithBodies with_bodies;
    with_bodies.key = key;
    auto bodies = answer_reader_with_bodies(store, 1, meta, with_bodies);
    ASSERT_TRUE(bodies) << bodies.error().message();
    namespace answer = orvel_api::answer;
    for (const answer::Answer& a : {answer::Answer(answer::Answer::Reader{*page}),
                                    answer::Answer(answer::Answer::Opened{*tail, 3}), *bodies}) {
      auto text = orvel_store::request::encode(orvel_store::request::Outcome(a));
      ASSERT_TRUE(text) << text.error().message();
      auto back = orvel_store::request::decode(*text);
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_TRUE(*back);
      EXPECT_EQ(**back, a);
    }
  }
}

}  // namespace reader_test
}  // namespace orvel_engine::read
