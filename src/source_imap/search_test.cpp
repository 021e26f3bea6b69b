#include "source_imap/search.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::read_line;
using wire::testing::read_to_end;
using wire::testing::ScriptedServer;
using wire::testing::send_all;

const std::string kAllMail = folder_id("acct", "[Gmail]/All Mail");
const std::string kLabel = folder_id("acct", "Work");
const std::string kSearchInbox = folder_id("acct", "INBOX");

Folders search_folders() {
  Folders folders;
  folders[kSearchInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  folders[kAllMail] = Folder{"[Gmail]/All Mail", "All Mail", true, os::CollectionRole::All};
  folders[kLabel] = Folder{"Work", "Work", false, os::CollectionRole::Custom};
  return folders;
}

using Script = imap_testing::ReplyScript;

struct SearchFixture : imap_testing::ScriptedImap {
  // Over a connection that was never made unless a port is given.
  std::unique_ptr<Imap> make(wire::Capabilities caps, std::optional<uint16_t> port = std::nullopt) {
    return ScriptedImap::make({search_folders(), std::move(caps)}, port);
  }
};

const wire::Capabilities kGmailCaps = {"IMAP4REV1", "X-GM-EXT-1"};

std::string examine_reply(uint32_t uidvalidity, uint32_t exists) {
  return "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY " +
         std::to_string(uidvalidity) + "] v\r\nG OK [READ-ONLY] done\r\n";
}

std::string search_reply(uint32_t first, uint32_t last) {
  std::string out = "* SEARCH";
  for (uint32_t u = first; u <= last; ++u) out += " " + std::to_string(u);
  return out + "\r\nG OK done\r\n";
}

TEST(SearchText, QuotedTerms) {
  struct Case {
    std::string name, term;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "hello", "\"hello\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"spaces", "two words", "\"two words\""},
      {"empty", "", std::nullopt},
      {"accented letter", "caf\xC3\xA9", std::nullopt},
      {"CR", "a\rb", std::nullopt},
      {"LF", "a\nb", std::nullopt},
      {"NUL", std::string("a\0b", 3), std::nullopt},
      {"tab", "a\tb", std::nullopt},
      {"DEL", "a\x7F", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_quoted(c.term), c.want);
  }
  EXPECT_EQ(search_quoted("a\"b\\c")->size(), 9u);
}

