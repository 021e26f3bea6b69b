#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace apply_test {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A copied IMAP account "a" with one conversation of twelve messages (m1 to
// m12); no copy position yet.
constexpr std::string_view kRows =
    "INSERT INTO accounts VALUES('a','Work','imap','Me',NULL,0,'folders',1);"
    "INSERT INTO collections VALUES('a','a:INBOX','Inbox','inbox');"
    "INSERT INTO conversations VALUES('a','c1','T',10,'People',0);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<12) "
    "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
    "SELECT 'a','m'||i,'c1','Ann',i,'',1,0 FROM n;"
    "INSERT INTO memberships VALUES('a','m1','a:INBOX');";

Catalog catalog_of(std::string kind) {
  Catalog c;
  c.kind = std::move(kind);
  c.name = "Work";
  c.identity_name = "Me";
  c.filing = "folders";
  c.archivable = true;
  c.collections = {{"a:INBOX", "Inbox", "inbox"}};
  return c;
}

Item rebind(std::string from, std::string to) {
  return Item::Rebind{std::move(from), std::move(to)};
}

// Renames of ids nobody holds: single-weight items that change nothing.
std::vector<Item> idle(std::size_t n) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(rebind("none" + std::to_string(i), "x" + std::to_string(i)));
  return items;
}

Page feed(std::uint64_t term, std::uint64_t after, std::uint64_t to, std::uint64_t head,
          std::vector<Item> items = {}) {
  Page p;
  p.term = term;
  p.after = after;
  p.to = to;
  p.head = head;
  p.caught_up = true;
  p.items = std::move(items);
  return p;
}

// A cursor of the seed of "a" that SeedCursor::read accepts under `term`
// and `head`.
std::string cursor(std::uint64_t term, std::uint64_t head, std::uint64_t remaining) {
  SeedCursor c = SeedCursor::fresh("a", term, head);
  c.phase = SeedPhase::Bodies;
  c.remaining = remaining;
  return *json(c);
}

std::string fresh_cursor(std::uint64_t term, std::uint64_t head) {
  return *json(SeedCursor::fresh("a", term, head));
}

struct Follower : testing::StartedProfile {
  explicit Follower(std::string_view rows = kRows) : StartedProfile(rows) {
    // As on a running engine: the read model on, so every table a message is
    // named in exists and each chunk publishes.
    auto projection = s.enable_projection(0);
    EXPECT_TRUE(projection) << projection.error().message();
  }

  Result<Applied> apply(Page page, std::string_view from = "lead", std::string_view me = "me") {
    return s.repl().apply("a", me, from, std::move(page));
  }
  Applied applied(Page page, std::string_view from = "lead") {
    auto r = apply(std::move(page), from);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : Applied{};
  }
  std::optional<Position> position() {
    auto p = s.repl().position("a");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::nullopt;
  }
  // The read model's revision.
  std::uint64_t revision() {
    auto r = s.snapshot([](Store&, std::uint64_t rev) -> Result<std::uint64_t> { return rev; });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : 0;
  }
  std::uint64_t head() {
    return static_cast<std::uint64_t>(count("SELECT head FROM repl_state WHERE a='a'"));
  }
  // What a page could change: the copy rows and the messages' ids.
  std::string state() {
    std::string out = text(
        "SELECT coalesce(group_concat(server||' '||term||' '||seq||' '||at_ms||' '||head),'-') "
        "FROM repl_state");
    auto copies = c.has_object("repl_import");
    if (copies && *copies)
      out +=
          " | " +
          text("SELECT coalesce(group_concat(a||'='||coalesce(seed,'null')),'-') FROM repl_import");
    return out + " | " +
           text("SELECT group_concat(id) FROM (SELECT id FROM entries ORDER BY row_id)") + " | " +
           text("SELECT count(*) FROM peer_catalog");
  }
};

std::string message(const Result<Applied>& r) {
  return r ? "applied" : r.error().message();
}

