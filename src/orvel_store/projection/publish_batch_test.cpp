// A publish that changes the flags of many conversations at once writes them
// in shared statements; the slots, tallies, change log and fresh set must
// still end as a publish from nothing would leave them, with and without
// filing rows and returned snoozes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace publish_batch_test {

using namespace orvel_store::testing;

// More conversations than one statement's run of slots.
constexpr int kConversations = 150;

// Two in three in the inbox, the rest archived; every other one unread,
// every fifth starred.
void base(Store& s) {
  for (int i = 0; i < kConversations; ++i) {
    const std::string n = std::to_string(i);
    add_conversation(s, "c" + n, kT - i * (kDay / 7));
    add_message(s, "m" + n, "c" + n, kT - i * (kDay / 7), i % 2 == 0, i % 5 == 0,
                {i % 3 == 2 ? "acct:archive" : "acct:inbox"});
  }
}

std::int64_t count(Store& s, const std::string& sql) {
  auto n = s.connection().query_one<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message());
  return n ? *n : -1;
}

TEST(PublishBatch, ManyFlagChangesEndAsAPublishFromNothing) {
  struct Case {
    std::string name;
    std::string extra;  // before the read model is on
  };
  const std::string returned = std::to_string(kT + kDay);
  const std::vector<Case> cases = {
      {"flags only", ""},
      {"with filing rows and a returned snooze",
       "INSERT INTO filing VALUES('acct','c3','Receipts','why'),('acct','c40','Travel','why');"
       "INSERT INTO snoozes VALUES('acct','c7',0,0,'','returned'," + returned + "),"
       "('acct','c8',0,0,'','away',NULL)"},
  };
  // Every message flips its unread flag and every third its star: the slots
  // stay in place with flags of all four kinds.
  const std::string flip = "UPDATE entries SET unread=1-unread;UPDATE entries SET starred=1-starred WHERE "
                           "CAST(substr(id,2) AS INTEGER)%3=0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = mailbox(tmp);
    enable(s);
    base(s);
    exec(s, c.extra + ";UPDATE conversations SET team=team");
    refresh(s);
    ASSERT_TRUE(s.read_model().reset_fresh("@inboxes"));

    exec(s, flip);
    refresh(s);
    expect_tallies_match(s);
    TempDir other;
    Store ref = mailbox(other);
    enable(ref);
    base(ref);
    exec(ref, c.extra + ";" + flip + ";UPDATE conversations SET team=team");
    refresh(ref);
    EXPECT_EQ(slots(s), slots(ref));
    EXPECT_EQ(rows(s, "SELECT * FROM scope_tally ORDER BY 1,2,3,4,5,6,7"),
              rows(ref, "SELECT * FROM scope_tally ORDER BY 1,2,3,4,5,6,7"));
    // One change row for every slot the conversations have now or had.
    EXPECT_EQ(count(s, "SELECT count(*) FROM slot_change WHERE rev=(SELECT value FROM projection_rev)"),
              count(s, "SELECT count(*) FROM scope_slot") +
                  count(s, "SELECT count(*) FROM slot_change WHERE rev=(SELECT value FROM projection_rev) AND "
                           "kind='left'"));
    // Each inbox conversation's flag moved, so the fresh set remembers it.
    EXPECT_EQ(count(s, "SELECT count(*) FROM fresh_old"),
              count(s, "SELECT count(*) FROM scope_slot WHERE scope='@inboxes'"));
    EXPECT_EQ(rows(s, "SELECT u FROM fresh_old WHERE id='c0'"), std::vector<std::string>{"1"});

    // Flipped back, the flags are what the fresh set remembered: it empties.
    exec(s, flip);
    refresh(s);
    EXPECT_EQ(count(s, "SELECT count(*) FROM fresh_old"), 0);
    expect_tallies_match(s);
  }
}

}  // namespace publish_batch_test
}  // namespace orvel_store
