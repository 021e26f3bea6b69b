#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_store/repl/lead_testing.hpp"

namespace orvel_store::repl {
namespace feed_test {
namespace {

using lead_testing::invalid_text;
using lead_testing::Lead;
using lead_testing::lines;

using Lines = std::vector<std::string>;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Feed, APositionAtTheHeadGivesAnEmptyPage) {
  Lead lead;
  ASSERT_TRUE(lead.s.repl().set_led("g", {4, "server-1"}));
  const std::uint64_t head = lead.head();
  EXPECT_EQ(lead.must(head), (Page{4, head, std::nullopt, std::nullopt, {}, head, head, true, {}}));
}

TEST(Feed, PositionsAndCursorsThatDoNotGoTogetherAreRefused) {
  Lead lead;
  const std::uint64_t head = lead.head();
  struct Case {
    std::uint64_t after;
    std::optional<std::string> resume;
    const char* refused;
  };
  const Case cases[] = {
      {head + 1, std::nullopt, "feed position"},
      {1, "{}", "seed position"},
      {0, std::string(257, 'x'), "seed position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    auto page = lead.page(c.after, c.resume);
    ASSERT_FALSE(page);
    EXPECT_EQ(invalid_text(page.error()), c.refused);
  }
}

// An entry moving between conversations: the one it joined, then the one it
// left; the conversation marks after it are taken without adding them again.
TEST(Feed, EachConversationOncePerPage) {
  Lead lead;
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE entries SET conversation='c2' WHERE id='m1'");
  Page page = lead.must(h0);
  EXPECT_EQ(lines(page.items), (Lines{"conversation c2", "conversation c1"}));
  EXPECT_EQ(page.atomic, (Ranges{{0, 2}}));
  EXPECT_EQ(page.to, lead.head());
  EXPECT_EQ(page.items[0], lead.snapshot("c2"));

  // A page from just after the move mark carries the conversations again.
  Page later = lead.must(static_cast<std::uint64_t>(lead.seq("m", "[\"c1\",\"c2\"]")));
  EXPECT_EQ(lines(later.items), (Lines{"conversation c1", "conversation c2"}));
  EXPECT_TRUE(later.atomic.empty());
}

TEST(Feed, BodiesAfterTheirConversationAndOnlyWhenStored) {
  Lead lead;
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE parts SET readable='AA' WHERE entry='m1';"
           "UPDATE conversations SET title='One again' WHERE id='c1';"
           "INSERT INTO repl_mark(a,kind,id) VALUES('g','b','[\"m3\",\"1\"]')");
  // The body's conversation is marked again after it: it comes first, and
  // its own mark adds nothing. The part without bytes adds nothing.
  Page page = lead.must(h0);
  EXPECT_EQ(lines(page.items), (Lines{"conversation c1", "body m1/1"}));
  EXPECT_EQ(page.atomic, (Ranges{{0, 2}}));
  EXPECT_EQ(page.items[1], Item(Item::Body{"m1", "1", orvel_api::bytes::Bytes{'a', 'a', 'a', 'a'}, "AA"}));
  EXPECT_EQ(page.to, lead.head());

  const SkipBody skip = [](std::string_view entry, std::string_view part) { return entry == "m1" && part == "1"; };
  page = lead.must(h0, std::nullopt, 1 << 20, skip);
  EXPECT_EQ(lines(page.items), (Lines{"conversation c1"}));
  EXPECT_EQ(page.to, lead.head());
}

// Renames: each rebind mark gives its Rebind and the conversation of the new
// id; a snapshot naming a renamed entry is preceded by every rename after
// the position that led to it, oldest first.
TEST(Feed, RenamesComeBeforeTheSnapshotsThatUseThem) {
  Lead lead(std::string(lead_testing::kLead) +
            "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) "
            "VALUES(6,'g','m6','c2','Bob',150,'',1,0);");
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE entries SET id='m6b' WHERE id='m6'");
  const std::uint64_t h1 = lead.head();
  lead.run("UPDATE entries SET id='m6c' WHERE id='m6b'");
  Page page = lead.must(h0);
  EXPECT_EQ(lines(page.items), (Lines{"rebind m6>m6b", "rebind m6>m6b", "rebind m6b>m6c", "rebind m6b>m6c",
                                      "conversation c2"}))
      << ::testing::PrintToString(lines(page.items));
  EXPECT_EQ(page.to, lead.head());

  // From after the first rename only the second one is repeated.
  page = lead.must(h1);
  EXPECT_EQ(lines(page.items), (Lines{"rebind m6b>m6c", "rebind m6b>m6c", "conversation c2"}))
      << ::testing::PrintToString(lines(page.items));
}

TEST(Feed, TheCatalogComesFirstForACatalogChangeAnywhereAhead) {
  Lead lead;
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE conversations SET title='Three again' WHERE id='c3';"
           "UPDATE conversations SET title='One again' WHERE id='c1';"
           "UPDATE accounts SET name='G2' WHERE id='g'");
  // A budget of one byte: the catalog and the first mark's items.
  Page page = lead.must(h0, std::nullopt, 1);
  EXPECT_EQ(lines(page.items), (Lines{"catalog", "conversation c3"}));
  EXPECT_EQ(std::get<Item::Catalog>(page.items[0].v).value.name, "G2");
  EXPECT_EQ(page.to, static_cast<std::uint64_t>(lead.seq("c", "c3")));
}

TEST(Feed, ThePageEndsBeforeTheMarkThatBreaksABudget) {
  Lead lead;
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE conversations SET title='Three again' WHERE id='c3';"
           "UPDATE conversations SET title='One again' WHERE id='c1'");
  const std::uint64_t head = lead.head();
  // The page's own fields, then each mark's items as one array.
  auto length = [](const auto& v) {
    auto t = json(v);
    EXPECT_TRUE(t);
    return t ? t->size() : 0;
  };
  const std::size_t exact = length(Page{0, h0, std::nullopt, std::nullopt, {}, h0, head, true, {}}) +
                            length(std::vector<Item>{lead.snapshot("c3")}) +
                            length(std::vector<Item>{lead.snapshot("c1")});
  Page fits = lead.must(h0, std::nullopt, exact);
  EXPECT_EQ(lines(fits.items), (Lines{"conversation c3", "conversation c1"}));
  Page short_by_one = lead.must(h0, std::nullopt, exact - 1);
  EXPECT_EQ(lines(short_by_one.items), (Lines{"conversation c3"}));
  EXPECT_EQ(short_by_one.to, static_cast<std::uint64_t>(lead.seq("c", "c3")));
}

