#include "source_imap/quick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"
#include "source_imap/wire/vanished.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::read_line;
using wire::testing::read_to_end;
using wire::testing::ScriptedServer;
using wire::testing::send_all;

const std::string kQuickInbox = folder_id("acct", "INBOX");

std::string at(uint32_t uid) {
  return entry_id(kQuickInbox, 7, uid);
}

// Messages 1..count stored under UIDVALIDITY 7, unread and not starred, with
// a Gmail entry each.
std::vector<StoredLocation> stored_uids(std::vector<uint32_t> uids) {
  std::vector<StoredLocation> out;
  for (const uint32_t uid : uids)
    out.push_back({kQuickInbox, at(uid), true, false, "acct:gm:" + std::to_string(uid)});
  return out;
}
std::vector<uint32_t> one_to(uint32_t n) {
  std::vector<uint32_t> out(n);
  std::iota(out.begin(), out.end(), 1u);
  return out;
}

using QuickScript = imap_testing::ReplyScript;

struct Quick {
  wire::Capabilities caps;
  bool qresync = false;
  std::vector<StoredLocation> stored;
  std::string checkpoint = "7:120:5000";
  uint64_t highest_modseq = 5000;
  uint32_t uidvalidity = 7;
  uint32_t exists = 80;
};

// Runs the quick plan; over a connection never made unless a port is given.
SourceResult<std::optional<Plan>> quick(const Quick& q,
                                        std::optional<uint16_t> port = std::nullopt) {
  imap_testing::ScriptedImap f;
  Folders folders;
  folders[kQuickInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  folders[folder_id("acct", "Archive")] = Folder{"Archive", "Archive", false, os::CollectionRole::Archive};
  auto imap = f.make({folders, q.caps, q.stored, "", q.qresync}, port);
  return f.run([&]() -> asio::awaitable<SourceResult<std::optional<Plan>>> {
    auto state = co_await imap->lock_state();
    co_return co_await Imap::quick_plan_once(*imap, state->wire, kQuickInbox, q.checkpoint, q.highest_modseq,
                                             q.uidvalidity, q.exists);
  }());
}

const std::string kOk = "G OK done\r\n";

TEST(QuickRanges, CutEvery50000StoredUids) {
  struct Case {
    std::string name;
    std::vector<uint32_t> uids;
    uint32_t top;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  };
  std::vector<uint32_t> fifty = one_to(50000);
  std::vector<uint32_t> fifty_and_more = fifty;
  fifty_and_more.push_back(60000);
  const std::vector<Case> cases = {
      {"120000 stored", one_to(120000), 120000, {{1, 50000}, {50001, 100000}, {100001, 120000}}},
      {"the 50000th is top", fifty, 50000, {{1, 50000}}},
      {"UIDs above top do not count", fifty_and_more, 50000, {{1, 50000}}},
      {"few stored", {3, 9}, 120, {{1, 120}}},
      {"none stored", {}, 120, {{1, 120}}},
      {"top 0", {1, 2}, 0, {}},
      {"the 50000th below top", fifty, 70000, {{1, 50000}, {50001, 70000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quick_ranges(c.uids, c.top), c.want);
  }
}

TEST(Vanished, LinesOfTheResponse) {
  struct Case {
    std::string line;
    std::optional<wire::Vanished> want;
  };
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  const std::vector<Case> cases = {
      {"* VANISHED (EARLIER) 5,40:42\r\n", wire::Vanished{true, R{{5, 5}, {40, 42}}}},
      {"* vanished (earlier) 119:*", wire::Vanished{true, R{{119, wire::kStar}}}},
      {"* VANISHED 9:3,*\r\n", wire::Vanished{false, R{{9, 3}, {wire::kStar, wire::kStar}}}},
      {"* VANISHED \r\n", std::nullopt},
      {"* VANISHED (EARLIER) \r\n", std::nullopt},
      {"* VANISHED 0\r\n", std::nullopt},
      {"* VANISHED 1,,2\r\n", std::nullopt},
      {"* VANISHED 1:2:3\r\n", std::nullopt},
      {"* VANISHED 4294967296\r\n", std::nullopt},
      {"* VANISHED +5\r\n", std::nullopt},
      {"* VANISHED (LATER) 5\r\n", std::nullopt},
      {"* 3 EXPUNGE\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(wire::vanished_line(c.line), c.want);
  }
}

TEST(QuickPlan, AnUnchangedFolderNeedsNoCommand) {
  Quick q;
  q.stored = stored_uids(one_to(80));
  const auto plan = quick(q);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->top, 120u);
  EXPECT_EQ((*plan)->uidvalidity, 7u);
  EXPECT_EQ((*plan)->modseq, 5000u);
  EXPECT_EQ((*plan)->folder, kQuickInbox);
  EXPECT_FALSE((*plan)->problem);
  EXPECT_TRUE((*plan)->fetch.empty());
  EXPECT_TRUE((*plan)->prepared.empty());
}

// The folder is unchanged when EXISTS is the number of distinct UIDs its
// resolving locations name under the UIDVALIDITY, however they are written.
TEST(QuickPlan, AnUnchangedFolderCountsDistinctUids) {
  struct Case {
    std::string name;
    std::vector<std::string> more;  // locations beside those of UIDs 1..79
    uint32_t distinct;
  };
  const std::string archive = folder_id("acct", "Archive");
  const std::vector<Case> cases = {
      {"written plainly", {at(80)}, 80},
      {"a leading zero names a UID again", {at(80), kQuickInbox + ":7:05"}, 80},
      {"a leading zero on a new UID", {kQuickInbox + ":7:080"}, 80},
      {"a plus sign names a UID again", {at(80), kQuickInbox + ":+7:9"}, 80},
      {"a leading zero in the UIDVALIDITY", {at(80), kQuickInbox + ":07:80"}, 80},
      {"another folder's message of the same UID", {at(80), entry_id(archive, 7, 3)}, 80},
      {"another folder's message of a new UID", {entry_id(archive, 7, 80)}, 80},
      {"another UIDVALIDITY is left out", {at(80), kQuickInbox + ":8:81"}, 80},
      {"an unknown folder is left out", {at(80), entry_id(folder_id("acct", "Nowhere"), 7, 81)}, 80},
      {"an unreadable UID is left out", {at(80), kQuickInbox + ":7:x", kQuickInbox + ":7:"}, 80},
      {"no UIDVALIDITY is left out", {at(80), "81"}, 80},
      {"UIDs 1..79 alone", {}, 79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quick q;
    q.stored = stored_uids(one_to(79));
    for (const std::string& location : c.more) q.stored.push_back({kQuickInbox, location, true, false, std::nullopt});
    for (const uint32_t exists : {c.distinct, c.distinct + 1}) {
      q.exists = exists;
      const auto plan = quick(q);
      // Any other count asks the server, which is not there.
      const bool unchanged = plan && *plan && (*plan)->fetch.empty() && (*plan)->prepared.empty();
      EXPECT_EQ(unchanged, exists == c.distinct) << exists;
    }
  }
}

TEST(QuickPlan, CannotTellWithoutAsking) {
  struct Case {
    std::string name, checkpoint;
    uint32_t uidvalidity = 7;
    uint32_t exists = 80;
    wire::Capabilities caps = {};
    bool unlocated = false;
  };
  const std::vector<Case> cases = {
      {"two pieces", "7:120"},
      {"four pieces", "7:120:5000:1"},
      {"lone plus", "7:+:5000"},
      {"negative", "7:-1:5000"},
      {"empty piece", "7::5000"},
      {"modseq beyond 64 bits", "7:120:18446744073709551616"},
      {"another UIDVALIDITY", "7:120:5000", 8},
      {"50001 more than stored", "7:120:5000", 7, 80 + 50001},
      {"a Gmail location without its entry", "7:120:4000", 7, 80, {"X-GM-EXT-1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quick q;
    q.stored = stored_uids(one_to(80));
    if (c.unlocated) q.stored[4].entry.reset();
    q.checkpoint = c.checkpoint;
    q.uidvalidity = c.uidvalidity;
    q.exists = c.exists;
    q.caps = c.caps;
    const auto plan = quick(q);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(*plan);
  }
}

TEST(QuickPlan, FlagChangesWithoutQresync) {
  QuickScript script;
  script.replies = {
      "* 33 FETCH (UID 33 FLAGS (\\Seen))\r\n"
      "* 34 FETCH (UID 34 FLAGS ())\r\n"            // unchanged
      "* 90 FETCH (UID 100 FLAGS (\\Flagged))\r\n"  // not stored
      "* 35 FETCH (FLAGS (\\Flagged))\r\n"          // no UID
      "* 36 FETCH (UID 36 FLAGS (\\Flagged \\Seen))\r\n" +
      kOk};
  Quick q;
  q.stored = stored_uids(one_to(80));
  q.highest_modseq = 5009;
  const auto plan = quick(q, script.server.port());
  script.server.finish();
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(*plan);
  EXPECT_EQ(script.seen,
            (std::vector<std::string>{"G UID FETCH 1:120 (UID FLAGS) (CHANGEDSINCE 5000)\r\n"}));
  const std::deque<os::Change> want = {os::Change::Flags{at(33), false, false},
                                       os::Change::Flags{at(36), false, true}};
  EXPECT_EQ((*plan)->prepared, want);
  EXPECT_TRUE((*plan)->fetch.empty());
  EXPECT_EQ((*plan)->top, 120u);
  EXPECT_EQ((*plan)->modseq, 5009u);
}

TEST(QuickPlan, WithoutQresyncAnExpungeCannotBeTold) {
  QuickScript script;
  script.replies = {"* SEARCH 121 122\r\n" + kOk};
  Quick q;
  q.stored = stored_uids(one_to(80));
  q.highest_modseq = 5009;
  q.exists = 81;
  const auto plan = quick(q, script.server.port());
  script.server.finish();
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(*plan);
  EXPECT_EQ(script.seen, (std::vector<std::string>{"G UID SEARCH UID 121:*\r\n"}));
}

TEST(QuickPlan, VanishedStoredMessagesAreRemoved) {
  struct Case {
    std::string name;
    uint32_t exists;
    bool planned;
  };
  const std::vector<Case> cases = {{"counts do not add up", 80, false},
                                   {"counts add up", 77, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickScript script;
    script.replies = {
        "* SEARCH 120 121\r\n" + kOk,
        "* VANISHED (EARLIER) 5,42:40\r\n* VANISHED 7\r\n* 9 FETCH (UID 9 FLAGS (\\Seen))\r\n" +
            kOk};
    Quick q;
    q.qresync = true;
    q.stored = stored_uids(one_to(80));
    q.highest_modseq = 5009;
    q.exists = c.exists;
    const auto plan = quick(q, script.server.port());
    script.server.finish();
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(script.seen, (std::vector<std::string>{
                               "G UID SEARCH UID 121:*\r\n",
                               "G UID FETCH 1:120 (UID FLAGS) (CHANGEDSINCE 5000 VANISHED)\r\n"}));
    ASSERT_EQ(plan->has_value(), c.planned);
    if (!c.planned) continue;
    const std::deque<os::Change> want = {
        os::Change::Flags{at(9), false, false}, os::Change::RemoveEntry{at(5)},
        os::Change::RemoveEntry{at(40)}, os::Change::RemoveEntry{at(41)},
        os::Change::RemoveEntry{at(42)}};
    EXPECT_EQ((*plan)->prepared, want);
    EXPECT_EQ((*plan)->fetch, (std::deque<uint32_t>{121}));
    EXPECT_EQ((*plan)->top, 121u);
  }
}

TEST(QuickPlan, AStarInAVanishedSetIsTheTop) {
  QuickScript script;
  script.replies = {"* SEARCH\r\n" + kOk, "* VANISHED (EARLIER) 119:*\r\n" + kOk};
  Quick q;
  q.qresync = true;
  std::vector<uint32_t> uids = one_to(78);
  uids.push_back(119);
  uids.push_back(120);
  q.stored = stored_uids(uids);
  q.highest_modseq = 5009;
  q.exists = 78;
  const auto plan = quick(q, script.server.port());
  script.server.finish();
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->prepared, (std::deque<os::Change>{os::Change::RemoveEntry{at(119)},
                                                       os::Change::RemoveEntry{at(120)}}));
  EXPECT_TRUE((*plan)->fetch.empty());
  EXPECT_EQ((*plan)->top, 120u);
}

TEST(QuickPlan, OnGmailChangedMessagesAreReadAgain) {
  QuickScript script;
  script.replies = {"* SEARCH 130\r\n" + kOk,
                    "* 33 FETCH (UID 33 FLAGS ())\r\n* 40 FETCH (UID 40 FLAGS (\\Seen))\r\n" + kOk};
  Quick q;
  q.caps = {"IMAP4REV1", "X-GM-EXT-1"};
  q.stored = stored_uids(one_to(80));
  q.highest_modseq = 5009;
  q.exists = 81;
  q.qresync = false;
  const auto plan = quick(q, script.server.port());
  script.server.finish();
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(*plan);
  EXPECT_TRUE((*plan)->prepared.empty());
  EXPECT_EQ((*plan)->fetch, (std::deque<uint32_t>{130, 40, 33}));
  EXPECT_EQ((*plan)->top, 130u);
}

TEST(QuickPlan, FailuresOfTheChangeCommands) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    uint32_t exists;
    std::optional<std::string> error;  // none: cannot tell
  };
  const std::vector<Case> cases = {
      {"search refused", {"G NO [CANNOT] no\r\n"}, 81, "Refused"},
      {"exactly 50000 more: the search runs", {"G NO [CANNOT] no\r\n"}, 80 + 50000, "Refused"},
      {"fetch refused", {"G BAD no CHANGEDSINCE\r\n"}, 80, std::nullopt},
      {"connection lost during the fetch", {"* BYE going\r\n"}, 80, "Offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickScript script;
    script.replies = c.replies;
    Quick q;
    q.stored = stored_uids(one_to(80));
    q.highest_modseq = 5009;
    q.exists = c.exists;
    const auto plan = quick(q, script.server.port());
    script.server.finish();
    if (!c.error) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_FALSE(*plan);
      continue;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); },
                         plan.error().v),
              *c.error);
  }
}

}  // namespace
}  // namespace source_imap
