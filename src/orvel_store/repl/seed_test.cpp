#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_store/repl/lead_testing.hpp"

namespace orvel_store::repl {
namespace seed_test {
namespace {

using lead_testing::invalid_text;
using lead_testing::Lead;
using lead_testing::lines;

using Lines = std::vector<std::string>;

SeedCursor cursor_of(const Page& page) {
  EXPECT_TRUE(page.seed);
  auto c = parse<SeedCursor>(page.seed.value_or(""));
  EXPECT_TRUE(c);
  return c ? *c : SeedCursor{};
}

std::string text_of(const SeedCursor& c) {
  auto t = json(c);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

TEST(Seed, AnAccountWithoutMarksIsOneEmptyPage) {
  Lead lead;
  auto page = lead.s.repl().page("nobody", 0, std::nullopt, 1 << 20, lead_testing::keep_all);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, (Page{0, 0, std::nullopt, std::nullopt, {}, 0, 0, true, {}}));
}

// Catalog, conversations newest first, bodies newest first, then the
// receipts in log order, an outcome together with its conversation.
TEST(Seed, ASmallAccountIsOnePageThatEndsAtTheUpperMark) {
  Lead lead;
  lead.run("INSERT INTO write_job(j,entry,thread,verb,dest,state) VALUES(5,'m1','c1','flag','','done');"
           "INSERT INTO write_origin VALUES('g','server-2',17,4,5,1,'applied',NULL);"
           "INSERT INTO relay_origin VALUES('<s@x>','g','server-2',NULL,NULL);"
           "UPDATE relay_origin SET state='accepted';"
           "INSERT INTO mesh_account VALUES('g','server-1',3)");
  const std::uint64_t head = lead.head();
  Page page = lead.must(0);
  EXPECT_EQ(lines(page.items), (Lines{"catalog", "conversation c3", "conversation c2", "conversation c1",
                                      "body m2/1", "body m1/1", "conversation c1", "outcome server-2/17",
                                      "sent <s@x>"}));
  EXPECT_EQ(page.atomic, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 8}}));
  EXPECT_EQ(page.term, 3u);
  EXPECT_EQ(page.after, 0u);
  EXPECT_EQ(page.head, head);
  EXPECT_EQ(page.to, head);
  EXPECT_FALSE(page.seed);
  EXPECT_FALSE(page.resume);
  EXPECT_EQ(page.items[3], lead.snapshot("c1"));
  EXPECT_EQ(page.items[4], Item(Item::Body{"m2", "1", orvel_api::bytes::Bytes{'b', 'b', 'b', 'b'}, std::nullopt}));
  EXPECT_EQ(page.items[5], Item(Item::Body{"m1", "1", orvel_api::bytes::Bytes{'a', 'a', 'a', 'a'}, "aa"}));

  auto packed = page.pack();
  ASSERT_TRUE(packed) << packed.error().message();
  auto back = Page::unpack(*packed, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);
}

TEST(Seed, TwoHundredConversationsFillAPageAndTheRestFollows) {
  Lead lead(
      "INSERT INTO accounts VALUES('g','G','gmail','Me',NULL,0,'labels',1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<201) "
      "INSERT INTO conversations SELECT 'g','t'||i,'T',i,'People',0 FROM n;"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES('g','m1','t1','Ann',1,'',1,0);"
      "INSERT INTO parts(a,entry,id,mime,size,downloadable,original) VALUES('g','m1','1','text/plain',1,0,x'61');");
  const std::uint64_t head = lead.head();
  Page first = lead.must(0);
  ASSERT_EQ(first.items.size(), 201u);
  EXPECT_EQ(lines({first.items[0], first.items[1], first.items[200]}),
            (Lines{"catalog", "conversation t201", "conversation t2"}));
  EXPECT_EQ(first.to, 0u);
  SeedCursor c = cursor_of(first);
  EXPECT_EQ(c.phase, SeedPhase::Threads);
  EXPECT_EQ(c.date, 2);
  EXPECT_EQ(c.seq, lead.seq("c", "t2"));
  EXPECT_EQ(c.upper, head);
  EXPECT_EQ(c.account, account_hash("g"));

  Page next = lead.must(0, first.seed);
  EXPECT_EQ(lines(next.items), (Lines{"conversation t1", "body m1/1"}));
  EXPECT_EQ(next.resume, first.seed);
  EXPECT_EQ(next.to, head);
  EXPECT_FALSE(next.seed);
}

