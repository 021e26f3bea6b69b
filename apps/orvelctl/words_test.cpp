#include "orvelctl/words.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvel_store/cli_queries.hpp"
#include "orvelctl/sync/sync.hpp"

namespace {

using namespace orvelctl;

TEST(Words, Integers) {
  struct Case {
    std::string text;
    std::string i64, u32;  // the value, or the error text
  };
  const std::string digit = "invalid digit found in string";
  const std::vector<Case> cases = {
      {"12", "12", "12"},
      {"+7", "7", "7"},
      {"-3", "-3", digit},
      {"", "cannot parse integer from empty string", "cannot parse integer from empty string"},
      {"-", digit, digit},
      {"x", digit, digit},
      {"1 ", digit, digit},
      {"4294967296", "4294967296", "number too large to fit in target type"},
      {"9223372036854775808", "number too large to fit in target type",
       "number too large to fit in target type"},
      {"-9223372036854775808", "-9223372036854775808", digit},
      {"-9223372036854775809", "number too small to fit in target type", digit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto i = words::parse_i64(c.text);
    EXPECT_EQ(i ? std::to_string(*i) : i.error(), c.i64);
    auto u = words::parse_u32(c.text);
    EXPECT_EQ(u ? std::to_string(*u) : u.error(), c.u32);
  }
}

TEST(Words, Instants) {
  struct Case {
    std::string text;
    std::string want;  // "ms offset" or the error text
  };
  const std::vector<Case> cases = {
      {"2024-01-01T00:00:00Z", "1704067200000 0"},
      {"1970-01-01T00:00:01.5Z", "1500 0"},
      {"2024-01-01T02:00:00+02:00", "1704067200000 7200"},
      {"2023-12-31T19:00:00-05:00", "1704067200000 -18000"},
      {"2024-01-01T00:00:00", "explicit UTC offset required"},
      {"2024-01-01", "premature end of input"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00Zjunk", "trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = words::parse_instant(c.text);
    EXPECT_EQ(r ? std::to_string(r->ms) + " " + std::to_string(r->offset_s) : r.error(), c.want);
  }
}

TEST(Words, RowLines) {
  struct Case {
    std::int64_t ms;
    std::string title;
    std::string want;  // the line, or the error text
  };
  const std::vector<Case> cases = {
      {0, "hello", "t1\ta1\t1970-01-01T00:00:00Z\thello\n"},
      {1500, "a\tb", "t1\ta1\t1970-01-01T00:00:01.5Z\ta\tb\n"},
      {1709285400123, "x", "t1\ta1\t2024-03-01T09:30:00.123Z\tx\n"},
      {-1, "x", "t1\ta1\t1969-12-31T23:59:59.999Z\tx\n"},
      {words::kMaxMs, "x", "t1\ta1\t9999-12-30T22:00:00.999Z\tx\n"},
      {words::kMinMs, "x", "t1\ta1\t-009999-01-02T01:59:59Z\tx\n"},
      {words::kMinMs - 1, "x",
       "parameter 'unix-milliseconds' with value -377705023201001 is not in the required range of "
       "-377705023201000..=253402207200999"},
      {words::kMaxMs + 1, "x",
       "parameter 'unix-milliseconds' with value 253402207201000 is not in the required range of "
       "-377705023201000..=253402207200999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    std::ostringstream out;
    auto r = print_row(orvel_store::query::Row{"a1", "t1", c.ms, c.title}, out);
    EXPECT_EQ(r ? out.str() : r.error(), c.want);
    if (!r) EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
