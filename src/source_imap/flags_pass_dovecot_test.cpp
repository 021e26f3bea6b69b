// The flag pass against a real Dovecot: flags changed through imaplib come
// back as flag changes, unchanged ones as nothing, page by page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/flags_pass.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotFlagPass : public imap_testing::DovecotImap {
 protected:
  std::string inbox = folder_id("acct", "INBOX");
  StoredLocation stored(uint32_t v, uint32_t uid, bool unread, bool starred) const {
    return StoredLocation{inbox, entry_id(inbox, v, uid), unread, starred, std::nullopt};
  }
};

TEST_F(DovecotFlagPass, FlagsChangedBehindTheSourceBecomeFlagChanges) {
  const uint32_t a = put("INBOX", "a", "1");
  const uint32_t b = put("INBOX", "b", "2", {"\\Seen"});
  const uint32_t c = put("INBOX", "c", "3", {"\\Seen", "\\Flagged"});
  const uint32_t d = put("INBOX", "d", "4");
  const auto v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  // What the store holds: as put, except d which it thinks is read; and a
  // message that is gone from the server.
  std::vector<StoredLocation> known = {stored(v, a, true, false), stored(v, b, false, false),
                                       stored(v, c, false, true), stored(v, d, false, false),
                                       stored(v, 900, true, false)};
  put_tool("flag", {"INBOX", std::to_string(a), "\\Seen"});
  put_tool("unflag", {"INBOX", std::to_string(c), "\\Flagged"});
  open(known, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    EXPECT_TRUE(co_await state->wire.examine_state("INBOX"));
    const auto page = co_await flag_page(imap, *state, inbox, v, Cursor{v, 7, 5, 33, 0});
    EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
    if (!page || !*page) co_return;
    const std::vector<os::Change> want = {os::Change::Flags{entry_id(inbox, v, a), false, false},
                                          os::Change::Flags{entry_id(inbox, v, c), false, false},
                                          os::Change::Flags{entry_id(inbox, v, d), true, false}};
    EXPECT_EQ((*page)->changes, want);
    EXPECT_EQ((*page)->next, flag_text(v, 7, 5, 33, kFlagsDone));
    EXPECT_FALSE(state->stored_uids);
    const auto rest = co_await flag_page(imap, *state, inbox, v, Cursor{v, 7, 5, 33, kFlagsDone});
    EXPECT_TRUE(rest && !*rest);
    // A folder with nothing stored has nothing to read.
    const auto archive = folder_id("acct", "Archive");
    const auto empty = co_await flag_page(imap, *state, archive, v, Cursor{v});
    EXPECT_TRUE(empty && !*empty);
    EXPECT_FALSE(state->stored_uids);
  });
}

TEST_F(DovecotFlagPass, ALargeFolderIsReadIn512UidPages) {
  const uint32_t first = put("INBOX", "first", "1", {"\\Flagged"});
  const auto v = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  // 1,300 stored UIDs, of which the server has only the first.
  std::vector<StoredLocation> known;
  for (uint32_t uid = first; uid < first + 1300; ++uid) known.push_back(stored(v, uid, false, false));
  // Another UIDVALIDITY is not part of the pass.
  known.push_back(stored(v + 1, 5000, false, false));
  open(known, [&](Imap& imap) -> asio::awaitable<void> {
    auto state = co_await imap.lock_state();
    EXPECT_TRUE(co_await state->wire.examine_state("INBOX"));
    const std::vector<uint32_t> afters = {first + 511, first + 1023, kFlagsDone};
    Cursor cursor{v, 0, 0, 9, 0};
    for (std::size_t i = 0; i < afters.size(); ++i) {
      SCOPED_TRACE(i);
      const auto page = co_await flag_page(imap, *state, inbox, v, cursor);
      EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
      if (!page || !*page) co_return;
      EXPECT_EQ((*page)->next, flag_text(v, 0, 0, 9, afters[i]));
      const std::vector<os::Change> want =
          i == 0 ? std::vector<os::Change>{os::Change::Flags{entry_id(inbox, v, first), true, true}}
                 : std::vector<os::Change>{};
      EXPECT_EQ((*page)->changes, want);
      EXPECT_EQ(state->stored_uids.has_value(), i + 1 < afters.size());
      if (state->stored_uids) {
        EXPECT_EQ(state->stored_uids->uids.size(), 1300u);
      }
      cursor.flag_after = afters[i];
    }
    const auto rest = co_await flag_page(imap, *state, inbox, v, cursor);
    EXPECT_TRUE(rest && !*rest);
  });
}

}  // namespace
}  // namespace source_imap
