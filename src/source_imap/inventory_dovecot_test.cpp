// The recent window and the full inventory against a real Dovecot, with
// messages of set INTERNALDATEs appended through imaplib.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/inventory.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotInventory : public imap_testing::DovecotImap {
 protected:
  // Appends `count` messages dated `days_ago` days back; their UIDs.
  std::vector<uint32_t> fill(const std::string& folder, int count, int days_ago) {
    return numbers(put_tool("fill", {folder, std::to_string(count), std::to_string(days_ago)}));
  }
  uint32_t v(const std::string& folder) { return static_cast<uint32_t>(status(folder).at("UIDVALIDITY")); }
  static std::vector<uint32_t> descending(std::vector<uint32_t> uids) {
    std::sort(uids.rbegin(), uids.rend());
    return uids;
  }
};

TEST_F(DovecotInventory, NewMessagesAreQueuedAndGoneOnesRemoved) {
  const std::string inbox = folder_id("acct", "INBOX");
  const std::string archive = folder_id("acct", "Archive");
  const uint32_t a = put("INBOX", "a", "1");
  const uint32_t b = put("INBOX", "b", "2");
  const uint32_t c = put("INBOX", "c", "3");
  const uint32_t vi = v("INBOX");
  const uint32_t va = v("Archive");
  const auto at = [](const std::string& folder, uint32_t uv, uint32_t uid, std::optional<std::string> entry = {}) {
    return StoredLocation{folder, entry_id(folder, uv, uid), false, false, std::move(entry)};
  };
  // Stored: a; a message of an older UIDVALIDITY; one that was expunged;
  // and two in the empty archive.
  const std::vector<StoredLocation> stored = {at(inbox, vi, a), at(inbox, vi - 1, a), at(inbox, vi, 900),
                                              at(archive, va, 1), at(archive, va, 2)};
  open(stored, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    EXPECT_TRUE(co_await state->wire.examine_state("INBOX"));
    // The recent window already brought b.
    state->window.emplace(inbox, vi, std::vector<uint32_t>{b});
    auto plan = co_await inventory_plan(imap, *state, inbox, vi, 3);
    EXPECT_TRUE(plan) << imap_testing::kind_of(plan.error());
    EXPECT_FALSE(state->window);
    if (!plan) co_return;
    EXPECT_EQ(plan->fetch, std::deque<uint32_t>{c});
    std::deque<os::Change> removals;
    for (const auto& [location, flags] : imap.known.at(inbox)) {
      if (location != entry_id(inbox, vi, a)) removals.push_back(os::Change::RemoveEntry{location});
    }
    EXPECT_EQ(removals.size(), 2u);
    EXPECT_EQ(plan->prepared, removals);
    EXPECT_EQ(plan->top, c);
    EXPECT_EQ(plan->uidvalidity, vi);
    EXPECT_EQ(plan->folder, inbox);
    EXPECT_FALSE(plan->problem);

    // An empty folder needs no command: all it stored is removed.
    EXPECT_TRUE(co_await state->wire.examine_state("Archive"));
    auto empty = co_await inventory_plan(imap, *state, archive, va, 0);
    EXPECT_TRUE(empty);
    if (!empty) co_return;
    EXPECT_EQ(empty->prepared, (std::deque<os::Change>{os::Change::RemoveEntry{entry_id(archive, va, 1)},
                                                       os::Change::RemoveEntry{entry_id(archive, va, 2)}}));
    EXPECT_TRUE(empty->fetch.empty());
    EXPECT_EQ(empty->top, 0u);
    // A count that does not match what the server lists is recorded, and
    // then nothing is removed.
    auto off = co_await inventory_plan(imap, *state, archive, va, 1);
    EXPECT_TRUE(off);
    if (!off) co_return;
    EXPECT_TRUE(off->problem);
    EXPECT_TRUE(off->prepared.empty());
  });
}

TEST_F(DovecotInventory, ALargeFirstPassBringsTheLast21DaysFirst) {
  put_tool("create", {"Old", "New", "Mixed"});
  const std::vector<uint32_t> old = fill("Old", 600, 40);
  const std::vector<uint32_t> fresh = fill("New", 600, 1);
  // In the mixed folder the messages put later arrived earlier.
  const std::vector<uint32_t> forty = fill("Mixed", 300, 40);
  const std::vector<uint32_t> sixty = fill("Mixed", 270, 60);
  const std::vector<uint32_t> recent = fill("Mixed", 30, 2);
  ASSERT_EQ(recent.size(), 30u);
  struct Case {
    std::string name;
    std::string folder;
    std::vector<uint32_t> window;  // empty: declined
  };
  const std::vector<Case> cases = {
      {"nothing recent", "Old", {}}, {"everything recent", "New", {}}, {"30 recent", "Mixed", recent}};
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = folder_id("acct", c.folder);
      const auto examined = co_await state->wire.examine_state(c.folder);
      EXPECT_TRUE(examined);
      if (!examined) co_return;
      EXPECT_EQ(examined->exists, 600u);
      auto plan = co_await recent_plan(imap, *state, id, examined->uidvalidity, examined->exists);
      EXPECT_TRUE(plan) << imap_testing::kind_of(plan.error());
      if (!plan) co_return;
      EXPECT_EQ(plan->has_value(), !c.window.empty());
      if (!*plan) continue;
      const std::vector<uint32_t> want = descending(c.window);
      EXPECT_EQ(std::vector<uint32_t>((*plan)->fetch.begin(), (*plan)->fetch.end()), want);
      EXPECT_EQ((*plan)->top, want.front());
      EXPECT_TRUE(state->window);
      // A second try with the window pending declines.
      auto again = co_await recent_plan(imap, *state, id, examined->uidvalidity, examined->exists);
      EXPECT_TRUE(again && !*again);

      // The whole read that follows leaves out what the window brought, and
      // queues the rest newest first by arrival.
      auto whole = co_await inventory_plan(imap, *state, id, examined->uidvalidity, examined->exists);
      EXPECT_TRUE(whole) << imap_testing::kind_of(whole.error());
      if (!whole) co_return;
      std::vector<uint32_t> rest = descending(forty);
      const std::vector<uint32_t> older = descending(sixty);
      rest.insert(rest.end(), older.begin(), older.end());
      EXPECT_EQ(std::vector<uint32_t>(whole->fetch.begin(), whole->fetch.end()), rest);
      EXPECT_EQ(whole->top, want.front());
      EXPECT_FALSE(whole->problem);
      EXPECT_FALSE(state->window);
    }
  });
}

}  // namespace
}  // namespace source_imap
