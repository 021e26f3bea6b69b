#include "source_gmail/cursor_front.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_gmail/cursor.hpp"

namespace source_gmail {
namespace {

using orvel_source::PageEnd;
using Text = std::optional<std::string>;

std::string text_of(Cursor c) {
  return cursor_text(c);
}

const std::string kGen = "gen-1";

std::string scan(Pass pass, Text page, std::string gen = kGen, std::string base = "100") {
  return text_of(Cursor::Scan{pass, gen, base, page});
}
std::string chunk(Pass pass, std::string gen = kGen, std::string base = "100") {
  return text_of(Cursor::Chunk{pass, gen, base, std::nullopt, {{"m1", "t1"}}});
}
std::string history(std::string start, Text gen) {
  return text_of(Cursor::History{start, std::nullopt, 0, std::nullopt, gen});
}
std::string sweep(std::string head, std::string gen = kGen) {
  return text_of(Cursor::Sweep{gen, head});
}
std::string relist(std::string base) {
  return text_of(Cursor::Relist{"r1", base, {"INBOX"}, 0, std::nullopt, {}});
}
std::string done(std::string gen, int64_t upto, std::string hist) {
  return front_done_text(FrontDone{gen, upto, hist});
}
std::string front(std::string gen, std::optional<int64_t> floor, bool gap) {
  Front f;
  f.generation = gen;
  f.history = "40";
  f.floor = floor;
  f.all = true;
  f.gap = gap;
  f.met = 3;
  f.newest = 77;
  return front_text(f);
}

Progress progress(Text checkpoint, Text continuation) {
  return Progress{checkpoint, continuation};
}

TEST(HistoryNumber, ReadsOnlyPlainDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"123", 123},
      {"+0120", 120},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(history_number(c.text), c.want);
  }
}

TEST(HistoryFloor, IsTheCursorBaseElseTheCheckpoint) {
  struct Case {
    const char* name;
    Progress p;
    Text want;
  };
  const std::vector<Case> cases = {
      {"sweep head over checkpoint", progress("123", sweep("456")), "456"},
      {"unreadable continuation", progress("123", "{"), "123"},
      {"neither text", progress(std::nullopt, std::nullopt), std::nullopt},
      {"unreadable continuation, no checkpoint", progress(std::nullopt, "x"), std::nullopt},
      {"checkpoint only", progress("7", std::nullopt), "7"},
      {"scan base", progress("1", scan(Pass::Inbox, std::nullopt, kGen, "200")), "200"},
      {"chunk base", progress("1", chunk(Pass::All, kGen, "201")), "201"},
      {"history start", progress("1", history("202", std::nullopt)), "202"},
      {"relist base", progress("1", relist("203")), "203"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_floor(c.p), c.want);
  }
}

TEST(PassUnderWay, FromTheMainContinuation) {
  struct Case {
    const char* name;
    Text continuation;
    std::optional<PassUnderWay> want;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"unreadable", "{", std::nullopt},
      {"inbox scan, nothing listed", scan(Pass::Inbox, std::nullopt), std::nullopt},
      {"inbox scan with a page", scan(Pass::Inbox, "p"), PassUnderWay{kGen, false}},
      {"starred scan, first page", scan(Pass::Starred, std::nullopt), PassUnderWay{kGen, false}},
      {"starred scan with a page", scan(Pass::Starred, "p"), PassUnderWay{kGen, false}},
      {"all scan, first page", scan(Pass::All, std::nullopt), PassUnderWay{kGen, false}},
      {"all scan with a page", scan(Pass::All, "p"), PassUnderWay{kGen, true}},
      {"inbox chunk", chunk(Pass::Inbox), PassUnderWay{kGen, false}},
      {"all chunk", chunk(Pass::All), PassUnderWay{kGen, true}},
      {"history of a run", history("5", kGen), PassUnderWay{kGen, true}},
      {"ordinary history", history("5", std::nullopt), std::nullopt},
      {"sweep", sweep("5"), std::nullopt},
      {"relist", relist("5"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass_under_way(progress("1", c.continuation)), c.want);
  }
}

