// The searches that rank with the name and entity cache, the match context of
// a found conversation, its excerpt, and whether a search names the person.

#include <gtest/gtest.h>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/search_context.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace search_context_test {

using orvel_api::list::AddressMatch;
using orvel_api::list::Excerpt;
using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;

constexpr std::int64_t kCtxNow = 1765000000000;
constexpr std::int64_t kCtxDay = 86400000;

// The person is me@home.org ("Anna Smith"); mail is taken in through the
// ingest road with the read model and the search index on.
struct Searched : testing::StartedProfile {
  Searched()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Anna Smith','me@home.org',0,"
            "'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','Inbox','inbox');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
  }
  void take_in(std::vector<Change> changes) {
    auto r =
        s.intake().ingest_page("acct", "main", ChangePage{std::move(changes), PageEnd::More{"c"}});
    ASSERT_TRUE(r) << r.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  }
  static orvel_source::Entry mail(std::string id, std::string conv, std::string name,
                                  std::string address, std::string preview, std::int64_t date) {
    auto e = testing::entry(id, conv, date, {"acct:inbox"});
    e.author = {std::move(name), std::move(address)};
    e.preview = std::move(preview);
    return e;
  }
};

// c1 "Budget review": Ann wrote, the person answered; c2 "Budget": a
// stranger; c3 "Lunch": Bob mentions the budget in passing.
void budget_mail(Searched& p) {
  auto a1 = Searched::mail("acct:a1", "acct:c1", "Ann Lee", "ann@acme.test", "the budget draft",
                           kCtxNow - 3 * kCtxDay);
  a1.to = {{"Anna Smith", std::string("me@home.org")}, {"Bob Acme", std::string("bob@acme.test")}};
  auto a2 = Searched::mail("acct:a2", "acct:c1", "Anna Smith", "me@home.org", "thanks",
                           kCtxNow - 2 * kCtxDay);
  a2.to = {{"Ann Lee", std::string("ann@acme.test")}};
  auto b1 = Searched::mail("acct:b1", "acct:c2", "Zed", "zed@far.test", "budget budget budget",
                           kCtxNow - kCtxDay);
  auto l1 = Searched::mail("acct:l1", "acct:c3", "Bob", "bob@acme.test",
                           "lunch first, budget later", kCtxNow - 10 * kCtxDay);
  p.take_in({testing::conversation("acct:c1", "Budget review", kCtxNow - 2 * kCtxDay),
             testing::conversation("acct:c2", "Budget", kCtxNow - kCtxDay),
             testing::conversation("acct:c3", "Lunch", kCtxNow - 10 * kCtxDay), Change::Entry{a1},
             Change::Entry{a2}, Change::Entry{b1}, Change::Entry{l1}});
}

TEST(SearchNames, WordsThatNameThePerson) {
  Searched p;
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"anna", true},          {"Anna SMITH", true},     {"me@home.org", true},
      {"anna budget", false},  {"from:anna", false},     {"anna subject:x", false},
      {"is:unread", false},    {"smith to:bob", false},  {"annabel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = p.s.searcher().names_the_person(search::parse(c.text, kCtxNow, 0));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SearchContext, AddressesAndExcerpt) {
  Searched p;
  budget_mail(p);
  auto own = p.s.searcher().every_own_address();
  ASSERT_TRUE(own);
  auto ctx = p.s.searcher().match_context("acct", "acct:c1", {"acme"}, {"budget"}, *own);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->addresses,
            (std::vector<AddressMatch>{{"Ann Lee", "ann@acme.test", {{4, 8}}, true},
                                       {"Bob Acme", "bob@acme.test", {{4, 8}}, false}}));
  ASSERT_TRUE(ctx->body);
  EXPECT_EQ(ctx->body->text, "the budget draft");
  EXPECT_EQ(ctx->body->ranges, (std::vector<orvel_api::list::Span>{{4, 10}}));

  auto nothing = p.s.searcher().match_context("acct", "acct:c1", {}, {}, *own);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, search::MatchContext{});
  auto own_only = p.s.searcher().match_context("acct", "acct:c1", {"home"}, {"lunch"}, *own);
  ASSERT_TRUE(own_only);
  EXPECT_TRUE(own_only->addresses.empty());
  EXPECT_FALSE(own_only->body);
}

TEST(SearchContext, ExcerptCutsAroundTheFirstMatch) {
  std::string words;  // "aaaa aaaa ...", 70 characters
  for (int i = 0; i < 14; ++i) words += "aaaa ";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"short", "a budget b", "a budget b"},
      {"61 characters before", std::string(60, 'a') + " budget", std::string(60, 'a') + " budget"},
      {"after a space past the limit", words + "budget", "…" + words.substr(10) + "budget"},
      {"no space before", std::string(100, 'a') + "-budget",
       "…" + std::string(60, 'a') + "-budget"},
      {"120 characters after", "budget" + std::string(120, 'b'), "budget" + std::string(120, 'b')},
      {"before a space within the limit", "budget " + std::string(100, 'b') + " " +
                                              std::string(200, 'b'),
       "budget " + std::string(100, 'b') + "…"},
      {"no space after", "budget" + std::string(200, 'b'), "budget" + std::string(120, 'b') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = search::ranges(c.text, {"budget"});
    ASSERT_FALSE(spans.empty());
    const auto got = search::excerpt(c.text, spans, {"budget"});
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.ranges, search::ranges(c.want, {"budget"}));
  }
}

