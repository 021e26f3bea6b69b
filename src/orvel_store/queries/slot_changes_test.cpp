// The slot change feed over changes that real publishes logged: exactly the
// rows that changed after the asked revision, folded per conversation, or no
// feed where the log cannot tell.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"

namespace orvel_store {
namespace slot_changes_test {

using testing::kNow;
using testing::kOneDay;

// One line per change: id kind date old_date (dates as days before now).
std::vector<std::string> lines(const SlotChanges& got) {
  auto day = [](const std::optional<std::int64_t>& d) {
    return d ? std::to_string((kNow - *d) / kOneDay) : std::string("-");
  };
  std::vector<std::string> out;
  for (const auto& c : got.changes) out.push_back(c.conversation + " " + c.kind + " " + day(c.date) + " " + day(c.old_date));
  return out;
}

TEST(StoreSlotChangeFeed, ChangesAfterARevisionFromRealPublishes) {
  testing::Pages p;
  for (const char* id : {"a", "b", "c"}) p.thread(id, kNow - 3 * kOneDay, false, {"acct:archive"});
  p.thread("x", kNow - 3 * kOneDay, false, {"acct:sent"});
  p.publish();
  const auto start = p.s.read_model().version();
  ASSERT_TRUE(start);
  // Revision +1: b read state, c leaves, d appears; +2: a moves, d leaves
  // again; +3: only another scope changes.
  p.run("UPDATE entries SET unread=1 WHERE conversation='b';"
        "DELETE FROM memberships WHERE entry='c.1';INSERT INTO memberships VALUES('acct','c.1','acct:trash')");
  p.thread("d", kNow - kOneDay, false, {"acct:archive"});
  p.publish();
  p.run("UPDATE conversations SET last_ms=" + std::to_string(kNow - 2 * kOneDay) +
        " WHERE id='a';DELETE FROM memberships WHERE entry='d.1'");
  p.publish();
  p.run("UPDATE entries SET starred=1 WHERE conversation='x'");
  p.publish();
  const auto now = p.s.read_model().version();
  ASSERT_TRUE(now);
  ASSERT_EQ(*now, *start + 3);

  struct Case {
    std::string name;
    std::uint64_t after;
    std::uint64_t limit;
    std::vector<std::string> want;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"all three revisions", *start, 10, {"b changed 3 3", "c left - 3", "a moved 2 3"}, true},
      {"the last two", *start + 1, 10, {"a moved 2 3", "d left - 1"}, true},
      {"a change of another scope only", *start + 2, 10, {}, true},
      {"at the current revision", *now, 10, {}, true},
      {"cut at the limit", *start, 2, {"b changed 3 3", "c left - 3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.s.queries().slot_changes("acct:archive", c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->revision, *now);
    EXPECT_EQ(lines(**got), c.want);
    EXPECT_EQ((*got)->complete, c.complete);
  }
}

TEST(StoreSlotChangeFeed, InboxWindowAndReturnedSnoozesMeanReadAgain) {
  testing::Pages p;
  p.thread("a", kNow - kOneDay, false);
  p.thread("back", kNow - 40 * kOneDay, false);
  p.publish();
  const auto start = p.s.read_model().version();
  ASSERT_TRUE(start);
  p.run("UPDATE entries SET unread=1 WHERE conversation='a'");
  p.publish();
  auto plain = p.s.queries().slot_changes("@inboxes", *start, 10);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ(lines(**plain), std::vector<std::string>{"a changed 1 1"});
  // Back from a snooze inside the window, its last message older than it:
  // the feed cannot place it.
  p.run("INSERT INTO snoozes VALUES('acct','back',0,0,'later','returned'," + std::to_string(kNow - 1000) +
        ");INSERT INTO projection_dirty VALUES('acct','back') ON CONFLICT DO NOTHING");
  p.publish();
  auto snoozed = p.s.queries().slot_changes("@inboxes", *start, 10);
  ASSERT_TRUE(snoozed) << snoozed.error().message();
  EXPECT_FALSE(snoozed->has_value());
  // A scope without a window takes the same change as any other.
  auto live = p.s.queries().slot_changes("@live", *start + 1, 10);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(live->has_value());
  EXPECT_EQ(lines(**live), std::vector<std::string>{"back moved 0 40"});
}

}  // namespace slot_changes_test
}  // namespace orvel_store