// Every check runs before the first write: a page that does not fit the copy
// changes nothing, whatever it carries.
TEST(ApplyPages, APageThatDoesNotFitChangesNothing) {
  const std::string stored_seed = cursor(3, 20, 100);
  struct Case {
    const char* what;
    std::string rows;  // the copy's state before the page
    Page page;
    std::string_view from;
    std::string_view me;
    std::string_view refusal;
  };
  auto with = [](Page p, auto&& change) {
    change(p);
    return p;
  };
  // Each page renames m1 first, so a write would show.
  auto renaming = [](std::uint64_t term, std::uint64_t after, std::uint64_t to,
                     std::uint64_t head) {
    std::vector<Item> items{rebind("m1", "n1"), Item::Catalog{catalog_of("imap")}};
    return feed(term, after, to, head, std::move(items));
  };
  const std::string at10 = "INSERT INTO repl_state VALUES('a','lead',3,10,1,12);";
  const std::string seeding =
      "INSERT INTO repl_state VALUES('a','lead',3,0,1,20);CREATE TABLE repl_import(a TEXT PRIMARY "
      "KEY,seed TEXT) "
      "WITHOUT ROWID;INSERT INTO repl_import VALUES('a','" +
      stored_seed + "');";
  constexpr std::string_view stale = "stale or incomplete page";
  constexpr std::string_view unexpected = "unexpected page";
  std::vector<Item> many;
  for (int i = 0; i < 201; ++i)
    many.push_back(Item::Conversation{"t" + std::to_string(i), std::nullopt});
  const std::vector<Case> cases = {
      {"no id of this server", at10, renaming(3, 10, 11, 12), "lead", "", stale},
      {"no id of the sender", at10, renaming(3, 10, 11, 12), "", "me", stale},
      {"not caught up", at10, with(renaming(3, 10, 11, 12), [](Page& p) { p.caught_up = false; }),
       "lead", "me", stale},
      {"ends before it starts", at10, renaming(3, 10, 9, 12), "lead", "me", stale},
      {"ends past the head", at10, renaming(3, 10, 13, 12), "lead", "me", stale},
      {"items without moving", at10, renaming(3, 10, 10, 12), "lead", "me", stale},
      {"a term below the lead record's", at10 + "INSERT INTO mesh_account VALUES('a','lead',4);",
       renaming(3, 10, 11, 12), "lead", "me", stale},
      {"the lead record's term from another server",
       at10 + "INSERT INTO mesh_account VALUES('a','other',3);", renaming(3, 10, 11, 12), "lead",
       "me", stale},
      {"no copy yet, not from the start", "", renaming(3, 1, 2, 2), "lead", "me", stale},
      {"another server than the copy's, in a newer term", at10, renaming(9, 10, 11, 12), "other",
       "me", stale},
      {"a term below the copy's", at10, renaming(2, 10, 11, 12), "lead", "me", stale},
      {"a page already applied", at10, renaming(3, 9, 10, 12), "lead", "me", stale},
      {"a gap after the copy", at10, renaming(3, 11, 12, 12), "lead", "me", stale},
      {"a feed page while a seed is stored", seeding, renaming(3, 0, 20, 20), "lead", "me",
       unexpected},
      {"a resume the copy does not hold", seeding,
       with(renaming(3, 0, 20, 20), [](Page& p) { p.resume = cursor(3, 20, 99); }), "lead", "me",
       unexpected},
      {"a resume while nothing is stored", "",
       with(renaming(3, 0, 20, 20), [&](Page& p) { p.resume = stored_seed; }), "lead", "me",
       unexpected},
      {"201 conversations", at10,
       with(renaming(3, 10, 11, 12),
            [&](Page& p) { p.items.insert(p.items.end(), many.begin(), many.end()); }),
       "lead", "me", unexpected},
      {"a setting row", at10,
       with(renaming(3, 10, 11, 12), [](Page& p) { p.items.push_back(Item::Value{}); }), "lead",
       "me", unexpected},
      {"a draft", at10,
       with(renaming(3, 10, 11, 12), [](Page& p) { p.items.push_back(Item::Draft{}); }), "lead",
       "me", unexpected},
      {"a seed cursor on a feed page", at10,
       with(renaming(3, 10, 10, 12), [](Page& p) { p.seed = cursor(3, 12, 5); }), "lead", "me",
       "seed position"},
      {"a seed page that moves the copy", "",
       with(renaming(3, 0, 5, 12), [](Page& p) { p.seed = cursor(3, 12, 5); }), "lead", "me",
       "seed position"},
      {"a seed cursor of another head", "",
       with(renaming(3, 0, 0, 12), [](Page& p) { p.seed = cursor(3, 13, 5); }), "lead", "me",
       "seed cursor"},
      {"a seed cursor that does not read", "",
       with(renaming(3, 0, 0, 12), [](Page& p) { p.seed = "{}"; }), "lead", "me", "seed cursor"},
      {"overlapping groups", at10,
       with(renaming(3, 10, 11, 12),
            [](Page& p) {
              p.items.resize(4, rebind("m2", "n2"));
              p.atomic = {{0, 2}, {1, 3}};
            }),
       "lead", "me", "feed group"},
      {"an empty group", at10,
       with(renaming(3, 10, 11, 12),
            [](Page& p) {
              p.items.resize(4, rebind("m2", "n2"));
              p.atomic = {{3, 3}};
            }),
       "lead", "me", "feed group"},
      {"a group past the items", at10,
       with(renaming(3, 10, 11, 12),
            [](Page& p) {
              p.items.resize(4, rebind("m2", "n2"));
              p.atomic = {{2, 5}};
            }),
       "lead", "me", "feed group"},
      {"groups out of order", at10,
       with(renaming(3, 10, 11, 12),
            [](Page& p) {
              p.items.resize(4, rebind("m2", "n2"));
              p.atomic = {{2, 4}, {0, 2}};
            }),
       "lead", "me", "feed group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f;
    if (!c.rows.empty()) f.run(c.rows);
    const std::string before = f.state();
    EXPECT_EQ(message(f.apply(c.page, c.from, c.me)), c.refusal);
    EXPECT_EQ(f.state(), before);
  }
}

TEST(ApplyPages, TheLimitsThemselvesAreAccepted) {
  Follower f;
  f.run(
      "INSERT INTO repl_state VALUES('a','lead',3,10,1,12);INSERT INTO mesh_account "
      "VALUES('a','lead',3)");
  std::vector<Item> items;
  for (int i = 0; i < 200; ++i)
    items.push_back(Item::Conversation{"t" + std::to_string(i % 100), std::nullopt});
  const Applied got = f.applied(feed(3, 10, 11, 12, std::move(items)));
  ASSERT_EQ(got.conversations.size(), 200U);
  EXPECT_EQ(got.conversations[0], "t0");
  EXPECT_EQ(got.conversations[100], "t0");  // listed as often as it comes
  EXPECT_FALSE(got.catalog);
  // Groups that touch, from a newer term.
  Page grouped = feed(4, 11, 12, 12, idle(4));
  grouped.atomic = {{0, 2}, {2, 4}};
  EXPECT_EQ(f.applied(std::move(grouped)), Applied{});
  EXPECT_EQ(f.position()->term, 4U);
}

// A page that only announces a new head rewrites the position in place.
TEST(ApplyPages, AnEmptyPageRenewsThePosition) {
  Follower f;
  f.run("INSERT INTO repl_state VALUES('a','lead',3,10,1,12)");
  const std::uint64_t revision = f.revision();
  EXPECT_EQ(f.applied(feed(3, 10, 10, 15)), Applied{});
  EXPECT_EQ(f.revision(), revision);  // nothing to publish
  const auto p = f.position();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, 10U);
  EXPECT_GT(p->at_ms, 1);
  EXPECT_EQ(f.head(), 15U);
  EXPECT_EQ(p->seed, std::nullopt);
}

