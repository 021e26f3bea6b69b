#include "orvel_engine/list/search.hpp"
#include "orvel_engine/list/search_arms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/search/searcher.hpp"

namespace orvel_engine::list {
namespace search_test {

using orvel_api::list::EntityKind;
using orvel_api::list::SearchPage;
using orvel_api::list::Span;
using orvel_store::testing::kNow;
using orvel_store::testing::kOneDay;

const orvel_core::time::LocalClock kClock = orvel_core::time::LocalClock::fixed(kNow, 0);

// A profile with `count` conversations "c1".. whose one message says "budget",
// from Ann, one day apart (c1 the newest), and one from Zoe Quill about lunch.
struct Searching {
  orvel_store::testing::Pages p;
  Snapshots ring;
  orvel_store::intent::Cache cache;

  explicit Searching(int count = 3) {
    p.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(count) +
          ") INSERT INTO conversations SELECT 'acct','c'||i,'Budget '||i," + std::to_string(kNow) +
          "-i*" + std::to_string(kOneDay) + ",'People',0 FROM n;"
          "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
          "SELECT 'acct',id||'.1',id,'Ann','ann@example.com',last_ms,'the budget plan',0,0 FROM "
          "conversations;"
          "INSERT INTO memberships SELECT 'acct',id,'acct:inbox' FROM entries;");
    p.conversation("z", kNow - kOneDay / 2, "Lunch");
    p.mail({.id = "z.1", .conversation = "z", .date = kNow - kOneDay / 2, .author = "Zoe Quill",
            .endpoint = "zoe@quill.test", .preview = "lunch at noon"});
    p.publish();
    index();
  }

