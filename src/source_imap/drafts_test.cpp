// The searches that find a draft's server copy again, and draft copies on a
// scripted server where Dovecot would not answer as needed.

#include "source_imap/drafts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace drafts_unit {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using orvel_source::CollectionRole;

TEST(DraftSearch, ByRevisionMarkerElseByMessageId) {
  const std::string by_mid = "UID SEARCH HEADER Message-ID \"<d1@example.com>\"";
  struct Case {
    std::string name;
    std::string mid;
    std::optional<std::string> revision;
    std::optional<std::string> search;
  };
  const std::vector<Case> cases = {
      {"marker", "<d1@example.com>", "r-17-Ab", "UID SEARCH HEADER X-Orvel-Draft-Revision \"r-17-Ab\""},
      {"no marker", "<d1@example.com>", std::nullopt, by_mid},
      {"empty marker", "<d1@example.com>", "", by_mid},
      {"marker with a space", "<d1@example.com>", "r 1", by_mid},
      {"marker with a dot", "<d1@example.com>", "r.1", by_mid},
      {"marker with an underscore", "<d1@example.com>", "r_1", by_mid},
      {"marker with a quote", "<d1@example.com>", "r\"1", by_mid},
      {"without brackets", "d1@example.com", std::nullopt, by_mid},
      {"doubled brackets", "<<d1@example.com>>", std::nullopt, by_mid},
      {"stray brackets", "><d1@example.com><", std::nullopt, by_mid},
      {"only brackets", "<>", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"double quote", "<d\"1@example.com>", std::nullopt, std::nullopt},
      {"backslash", "<d\\1@example.com>", std::nullopt, std::nullopt},
      {"line break", "<d1@example.com>\r\nX", std::nullopt, std::nullopt},
      {"bad marker, bad id", "<d\"1>", "r 1", std::nullopt},
      {"good marker, bad id", "<d\"1>", "r1", "UID SEARCH HEADER X-Orvel-Draft-Revision \"r1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drafts::copy_search(c.mid, c.revision), c.search);
  }
}

const std::string kMessage = "Subject: plan\r\nMessage-ID: <d1@example.com>\r\n\r\ntext\r\n";

std::span<const std::byte> message_bytes() { return std::as_bytes(std::span(kMessage)); }

std::string copy_text(const SourceResult<os::DraftCopy>& copy) {
  return copy ? copy->server : imap_testing::failure_of(copy.error());
}

TEST(ScriptedDrafts, SavingNeedsWritesUidplusAndADraftsFolder) {
  const Folders with_drafts = imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox), folder("Drafts", CollectionRole::Drafts)});
  const Folders without = imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox)});
  const wire::Capabilities plus = {"IMAP4REV1", "UIDPLUS"};
  struct Case {
    std::string name;
    Folders folders;
    wire::Capabilities capabilities;
    bool writes;
    std::string save;
    std::string remove;
    std::string find;
  };
  const std::vector<Case> cases = {
      {"writes off", with_drafts, plus, false, "Unsupported", "Unsupported", "none"},
      {"no UIDPLUS", with_drafts, {"IMAP4REV1", "uidplus"}, true, "Unsupported", "Unsupported", "none"},
      {"no Drafts folder", without, plus, true, "Unsupported", "Gone", "Unsupported"},
      {"over the append limit", with_drafts, {"IMAP4REV1", "UIDPLUS", "APPENDLIMIT=10"}, true, "Provider", "Gone", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene server;
    server.folders = c.folders;
    server.capabilities = c.capabilities;
    server.writable = c.writes;
    // Only a search finds the Drafts folder empty.
    server.answer = [](const std::string& command) -> std::optional<std::string> {
      if (command.starts_with("EXAMINE ")) return "* 0 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\nG OK [READ-ONLY] done\r\n";
      if (command.starts_with("UID SEARCH ")) return "* SEARCH\r\nG OK done\r\n";
      return std::nullopt;
    };
    const imap_testing::Played p = imap_testing::play(server, [&](Imap& imap) -> asio::awaitable<std::string> {
      auto saved = co_await imap.save_draft(message_bytes(), std::nullopt, nullptr);
      auto removed = co_await imap.delete_draft("acct:box:nowhere:1:1");
      auto found = co_await imap.find_draft("<d1@example.com>", std::nullopt);
      auto unquotable = co_await imap.find_draft("<d\"1@example.com>", std::nullopt);
      EXPECT_TRUE(unquotable && !*unquotable);
      co_return copy_text(saved) + " " + (removed ? "removed" : imap_testing::failure_of(removed.error())) + " " +
          (found ? (*found ? "found" : "none") : imap_testing::failure_of(found.error()));
    });
    EXPECT_EQ(p.outcome, c.save + " " + c.remove + " " + c.find);
    for (const std::string& line : p.sent) {
      EXPECT_FALSE(line.starts_with("APPEND") || line.starts_with("SELECT") || line.starts_with("UID STORE")) << line;
    }
  }
}

