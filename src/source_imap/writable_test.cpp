// What a SELECT answer says about writing to a folder, and the folders an
// account may file into on a scripted server.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/scripted_testing.hpp"
#include "source_imap/write/select.hpp"

namespace source_imap {
namespace writable_unit {

namespace asio = boost::asio;

wire::Reply reply_with(const std::vector<std::string>& codes) {
  wire::Reply r;
  for (const std::string& text : codes) r.codes.push_back(wire::Code{text.substr(0, text.find(' ')), text, true});
  return r;
}

TEST(SelectReply, WritableNeedsReadWriteWithoutReadOnlyOrUidNotSticky) {
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"read-write", {"UIDVALIDITY 7", "READ-WRITE"}, true},
      {"no code", {"UIDVALIDITY 7"}, false},
      {"read-only", {"READ-ONLY"}, false},
      {"both", {"READ-WRITE", "READ-ONLY"}, false},
      {"uids not sticky", {"UIDNOTSTICKY", "READ-WRITE"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write::writable(reply_with(c.codes)), c.writable);
  }
}

TEST(SelectReply, PermanentFlagsAreReadFromTheCodeList) {
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    std::string flag;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"listed", {"PERMANENTFLAGS (\\Answered \\Flagged \\Seen \\*)"}, "\\Seen", true},
      {"system flag in other case", {"PERMANENTFLAGS (\\SEEN)"}, "\\Seen", true},
      {"not listed", {"PERMANENTFLAGS (\\Seen)"}, "\\Flagged", false},
      {"only the wildcard", {"PERMANENTFLAGS (\\*)"}, "\\Seen", false},
      {"wildcard asked for", {"PERMANENTFLAGS (\\*)"}, "\\*", false},
      {"no code", {"READ-WRITE"}, "\\Seen", false},
      {"empty list", {"PERMANENTFLAGS ()"}, "\\Seen", false},
      {"keyword exact", {"PERMANENTFLAGS ($Label1)"}, "$Label1", true},
      {"keyword in other case", {"PERMANENTFLAGS ($Label1)"}, "$label1", false},
      {"second code", {"PERMANENTFLAGS ()", "PERMANENTFLAGS (\\Deleted)"}, "\\Deleted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write::permanent(reply_with(c.codes), c.flag), c.kept);
  }
}

TEST(ScriptedWritable, EveryFolderButAllIsSelectedInTurn) {
  using imap_testing::folder;
  using orvel_source::CollectionRole;
  namespace os = orvel_source;
  const std::string rw = "* 2 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n";
  const std::string all_flags = rw + "* OK [PERMANENTFLAGS (\\Seen \\Flagged \\*)] ok\r\nG OK [READ-WRITE] done\r\n";
  const Folders plain = imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox), folder("All", CollectionRole::All),
                                                   folder("Bare"), folder("Seen only"), folder("Frozen"), folder("Gone")});
  const Folders gmail = imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox),
                                                   folder("[Gmail]/All Mail", CollectionRole::Archive, true)});
  std::map<std::string, std::string> answers = {
      {"INBOX", all_flags},
      {"All", all_flags},
      {"[Gmail]/All Mail", all_flags},
      {"Bare", rw + "G OK [READ-WRITE] done\r\n"},
      {"Seen only", rw + "* OK [PERMANENTFLAGS (\\Seen)] ok\r\nG OK [READ-WRITE] done\r\n"},
      {"Frozen", rw + "* OK [PERMANENTFLAGS (\\Seen)] ok\r\nG OK [READ-ONLY] done\r\n"},
      {"Gone", "G NO [NONEXISTENT] no such mailbox\r\n"},
  };
  const auto id = [](const std::string& name) { return folder_id("acct", name); };
  const auto listing = [](const std::vector<os::WritableFolder>& list) {
    std::string out;
    for (const os::WritableFolder& f : list) out += f.id + (f.read ? " read" : "") + (f.star ? " star" : "") + ";";
    return out;
  };
  std::map<std::string, os::WritableFolder> want_plain = {
      {id("INBOX"), {id("INBOX"), true, true}},
      {id("Bare"), {id("Bare"), false, false}},
      {id("Seen only"), {id("Seen only"), true, false}},
  };
  std::vector<os::WritableFolder> in_order;
  for (const auto& [key, f] : want_plain) in_order.push_back(f);
  struct Case {
    std::string name;
    Folders folders;
    bool gmail;
    bool writes;
    std::optional<std::string> drop;  // the mailbox whose SELECT the server answers by hanging up
    std::string outcome;
    std::size_t selects;
  };
  const std::vector<Case> cases = {
      {"writes off", plain, false, false, std::nullopt, "Unsupported", 0},
      {"ordinary server", plain, false, true, std::nullopt, listing(in_order), 5},
      {"Gmail's all mail is a folder like any other", gmail, true, true, std::nullopt,
       listing({{id("INBOX"), true, true}, {id("[Gmail]/All Mail"), true, true}}), 2},
      {"connection lost on the way", plain, false, true, "Frozen", "failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene server;
    server.capabilities = imap_testing::kWriteCapabilities;
    server.folders = c.folders;
    server.writable = c.writes;
    if (c.gmail) server.capabilities.push_back("X-GM-EXT-1");
    server.answer = [&](const std::string& command) -> std::optional<std::string> {
      const std::string box = imap_testing::mailbox_of(command);
      if (!command.starts_with("SELECT ") || box == c.drop) return std::nullopt;
      return answers.at(box);
    };
    const imap_testing::Played p = imap_testing::play(server, [&](Imap& imap) -> asio::awaitable<std::string> {
      auto listed = co_await imap.write_folders();
      if (!listed) co_return c.drop ? "failed" : imap_testing::failure_of(listed.error());
      co_return listing(*listed);
    });
    EXPECT_EQ(p.outcome, c.outcome);
    if (!c.drop) {
      EXPECT_EQ(p.sent.size(), c.selects);
    }
    for (const std::string& line : p.sent) EXPECT_NE(imap_testing::mailbox_of(line), "All");
  }
}

}  // namespace writable_unit
}  // namespace source_imap
