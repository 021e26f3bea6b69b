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

}  // namespace
}  // namespace orvel_core