// c9: Ann and Bob wrote; Ann's message went to the person (in capitals),
// to Ann herself in capitals and to eight more people at acme.
TEST(SearchContext, AddressesArePhraseListsOfAtMostEightSendersFirst) {
  Searched p;
  auto a = Searched::mail("acct:t1", "acct:c9", "Ann", "ann@acme.test", "hello", kCtxNow - 2);
  a.to = {{"Me", std::string("ME@home.org")}, {"Ann again", std::string("ANN@acme.test")}};
  for (int i = 7; i >= 0; --i) {
    const std::string n = std::to_string(i);
    a.to.push_back({"P" + n, "p" + n + "@acme.test"});
  }
  auto b = Searched::mail("acct:t2", "acct:c9", "Bob", "bob@acme.test", "hi", kCtxNow - 1);
  p.take_in({testing::conversation("acct:c9", "Team", kCtxNow - 1), Change::Entry{a},
             Change::Entry{b}});
  auto own = p.s.searcher().every_own_address();
  ASSERT_TRUE(own);
  auto ctx = p.s.searcher().match_context("acct", "acct:c9", {"acme", "acm"}, {}, *own);
  ASSERT_TRUE(ctx) << ctx.error().message();
  // The two terms give overlapping spans, which a phrase list keeps apart.
  std::vector<AddressMatch> want = {{"Ann", "ann@acme.test", {{4, 7}, {4, 8}}, true},
                                    {"Bob", "bob@acme.test", {{4, 7}, {4, 8}}, true}};
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    want.push_back({"P" + n, "p" + n + "@acme.test", {{3, 6}, {3, 7}}, false});
  }
  EXPECT_EQ(ctx->addresses, want);
  EXPECT_FALSE(ctx->body);
}

TEST(SearchContext, ExcerptFromAReadableTextWhenNoPreviewHoldsTheWords) {
  Searched p;
  auto m = Searched::mail("acct:h1", "acct:c8", "Ann", "ann@acme.test", "see inside", kCtxNow);
  p.take_in({testing::conversation("acct:c8", "Notes", kCtxNow), Change::Entry{m}});
  // An HTML part's text serves when no plain text part has one.
  p.run("INSERT INTO parts VALUES('acct','acct:h1','9','text/html',NULL,9,1,NULL,"
        "'the   hidden\n budget')");
  auto own = p.s.searcher().every_own_address();
  ASSERT_TRUE(own);
  auto ctx = p.s.searcher().match_context("acct", "acct:c8", {}, {"budget"}, *own);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_TRUE(ctx->addresses.empty());
  EXPECT_EQ(ctx->body, (Excerpt{"the hidden budget", {{11, 17}}}));
}

TEST(SearchRanked, TheCacheRanksWhatTheWordsFind) {
  Searched p;
  budget_mail(p);
  intent::Cache cache;
  ASSERT_TRUE(cache.refresh(p.s, kCtxNow));
  struct Case {
    std::string_view text;
    bool ranked;
    std::vector<std::string> want;  // conversations, in order; empty: only the count matters
    std::size_t count;
  } cases[] = {
      // The conversation with a close correspondent and a matching title leads.
      {"budget", true, {"acct:c1", "acct:c2", "acct:c3"}, 3},
      {"lunch", true, {"acct:c3"}, 1},
      // Words that only name the person, and one short unfinished word, are not ranked.
      {"anna", false, {}, 1},
      {"bu", false, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = p.s.searcher().search_all_with(search::parse(c.text, kCtxNow, 0), "@live", kCtxNow, cache);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->ranked, c.ranked);
    EXPECT_EQ(found->hits.size(), c.count);
    EXPECT_FALSE(found->more);
    if (c.want.empty()) continue;
    std::vector<std::string> got;
    for (const auto& h : found->hits) got.push_back(h.conversation);
    EXPECT_EQ(got, c.want);
  }
  auto page = p.s.searcher().search_page_with(search::parse("budget", kCtxNow, 0), "@live", 1, 1, kCtxNow,
                                   cache);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->hits, (std::vector<search::Hit>{{"acct", "acct:c2"}}));
  auto past = p.s.searcher().search_page_with(search::parse("budget", kCtxNow, 0), "@live", 9, 6, kCtxNow,
                                   cache);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->hits.empty());
}

}  // namespace search_context_test
}  // namespace orvel_store