// A copy from nothing: a first page that starts the seed, one more seed
// page, the last seed page that sets the copy at the seed's upper mark, and
// the feed after it.
TEST(ApplyPages, ASeedInSeveralPagesThenTheFeed) {
  Follower f("INSERT INTO accounts VALUES('a','Old name','imap','Me',NULL,0,'folders',1);");
  const std::string first = cursor(3, 20, 300);
  const std::string second = cursor(3, 20, 200);

  Page start = feed(3, 0, 0, 20, idle(30));
  start.items.insert(start.items.begin(), Item::Catalog{catalog_of("imap")});
  start.seed = first;
  const Applied a = f.applied(start);
  EXPECT_TRUE(a.catalog);
  EXPECT_EQ(f.text("SELECT name FROM accounts WHERE id='a'"), "Work");
  EXPECT_EQ(f.position(), (Position{"lead", 3, 0, f.position()->at_ms, first}));
  EXPECT_EQ(f.head(), 20U);

  // The first page again after it has been applied is not the copy's next.
  EXPECT_EQ(message(f.apply(start)), "unexpected page");

  Page next = feed(3, 0, 0, 22, idle(3));
  next.resume = first;
  next.seed = second;
  ASSERT_EQ(message(f.apply(next)), "applied");
  EXPECT_EQ(f.position()->seed, second);
  EXPECT_EQ(f.head(), 22U);

  // A page that is not the seed's next is refused while the seed goes on.
  EXPECT_EQ(message(f.apply(feed(3, 0, 1, 22, {rebind("none", "x")}))), "unexpected page");

  Page last = feed(3, 0, 20, 22, idle(2));
  last.resume = second;
  ASSERT_EQ(message(f.apply(last)), "applied");
  EXPECT_EQ(f.position(), (Position{"lead", 3, 20, f.position()->at_ms, std::nullopt}));

  // The feed goes on from the seed's upper mark. The catalog it carries is
  // the one applied already; the lists are published anew all the same.
  const Page after_seed = feed(3, 20, 21, 22, {Item::Catalog{catalog_of("imap")}});
  const std::uint64_t revision = f.revision();
  const auto fed = f.applied(after_seed);
  EXPECT_TRUE(fed.catalog);
  EXPECT_GT(f.revision(), revision);
  EXPECT_EQ(f.position()->seq, 21U);
  // The same page once more does not continue the copy.
  EXPECT_EQ(message(f.apply(after_seed)), "stale or incomplete page");
}