// A server that takes writes, with INBOX and Drafts.
imap_testing::Scene drafts_server() {
  imap_testing::Scene server;
  server.capabilities = imap_testing::kWriteCapabilities;
  server.writable = true;
  server.folders = imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox), folder("Drafts", CollectionRole::Drafts)});
  return server;
}

TEST(ScriptedDrafts, AnAppendNeedsItsNewUid) {
  struct Case {
    std::string name;
    bool gmail;
    std::string appended;  // the tagged answer of APPEND
    std::string copy;
  };
  const std::vector<Case> cases = {
      {"APPENDUID", false, "G OK [APPENDUID 3 9] done\r\n", entry_id(folder_id("acct", "Drafts"), 3, 9)},
      {"no APPENDUID", false, "G OK done\r\n", "Uncertain"},
      {"Gmail names the copy by its message id", true, "G OK [APPENDUID 3 9] done\r\n", gmail_entry_id("acct", 123)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene server = drafts_server();
    if (c.gmail) server.capabilities.push_back("X-GM-EXT-1");
    server.answer = [&](const std::string& command) -> std::optional<std::string> {
      if (command.starts_with("APPEND ")) return c.appended;
      if (command.starts_with("EXAMINE ")) return "* 1 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\nG OK [READ-ONLY] done\r\n";
      if (command.starts_with("UID FETCH 9 "))
        return "* 1 FETCH (UID 9 FLAGS (\\Seen) X-GM-MSGID 123 X-GM-THRID 5 X-GM-LABELS ())\r\nG OK done\r\n";
      return "G BAD unexpected\r\n";
    };
    const imap_testing::Played p = imap_testing::play(server, [&](Imap& imap) -> asio::awaitable<std::string> {
      co_return copy_text(co_await imap.save_draft(message_bytes(), std::nullopt, nullptr));
    });
    EXPECT_EQ(p.outcome, c.copy);
    ASSERT_FALSE(p.sent.empty());
    EXPECT_EQ(p.sent[0], "APPEND Drafts (\\Seen \\Draft) {" + std::to_string(kMessage.size()) + "}");
    EXPECT_EQ(p.literals, std::vector<std::string>{kMessage});
  }
}

TEST(ScriptedDrafts, DeletingChecksTheFolderFirst) {
  const std::string head = "* 2 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n";
  const std::string store = "UID STORE 5 +FLAGS.SILENT (\\Deleted)";
  struct Case {
    std::string name;
    std::string uid;
    std::string select;
    std::string outcome;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"deleted", "5", head + "* OK [PERMANENTFLAGS (\\Deleted \\Seen)] ok\r\nG OK [READ-WRITE] done\r\n", "removed",
       {"SELECT Drafts", store, "UID EXPUNGE 5"}},
      {"deletion not kept", "5", head + "* OK [PERMANENTFLAGS (\\Seen)] ok\r\nG OK [READ-WRITE] done\r\n", "Unsupported",
       {"SELECT Drafts"}},
      {"read-only", "5", head + "* OK [PERMANENTFLAGS (\\Deleted)] ok\r\nG OK [READ-ONLY] done\r\n", "Unsupported",
       {"SELECT Drafts"}},
      {"no UIDVALIDITY", "5", "* 2 EXISTS\r\nG OK [READ-WRITE] done\r\n", "Protocol", {"SELECT Drafts"}},
      {"UID 0", "0", head + "* OK [PERMANENTFLAGS (\\Deleted)] ok\r\nG OK [READ-WRITE] done\r\n", "Protocol",
       {"SELECT Drafts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene server = drafts_server();
    server.answer = [&](const std::string& command) -> std::optional<std::string> {
      if (command.starts_with("SELECT ")) return c.select;
      return "G OK done\r\n";
    };
    const imap_testing::Played p = imap_testing::play(server, [&](Imap& imap) -> asio::awaitable<std::string> {
      auto removed = co_await imap.delete_draft(folder_id("acct", "Drafts") + ":3:" + c.uid);
      co_return removed ? "removed" : imap_testing::failure_of(removed.error());
    });
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.sent, c.sent);
  }
}

}  // namespace drafts_unit
}  // namespace source_imap