TEST(InventoryPending, FirstMatchWins) {
  struct Case {
    const char* name;
    Progress main;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no texts", progress(std::nullopt, std::nullopt), true},
      {"no checkpoint, any continuation", progress(std::nullopt, relist("5")), true},
      {"checkpoint, no continuation", progress("5", std::nullopt), false},
      {"unreadable continuation", progress("5", "{"), true},
      {"relist", progress("5", relist("5")), false},
      {"ordinary history", progress("5", history("5", std::nullopt)), false},
      {"history of a run", progress("5", history("5", kGen)), true},
      {"scan", progress("5", scan(Pass::Inbox, std::nullopt)), true},
      {"chunk", progress("5", chunk(Pass::Starred)), true},
      {"sweep", progress("5", sweep("9")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory_pending(c.main), c.want);
  }
}

TEST(InsideListing, OnlyAMoreHoldingAChunk) {
  struct Case {
    const char* name;
    PageEnd end;
    bool want;
  };
  const std::vector<Case> cases = {
      {"done", PageEnd::Done{"5"}, false},
      {"done holding a chunk text", PageEnd::Done{chunk(Pass::All)}, false},
      {"partial holding a chunk text", PageEnd::Partial{chunk(Pass::All)}, false},
      {"more with a chunk", PageEnd::More{chunk(Pass::All)}, true},
      {"more with a scan", PageEnd::More{scan(Pass::All, "p")}, false},
      {"more with history", PageEnd::More{history("5", kGen)}, false},
      {"more unreadable", PageEnd::More{"{\"Chunk\":{}}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside_listing(c.end), c.want);
  }
}

TEST(FrontRecords, ReadingRules) {
  const std::string full = front("g", 5, true);
  auto f = read_front(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(front_text(*f), full);
  EXPECT_EQ(full.rfind("{\"generation\":", 0), 0u);
  EXPECT_EQ(full.substr(full.size() - 11), "\"gap\":true}");

  auto lean = read_front(R"( {"generation":"g","history":"","all":false} )");
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->everything);
  EXPECT_TRUE(lean->ids.empty());
  EXPECT_EQ(lean->met, 0);
  EXPECT_EQ(lean->floor, std::nullopt);
  EXPECT_EQ(lean->newest, 0);
  EXPECT_FALSE(lean->gap);

  auto extra =
      read_front(R"({"generation":"g","history":"","all":true,"x":[1,2],"met":255,"floor":-5})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->met, 255);
  EXPECT_EQ(extra->floor, -5);

  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"without all", R"({"generation":"g","history":""})"},
      {"without generation", R"({"history":"","all":true})"},
      {"without history", R"({"generation":"g","all":true})"},
      {"met 256", R"({"generation":"g","history":"","all":true,"met":256})"},
      {"met negative", R"({"generation":"g","history":"","all":true,"met":-1})"},
      {"floor a fraction", R"({"generation":"g","history":"","all":true,"floor":1.5})"},
      {"floor beyond 64 bits",
       R"({"generation":"g","history":"","all":true,"floor":9223372036854775808})"},
      {"flag as text", R"({"generation":"g","history":"","all":"true"})"},
      {"page a number", R"({"generation":"g","history":"","all":true,"page":1})"},
      {"ids not Id objects", R"({"generation":"g","history":"","all":true,"ids":["m"]})"},
      {"a member twice", R"({"generation":"g","history":"","all":true,"all":true})"},
      {"trailing text", R"({"generation":"g","history":"","all":true}x)"},
  };
  for (const auto& [name, text] : unreadable) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_front(text));
  }

  auto d = read_front_done(R"({"history":"9","upto":-3,"generation":"g"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (FrontDone{"g", -3, "9"}));
  EXPECT_EQ(front_done_text(*d), R"({"generation":"g","upto":-3,"history":"9"})");
  EXPECT_FALSE(read_front_done(R"({"generation":"g","history":"9"})"));
  EXPECT_FALSE(read_front_done(R"({"generation":"g","upto":1})"));
  EXPECT_FALSE(read_front_done(R"({"upto":1,"history":"9"})"));
}

TEST(FrontStart, CarriesFloorAndGapOfTheCurrentRun) {
  const std::string main_cont = chunk(Pass::All);  // a run of kGen that reached all mail
  struct Case {
    const char* name;
    Progress front;
    std::optional<int64_t> floor;
    bool gap;
  };
  const std::vector<Case> cases = {
      {"nothing stored", progress(std::nullopt, std::nullopt), std::nullopt, false},
      {"unfinished front of this run", progress(std::nullopt, front(kGen, 500, true)), 500, true},
      {"unfinished front without floor", progress(std::nullopt, front(kGen, std::nullopt, true)),
       std::nullopt, true},
      {"front of another run, done of this run",
       progress(done(kGen, 1000, "30"), front("other", 500, true)), 1000, false},
      {"done of this run only", progress(done(kGen, 1000, "30"), std::nullopt), 1000, false},
      {"done of another run", progress(done("other", 1000, "30"), std::nullopt), std::nullopt,
       false},
      {"unreadable texts", progress("{", "{"), std::nullopt, false},
      {"front of this run wins over done",
       progress(done(kGen, 1000, "30"), front(kGen, 200, false)), 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = front_start(progress("1", main_cont), c.front);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->checkpoint, c.front.checkpoint);
    ASSERT_TRUE(p->continuation);
    auto f = read_front(*p->continuation);
    ASSERT_TRUE(f);
    Front want;
    want.generation = kGen;
    want.floor = c.floor;
    want.all = true;
    want.gap = c.gap;
    EXPECT_EQ(*f, want);
  }
}

TEST(FrontStart, NothingWithoutARunAndTheAllFlagFollowsThePass) {
  Progress empty;
  EXPECT_FALSE(front_start(progress("1", std::nullopt), empty));
  EXPECT_FALSE(front_start(progress("1", scan(Pass::Inbox, std::nullopt)), empty));
  EXPECT_FALSE(front_start(progress("1", history("5", std::nullopt)), empty));

  auto p = front_start(progress("1", scan(Pass::Inbox, "p")), empty);
  ASSERT_TRUE(p && p->continuation);
  EXPECT_EQ(
      *p->continuation,
      R"({"generation":"gen-1","history":"","floor":null,"all":false,"everything":false,"page":null,)"
      R"("ids":[],"last":false,"listed":false,"newest":0,"met":0,"gap":false})");
  EXPECT_EQ(p->checkpoint, std::nullopt);
}

TEST(FrontBase, TheFinishedFrontsHistoryOfTheCurrentRun) {
  const Progress main = progress("1", scan(Pass::Starred, std::nullopt));
  struct Case {
    const char* name;
    Progress main;
    Progress front;
    Text want;
  };
  const std::vector<Case> cases = {
      {"done of this run", main, progress(done(kGen, 5, "31"), std::nullopt), "31"},
      {"continuation is not looked at", main, progress(done(kGen, 5, "31"), front(kGen, 1, true)),
       "31"},
      {"done of another run", main, progress(done("other", 5, "31"), std::nullopt), std::nullopt},
      {"no checkpoint", main, progress(std::nullopt, front(kGen, 1, true)), std::nullopt},
      {"unreadable checkpoint", main, progress("{", std::nullopt), std::nullopt},
      {"no run", progress("1", sweep("5")), progress(done(kGen, 5, "31"), std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(front_base(c.main, c.front), c.want);
  }
}

TEST(FrontHistory, FollowsTheMainFloor) {
  const Progress main = progress("+0120", std::nullopt);
  struct Case {
    const char* name;
    Progress main;
    Progress visible;
    std::optional<Progress> want;
  };
  const std::vector<Case> cases = {
      {"no visible texts", main, progress(std::nullopt, std::nullopt),
       progress("120", std::nullopt)},
      {"visible ahead", main, progress("130", std::nullopt), progress("130", std::nullopt)},
      {"visible equal", main, progress("120", std::nullopt), progress("120", std::nullopt)},
      {"visible behind", main, progress("119", std::nullopt), progress("120", std::nullopt)},
      {"visible not a number", main, progress("x", std::nullopt), progress("120", std::nullopt)},
      {"visible walk under way is kept", main, progress("100", history("125", std::nullopt)),
       progress("100", history("125", std::nullopt))},
      {"visible walk behind is restarted", main, progress("100", history("110", std::nullopt)),
       progress("120", std::nullopt)},
      {"main from its cursor", progress("1", chunk(Pass::All, kGen, "300")),
       progress("200", std::nullopt), progress("300", std::nullopt)},
      {"main floor not a number", progress("abc", std::nullopt), progress("5", std::nullopt),
       std::nullopt},
      {"main without floor", progress(std::nullopt, std::nullopt), progress("5", std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(front_history(c.main, c.visible), c.want);
  }
}

TEST(FrontMissing, AGappedFrontOfTheCurrentRun) {
  const Progress main = progress("1", chunk(Pass::Inbox));
  struct Case {
    const char* name;
    Progress main;
    Progress front;
    bool want;
  };
  const std::vector<Case> cases = {
      {"gapped front with floor", main, progress(std::nullopt, front(kGen, 5, true)), true},
      {"no gap", main, progress(std::nullopt, front(kGen, 5, false)), false},
      {"no floor", main, progress(std::nullopt, front(kGen, std::nullopt, true)), false},
      {"other run", main, progress(std::nullopt, front("other", 5, true)), false},
      {"no run", progress("1", std::nullopt), progress(std::nullopt, front(kGen, 5, true)), false},
      {"unreadable front", main, progress(std::nullopt, "{"), false},
      {"only a done", main, progress(done(kGen, 5, "1"), std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(front_missing(c.main, c.front), c.want);
  }
}

TEST(FrontSettled, WhenTheFrontFinishedAndVisibleCaughtUp) {
  const Progress main = progress("1", chunk(Pass::All, kGen, "5"));
  const Progress finished = progress(done(kGen, 9, "4"), std::nullopt);
  struct Case {
    const char* name;
    Progress main;
    Progress front;
    Progress visible;
    bool want;
  };
  const std::vector<Case> cases = {
      {"caught up", main, finished, progress("5", std::nullopt), true},
      {"visible ahead", main, finished, progress("+6", std::nullopt), true},
      {"visible behind", main, finished, progress("4", std::nullopt), false},
      {"front under way", main, progress(done(kGen, 9, "4"), front(kGen, 1, false)),
       progress("5", std::nullopt), false},
      {"no front checkpoint", main, progress(std::nullopt, std::nullopt),
       progress("5", std::nullopt), false},
      {"front done of another run", main, progress(done("other", 9, "4"), std::nullopt),
       progress("5", std::nullopt), false},
      {"unreadable front checkpoint", main, progress("{", std::nullopt),
       progress("5", std::nullopt), false},
      {"visible walk under way", main, finished, progress("5", history("5", std::nullopt)), false},
      {"no visible checkpoint", main, finished, progress(std::nullopt, std::nullopt), false},
      {"visible not a number", main, finished, progress("five", std::nullopt), false},
      {"main base not a number", progress("1", chunk(Pass::All, kGen, "x")), finished,
       progress("5", std::nullopt), false},
      {"no run under way", progress("1", std::nullopt), progress(std::nullopt, "{"),
       progress(std::nullopt, std::nullopt), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(front_settled(c.main, c.front, c.visible), c.want);
  }
}

}  // namespace
}  // namespace source_gmail