// A first page that fails after its first chunk leaves the copy begun under
// the fresh cursor; the same page again completes it, one built on another
// head does not fit.
TEST(ApplyPages, AnInterruptedFirstPageIsAppliedAgainFromItsStart) {
  Follower f;
  std::vector<Item> items{rebind("m1", "n1")};
  for (auto& i : idle(23)) items.push_back(std::move(i));
  items.push_back(Item::Catalog{catalog_of("gmail")});  // the first item of the second chunk
  for (auto& i : idle(5)) items.push_back(std::move(i));
  Page start = feed(3, 0, 20, 20, std::move(items));
  EXPECT_EQ(message(f.apply(start)), "account kind changed");
  const auto begun = f.position();
  ASSERT_TRUE(begun);
  EXPECT_EQ(*begun, (Position{"lead", 3, 0, begun->at_ms, fresh_cursor(3, 20)}));
  EXPECT_EQ(f.head(), 20U);
  EXPECT_EQ(f.count("SELECT count(*) FROM entries WHERE id='n1'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM peer_catalog"), 0);

  Page moved = start;
  moved.head = 25;
  moved.to = 25;
  EXPECT_EQ(message(f.apply(moved)), "unexpected page");

  f.run("UPDATE accounts SET kind='gmail'");
  ASSERT_EQ(message(f.apply(start)), "applied");
  EXPECT_EQ(f.position(), (Position{"lead", 3, 20, f.position()->at_ms, std::nullopt}));
  EXPECT_EQ(f.count("SELECT count(*) FROM entries WHERE id IN ('m1','n1')"), 1);
}

