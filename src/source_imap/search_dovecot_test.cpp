// The server search against a real Dovecot: its answers are the UIDs that
// imaplib's own UID SEARCH finds, newest first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

class DovecotSearch : public imap_testing::DovecotImap {};

TEST_F(DovecotSearch, FindsWhatTheServerFinds) {
  put("INBOX", "apple report", "first body");
  put("INBOX", "pear", "mentions apple inside", {"\\Seen"});
  put("INBOX", "weekly report", "nothing", {"\\Flagged"});
  put("INBOX", "quote \"this\"", "back\\slash", {"\\Seen", "\\Flagged"});
  const uint32_t uidvalidity = static_cast<uint32_t>(status("INBOX").at("UIDVALIDITY"));
  const std::string inbox = folder_id("acct", "INBOX");

  struct Case {
    std::string name;
    os::RemoteQuery query;
    std::vector<std::string> criteria;  // the same search through imaplib
  };
  auto query = [&](auto fill) {
    os::RemoteQuery q;
    q.folder = inbox;
    q.limit = 100;
    fill(q);
    return q;
  };
  const int64_t noon_march_5_2024 = 1709640000000;
  const std::vector<Case> cases = {
      {"everything", query([](os::RemoteQuery&) {}), {"ALL"}},
      {"a word", query([](os::RemoteQuery& q) { q.words = {"apple"}; }), {"TEXT", "apple"}},
      {"a subject",
       query([](os::RemoteQuery& q) { q.subject = {"report"}; }),
       {"SUBJECT", "report"}},
      {"a sender and a word",
       query([](os::RemoteQuery& q) {
         q.from = {"bob"};
         q.words = {"report"};
       }),
       {"TEXT", "report", "FROM", "bob"}},
      {"a recipient", query([](os::RemoteQuery& q) { q.to = {"alice"}; }), {"TO", "alice"}},
      {"unread", query([](os::RemoteQuery& q) { q.unread = true; }), {"UNSEEN"}},
      {"read and starred",
       query([](os::RemoteQuery& q) {
         q.unread = false;
         q.starred = true;
       }),
       {"SEEN", "FLAGGED"}},
      {"not starred", query([](os::RemoteQuery& q) { q.starred = false; }), {"UNFLAGGED"}},
      {"a quote in a term",
       query([](os::RemoteQuery& q) { q.subject = {"\"this\""}; }),
       {"SUBJECT", "\"\\\"this\\\"\""}},
      {"since a date",
       query([&](os::RemoteQuery& q) { q.after = noon_march_5_2024; }),
       {"SINCE", "5-Mar-2024"}},
      {"before a date",
       query([&](os::RemoteQuery& q) { q.before = noon_march_5_2024; }),
       {"BEFORE", "5-Mar-2024"}},
      {"nothing matches",
       query([](os::RemoteQuery& q) { q.words = {"zebra"}; }),
       {"TEXT", "zebra"}},
  };
  open({}, [&](Imap& imap) -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = {"INBOX"};
      args.insert(args.end(), c.criteria.begin(), c.criteria.end());
      const std::vector<uint32_t> found = numbers(put_tool("search", args));
      std::vector<std::string> want;
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        want.push_back(entry_id(inbox, uidvalidity, *it));
      const auto page = co_await imap.search(c.query);
      EXPECT_TRUE(page) << imap_testing::kind_of(page.error());
      if (!page) continue;
      EXPECT_EQ(page->ids, want);
      EXPECT_TRUE(page->complete);
    }
    // Fewer wanted than found: the newest.
    const auto page = co_await imap.search(query([](os::RemoteQuery& q) { q.limit = 2; }));
    EXPECT_TRUE(page);
    if (page) {
      EXPECT_EQ(page->ids, (std::vector<std::string>{entry_id(inbox, uidvalidity, 4),
                                                     entry_id(inbox, uidvalidity, 3)}));
      EXPECT_FALSE(page->complete);
    }
  });
}

}  // namespace
}  // namespace source_imap
