#include "orvel_core/time_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel_core::time::detail {
namespace {

TEST(TimeText, LowerCase) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Tomorrow 9AM", "tomorrow 9am"},
      {"\u00c0\u00c9\u00d6", "\u00e0\u00e9\u00f6"},
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},  // Cyrillic
      {"\u212a", "k"},                              // KELVIN SIGN
      {"\u212b", "\u00e5"},                         // ANGSTROM SIGN
      {"\u0130", "i\u0307"},                        // two characters
      {"\u1e9e", "\u00df"},                         // capital sharp s
      {"\U00010400", "\U00010428"},                 // Deseret, four bytes
      {"\u3000\u00a0", "\u3000\u00a0"},
      {"a\xff" "B\xc3", "a\xff" "b\xc3"},             // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_case(c.in), c.want);
  }
}

TEST(TimeText, TrimAndCount) {
  struct Case {
    std::string in, trimmed;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {" \t\n\v\f\r", "", 0},
      {"\u0085\u00a0a b\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "a b", 3},
      {"\u200bx\u200b", "\u200bx\u200b", 3},  // a zero-width space is no white space
      {"2025-03-04", "2025-03-04", 10},
      {"\xe2\x80", "\xe2\x80", 2},              // a cut sequence is two bytes
      {"\xed\xa0\x80", "\xed\xa0\x80", 3},      // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "\xc0\xaf", 2},              // nor an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.trimmed);
    EXPECT_EQ(char_count(c.trimmed), c.count);
  }
}

}  // namespace
}  // namespace orvel_core::time::detail
