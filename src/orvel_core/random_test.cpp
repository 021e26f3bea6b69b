#include "orvel_core/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvel_core::random {
namespace {

TEST(Random, DrawsThePublishedSequence) {
  struct Case {
    uint32_t seed;
    std::array<double, 3> draws;
    uint32_t after;  // the state after three draws
  };
  const std::vector<Case> cases = {
      {0, {0.26642920868471265, 0.0003297457005828619, 0.2232720274478197}, 0x47826ddf},
      {1, {0.6270739405881613, 0.002735721180215478, 0.5274470399599522}, 0x47826de0},
      {42, {0.6011037519201636, 0.44829055899754167, 0.8524657934904099}, 0x47826e09},
      {0xDEADBEEF, {0.9413696140982211, 0.26719574979506433, 0.772033357527107}, 0x26302cce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    uint32_t state = c.seed;
    for (double want : c.draws) EXPECT_EQ(draw(state), want);
    EXPECT_EQ(state, c.after);
  }
}

TEST(Random, FloorCountRoundsDownAndSaturates) {
  struct Case {
    double x;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {0.0, 0},
      {0.999, 0},
      {5.9999, 5},
      {-3.5, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
      {9007199254740993.0, 9007199254740992},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(floor_count(c.x), c.want);
  }
}

TEST(Random, EveryOperationMakesOneDraw) {
  const std::array<int, 3> list = {10, 20, 30};
  for (int op = 0; op < 4; ++op) {
    SCOPED_TRACE(op);
    uint32_t state = 7;
    uint32_t reference = 7;
    const double u = draw(reference);
    switch (op) {
      case 0:
        EXPECT_EQ(floor(state, 6), static_cast<uint64_t>(u * 6));
        break;
      case 1:
        EXPECT_EQ(pick(state, std::span<const int>(list)), list[static_cast<size_t>(u * 3)]);
        break;
      case 2:
        EXPECT_EQ(chance(state, 0.5), u < 0.5);
        break;
      case 3:
        EXPECT_EQ(draw(state), u);
        break;
    }
    EXPECT_EQ(state, reference);
  }
}

TEST(Random, PickCoversBothEnds) {
  // States found by search: the next draw gives exactly 0, and just below 1.
  constexpr uint32_t ZERO = 2463401483u;
  constexpr uint32_t NEAR_ONE = 379462424u;
  const std::string list[] = {"first", "second", "third"};
  struct Case {
    uint32_t state;
    std::string want;
  };
  const std::vector<Case> cases = {{ZERO, "first"}, {NEAR_ONE, "third"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    uint32_t probe = c.state;
    const double u = draw(probe);
    EXPECT_TRUE(u == 0 || u > 0.999999);
    uint32_t state = c.state;
    EXPECT_EQ(pick(state, list), c.want);
  }
}

TEST(Random, ChanceIsStrictlyBelow) {
  uint32_t probe = 0;
  const double u = draw(probe);
  struct Case {
    double p;
    bool want;
  };
  for (const Case& c :
       std::vector<Case>{{u, false}, {std::nextafter(u, 1.0), true}, {0, false}, {1, true}}) {
    SCOPED_TRACE(c.p);
    uint32_t state = 0;
    EXPECT_EQ(chance(state, c.p), c.want);
  }
}

}  // namespace
}  // namespace orvel_core::random