  void index() {
    for (;;) {
      auto left = p.s.searcher().index_dirty(5000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  }

  orvel_core::Result<SearchPage, Fault> page(std::string_view query, std::uint64_t size,
                                             std::optional<std::string_view> cursor = {},
                                             std::string_view scope = "@live",
                                             std::uint64_t revision = 7) {
    return search_page(p.s, ring, cache, query, scope, size, cursor, kClock, revision);
  }
  SearchPage ok(std::string_view query, std::uint64_t size,
                std::optional<std::string_view> cursor = {}, std::uint64_t revision = 7) {
    auto r = page(query, size, cursor, "@live", revision);
    EXPECT_TRUE(r) << query;
    return r ? *r : SearchPage{};
  }
};

bool is(const orvel_core::Result<SearchPage, Fault>& r, const Fault& f) {
  return !r && r.error() == f;
}

TEST(SearchPages, QueryChecksAndPageSizes) {
  Searching s(250);
  const Fault invalid = Fault::Invalid{};
  EXPECT_TRUE(is(s.page(std::string(1025, 'a'), 10), invalid));
  EXPECT_TRUE(s.page(std::string(1024, 'a'), 10));
  EXPECT_TRUE(is(s.page(" \t\n ", 10), invalid));
  EXPECT_TRUE(is(s.page("", 10), invalid));
  struct Case {
    std::uint64_t asked;
    std::size_t rows;
  } cases[] = {{0, 1}, {1, 1}, {100, 100}, {200, 200}, {500, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(s.ok("budget", c.asked).hits.size(), c.rows);
  }
}

TEST(SearchPages, CursorsWalkTheSnapshot) {
  Searching s(250);
  const SearchPage first = s.ok("budget", 100);
  EXPECT_EQ(first.total, 250u);
  EXPECT_EQ(first.next, "search:1:100");
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(first.hits.front().row.key.id, "c1");
  const SearchPage second = s.ok("budget", 100, first.next);
  EXPECT_EQ(second.next, "search:1:200");
  EXPECT_EQ(second.total, 250u);
  EXPECT_EQ(second.hits.front().row.key.id, "c101");
  const SearchPage third = s.ok("budget", 100, second.next);
  EXPECT_EQ(third.next, std::nullopt);
  EXPECT_EQ(third.hits.size(), 50u);
  EXPECT_EQ(third.total, 250u);
  // The mailbox moved on since the search.
  EXPECT_TRUE(s.ok("budget", 100, first.next, 8).changed);
  // Beyond the end: an empty page without a next cursor.
  const SearchPage beyond = s.ok("budget", 100, "search:1:900");
  EXPECT_TRUE(beyond.hits.empty());
  EXPECT_EQ(beyond.next, std::nullopt);
  EXPECT_TRUE(s.ok("budget", 100, "search:1:18446744073709551615").hits.empty());
}

TEST(SearchPages, CursorRules) {
  Searching s;
  ASSERT_TRUE(s.page("budget", 1));  // snapshot 1
  const Fault invalid = Fault::Invalid{};
  const Fault stale = Fault::Stale{};
  struct Case {
    std::string name;
    std::string cursor;
    std::string query = "budget";
    std::string scope = "@live";
    std::optional<Fault> want;  // none: a page
  };
  const std::vector<Case> cases = {
      {"good", "search:1:1"},
      {"a leading plus", "search:+1:+1"},
      {"two parts", "search:1", "budget", "@live", invalid},
      {"another first part", "find:1:1", "budget", "@live", invalid},
      {"a fourth part", "search:1:1:1", "budget", "@live", invalid},
      {"an offset that is no number", "search:1:x", "budget", "@live", invalid},
      {"a negative offset", "search:1:-1", "budget", "@live", invalid},
      {"an empty id", "search::1", "budget", "@live", invalid},
      {"two signs", "search:1:++1", "budget", "@live", invalid},
      {"an unknown id", "search:2:0", "budget", "@live", stale},
      {"another query", "search:1:0", "lunch", "@live", stale},
      {"the query with other white space", "search:1:0", "budget ", "@live", stale},
      {"another scope", "search:1:0", "budget", "acct:inbox", stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.page(c.query, 1, c.cursor, c.scope);
    if (c.want) {
      EXPECT_TRUE(is(r, *c.want));
    } else {
      EXPECT_TRUE(r) << "a page";
    }
  }
  // No new snapshot was made on the cursor path.
  EXPECT_EQ(s.ring.counter, 1u);
  // Eight newer searches push it out.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.page("budget", 1));
  EXPECT_EQ(s.ring.ring.size(), 8u);
  EXPECT_TRUE(is(s.page("budget", 1, "search:1:0"), stale));
  EXPECT_TRUE(s.page("budget", 1, "search:2:0"));
  ASSERT_TRUE(s.page("budget", 1));
  EXPECT_TRUE(is(s.page("budget", 1, "search:2:0"), stale));
}

TEST(SearchPages, CursorTexts) {
  EXPECT_EQ(cursor_text({3, 40}), "search:3:40");
  EXPECT_EQ(parse_cursor("search:3:40"), (Cursor{3, 40}));
  EXPECT_EQ(parse_cursor("search:18446744073709551616:0"), std::nullopt);
  EXPECT_EQ(parse_cursor("Search:1:1"), std::nullopt);
  EXPECT_EQ(parse_cursor("search:1: 1"), std::nullopt);
}

TEST(SearchPages, EntityHits) {
  Searching s;
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<EntityKind, std::string>> want;
  } cases[] = {
      {"a name the cache knows", "zoe", {{EntityKind::Person, "zoe@quill.test"}}},
      {"the person's own name", "me", {}},
      {"a from: term", "zoe from:zoe", {}},
      {"a to: term", "zoe to:someone", {}},
      {"words of under two letters", "z !", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchPage got = s.ok(c.query, 10);
    std::vector<std::pair<EntityKind, std::string>> entities;
    for (const auto& e : got.entities) entities.emplace_back(e.kind, e.address);
    EXPECT_EQ(entities, c.want);
  }
  const SearchPage zoe = s.ok("zoe", 10);
  ASSERT_EQ(zoe.entities.size(), 1u);
  EXPECT_EQ(zoe.entities[0].name, "Zoe Quill");
  EXPECT_EQ(zoe.entities[0].ranges, (std::vector<Span>{{0, 3}}));
  EXPECT_EQ(zoe.entities[0].conversations, 1u);
  EXPECT_FALSE(zoe.entities[0].written);
  // Only the first page carries them.
  Searching many(3);
  const SearchPage ann = many.ok("ann", 1);
  ASSERT_FALSE(ann.entities.empty());
  ASSERT_TRUE(ann.next);
  EXPECT_TRUE(many.ok("ann", 1, ann.next).entities.empty());
}

TEST(SearchPages, RejectedTokensAndHighlights) {
  Searching s;
  const SearchPage bogus = s.ok("is:bogus budget", 10);
  EXPECT_EQ(bogus.rejected, (std::vector<orvel_api::list::Rejected>{{"is:bogus", "unknownIs"}}));
  EXPECT_EQ(bogus.hits.size(), 3u);
  EXPECT_EQ(s.ok("is:bogus budget", 10, "search:1:0").rejected, bogus.rejected);

  const SearchPage terms = s.ok("plan from:ann subject:budget", 1);
  ASSERT_EQ(terms.hits.size(), 1u);
  const auto& m = terms.hits[0].matches;
  const auto& row = terms.hits[0].row;
  EXPECT_EQ(row.facts.subject, "Budget 1");
  EXPECT_EQ(m.subject, (std::vector<Span>{{0, 6}}));
  EXPECT_EQ(m.sender, (std::vector<Span>{{0, 3}}));
  EXPECT_EQ(m.preview, (std::vector<Span>{{11, 15}}));
  EXPECT_EQ(m.participants, orvel_store::search::ranges(row.participants, {"plan", "ann"}));
  ASSERT_EQ(m.addresses.size(), 1u);
  EXPECT_EQ(m.addresses[0].address, "ann@example.com");
  EXPECT_TRUE(m.addresses[0].sender);
  ASSERT_TRUE(m.body);
  EXPECT_EQ(m.body->text, "the budget plan");
  EXPECT_EQ(m.body->ranges, (std::vector<Span>{{11, 15}}));
  EXPECT_FALSE(terms.hits[0].server);
}

TEST(SearchPages, AQueryWithoutWordsMarksOnlyItsPeople) {
  Searching s;
  const SearchPage page = s.ok("from:ann", 1);
  ASSERT_EQ(page.hits.size(), 1u);
  const auto& m = page.hits[0].matches;
  EXPECT_EQ(m.sender, (std::vector<Span>{{0, 3}}));
  EXPECT_TRUE(m.subject.empty());
  EXPECT_TRUE(m.preview.empty());
  EXPECT_FALSE(m.body);
  ASSERT_EQ(m.addresses.size(), 1u);
  EXPECT_EQ(m.addresses[0].ranges, (std::vector<Span>{{0, 3}}));
}

TEST(SearchPages, RowsFollowTheConversations) {
  Searching s(4);
  const SearchPage first = s.ok("budget", 2);
  ASSERT_EQ(first.next, "search:1:2");
  // c3 is deleted, c4 goes to the trash.
  s.p.run("DELETE FROM conversations WHERE id='c3';"
          "UPDATE memberships SET box='acct:trash' WHERE entry='c4.1';");
  s.p.publish();
  const SearchPage second = s.ok("budget", 2, first.next);
  ASSERT_EQ(second.hits.size(), 1u);
  EXPECT_EQ(second.hits[0].row.key.id, "c4");
  EXPECT_EQ(second.next, std::nullopt);
  EXPECT_EQ(second.total, 4u);

  auto rows = hit_rows(s.p.s, {{"acct", "c2"}, {"acct", "c3"}, {"acct", "c2"}, {"acct", "c1"}});
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.key.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c2", "c1"}));
}

TEST(SearchPages, QuickSearchKeepsSix) {
  Searching s(10);
  auto rows = search(s.p.s, s.cache, "budget", kClock);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 6u);
  auto none = search(s.p.s, s.cache, "   ", kClock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Fault(Fault::Invalid{}));
}

TEST(SearchPages, DispatcherArms) {
  Searching s;
  namespace cmd = orvel_api::command;
  using orvel_api::answer::Answer;
  auto quick = answer_search(s.p.s, s.cache, cmd::Search{"budget"}, kClock);
  ASSERT_TRUE(quick);
  ASSERT_TRUE(std::holds_alternative<Answer::Search>(quick->v));
  EXPECT_EQ(std::get<Answer::Search>(quick->v).value.size(), 3u);

  auto first = answer_search_mail(s.p.s, s.ring, s.cache,
                                   cmd::SearchMail{"budget", "@live", 2, std::nullopt}, kClock, 5);
  ASSERT_TRUE(first);
  const auto& page = std::get<Answer::SearchPage>(first->v).value;
  EXPECT_EQ(page.hits.size(), 2u);
  EXPECT_EQ(page.revision, 5u);
  auto next = answer_search_mail(s.p.s, s.ring, s.cache,
                                 cmd::SearchMail{"budget", "@live", 2, page.next}, kClock, 5);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<Answer::SearchPage>(next->v).value.hits.size(), 1u);
  auto blank = answer_search_mail(s.p.s, s.ring, s.cache,
                                  cmd::SearchMail{" ", "@live", 2, std::nullopt}, kClock, 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), Fault(Fault::Invalid{}));
}

}  // namespace search_test
}  // namespace orvel_engine::list
