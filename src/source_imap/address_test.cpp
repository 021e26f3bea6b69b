// Finding Gmail messages by X-GM-MSGID across folders, and the entry ids of
// copies just written, against a scripted server (Dovecot has no Gmail
// extensions).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/wire/open_testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using orvel_source::CollectionRole;
using wire::testing::failure_name;

// A mailbox of the scripted server: its UIDVALIDITY and what a search or a
// fetch of Gmail items in it answers (untagged lines).
struct Box {
  uint32_t uidvalidity = 1;
  std::string search = "* SEARCH\r\n";
  std::string rows;
};

using imap_testing::folder;
using imap_testing::folders_of;
using imap_testing::Played;

// Serves `boxes` (by the name as sent) and runs `act` on a record of
// account "acct" with `folders`, Gmail's extensions announced when `gmail`.
Played play(const std::map<std::string, Box>& boxes, const Folders& folders, bool gmail,
            std::function<asio::awaitable<std::string>(Imap&, State&)> act) {
  imap_testing::Scene scene;
  scene.folders = folders;
  scene.gmail = gmail;
  const Box* current = nullptr;
  scene.answer = [&](const std::string& command) -> std::optional<std::string> {
    if (command.starts_with("EXAMINE ")) {
      const auto found = boxes.find(imap_testing::mailbox_of(command));
      current = found == boxes.end() ? nullptr : &found->second;
      if (!current) return "G NO no such mailbox\r\n";
      return "* 2 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(current->uidvalidity) +
             "] ok\r\nG OK [READ-ONLY] done\r\n";
    }
    if (command.starts_with("UID SEARCH X-GM-MSGID ") && current) return current->search + "G OK done\r\n";
    if (command.starts_with("UID FETCH ") && current) return current->rows + "G OK done\r\n";
    return "G BAD unexpected\r\n";
  };
  return imap_testing::play(scene, std::move(act));
}

std::string where(const SourceResult<Location>& found) {
  if (!found) return failure_name(found.error());
  return found->folder->name + " " + std::to_string(found->uidvalidity) + " " +
         std::to_string(found->uid) +
         (found->folder_id == folder_id("acct", found->folder->name) ? "" : " (wrong folder id)");
}

const std::string kAllMail = "[Gmail]/All Mail";

TEST(GmailAddress, SearchesAllMailFirstThenTrashAndJunk) {
  const Folders gmail_folders = folders_of(
      {folder("INBOX", CollectionRole::Inbox), folder(kAllMail, CollectionRole::Custom, true),
       folder("[Gmail]/Trash", CollectionRole::Trash), folder("[Gmail]/Spam", CollectionRole::Junk),
       folder("[Gmail]/Drafts", CollectionRole::Drafts)});
  const std::string search = "UID SEARCH X-GM-MSGID 777";
  struct Case {
    std::string name;
    std::map<std::string, Box> boxes;
    std::string found;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"in all mail: one examine, one search",
       {{kAllMail, {11, "* SEARCH 5\r\n", ""}}},
       kAllMail + " 11 5",
       {"EXAMINE \"" + kAllMail + "\"", search}},
      {"in trash",
       {{kAllMail, {11}}, {"[Gmail]/Trash", {12, "* SEARCH 9\r\n", ""}}, {"[Gmail]/Spam", {13}}},
       "[Gmail]/Trash 12 9",
       {}},
      {"nowhere", {{kAllMail, {11}}, {"[Gmail]/Trash", {12}}, {"[Gmail]/Spam", {13}}}, "Gone", {}},
      {"twice in one folder", {{kAllMail, {11, "* SEARCH 5 6\r\n", ""}}}, "Protocol", {}},
      {"examine refused", {}, "Refused", {"EXAMINE \"" + kAllMail + "\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(
        c.boxes, gmail_folders, true, [](Imap& imap, State& state) -> asio::awaitable<std::string> {
          co_return where(co_await Imap::gmail_address(imap, state, 777, std::nullopt));
        });
    EXPECT_EQ(p.outcome, c.found);
    if (!c.sent.empty()) {
      EXPECT_EQ(p.sent, c.sent);
    }
    // Never INBOX or Drafts: all mail holds what they hold.
    for (const std::string& line : p.sent) {
      EXPECT_EQ(line.find("INBOX"), std::string::npos);
      EXPECT_EQ(line.find("Drafts"), std::string::npos);
    }
  }
}

