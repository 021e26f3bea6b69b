// Arrival order, inventory searches and reading by UID against a real
// Dovecot; messages are put there with their arrival dates through imaplib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap::arrival_dovecot_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotArrival : public imap_testing::DovecotImap {
 protected:
  uint32_t put_dated(const std::string& folder, const std::string& subject,
                     const std::string& date) {
    const std::string message = "From: Bob <bob@example.com>\r\nSubject: " + subject +
                                "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nbody\r\n";
    return static_cast<uint32_t>(std::stoul(put_tool("put_dated", {folder, date}, message)));
  }
};

TEST_F(DovecotArrival, NewestFirstByArrivalThenUndatedByHigherUid) {
  const uint32_t a = put_dated("INBOX", "a", "01-May-2024 10:00:00 +0000");
  const uint32_t b = put_dated("INBOX", "b", "03-May-2024 10:00:00 +0000");
  const uint32_t c = put_dated("INBOX", "c", "01-May-2024 10:00:00 +0000");
  // Written with an offset, the same instant as a and c.
  const uint32_t d = put_dated("INBOX", "d", "01-May-2024 12:00:00 +0200");
  // Arrived first although its UID is the highest.
  const uint32_t e = put_dated("INBOX", "e", "01-Jan-2020 00:00:00 +0000");
  const uint32_t gone = put_dated("INBOX", "gone", "01-Jun-2024 10:00:00 +0000");
  put_tool("expunge", {"INBOX", std::to_string(gone)});
  struct Case {
    std::string name;
    std::vector<uint32_t> uids;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"dated", {a, b, c}, {b, c, a}},
      {"offset, old arrival, expunged and unknown UIDs",
       {gone, e, 900, a, d, b, c},
       {b, d, c, a, e, 900, gone}},
      // UID 0 is refused whenever it is asked for: its pieces are halved on
      // new connections until it stands alone and is given up.
      {"a refused UID", {a, 0, b}, {b, a, 0}},
      {"none", {}, {}},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      auto state = co_await imap.lock_state();
      auto examined = co_await state->wire.examine("INBOX");
      EXPECT_TRUE(examined);
      if (!examined) co_return;
      std::vector<uint32_t> uids = k.uids;
      auto done = co_await Imap::arrival_order(imap, state->wire, folder_id("acct", "INBOX"),
                                               examined->first, uids);
      EXPECT_TRUE(done) << imap_testing::kind_of(done.error());
      EXPECT_EQ(uids, k.want);
    }
    // A replacement that finds the folder changed ends the ordering, which
    // leaves the list as it was.
    auto state = co_await imap.lock_state();
    auto examined = co_await state->wire.examine("INBOX");
    if (!examined) co_return;
    std::vector<uint32_t> uids = {a, 0, b};
    auto done = co_await Imap::arrival_order(imap, state->wire, folder_id("acct", "INBOX"),
                                             examined->first + 1, uids);
    EXPECT_EQ(done ? "ordered" : imap_testing::kind_of(done.error()), "InvalidCheckpoint");
    EXPECT_EQ(uids, (std::vector<uint32_t>{a, 0, b}));
  });
}

TEST_F(DovecotArrival, AnUnreadableSearchIsAskedOnceMoreOnANewConnection) {
  const uint32_t in_inbox = put("INBOX", "one", "body");
  const uint32_t archived = put("Archive", "two", "body");
  struct Case {
    std::string name;
    std::string text;
    bool changed_uidvalidity;
    std::string outcome;
  };
  // A FETCH has no SEARCH answer, so it never reads as one.
  const std::vector<Case> cases = {
      {"read", "UID SEARCH ALL", false, std::to_string(in_inbox)},
      {"refused: not retried", "UID SEARCH NOSUCHKEY", false, "Refused"},
      {"unreadable twice: the second failure", "UID FETCH 1 (UID)", false, "Protocol"},
      {"unreadable and the folder changed", "UID FETCH 1 (UID)", true, "InvalidCheckpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      auto state = co_await imap.lock_state();
      auto inbox = co_await state->wire.examine("INBOX");
      auto archive = co_await state->wire.examine("Archive");
      auto again = co_await state->wire.examine("INBOX");
      EXPECT_TRUE(inbox && archive && again);
      if (!inbox || !archive || !again) co_return;
      // The replacement selects the mailbox it is given: Archive here.
      auto got = co_await Imap::search_inventory_once(
          imap, state->wire, "Archive", c.text, archive->first + (c.changed_uidvalidity ? 1 : 0));
      std::string outcome;
      if (!got) {
        outcome = imap_testing::kind_of(got.error());
      } else {
        for (const uint32_t uid : *got) outcome += std::to_string(uid);
      }
      EXPECT_EQ(outcome, c.outcome);
      if (c.name == "unreadable twice: the second failure") {
        auto selected = co_await state->wire.search_uids("UID SEARCH ALL");
        EXPECT_TRUE(selected && *selected == std::vector<uint32_t>{archived});
      }
    });
  }
}

TEST_F(DovecotArrival, ReadingByUidOnAPlainServerIsTheHeaderFetch) {
  const uint32_t uid = put("INBOX", "one", "body");
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    EXPECT_FALSE(imap.gmail());
    auto state = co_await imap.lock_state();
    auto examined = co_await state->wire.examine("INBOX");
    if (!examined) co_return;
    const std::vector<uint32_t> uids = {uid};
    const std::string folder = folder_id("acct", "INBOX");
    auto read = co_await Imap::read_uids(imap, *state, folder, uids, examined->first);
    auto fetched = co_await Imap::fetch_headers(imap, *state, folder, examined->first, uids);
    EXPECT_TRUE(read && fetched);
    if (!read || !fetched) co_return;
    EXPECT_EQ(read->size(), 1u);
    EXPECT_EQ(*read, *fetched);
  });
}

}  // namespace
}  // namespace source_imap::arrival_dovecot_test
