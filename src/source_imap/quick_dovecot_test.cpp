// The quick plan against a real Dovecot with CONDSTORE and QRESYNC: flags
// changed, a message expunged and one added through imaplib after a
// checkpoint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotQuick : public imap_testing::DovecotImap {};

TEST_F(DovecotQuick, ChangesSinceTheCheckpointMakeThePlan) {
  std::vector<uint32_t> uids;
  for (int i = 1; i <= 5; ++i) uids.push_back(put("INBOX", "m" + std::to_string(i), "body"));
  const uint32_t uidvalidity = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const std::string inbox = folder_id("acct", "INBOX");
  auto at = [&](uint32_t uid) { return entry_id(inbox, uidvalidity, uid); };
  std::vector<StoredLocation> stored;
  for (const uint32_t uid : uids) stored.push_back({inbox, at(uid), true, false, std::nullopt});
  const uint32_t top = uids.back();

  open(stored, [&](Imap& imap) -> asio::awaitable<void> {
    EXPECT_TRUE(imap.qresync);
    auto state = co_await imap.lock_state();
    auto before = co_await state->wire.examine_state("INBOX");
    EXPECT_TRUE(before && before->highest_modseq);
    if (!before || !before->highest_modseq) co_return;
    const std::string checkpoint = std::to_string(uidvalidity) + ":" + std::to_string(top) + ":" +
                                   std::to_string(*before->highest_modseq);

    // Nothing changed yet: a plan with nothing in it, without a command.
    auto same = co_await Imap::quick_plan_once(
        imap, state->wire, inbox, checkpoint, *before->highest_modseq, uidvalidity, before->exists);
    EXPECT_TRUE(same && *same);
    if (same && *same) {
      EXPECT_TRUE((*same)->fetch.empty());
      EXPECT_TRUE((*same)->prepared.empty());
      EXPECT_EQ((*same)->top, top);
    }

    put_tool("flag", {"INBOX", std::to_string(uids[1]), "\\Seen"});
    put_tool("flag", {"INBOX", std::to_string(uids[2]), "\\Flagged"});
    put_tool("expunge", {"INBOX", std::to_string(uids[3])});
    const uint32_t added = put("INBOX", "m6", "body");

    // Another folder first, so that news of the inbox is not taken for its counts.
    EXPECT_TRUE(co_await state->wire.examine_state("Sent"));
    auto after = co_await state->wire.examine_state("INBOX");
    EXPECT_TRUE(after && after->highest_modseq);
    if (!after || !after->highest_modseq) co_return;
    EXPECT_EQ(after->exists, 5u);
    auto plan = co_await Imap::quick_plan_once(imap, state->wire, inbox, checkpoint,
                                               *after->highest_modseq, uidvalidity, after->exists);
    EXPECT_TRUE(plan) << imap_testing::kind_of(plan.error());
    if (!plan) co_return;
    EXPECT_TRUE(*plan);
    if (!*plan) co_return;
    const std::deque<os::Change> want = {os::Change::Flags{at(uids[1]), false, false},
                                         os::Change::Flags{at(uids[2]), true, true},
                                         os::Change::RemoveEntry{at(uids[3])}};
    EXPECT_EQ((*plan)->prepared, want);
    EXPECT_EQ((*plan)->fetch, (std::deque<uint32_t>{added}));
    EXPECT_EQ((*plan)->top, added);
    EXPECT_EQ((*plan)->modseq, *after->highest_modseq);
    EXPECT_EQ((*plan)->uidvalidity, uidvalidity);

    // A checkpoint of another UIDVALIDITY cannot be told from.
    auto other =
        co_await Imap::quick_plan_once(imap, state->wire, inbox, checkpoint, *after->highest_modseq,
                                       uidvalidity + 1, after->exists);
    EXPECT_TRUE(other && !*other);
  });
}

}  // namespace
}  // namespace source_imap
