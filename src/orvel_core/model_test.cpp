#include "orvel_core/model.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::model {
namespace {

TEST(Category, OneByteInOrderNamedByItsEnumerator) {
  static_assert(sizeof(Category) == 1);
  struct Case {
    Category category;
    int number;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {Category::People, 0, "People"},
      {Category::Receipts, 1, "Receipts"},
      {Category::Deliveries, 2, "Deliveries"},
      {Category::Newsletters, 3, "Newsletters"},
      {Category::Notifications, 4, "Notifications"},
      {Category::Promotions, 5, "Promotions"},
      {Category::Social, 6, "Social"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.category), c.number);
    EXPECT_EQ(name(c.category), c.name);
    EXPECT_EQ(json::debug_text(c.category), c.name);
  }
}

TEST(ThreadId, DisplaysAsItsText) {
  for (std::string text : {"", "t-17", "thread:acct:1/2 \xc3\xa9"}) {
    SCOPED_TRACE(text);
    std::ostringstream os;
    os << ThreadId(text);
    EXPECT_EQ(os.str(), text);
  }
  EXPECT_LT(ThreadId("a"), ThreadId("b"));
  EXPECT_EQ(ThreadId("a"), ThreadId("a"));
}

}  // namespace
}  // namespace orvel_core::model
