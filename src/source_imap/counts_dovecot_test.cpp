// Folder counts, the account's description and the append check against a
// real Dovecot; mail is put there through imaplib.

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotCounts : public imap_testing::DovecotImap {};

TEST_F(DovecotCounts, CountsAreWhatTheServerHolds) {
  put("INBOX", "one", "a");
  put("INBOX", "two", "b", {"\\Seen"});
  put("INBOX", "three", "c");
  put("Sent", "four", "d", {"\\Seen"});
  const auto inbox = status("INBOX");
  const auto sent = status("Sent");
  const auto archive = status("Archive");
  const std::vector<os::PlaceCount> want = {
      {folder_id("acct", "INBOX"), inbox.at("MESSAGES"), inbox.at("UNSEEN"), false},
      {folder_id("acct", "Archive"), archive.at("MESSAGES"), archive.at("UNSEEN"), false},
      {folder_id("acct", "Sent"), sent.at("MESSAGES"), sent.at("UNSEEN"), false},
  };
  EXPECT_EQ(want[0].total, 3u);
  EXPECT_EQ(want[0].unread, 2u);
  EXPECT_EQ(want[1].total, 0u);
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    {
      auto state = co_await imap.lock_state();
      state->plan = Plan{};
    }
    const std::vector<std::string> boxes = {
        folder_id("acct", "INBOX"), folder_id("acct", "Archive"), folder_id("acct", "Nowhere"),
        folder_id("acct", "Sent")};
    const auto rows = co_await imap.place_counts(boxes);
    EXPECT_TRUE(rows) << imap_testing::kind_of(rows.error());
    if (rows) {
      EXPECT_EQ(*rows, want);
    }
    auto state = co_await imap.lock_state();
    EXPECT_FALSE(state->plan);
  });
}

TEST_F(DovecotCounts, OnlyTheFirst64NamesAreCounted) {
  put("INBOX", "one", "a");
  const std::string inbox = folder_id("acct", "INBOX");
  struct Case {
    std::string name;
    std::size_t unknown_before;  // names outside the folder map before the inbox
    std::size_t rows;
  };
  const std::vector<Case> cases = {{"inbox 64th", 63, 1}, {"inbox 65th", 64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> boxes;
    for (std::size_t i = 0; i < c.unknown_before; ++i)
      boxes.push_back("acct:none" + std::to_string(i));
    boxes.resize(70, inbox);
    open({}, [&](Imap& imap) -> asio::awaitable<void> {
      const auto rows = co_await imap.place_counts(boxes);
      EXPECT_TRUE(rows) << imap_testing::kind_of(rows.error());
      if (!rows) co_return;
      EXPECT_EQ(rows->size(), c.rows);
      for (const os::PlaceCount& row : *rows) EXPECT_EQ(row, (os::PlaceCount{inbox, 1, 1, false}));
    });
  }
}

TEST_F(DovecotCounts, DiscoveryListsEveryFolderWithItsRoleInboxFirst) {
  put_tool("create", {"Projects"});
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    const auto d = co_await imap.discover();
    EXPECT_TRUE(d);
    if (!d) co_return;
    EXPECT_EQ(d->kind, "imap");
    EXPECT_EQ(d->identity.name, "alice");
    EXPECT_FALSE(d->labels);
    EXPECT_EQ(d->collections.size(), imap.folders.size());
    if (d->collections.empty()) co_return;
    EXPECT_EQ(d->collections.front(),
              (os::Collection{folder_id("acct", "INBOX"), "INBOX", os::CollectionRole::Inbox}));
    EXPECT_EQ(d->stream, folder_id("acct", "INBOX"));
    std::map<std::string, os::CollectionRole> roles;
    for (const os::Collection& c : d->collections) roles[c.name] = c.role;
    const std::map<std::string, os::CollectionRole> want = {
        {"INBOX", os::CollectionRole::Inbox},     {"Drafts", os::CollectionRole::Drafts},
        {"Sent", os::CollectionRole::Sent},       {"Trash", os::CollectionRole::Trash},
        {"Junk", os::CollectionRole::Junk},       {"Archive", os::CollectionRole::Archive},
        {"Projects", os::CollectionRole::Custom},
    };
    EXPECT_EQ(roles, want);
    // After the inbox, the folder map's order.
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < d->collections.size(); ++i) rest.push_back(d->collections[i].id);
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  });
}

TEST_F(DovecotCounts, TheAppendCheckFollowsTheAnnouncedLimit) {
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    std::optional<uint64_t> limit;
    for (const std::string& c : imap.capabilities) {
      if (!c.starts_with("APPENDLIMIT=")) continue;
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(c.data() + 12, c.data() + c.size(), n);
      if (ec == std::errc() && end == c.data() + c.size()) limit = n;
      break;
    }
    if (limit) {
      EXPECT_TRUE(imap.check_append(*limit));
      EXPECT_FALSE(imap.check_append(*limit + 1));
    } else {
      EXPECT_TRUE(imap.check_append(UINT64_MAX));
    }
    co_return;
  });
}

}  // namespace
}  // namespace source_imap
