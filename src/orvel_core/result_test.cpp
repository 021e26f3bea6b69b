#include "orvel_core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvel_core {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Err(std::string("odd"));
  return n / 2;
}

TEST(Result, ValueAndError) {
  auto ok = half(8);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> v = std::string("value");
  Result<std::string, std::string> e = Err(std::string("error"));
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(*v, "value");
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, ChainsStopAtTheFirstError) {
  auto r = half(8).and_then(half).and_then(half).map([](int n) { return n * 10; });
  EXPECT_EQ(*r, 10);
  auto e = half(12).and_then(half).and_then(half);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "odd");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = Err(std::string("no"));
  EXPECT_EQ(failed.error(), "no");
}

// Quarters `n` through two halvings, passing the first failure on.
Result<int, std::string> quarter(int n) {
  ORVEL_TRY_ASSIGN(int h, half(n));
  ORVEL_TRY_ASSIGN(h, half(h));
  return h;
}

Result<void, std::string> check_even(int n, int& calls) {
  ++calls;
  ORVEL_TRY(half(n));
  return {};
}

TEST(Result, TryMacrosPassTheFirstErrorOn) {
  EXPECT_EQ(quarter(12), (Result<int, std::string>(3)));
  EXPECT_EQ(quarter(6).error(), "odd");  // the second halving fails
  EXPECT_EQ(quarter(5).error(), "odd");
  int calls = 0;
  EXPECT_TRUE(check_even(4, calls));
  EXPECT_EQ(check_even(3, calls).error(), "odd");
  EXPECT_EQ(calls, 2);  // the expression is evaluated once per use
}

TEST(Result, TryAssignMovesOnlyValues) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>, std::string> {
    if (!ok) return Err(std::string("none"));
    return std::make_unique<int>(9);
  };
  auto take = [&](bool ok) -> Result<int, std::string> {
    ORVEL_TRY_ASSIGN(auto p, make(ok));
    return *p;
  };
  EXPECT_EQ(*take(true), 9);
  EXPECT_EQ(take(false).error(), "none");
}

// Reading the wrong side stops the program in release builds as well.
TEST(ResultDeathTest, WrongSideStopsTheProgram) {
  Result<int, std::string> bad = Err(std::string("x"));
  EXPECT_DEATH((void)bad.value(), "value\\(\\) of an error");
  Result<int, std::string> good = 1;
  EXPECT_DEATH((void)good.error(), "error\\(\\) of a value");
  Result<void, std::string> failed = Err(std::string("x"));
  EXPECT_DEATH(failed.value(), "value\\(\\) of an error");
}

}  // namespace
}  // namespace orvel_core