// A feed page cut into three chunks whose second fails: the first chunk
// stays, the position does not move, the announced head is kept.
TEST(ApplyPages, AFailingChunkKeepsTheChunksBeforeIt) {
  Follower f;
  f.run("INSERT INTO repl_state VALUES('a','lead',3,10,1,12)");
  std::vector<Item> items;
  for (int i = 1; i <= 8; ++i)
    items.push_back(rebind("m" + std::to_string(i), "n" + std::to_string(i)));
  items.push_back(rebind("m9", "n9"));
  items.push_back(Item::Catalog{catalog_of("gmail")});
  for (int i = 10; i <= 12; ++i)
    items.push_back(rebind("m" + std::to_string(i), "n" + std::to_string(i)));
  for (auto& i : idle(7)) items.push_back(std::move(i));
  EXPECT_EQ(message(f.apply(feed(3, 10, 14, 30, std::move(items)))), "account kind changed");
  EXPECT_EQ(f.text("SELECT group_concat(id) FROM (SELECT id FROM entries ORDER BY row_id)"),
            "n1,n2,n3,n4,n5,n6,n7,n8,m9,m10,m11,m12");
  EXPECT_EQ(f.position(), (Position{"lead", 3, 10, 1, std::nullopt}));
  EXPECT_EQ(f.head(), 30U);
}

// Only a server that neither sent the page itself nor leads the account
// settles what the lead says of the sends relayed to it.
TEST(ApplyPages, SendsAreSettledOnlyOnAFollower) {
  struct Case {
    const char* what;
    std::string_view rows;
    std::string_view from;
    bool settled;
  };
  const Case cases[] = {
      {"a page from the lead", "", "lead", true},
      {"a page from this server", "", "me", false},
      {"this server leads the account", "INSERT INTO mesh_account VALUES('a','me',2);", "lead",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f;
    f.run(std::string(c.rows) +
          "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,filing) "
          "VALUES('a','relayed',0,'mid-1','{}',x'41','[\"bob@example.com\"]','me@example.com','Me',"
          "0,'uncertain')");
    const Applied got = f.applied(
        feed(3, 0, 1, 1, {Item::Sent{"me", "mid-1", SentState::Accepted, std::nullopt}}), c.from);
    EXPECT_EQ(got.sends, c.settled);
    EXPECT_EQ(f.text("SELECT state FROM submission WHERE mid='mid-1'"),
              c.settled ? "accepted" : "relayed");
  }
}

TEST(ApplyPages, ItemWeights) {
  Conversation thirty;
  thirty.entries.resize(30);
  Item::Body big{"m1", "1", {}, std::nullopt};
  big.original.data.resize(200'000);
  Item::Body small{"m1", "1", {}, std::string(100'000, 'x')};  // only the original counts
  EXPECT_EQ(item_weight(Item::Conversation{"c", thirty}), 30U);
  EXPECT_EQ(item_weight(Item::Conversation{"c", Conversation{}}), 1U);
  EXPECT_EQ(item_weight(Item::Conversation{"c", std::nullopt}), 1U);
  EXPECT_EQ(item_weight(big), 4U);
  EXPECT_EQ(item_weight(small), 1U);
  EXPECT_EQ(item_weight(rebind("a", "b")), 1U);
  EXPECT_EQ(item_weight(Item::Catalog{}), 1U);
}

TEST(ApplyPages, ChunksCloseAtTheBudgetAndKeepGroupsWhole) {
  Conversation thirty;
  thirty.entries.resize(30);
  Conversation forty;
  forty.entries.resize(40);
  const auto heavy = [](const Conversation& c) { return Item{Item::Conversation{"c", c}}; };
  const auto with = [](std::vector<Item> items, std::size_t at, Item item) {
    items[at] = std::move(item);
    return items;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    Pairs atomic;
    std::uint64_t budget;
    std::vector<std::size_t> ends;
  };
  const Case cases[] = {
      {"no items", {}, {}, 8, {0}},
      {"twelve single items", idle(12), {}, 8, {8, 12}},
      {"the larger budget", idle(30), {}, 24, {24, 30}},
      {"a heavy conversation closes its chunk", with(idle(6), 2, heavy(thirty)), {}, 8, {3, 6}},
      {"a heavy group is one chunk", with(idle(5), 2, heavy(forty)), {{1, 4}}, 8, {1, 4, 5}},
      {"single items after a group", idle(10), {{0, 2}}, 8, {8, 10}},
      {"groups that touch", idle(4), {{0, 2}, {2, 4}}, 8, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chunk_ends(c.items, c.atomic, c.budget), c.ends);
  }
}

}  // namespace
}  // namespace apply_test
}  // namespace orvel_store::repl
