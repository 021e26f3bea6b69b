#include "orvel_source/intern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_source {
namespace {

TEST(Intern, EqualTextsShareOneCopy) {
  const std::size_t before = intern_count();
  Kept a = intern("client at Interned Twice");
  Kept b = intern(std::string("client at ") + "Interned Twice");
  EXPECT_EQ(a, "client at Interned Twice");
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(intern_count(), before + 1);
}

TEST(Intern, KeepsLongTextsWhole) {
  // Unlike keep(), places are not cut.
  std::string long_place(300, 'p');
  EXPECT_EQ(intern(long_place).size(), 300u);
  EXPECT_EQ(intern("").size(), 0u);
}

// Fills the process-wide set for good. Safe here because CTest runs every test
// in a process of its own; run alone when running this binary by hand.
TEST(Intern, FullSetYieldsTheOverflowText) {
  std::vector<Kept> early = {intern("early one"), intern("early two")};
  for (std::size_t i = 0; intern_count() < kInternLimit; ++i)
    (void)intern("place " + std::to_string(i));
  EXPECT_EQ(intern_count(), 512u);

  struct Case {
    const char* name;
    std::string text;
    std::string want;
    const char* same_as;
  };
  std::vector<Case> cases = {
      {"new text", "one place too many", "client at (too many distinct places to keep)", nullptr},
      {"another new text", "and another", "client at (too many distinct places to keep)", nullptr},
      {"known text", "early one", "early one", early[0].data()},
      {"other known text", "early two", "early two", early[1].data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept k = intern(c.text);
    EXPECT_EQ(k, c.want);
    if (c.same_as) {
      EXPECT_EQ(k.data(), c.same_as);
    }
    EXPECT_EQ(intern_count(), 512u);
  }
  EXPECT_EQ(kTooManyPlaces.size(), 44u);
}

}  // namespace
}  // namespace orvel_source
