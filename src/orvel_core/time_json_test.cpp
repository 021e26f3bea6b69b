#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"

namespace orvel_core::time {
namespace {

namespace json = orvel_core::json;

TEST(LocalClockJson, RoundTripAndForms) {
  LocalClock fixed = LocalClock::fixed(1700000000000, -18000, true);
  EXPECT_EQ(json::to_text(fixed), R"({"now_ms":1700000000000,"offset_s":-18000,"zone":{"Fixed":-18000},"hour12":true})");
  EXPECT_EQ(json::debug_text(fixed),
            "LocalClock { now_ms: 1700000000000, offset_s: -18000, zone: Fixed(-18000), hour12: true }");
  LocalClock sys{5, 3600, Zone::System{}, false};
  EXPECT_EQ(json::to_text(sys), R"({"now_ms":5,"offset_s":3600,"zone":"System","hour12":false})");
  EXPECT_EQ(json::debug_text(sys), "LocalClock { now_ms: 5, offset_s: 3600, zone: System, hour12: false }");
  for (const auto& c : {fixed, sys}) {
    EXPECT_EQ(*json::from_text<LocalClock>(json::to_text(c)), c);
    EXPECT_EQ(*json::from_value<LocalClock>(json::to_value(c)), c);
  }
  auto any_order = json::from_text<LocalClock>(
      R"({"hour12":false,"zone":{"Fixed":7200},"extra":{"a":[1]},"offset_s":7200,"now_ms":-1})");
  ASSERT_TRUE(any_order);
  EXPECT_EQ(*any_order, (LocalClock{-1, 7200, Zone::Fixed{7200}, false}));
  EXPECT_EQ(*json::from_text<LocalClock>(R"([1,2,"System",true])"), (LocalClock{1, 2, Zone::System{}, true}));
}

TEST(LocalClockJson, Refusals) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"now_ms":1,"offset_s":0,"zone":"System"})", "missing field `hour12` at line 1 column 41"},
      {R"({"now_ms":1,"now_ms":2})", "duplicate field `now_ms` at line 1 column 20"},
      {R"({"now_ms":1,"offset_s":0,"zone":5,"hour12":true})", "expected value at line 1 column 33"},
      {R"({"now_ms":1,"offset_s":0,"zone":"Local","hour12":true})",
       "unknown variant `Local`, expected `Fixed` or `System` at line 1 column 39"},
      {R"([1,2,"System"])", "invalid length 3, expected struct LocalClock with 4 elements at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::from_text<LocalClock>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // From a value tree a zone of the wrong type names what was expected.
  auto v = json::parse(R"({"now_ms":1,"offset_s":0,"zone":5,"hour12":true})");
  auto r = json::from_value<LocalClock>(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected string or map");
}

}  // namespace
}  // namespace orvel_core::time
