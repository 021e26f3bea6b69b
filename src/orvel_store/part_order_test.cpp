#include "orvel_store/part_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvel_store {
namespace {

TEST(SectionOrder, NumbersCompareAsNumbersAtEveryLevel) {
  struct Case {
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"1:text/plain:7bit:utf-8", "10:text/plain:7bit:utf-8"},
      {"2:text/plain:7bit:utf-8", "10:text/plain:7bit:utf-8"},
      {"9:text/plain", "100:text/plain"},
      {"1.9:text/plain", "1.10:text/plain"},
      {"1:text/plain", "1.1:text/plain"},   // a part before the parts inside it
      {"1.2:text/plain", "2:text/plain"},
      {"1", "1.1"},
      {"1", "1:text/plain"},
      {"gpart:0.9", "gpart:0.10"},
      {"1:text/html:7bit:utf-8", "1:text/plain:7bit:utf-8"},  // the same section: the rest as text
      {"01", "1"},  // equal numbers: byte by byte
      {"0", "00"},
      {"", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " < " + c.after);
    EXPECT_LT(compare_sections(c.before, c.after), 0);
    EXPECT_GT(compare_sections(c.after, c.before), 0);
    EXPECT_EQ(compare_sections(c.before, c.before), 0);
  }

  std::vector<std::string> ids = {"10", "2.10", "1", "2", "2.9", "1.1", "11", "2.1.3", "gmail-manifest", "3"};
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return compare_sections(a, b) < 0; });
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "1.1", "2", "2.1.3", "2.9", "2.10", "3", "10", "11",
                                           "gmail-manifest"}));
}

}  // namespace
}  // namespace orvel_store