TEST(GmailAddress, WithoutAllMailEveryFolderIsSearchedInFolderIdOrder) {
  const Folders plain_list = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Work"),
                                         folder("Zeta"), folder("Sent", CollectionRole::Sent)});
  std::map<std::string, Box> boxes;
  for (const auto& [id, f] : plain_list) boxes[f.name] = Box{};
  // The message is in the folder searched last.
  const std::string last = plain_list.rbegin()->second.name;
  boxes[last] = Box{21, "* SEARCH 3\r\n", ""};
  const Played p =
      play(boxes, plain_list, true, [](Imap& imap, State& state) -> asio::awaitable<std::string> {
        co_return where(co_await Imap::gmail_address(imap, state, 5, std::nullopt));
      });
  EXPECT_EQ(p.outcome, last + " 21 3");
  std::vector<std::string> examined;
  for (const std::string& line : p.sent) {
    if (line.starts_with("EXAMINE ")) examined.push_back(line.substr(8));
  }
  std::vector<std::string> want;
  for (const auto& [id, f] : plain_list) want.push_back(f.name);
  EXPECT_EQ(examined, want);
}

TEST(GmailAddress, ResolveAndDraftAddressTakeTheirRoads) {
  const Folders gmail_folders = folders_of({folder("INBOX", CollectionRole::Inbox),
                                            folder(kAllMail, CollectionRole::Custom, true),
                                            folder("[Gmail]/Drafts", CollectionRole::Drafts)});
  const std::map<std::string, Box> boxes = {{kAllMail, {11, "* SEARCH 5\r\n", ""}},
                                            {"[Gmail]/Drafts", {14, "* SEARCH 2\r\n", ""}}};
  const std::string inbox = folder_id("acct", "INBOX");
  struct Case {
    std::string name;
    bool gmail;
    bool draft;
    std::string entry;
    std::string found;
    std::size_t commands;
  };
  const std::vector<Case> cases = {
      {"Gmail id", true, false, "acct:gm:42", kAllMail + " 11 5", 2},
      {"Gmail draft: drafts only", true, true, "acct:gm:42", "[Gmail]/Drafts 14 2", 2},
      {"plain id on a Gmail server", true, false, inbox + ":7:9", "INBOX 7 9", 0},
      {"plain draft id", true, true, inbox + ":7:9", "INBOX 7 9", 0},
      {"Gmail id on a plain server", false, false, "acct:gm:42", "Gone", 0},
      {"Gmail draft id on a plain server", false, true, "acct:gm:42", "Gone", 0},
      {"Gmail id of another account", true, false, "other:gm:42", "Gone", 0},
      {"unknown folder", false, false, folder_id("acct", "Nope") + ":7:9", "Gone", 0},
      {"malformed", false, false, inbox + ":7", "Gone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p =
        play(boxes, gmail_folders, c.gmail,
             [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
               if (!c.draft) co_return where(co_await Imap::resolve(imap, state, c.entry));
               auto got = co_await Imap::draft_address(imap, state, c.entry);
               if (!got) co_return failure_name(got.error());
               const auto [f, uidvalidity, uid] = *got;
               co_return f->name + " " + std::to_string(uidvalidity) + " " + std::to_string(uid);
             });
    EXPECT_EQ(p.outcome, c.found);
    EXPECT_EQ(p.sent.size(), c.commands);
  }
}

TEST(GmailAddress, CopyIdentityNamesTheCopyJustWritten) {
  const Folders list = folders_of({folder("[Gmail]/Drafts", CollectionRole::Drafts)});
  const std::string drafts = folder_id("acct", "[Gmail]/Drafts");
  const std::string row =
      "* 1 FETCH (UID 8 FLAGS () X-GM-MSGID 9001 X-GM-THRID 4 X-GM-LABELS ())\r\n";
  struct Case {
    std::string name;
    bool gmail;
    Box box;
    std::string folder;
    std::string outcome;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"plain server: no command", false, {}, drafts, drafts + ":14:8", {}},
      {"Gmail",
       true,
       {14, "", row},
       drafts,
       "acct:gm:9001",
       {"EXAMINE [Gmail]/Drafts", "UID FETCH 8 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)"}},
      {"Gmail, folder recreated",
       true,
       {15, "", row},
       drafts,
       "InvalidCheckpoint",
       {"EXAMINE [Gmail]/Drafts"}},
      {"Gmail, no row for the UID", true, {14, "", ""}, drafts, "Uncertain", {}},
      {"Gmail, a row of another UID",
       true,
       {14, "", "* 1 FETCH (UID 3 FLAGS () X-GM-MSGID 1 X-GM-THRID 4 X-GM-LABELS ())\r\n"},
       drafts,
       "Uncertain",
       {}},
      {"Gmail, folder not of the account",
       true,
       {14, "", row},
       folder_id("acct", "Elsewhere"),
       "Gone",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play({{"[Gmail]/Drafts", c.box}}, list, c.gmail,
                          [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
                            auto copy = co_await Imap::copy_identity(imap, state, c.folder, 14, 8);
                            if (!copy) co_return failure_name(copy.error());
                            co_return copy->server == copy->entry ? copy->entry : "texts differ";
                          });
    EXPECT_EQ(p.outcome, c.outcome);
    if (!c.sent.empty() || !c.gmail) {
      EXPECT_EQ(p.sent, c.sent);
    }
  }
}

}  // namespace
}  // namespace source_imap
