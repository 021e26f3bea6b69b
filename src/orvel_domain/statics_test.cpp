#include "orvel_domain/statics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvel_domain::statics {
namespace {

TEST(Kept, LiteralsAndComparisons) {
  constexpr Kept a = "alpha";
  constexpr Kept empty;
  static_assert(a.size() == 5);
  static_assert(empty.empty());
  std::string owned = "alpha";
  EXPECT_EQ(a, owned);
  EXPECT_EQ(a, Kept("alpha"));
  EXPECT_NE(a, Kept("alphb"));
  EXPECT_LT(a, Kept("alphb"));
  EXPECT_LT(Kept("b"), Kept("ba"));
  // Byte-wise, as unsigned bytes: a high byte sorts after ASCII.
  EXPECT_LT(Kept("z"), Kept("\xc3\xa9"));
  std::string_view view = a;
  EXPECT_EQ(view, "alpha");
  EXPECT_EQ(empty, "");
}

TEST(CutUtf8, CutsOnCharacterBoundaries) {
  const std::string e_acute = "\xc3\xa9";        // 2 bytes
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  std::vector<Case> cases = {
      {"empty", "", 0},
      {"short", "abc", 3},
      {"exactly the limit", std::string(128, 'a'), 128},
      {"200 ascii bytes", std::string(200, 'a'), 128},
      {"two-byte char straddles the limit", std::string(127, 'a') + e_acute + "z", 127},
      {"two-byte char ends at the limit", std::string(126, 'a') + e_acute + "z", 128},
      {"three-byte char straddles", std::string(126, 'a') + euro, 126},
      {"four-byte char straddles by one", std::string(125, 'a') + emoji, 125},
      {"four-byte char straddles by three", std::string(127, 'a') + emoji, 127},
      {"four-byte char ends at the limit", std::string(124, 'a') + emoji + "zz", 128},
      {"not UTF-8: a run of continuation bytes", std::string(200, '\x80'), 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = cut_utf8(c.text, 128);
    EXPECT_EQ(cut.size(), c.want);
    EXPECT_EQ(cut, std::string_view(c.text).substr(0, c.want));
  }
}

TEST(Keep, EqualTextsShareOneCopy) {
  const std::size_t before = kept_count();
  std::string first = "share-one-copy";
  Kept a = keep(first);
  Kept b = keep(std::string("share-one-copy"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, "share-one-copy");
  EXPECT_NE(a.data(), first.data());
  EXPECT_EQ(kept_count(), before + 1);

  first.assign("changed");  // the kept copy is independent of its source
  EXPECT_EQ(a, "share-one-copy");
}

TEST(Keep, CutsAndEmptyText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty stays empty", "", ""},
      {"200 ascii bytes keep the first 128", std::string(200, 'k'), std::string(128, 'k')},
      {"a multi-byte char at byte 128 is left out", std::string(127, 'm') + "\xc3\xa9",
       std::string(127, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept k = keep(c.text);
    EXPECT_EQ(k, c.want);
    EXPECT_EQ(keep(c.want).data(), k.data());
  }
  // Two long texts that agree in their first 128 bytes become one.
  EXPECT_EQ(keep(std::string(128, 'q') + "tail one").data(),
            keep(std::string(128, 'q') + "tail two").data());
}

TEST(Keep, ManyThreadsAgreeOnOneCopy) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      for (int round = 0; round < 100; ++round) seen[i] = keep("raced text").data();
    });
  }
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

// Fills the process-wide set for good. Safe here because CTest runs every test
// in a process of its own; run alone when running this binary by hand.
TEST(Keep, FullSetYieldsTheOverflowText) {
  Kept early = keep("kept before the set was full");
  for (std::size_t i = 0; kept_count() < kKeepLimit; ++i) (void)keep("filler " + std::to_string(i));
  EXPECT_EQ(kept_count(), 4096u);

  Kept overflow = keep("one text too many");
  EXPECT_EQ(overflow, "(too many distinct texts to keep)");
  EXPECT_EQ(overflow.size(), 33u);
  EXPECT_EQ(kept_count(), 4096u);

  Kept again = keep("kept before the set was full");
  EXPECT_EQ(again, "kept before the set was full");
  EXPECT_EQ(again.data(), early.data());
}

TEST(KeptSet, LimitAndOverflowOfASmallSet) {
  KeptSet set(2, Kept("full"));
  Kept a = set.keep(std::string_view("a"));
  Kept b = set.keep(std::string("b"));
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    const char* same_as;
  };
  std::vector<Case> cases = {
      {"known text while full", "a", "a", a.data()},
      {"other known text while full", "b", "b", b.data()},
      {"new text while full", "c", "full", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept k = set.keep(std::string(c.text));
    EXPECT_EQ(k, c.want);
    if (c.same_as) {
      EXPECT_EQ(k.data(), c.same_as);
    }
    EXPECT_EQ(set.size(), 2u);
  }
}

}  // namespace
}  // namespace orvel_domain::statics