TEST(SearchText, DatesAreUtcDays) {
  struct Case {
    int64_t instant;
    std::string want;
  };
  const int64_t march_5_2024 = 1709596800000;  // midnight UTC
  const std::vector<Case> cases = {
      {0, "1-Jan-1970"},
      {-1, "31-Dec-1969"},
      {march_5_2024 + 12 * 3600000, "5-Mar-2024"},
      {march_5_2024, "5-Mar-2024"},
      {march_5_2024 - 1, "4-Mar-2024"},
      {951782400000, "29-Feb-2000"},
      {-86400000, "31-Dec-1969"},
      {-86400001, "30-Dec-1969"},
      {253402300799999, "31-Dec-9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    EXPECT_EQ(search_date(c.instant), c.want);
  }
  // The far ends of the range make a date too.
  EXPECT_FALSE(search_date(INT64_MIN).empty());
  EXPECT_FALSE(search_date(INT64_MAX).empty());
}

TEST(SearchText, KeysInTheirOrder) {
  os::RemoteQuery all;
  EXPECT_EQ(search_keys(all), "ALL");

  os::RemoteQuery q;
  q.words = {"w1", "w2"};
  q.from = {"bob"};
  q.to = {"ann"};
  q.subject = {"hi there"};
  q.before = 1709640000000;
  q.after = 1709640000000;
  q.unread = true;
  q.starred = false;
  EXPECT_EQ(search_keys(q),
            "TEXT \"w1\" TEXT \"w2\" FROM \"bob\" TO \"ann\" SUBJECT \"hi there\" BEFORE "
            "5-Mar-2024 SINCE "
            "5-Mar-2024 UNSEEN UNFLAGGED");
  q = {};
  q.unread = false;
  q.starred = true;
  EXPECT_EQ(search_keys(q), "SEEN FLAGGED");

  for (const std::string& bad :
       {std::string(""), std::string("x\r\nG LOGOUT"), std::string("\xC3\xA9")}) {
    for (int field = 0; field < 4; ++field) {
      os::RemoteQuery b;
      b.words = {"fine"};
      (field == 0 ? b.words : field == 1 ? b.from : field == 2 ? b.to : b.subject).push_back(bad);
      EXPECT_EQ(search_keys(b), std::nullopt);
    }
  }
}

TEST(ImapSearch, RefusalsBeforeTheServer) {
  SearchFixture f;
  // The connection was never made: reaching the server would fail otherwise.
  auto imap = f.make({});
  struct Case {
    std::string name;
    os::RemoteQuery query;
    SourceError want;
  };
  os::RemoteQuery no_folder;
  os::RemoteQuery unknown;
  unknown.folder = folder_id("acct", "Elsewhere");
  os::RemoteQuery line_break;
  line_break.folder = kSearchInbox;
  line_break.words = {"x\r\nG DELETE INBOX"};
  os::RemoteQuery nul;
  nul.folder = kSearchInbox;
  nul.subject = {std::string("a\0b", 3)};
  os::RemoteQuery accented;
  accented.folder = kSearchInbox;
  accented.from = {"ren\xC3\xA9"};
  os::RemoteQuery empty_word;
  empty_word.folder = kSearchInbox;
  empty_word.words = {""};
  const std::vector<Case> cases = {
      {"no folder", no_folder, SourceError::Unsupported{}},
      {"unknown folder", unknown, SourceError::Gone{}},
      {"line break", line_break, SourceError::Unsupported{}},
      {"NUL", nul, SourceError::Unsupported{}},
      {"accented letter", accented, SourceError::Unsupported{}},
      {"empty word", empty_word, SourceError::Unsupported{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = f.run(imap->search(c.query));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.want);
  }
}

TEST(ImapSearch, GmailRawSearchOnlyInAllMailWithinOneBox) {
  struct Case {
    std::string name;
    std::string folder;
    bool box_only;
    std::string command;
  };
  const std::string raw =
      "G UID SEARCH X-GM-RAW \"-in:inbox -in:spam -in:trash -in:sent -in:drafts\" FROM \"bob\"\r\n";
  const std::string plain = "G UID SEARCH FROM \"bob\"\r\n";
  const std::vector<Case> cases = {
      {"all mail, one box", kAllMail, true, raw},
      {"all mail, whole account", kAllMail, false, plain},
      {"label, one box", kLabel, true, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.replies = {examine_reply(7, 3), search_reply(1, 3),
                      "* 1 FETCH (UID 3 FLAGS () X-GM-MSGID 103 X-GM-THRID 1 X-GM-LABELS ())\r\n"
                      "* 2 FETCH (UID 9 FLAGS () X-GM-MSGID 109 X-GM-THRID 1 X-GM-LABELS ())\r\n"
                      "* 3 FETCH (UID 1 FLAGS () X-GM-MSGID 101 X-GM-THRID 1 X-GM-LABELS ())\r\n"
                      "G OK done\r\n"};
    SearchFixture f;
    auto imap = f.make(kGmailCaps, script.server.port());
    {
      auto state = imap->try_lock_state();
      (*state)->plan = Plan{};
    }
    os::RemoteQuery q;
    q.folder = c.folder;
    q.from = {"bob"};
    q.limit = 10;
    q.box_only = c.box_only;
    const auto page = f.run(imap->search(q));
    ASSERT_TRUE(page);
    // Every id in the Gmail form; UID 2 got no row and UID 9 was not asked for.
    EXPECT_EQ(page->ids, (std::vector<std::string>{"acct:gm:103", "acct:gm:101"}));
    EXPECT_TRUE(page->complete);
    EXPECT_EQ(page->next_page, std::nullopt);
    EXPECT_FALSE((*imap->try_lock_state())->plan);
    imap.reset();
    script.server.finish();
    ASSERT_EQ(script.seen.size(), 3u);
    EXPECT_EQ(script.seen[1], c.command);
    EXPECT_EQ(script.seen[2],
              "G UID FETCH 3,2,1 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n");
  }
}

TEST(ImapSearch, KeepsTheNewestWithinTheLimit) {
  struct Case {
    std::string name;
    uint64_t limit;
    std::size_t ids;
    bool complete;
  };
  const std::vector<Case> cases = {{"limit 20", 20, 20, false},
                                   {"limit 30", 30, 30, true},
                                   {"limit 31", 31, 30, true},
                                   {"limit 0", 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // The server's order is not the answer's.
    script.replies = {examine_reply(9, 30),
                      "* SEARCH 30 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 "
                      "24 25 26 27 28 29\r\nG OK done\r\n"};
    SearchFixture f;
    auto imap = f.make({}, script.server.port());
    os::RemoteQuery q;
    q.folder = kSearchInbox;
    q.limit = c.limit;
    const auto page = f.run(imap->search(q));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->ids.size(), c.ids);
    for (std::size_t i = 0; i < c.ids; ++i)
      EXPECT_EQ(page->ids[i], entry_id(kSearchInbox, 9, 30 - i));
    EXPECT_EQ(page->complete, c.complete);
    imap.reset();
    script.server.finish();
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0], "G EXAMINE INBOX\r\n");
    EXPECT_EQ(script.seen[1], "G UID SEARCH ALL\r\n");
  }
}

TEST(ImapSearch, AtMostAThousandIds) {
  Script script;
  script.replies = {examine_reply(9, 1500), search_reply(1, 1500)};
  SearchFixture f;
  auto imap = f.make({}, script.server.port());
  os::RemoteQuery q;
  q.folder = kSearchInbox;
  q.limit = 5000;
  const auto page = f.run(imap->search(q));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->ids.size(), 1000u);
  EXPECT_EQ(page->ids.front(), entry_id(kSearchInbox, 9, 1500));
  EXPECT_EQ(page->ids.back(), entry_id(kSearchInbox, 9, 501));
  EXPECT_FALSE(page->complete);
}

TEST(ImapSearch, AFailedSearchKeepsThePlan) {
  Script script;
  script.replies = {examine_reply(9, 3), "G NO [CANNOT] no\r\n"};
  SearchFixture f;
  auto imap = f.make({}, script.server.port());
  (*imap->try_lock_state())->plan = Plan{};
  os::RemoteQuery q;
  q.folder = kSearchInbox;
  q.limit = 5;
  const auto page = f.run(imap->search(q));
  EXPECT_FALSE(page);
  auto state = imap->try_lock_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)->plan);
}

}  // namespace
}  // namespace source_imap