TEST(Feed, AtMostTwoHundredConversationsAPage) {
  Lead lead(
      "INSERT INTO accounts VALUES('g','G','gmail','Me',NULL,0,'labels',1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<201) "
      "INSERT INTO conversations SELECT 'g','t'||i,'T',i,'People',0 FROM n;");
  const std::uint64_t after = static_cast<std::uint64_t>(lead.seq("k", ""));
  Page page = lead.must(after);
  ASSERT_EQ(page.items.size(), 200u);
  EXPECT_EQ(lines({page.items.front(), page.items.back()}), (Lines{"conversation t201", "conversation t2"}));
  EXPECT_EQ(page.to, static_cast<std::uint64_t>(lead.seq("c", "t2")));
  EXPECT_EQ(lines(lead.must(page.to).items), (Lines{"conversation t1"}));
}

// A handed job's outcome always brings its conversation, even one the page
// already holds; a relayed send's receipt comes alone.
TEST(Feed, ReceiptsOfHandedWork) {
  Lead lead;
  const std::uint64_t h0 = lead.head();
  lead.run("UPDATE conversations SET title='One again' WHERE id='c1';"
           "INSERT INTO write_job(j,entry,thread,verb,dest,state) VALUES(5,'m1','c1','flag','','done');"
           "INSERT INTO write_origin VALUES('g','server-2',17,4,5,1,'applied',NULL);"
           "INSERT INTO relay_origin VALUES('<s@x>','g','server-2',NULL,NULL);"
           "UPDATE relay_origin SET state='rejected'");
  Page page = lead.must(h0);
  EXPECT_EQ(lines(page.items), (Lines{"conversation c1", "conversation c1", "outcome server-2/17", "sent <s@x>"}));
  EXPECT_EQ(page.atomic, (Ranges{{1, 3}}));

  auto packed = page.pack();
  ASSERT_TRUE(packed) << packed.error().message();
  auto back = Page::unpack(*packed, 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);
}

TEST(Feed, AMarkThatDoesNotReadFailsThePage) {
  const struct {
    const char* kind;
    const char* id;
    const char* refused;
  } cases[] = {
      {"x", "c1", "unknown feed key"},
      {"cc", "c1", "unknown feed key"},
      {"", "c1", "unknown feed key"},
      {"m", "c1", "page data"},
      {"r", "[\"m1\"]", "page data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Lead lead;
    const std::uint64_t h0 = lead.head();
    ASSERT_TRUE(lead.c.execute("INSERT INTO repl_mark(a,kind,id) VALUES('g',?1,?2)", std::string_view(c.kind),
                               std::string_view(c.id)));
    auto page = lead.page(h0);
    ASSERT_FALSE(page);
    EXPECT_EQ(invalid_text(page.error()), c.refused);
  }
}

}  // namespace
}  // namespace feed_test
}  // namespace orvel_store::repl
