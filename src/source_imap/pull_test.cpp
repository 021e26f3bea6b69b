// The pull entry and the shortcuts of the folder pull that need no server:
// Gmail ids kept in step with the pages, and label folders left unread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/window.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using Role = os::CollectionRole;

const std::string kAll = folder_id("acct", "[Gmail]/All Mail");
const std::string kLabel = folder_id("acct", "Work");
const std::string kGmInbox = folder_id("acct", "INBOX");
const std::string kGmTrash = folder_id("acct", "[Gmail]/Trash");

// A session over a connection that was never made: any command fails.
struct Session {
  asio::io_context io;
  std::unique_ptr<Imap> imap;

  Session(wire::Capabilities caps, bool all_mail, std::vector<StoredLocation> stored = {}) {
    Config config;
    config.account = "acct";
    config.host = "imap.example.com";
    Folders folders;
    folders[kAll] = Folder{"[Gmail]/All Mail", "All Mail", all_mail, Role::Archive};
    folders[kLabel] = Folder{"Work", "Work", false, Role::Custom};
    folders[kGmInbox] = Folder{"INBOX", "INBOX", false, Role::Inbox};
    folders[kGmTrash] = Folder{"[Gmail]/Trash", "Trash", false, Role::Trash};
    wire::Wire w(wire::Stream(wire::plain_transport(asio::ip::tcp::socket(io))),
                 wire::make_client(wire::Sizing::Normal, false), wire::data_limit(wire::Sizing::Normal));
    imap = Imap::assemble(Imap::Opened{config, orvel_core::SecretText("secret"), std::move(caps), folders,
                                       std::move(w), false, false},
                          stored);
  }

  SourceResult<os::ChangePage> pull(const std::string& folder) {
    std::optional<SourceResult<os::ChangePage>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          os::PullRequest request{folder, std::string("9:10:11"), std::nullopt, 10, false};
          out.emplace(co_await imap->pull(std::move(request)));
        },
        asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
  }
};

os::Change entry(std::string id) {
  os::Entry e;
  e.id = std::move(id);
  return os::Change::Entry{std::move(e)};
}

TEST(PullEntry, GmailIdsFollowThePages) {
  struct Case {
    std::string name;
    wire::Capabilities caps;
    std::set<uint64_t> after_first, after_second;
  };
  const std::vector<Case> cases = {
      {"Gmail", {"IMAP4REV1", "X-GM-EXT-1"}, {7, 42}, {7}},
      {"not Gmail", {"IMAP4REV1"}, {}, {}},
  };
  const std::string plain = entry_id(kGmInbox, 3, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.caps, true);
    std::set<uint64_t> ids;
    const std::vector<os::Change> first = {entry(gmail_entry_id("acct", 42)), entry(plain),
                                           entry(gmail_entry_id("other", 5)), entry(gmail_entry_id("acct", 7)),
                                           os::Change::Flags{gmail_entry_id("acct", 8), true, false}};
    track_gmail_ids(*s.imap, ids, first);
    EXPECT_EQ(ids, c.after_first);
    const std::vector<os::Change> second = {os::Change::RemoveEntry{gmail_entry_id("acct", 42)},
                                            os::Change::RemoveEntry{plain}};
    track_gmail_ids(*s.imap, ids, second);
    EXPECT_EQ(ids, c.after_second);
  }
}

TEST(PullEntry, AGmailLabelFolderIsLeftUnreadWithoutACommand) {
  struct Case {
    std::string name;
    wire::Capabilities caps;
    bool all_mail;
    std::string folder;
    bool stored_unlocated;  // the store holds a message there without its entry
    bool labels;
  };
  const wire::Capabilities gmail = {"IMAP4REV1", "X-GM-EXT-1"};
  const std::vector<Case> cases = {
      {"a label", gmail, true, kLabel, false, true},
      {"a label with an unlocated message", gmail, true, kLabel, true, false},
      {"the inbox", gmail, true, kGmInbox, false, false},
      {"the trash", gmail, true, kGmTrash, false, false},
      {"the all-mail folder", gmail, true, kAll, false, false},
      {"no all-mail folder", gmail, false, kLabel, false, false},
      {"not Gmail", {"IMAP4REV1"}, true, kLabel, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredLocation> stored = {
        {kLabel, entry_id(kLabel, 9, 1), false, false, gmail_entry_id("acct", 1)},
        {kLabel, entry_id(kLabel, 9, 2), false, false,
         c.stored_unlocated ? std::nullopt : std::optional<std::string>(gmail_entry_id("acct", 2))}};
    Session s(c.caps, c.all_mail, stored);
    const auto page = s.pull(c.folder);
    if (c.labels) {
      ASSERT_TRUE(page);
      EXPECT_TRUE(page->changes.empty());
      EXPECT_EQ(page->end, os::PageEnd(os::PageEnd::Done{"gmail-labels"}));
    } else {
      // Anything else asks the server, which is not there.
      EXPECT_FALSE(page);
    }
  }
}

}  // namespace
}  // namespace source_imap
