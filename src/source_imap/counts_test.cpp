#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// An Imap with the given folders and capabilities, over a connection that
// was never made or over a socket to a scripted server.
struct CountsFixture : imap_testing::ScriptedImap {
  std::unique_ptr<Imap> make(Folders folders, wire::Capabilities caps = {}) {
    return ScriptedImap::make({std::move(folders), std::move(caps), {}, "alice@example.com"});
  }
  std::unique_ptr<Imap> make_connected(uint16_t port, Folders folders = {}) {
    return ScriptedImap::make({std::move(folders), {}, {}, "alice@example.com"}, port);
  }
};

Folder named_folder(std::string name, os::CollectionRole role = os::CollectionRole::Custom) {
  return Folder{name, name, false, role};
}

TEST(ImapDiscovery, ListsInboxFirstThenTheFolderMapOrder) {
  CountsFixture f;
  Folders folders;
  folders[folder_id("acct", "Archive")] = named_folder("Archive", os::CollectionRole::Archive);
  folders[folder_id("acct", "INBOX")] = named_folder("INBOX", os::CollectionRole::Inbox);
  folders[folder_id("acct", "Sent")] = named_folder("Sent", os::CollectionRole::Sent);
  folders[folder_id("acct", "Sent")].display = "Sent mail";
  for (const bool gmail : {false, true}) {
    SCOPED_TRACE(gmail ? "Gmail" : "plain");
    auto imap = f.make(
        folders, gmail ? wire::Capabilities{"IMAP4REV1", "X-GM-EXT-1"} : wire::Capabilities{});
    const auto d = f.run(imap->discover());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->account, "acct");
    EXPECT_EQ(d->name, "acct");
    EXPECT_EQ(d->kind, "imap");
    EXPECT_EQ(d->identity, (os::Actor{"alice@example.com", std::nullopt}));
    const std::vector<os::Collection> want = {
        {folder_id("acct", "INBOX"), "INBOX", os::CollectionRole::Inbox},
        {folder_id("acct", "Archive"), "Archive", os::CollectionRole::Archive},
        {folder_id("acct", "Sent"), "Sent mail", os::CollectionRole::Sent},
    };
    EXPECT_EQ(d->collections, want);
    EXPECT_EQ(d->stream, folder_id("acct", "INBOX"));
    EXPECT_TRUE(d->colors.empty());
    EXPECT_EQ(d->hue, 180.0f);
    EXPECT_EQ(d->labels, gmail);
    EXPECT_EQ(d->capabilities,
              (std::vector<std::pair<os::Capability, bool>>{{13, false}, {0, !gmail}}));
    EXPECT_EQ(d->support(13), os::Support::Unsupported);
    EXPECT_EQ(d->support(0), gmail ? os::Support::Unsupported : os::Support::Supported);
    EXPECT_EQ(d->support(os::kArchiving), os::Support::Unknown);
  }
}

TEST(ImapDiscovery, AnEmptyFolderMapGivesNoCollectionsAndNoStream) {
  CountsFixture f;
  auto imap = f.make({});
  const auto d = f.run(imap->discover());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->collections.empty());
  EXPECT_EQ(d->stream, "");
}

TEST(ImapCheckAppend, TheFirstAppendLimitDecides) {
  CountsFixture f;
  const SourceError too_big = SourceError::Provider{os::ProviderFailure{
      os::FailureKind::Limit, std::nullopt, "appendLimit", "client", std::nullopt}};
  struct Case {
    std::string name;
    wire::Capabilities caps;
    uint64_t size;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"at the limit", {"IMAP4REV1", "APPENDLIMIT=1000"}, 1000, true},
      {"above the limit", {"IMAP4REV1", "APPENDLIMIT=1000"}, 1001, false},
      {"with a plus sign", {"APPENDLIMIT=+1000"}, 1001, false},
      {"zero", {"APPENDLIMIT=0"}, 1, false},
      {"the largest number", {"APPENDLIMIT=18446744073709551615"}, UINT64_MAX, true},
      {"beyond 64 bits", {"APPENDLIMIT=18446744073709551616"}, UINT64_MAX, true},
      {"no limit", {"IMAP4REV1"}, UINT64_MAX, true},
      {"no number", {"APPENDLIMIT="}, 5000, true},
      {"only a plus", {"APPENDLIMIT=+"}, 5000, true},
      {"a minus", {"APPENDLIMIT=-1"}, 5000, true},
      {"not a number", {"APPENDLIMIT=10k"}, 5000, true},
      {"lower case", {"appendlimit=1000"}, 5000, true},
      {"bare name", {"APPENDLIMIT"}, 5000, true},
      {"a later limit does not count", {"APPENDLIMIT=x", "APPENDLIMIT=10"}, 5000, true},
      {"the first of two", {"APPENDLIMIT=10", "APPENDLIMIT=100000"}, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto imap = f.make({}, c.caps);
    const auto checked = imap->check_append(c.size);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      EXPECT_EQ(checked.error(), too_big);
    }
  }
}

TEST(ImapDraftOf, AnswersTheEntryIdTwice) {
  CountsFixture f;
  auto imap = f.make({});
  const std::string entry = folder_id("acct", "Drafts") + ":7:3";
  const auto copy = f.run(imap->draft_of(entry));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, (os::DraftCopy{entry, entry}));
}

TEST(ImapPlaceCounts, NamesOutsideTheFolderMapSendNothingButDropThePlan) {
  CountsFixture f;
  Folders folders;
  folders[folder_id("acct", "INBOX")] = named_folder("INBOX", os::CollectionRole::Inbox);
  // The connection was never made: any command would fail.
  auto imap = f.make(folders);
  {
    auto state = imap->try_lock_state();
    ASSERT_TRUE(state);
    (*state)->plan = Plan{};
  }
  const std::vector<std::string> boxes = {"acct:nothing", folder_id("acct", "Other")};
  const auto rows = f.run(imap->place_counts(boxes));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto state = imap->try_lock_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->plan);
}

TEST(ImapClose, SendsLogoutAndReturnsWhenTheServerNeverAnswers) {
  std::string seen;
  ScriptedServer server([&](int fd) {
    seen = read_line(fd);
    read_to_end(fd);
  });
  CountsFixture f;
  auto imap = f.make_connected(server.port());
  const auto closed = f.run(imap->close());
  EXPECT_TRUE(closed);
  // Still usable as a record: the lock was given back.
  EXPECT_TRUE(imap->try_lock_state());
  imap.reset();
  server.finish();
  EXPECT_EQ(seen, "Z LOGOUT\r\n");
}

}  // namespace
}  // namespace source_imap
