#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvel_store/repl/snapshot_testing.hpp"
#include "orvel_store/repl/steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::repl {
namespace conversation_test {
namespace {

using snapshot_testing::kAccount;
using snapshot_testing::kLunch;
using snapshot_testing::lunch;
using snapshot_testing::snapshot;

struct Lead : testing::StartedProfile {
  Lead() : StartedProfile(std::string(kAccount) + std::string(kLunch)) {}
};

TEST(ConversationSnapshot, HoldsEveryRowOfTheConversationInTheRecordsOrders) {
  Lead p;
  const auto item = snapshot(p.c, "c1");
  EXPECT_EQ(item.id, "c1");
  ASSERT_TRUE(item.state);
  const Conversation want = lunch();
  EXPECT_EQ(*item.state, want);
  // Entry by entry too, so that a difference names its message.
  ASSERT_EQ(item.state->entries.size(), want.entries.size());
  for (std::size_t i = 0; i < want.entries.size(); ++i) EXPECT_EQ(item.state->entries[i], want.entries[i]) << i;
}

TEST(ConversationSnapshot, OneStatementServesManyConversations) {
  Lead p;
  p.run(
      "INSERT INTO conversations VALUES('g','c2','Other',50,'Updates',0);"
      "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES('g','n1','c2','Cy',50,'',0,0);");
  auto st = p.c.prepare(conversation_sql());
  ASSERT_TRUE(st) << st.error().message();
  for (const char* id : {"c2", "gone", "c1", "c2"}) {
    SCOPED_TRACE(id);
    auto item = conversation(*st, "g", id);
    ASSERT_TRUE(item) << item.error().message();
    const auto& c = std::get<Item::Conversation>(item->v);
    EXPECT_EQ(c.id, id);
    if (std::string_view(id) == "gone") {
      // No conversations row: the item says the conversation is gone.
      EXPECT_FALSE(c.state);
    } else {
      ASSERT_TRUE(c.state);
      EXPECT_EQ(c.state->title, std::string_view(id) == "c1" ? "Lunch" : "Other");
      EXPECT_EQ(c.state->entries.size(), std::string_view(id) == "c1" ? 3u : 1u);
    }
  }
  // Another account's conversation of the same id is not this account's.
  auto other = conversation(*st, "h", "c1");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(std::get<Item::Conversation>(other->v).state);
}

TEST(ConversationSnapshot, AConversationWithoutAliasesOrSideRowsHasEmptyListsAndNulls) {
  Lead p;
  p.run(
      "INSERT INTO conversations VALUES('g','c2','',50,'Updates',0);"
      "INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred) "
      "VALUES(40,'g','n1','c2','Cy',50,'',0,0);");
  const auto item = snapshot(p.c, "c2");
  ASSERT_TRUE(item.state);
  Entry n1;
  n1.id = "n1";
  n1.order = 40;
  n1.author = "Cy";
  n1.date_ms = 50;
  Conversation want;
  want.last_ms = 50;
  want.category = "Updates";
  want.entries = {n1};
  EXPECT_EQ(*item.state, want);
}

TEST(ConversationSnapshot, TextThatIsNoConversationRecordIsPageData) {
  Lead p;
  auto st = p.c.prepare("SELECT json_object('title',1) WHERE ?1 IS NOT NULL AND ?2 IS NOT NULL");
  ASSERT_TRUE(st) << st.error().message();
  auto item = conversation(*st, "g", "c1");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), Error(Error::Invalid{"page data"}));
}

}  // namespace
}  // namespace conversation_test
}  // namespace orvel_store::repl
