// Head checks of a Gmail account against the stand-in over HTTPS: a look
// that follows the visible history, a peek that leaves the position where it
// is, an account with no position yet, and the failures that end a check.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "source_gmail/stand_in/fixture.hpp"

namespace source_gmail::stand_in {
namespace {

using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using orvel_source::Progress;

std::string raw(int i) {
  return "From: Sender <s" + std::to_string(i) + "@example.org>\r\nTo: me@example.com\r\nSubject: Note " +
         std::to_string(i) + "\r\nMessage-ID: <h" + std::to_string(i) + "@example.org>\r\n\r\nBody.\r\n";
}

class GmailHeadStandIn : public StandInFixture {
 protected:
  // The profile's stored entries, answered by the lookup.
  std::map<std::string, orvel_source::ReplicaEntry> held;
  std::vector<std::vector<std::string>> asked;

  EntryLoader lookup() {
    return [this](std::vector<std::string> ids) -> Pending<std::vector<orvel_source::ReplicaEntry>> {
      asked.push_back(ids);
      std::vector<orvel_source::ReplicaEntry> out;
      for (const auto& id : ids)
        if (auto found = held.find(id); found != held.end()) out.push_back(found->second);
      co_return out;
    };
  }
  void hold(const std::string& message) {
    orvel_source::ReplicaEntry e;
    e.id = "acct7:g:m:" + message;
    e.labels = {"acct7:g:l:INBOX"};
    held[e.id] = e;
  }

  orvel_core::Result<ChangePage, orvel_source::SourceError> check(Gmail& g, Progress start, bool peek,
                                                                  bool pending = false) {
    return run(g.check_visible(std::move(start), peek, pending, lookup()));
  }

  static std::set<std::string> entries(const ChangePage& page) {
    std::set<std::string> out;
    for (const auto& c : page.changes)
      if (const auto* e = std::get_if<Change::Entry>(&c.v)) out.insert(e->value.id);
    return out;
  }
  static size_t counts(const ChangePage& page) {
    size_t n = 0;
    for (const auto& c : page.changes) n += std::holds_alternative<Change::Counts>(c.v);
    return n;
  }
  static Progress at(std::optional<std::string> checkpoint, std::optional<std::string> continuation = {}) {
    return Progress{std::move(checkpoint), std::move(continuation)};
  }
};

TEST_F(GmailHeadStandIn, ALookFollowsTheHistoryFromTheStoredCheckpointToItsEnd) {
  server_.add_message("old1", "told1", {"INBOX"}, raw(1), 1700000000000);
  const std::string before = std::to_string(server_.history_id());
  server_.add_message("new1", "tnew1", {"INBOX", "UNREAD"}, raw(2), 1700000100000);

  auto page = check(*gmail(), at(before), false);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(entries(*page), std::set<std::string>{"acct7:g:m:new1"});
  ASSERT_TRUE(std::holds_alternative<PageEnd::Done>(page->end.v));
  EXPECT_EQ(std::get<PageEnd::Done>(page->end.v).value, std::to_string(server_.history_id()));
  // Read from the position it was given; the inbox list is left alone when
  // the history was read to its end.
  ASSERT_FALSE(server_.calls("/history").empty());
  for (const auto& r : server_.seen()) EXPECT_NE(r.path, "/gmail/v1/users/me/messages");
  EXPECT_EQ(counts(*page), 0u);
}

TEST_F(GmailHeadStandIn, ALookFromAStoredHistoryCursorReadsFromItsStart) {
  const std::string before = std::to_string(server_.history_id());
  server_.add_message("new2", "tnew2", {"INBOX"}, raw(3), 1700000200000);
  const std::string cursor = cursor_text(Cursor(Cursor::History{before, std::nullopt, 0, std::nullopt, std::nullopt}));

  auto page = check(*gmail(), at("1", cursor), false);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(entries(*page), std::set<std::string>{"acct7:g:m:new2"});
  EXPECT_TRUE(std::holds_alternative<PageEnd::Done>(page->end.v));
}

TEST_F(GmailHeadStandIn, APeekEndsWhereTheStoredPositionIsWithTheNewestInboxMailAndCountsOnceAMinute) {
  server_.add_message("kept", "tkept", {"INBOX"}, raw(4), 1700000000000);
  server_.add_message("fresh", "tfresh", {"INBOX", "UNREAD"}, raw(5), 1700000300000);
  server_.add_message("elsewhere", "telse", {"Label_9"}, raw(6), 1700000300000);
  hold("kept");
  const std::string cursor = cursor_text(Cursor(Cursor::History{"5", "tok", 0, std::nullopt, std::nullopt}));

  struct Case {
    const char* name;
    Progress start;
    PageEnd end;
  };
  const std::vector<Case> cases = {
      {"continuation", at("3", cursor), PageEnd{PageEnd::More{cursor}}},
      {"checkpoint", at("3"), PageEnd{PageEnd::Done{"3"}}},
  };
  size_t with_counts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = check(*gmail(), c.start, true, true);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->end, c.end);
    EXPECT_EQ(entries(*page), std::set<std::string>{"acct7:g:m:fresh"});
    with_counts += counts(*page) > 0;
  }
  // A peek never reads the history; the counts come with the first check only.
  EXPECT_TRUE(server_.calls("/history").empty());
  EXPECT_EQ(with_counts, 1u);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(std::set<std::string>(asked.front().begin(), asked.front().end()),
            (std::set<std::string>{"acct7:g:m:kept", "acct7:g:m:fresh"}));
}

TEST_F(GmailHeadStandIn, WithNoStoredPositionTheProfileGivesOne) {
  server_.add_message("any", "tany", {"INBOX"}, raw(7), 1700000000000);
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek);
    auto page = check(*gmail(), at(std::nullopt), peek);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->changes.empty());
    EXPECT_EQ(page->end, (PageEnd{PageEnd::Done{std::to_string(server_.history_id())}}));
  }
  // Unreadable stored text counts as no position.
  auto page = check(*gmail(), at(std::nullopt, "{not json"), false);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->end, (PageEnd{PageEnd::Done{std::to_string(server_.history_id())}}));
  EXPECT_TRUE(server_.calls("/history").empty());
}

TEST_F(GmailHeadStandIn, AListingCursorOrAnotherAccountEndsTheCheck) {
  const std::string scan = cursor_text(Cursor(Cursor::Scan{Pass::Inbox, "g1", "100", std::nullopt}));
  auto stale = check(*gmail(), at("100", scan), false);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(std::holds_alternative<orvel_source::SourceError::InvalidCheckpoint>(stale.error().v))
      << stale.error();

  auto other = Gmail::make(api_, "acct7", "someone@example.com", {});
  auto refused = check(*other, at("100"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<orvel_source::SourceError::Authorization>(refused.error().v))
      << refused.error();
  EXPECT_TRUE(server_.calls("/history").empty());
}

}  // namespace
}  // namespace source_gmail::stand_in
