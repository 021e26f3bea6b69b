#include "orvel_core/model.hpp"

#include <gtest/gtest.h>

#include <memory>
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

TEST(MailboxId, DisplaysAsItsText) {
  std::ostringstream os;
  os << MailboxId("personal:inbox");
  EXPECT_EQ(os.str(), "personal:inbox");
  EXPECT_LT(MailboxId("a:b"), MailboxId("a:c"));
}

TEST(MailboxRole, OneByteInOrder) {
  static_assert(sizeof(MailboxRole) == 1);
  EXPECT_EQ(static_cast<int>(MailboxRole::Inbox), 0);
  EXPECT_EQ(static_cast<int>(MailboxRole::Archive), 1);
  EXPECT_EQ(static_cast<int>(MailboxRole::Trash), 2);
  EXPECT_EQ(static_cast<int>(MailboxRole::Custom), 3);
}

TEST(Thread, HoldsMessagesByValueForComparison) {
  Thread empty;
  ASSERT_NE(empty.messages, nullptr);
  EXPECT_TRUE(empty.messages->empty());
  EXPECT_EQ(empty.category, Category::People);

  Message m;
  m.id = "t0001-m0";
  m.body = Body::Html{"<p>Hi</p>"};
  Thread a;
  a.id = ThreadId("t0001");
  a.messages = std::make_shared<const std::vector<Message>>(1, m);
  Thread b = a;
  b.messages = std::make_shared<const std::vector<Message>>(1, m);  // equal, kept apart
  EXPECT_EQ(a, b);
  m.body = Body::Text{"<p>Hi</p>"};
  b.messages = std::make_shared<const std::vector<Message>>(1, m);
  EXPECT_NE(a, b);
  // A thread whose messages were moved away compares as one without messages.
  Thread moved;
  moved.messages = nullptr;
  EXPECT_EQ(moved, empty);
  EXPECT_NE(moved, a);
}

}  // namespace
}  // namespace orvel_core::model