// With 5 bytes left: the 4-byte body is taken, the 6-byte one passed over,
// the 1-byte one after it taken, which uses the allowance up and ends the
// bodies before the last one.
TEST(Seed, BodiesStayWithinTheAllowance) {
  Lead lead(std::string(lead_testing::kLead) +
            "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) VALUES"
            "(4,'g','m4','c1','Ann',50,'',1,0),(5,'g','m5','c1','Ann',40,'',1,0);"
            "INSERT INTO parts(a,entry,id,mime,size,downloadable,original) VALUES"
            "('g','m4','1','text/plain',1,0,x'63'),('g','m5','1','text/plain',1,0,x'64');");
  SeedCursor bodies = SeedCursor::fresh("g", 0, lead.head());
  bodies.phase = SeedPhase::Bodies;
  bodies.remaining = 5;
  Page page = lead.must(0, text_of(bodies));
  EXPECT_EQ(lines(page.items), (Lines{"body m2/1", "body m4/1"}));
  EXPECT_EQ(page.to, lead.head());

  // A body the filter leaves out is passed over the same way.
  bodies.remaining = 6;
  const SkipBody skip_m2 = [](std::string_view entry, std::string_view) { return entry == "m2"; };
  page = lead.must(0, text_of(bodies), 1 << 20, skip_m2);
  EXPECT_EQ(lines(page.items), (Lines{"body m1/1"}));
}

// The first page stops after the catalog when the first conversation does
// not fit; a continued page takes its first item whatever its size. A
// conversation changed meanwhile is left to the feed, but travels fresh
// with a body of its own, as one pair.
TEST(Seed, PagesAcrossTheBudgetAndChangesMeanwhile) {
  Lead lead;
  const std::uint64_t upper = lead.head();
  Page first = lead.must(0, std::nullopt, 1);
  EXPECT_EQ(lines(first.items), (Lines{"catalog"}));
  EXPECT_EQ(cursor_of(first), SeedCursor::fresh("g", 0, upper));

  lead.run("UPDATE conversations SET title='Two again' WHERE id='c2'");
  ASSERT_GT(lead.seq("c", "c2"), static_cast<std::int64_t>(upper));
  Page second = lead.must(0, first.seed, 1);
  EXPECT_EQ(lines(second.items), (Lines{"conversation c3"}));
  EXPECT_EQ(cursor_of(second).seq, lead.seq("c", "c3"));

  Page last = lead.must(0, second.seed);
  EXPECT_EQ(lines(last.items), (Lines{"conversation c1", "conversation c2", "body m2/1", "body m1/1"}));
  EXPECT_EQ(last.atomic, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}}));
  EXPECT_EQ(last.items[1], lead.snapshot("c2"));
  EXPECT_EQ(last.to, upper);
  EXPECT_EQ(last.head, lead.head());
  EXPECT_FALSE(last.seed);
}

TEST(Seed, ACursorNotOfThisSeedIsRefused) {
  Lead lead;
  Page first = lead.must(0, std::nullopt, 1);
  ASSERT_TRUE(first.seed);
  const std::string good = *first.seed;
  const SeedCursor base = cursor_of(first);
  const std::uint64_t head = lead.head();
  ASSERT_TRUE(SeedCursor::read(good, "g", 0, head));

  auto changed = [&](auto edit) {
    SeedCursor c = base;
    edit(c);
    return text_of(c);
  };
  std::string spaced = good;
  spaced.insert(1, " ");
  const std::string cases[] = {
      spaced,
      "{",
      good + std::string(257 - good.size(), ' '),
      changed([](SeedCursor& c) { c.version = 2; }),
      changed([](SeedCursor& c) { c.account = account_hash("h"); }),
      changed([](SeedCursor& c) { c.term = 1; }),
      changed([&](SeedCursor& c) { c.upper = head + 1; }),
      changed([](SeedCursor& c) { c.seq = -1; }),
      changed([](SeedCursor& c) { c.seq = 1; c.phase = SeedPhase::Bodies; c.upper = 0; }),
      changed([](SeedCursor& c) { c.remaining = kSeedBodyBytes - 1; }),
      changed([](SeedCursor& c) { c.phase = SeedPhase::Bodies; c.remaining = kSeedBodyBytes + 1; }),
      changed([](SeedCursor& c) { c.phase = SeedPhase::Receipts; c.seq = 0; c.date = 5; }),
      changed([](SeedCursor& c) { c.phase = SeedPhase::Receipts; }),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto read = SeedCursor::read(text, "g", 0, head);
    ASSERT_FALSE(read);
    EXPECT_EQ(invalid_text(read.error()), "seed cursor");
  }
  // Handed back with a page request: refused the same way.
  auto other = lead.page(0, cases[4]);
  ASSERT_FALSE(other);
  EXPECT_EQ(invalid_text(other.error()), "seed cursor");

  // A new term of the lead outdates every cursor from before it.
  ASSERT_TRUE(lead.s.repl().set_led("g", {1, "server-1"}));
  auto outdated = lead.page(0, good);
  ASSERT_FALSE(outdated);
  EXPECT_EQ(invalid_text(outdated.error()), "seed cursor");
}

}  // namespace
}  // namespace seed_test
}  // namespace orvel_store::repl
