// The folder pull of an account on Gmail against a scripted server (Dovecot
// never says X-GM-*): the departures step that follows a message gone from
// a label or from the all-mail folder, the flag page read through Gmail's
// extension items, and X-GM lines that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "source_imap/common.hpp"
#include "source_imap/scripted_testing.hpp"
#include "source_imap/window.hpp"

namespace source_imap::window_gmail_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using os::CollectionRole;
using wire::testing::failure_name;

const std::string kAll = "[Gmail]/All Mail";
const std::string kTrash = "[Gmail]/Trash";
const std::vector<std::string> kMailboxes = {"INBOX", kAll, kTrash, "Work"};
const std::string kGmailItems = " (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)";
const std::string kHeaderItems =
    " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>)";

std::string id(const std::string& mailbox) {
  return folder_id("acct", mailbox);
}

Folders gmail_folders() {
  return imap_testing::folders_of({folder("INBOX", CollectionRole::Inbox), folder(kAll, CollectionRole::Archive, true),
                                   folder(kTrash, CollectionRole::Trash), folder("Work")});
}

struct Message {
  uint64_t msgid = 0;
  std::string labels;  // the X-GM-LABELS list, without its parentheses
  std::string flags;   // the FLAGS list, likewise
  std::string row;     // a FETCH line of Gmail items sent instead of the usual one
};

struct Mailbox {
  uint32_t uidvalidity = 0;
  std::map<uint32_t, Message> messages;
  std::optional<uint64_t> modseq = std::nullopt;  // HIGHESTMODSEQ, when EXAMINE tells it
};

std::vector<uint32_t> uids_of(const std::string& set) {
  std::vector<uint32_t> out;
  std::istringstream in(set);
  for (std::string uid; std::getline(in, uid, ',');) {
    if (!uid.empty() && uid.front() >= '0' && uid.front() <= '9') out.push_back(static_cast<uint32_t>(std::stoul(uid)));
  }
  return out;
}

std::string search_reply(const std::vector<uint32_t>& uids) {
  std::string out = "* SEARCH";
  for (const uint32_t uid : uids) out += " " + std::to_string(uid);
  return out + "\r\nG OK done\r\n";
}

// A Gmail server over `boxes` (by mailbox name) answering what the pull
// sends: EXAMINE, STATUS, the searches, and the two FETCHes.
struct Gmail {
  std::map<std::string, Mailbox> boxes;
  std::map<std::string, std::string> answers = {};  // by command, in any folder, before the rest
  const Mailbox* current = nullptr;

  std::optional<std::string> operator()(const std::string& command) {
    if (const auto fixed = answers.find(command); fixed != answers.end()) return fixed->second;
    if (command.starts_with("EXAMINE ")) {
      const auto found = boxes.find(imap_testing::mailbox_of(command));
      current = found == boxes.end() ? nullptr : &found->second;
      if (!current) return "G NO no such mailbox\r\n";
      const std::string modseq =
          current->modseq ? "* OK [HIGHESTMODSEQ " + std::to_string(*current->modseq) + "] ok\r\n" : "";
      return "* " + std::to_string(current->messages.size()) + " EXISTS\r\n* OK [UIDVALIDITY " +
             std::to_string(current->uidvalidity) + "] ok\r\n" + modseq + "G OK [READ-ONLY] done\r\n";
    }
    if (command.starts_with("STATUS ")) {
      const std::string name = command.substr(7, command.find(" (UNSEEN)") - 7);
      return "* STATUS " + name + " (UNSEEN 0)\r\nG OK done\r\n";
    }
    if (!current) return "G BAD nothing examined\r\n";
    std::vector<uint32_t> found;
    if (command == "UID SEARCH ALL") {
      for (const auto& [uid, m] : current->messages) found.push_back(uid);
      return search_reply(found);
    }
    if (command.starts_with("UID SEARCH X-GM-MSGID ")) {
      const uint64_t msgid = std::stoull(command.substr(22));
      for (const auto& [uid, m] : current->messages) {
        if (m.msgid == msgid) found.push_back(uid);
      }
      return search_reply(found);
    }
    if (command.starts_with("UID SEARCH UID ")) {
      for (const uint32_t uid : uids_of(command.substr(15))) {
        if (current->messages.contains(uid)) found.push_back(uid);
      }
      return search_reply(found);
    }
    if (command.starts_with("UID FETCH ")) {
      const std::size_t space = command.find(' ', 10);
      const std::string items = command.substr(space);
      std::string out;
      for (const uint32_t uid : uids_of(command.substr(10, space - 10))) {
        const auto m = current->messages.find(uid);
        if (m == current->messages.end()) continue;
        const std::string n = std::to_string(uid);
        if (items == kGmailItems) {
          out += !m->second.row.empty() ? m->second.row
                                        : "* " + n + " FETCH (UID " + n + " FLAGS (" + m->second.flags +
                                              ") X-GM-MSGID " + std::to_string(m->second.msgid) +
                                              " X-GM-THRID 500 X-GM-LABELS (" + m->second.labels + "))\r\n";
        } else if (items == kHeaderItems) {
          const std::string header = "Subject: m" + n + "\r\nMessage-ID: <m" + n + "@x>\r\n\r\n";
          out += "* " + n + " FETCH (UID " + n +
                 " FLAGS () INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100 BODYSTRUCTURE (\"TEXT\" "
                 "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1) BODY[HEADER]<0> {" +
                 std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
        } else {
          return "G BAD unexpected items\r\n";
        }
      }
      return out + "G OK done\r\n";
    }
    return "G BAD unexpected\r\n";
  }
};

// Folder ids shown as their mailbox names.
std::string named(std::string text) {
  for (const std::string& m : kMailboxes) {
    const std::string fid = id(m);
    for (std::size_t at = text.find(fid); at != std::string::npos; at = text.find(fid, at + m.size()))
      text.replace(at, fid.size(), m);
  }
  return text;
}

std::string change_text(const os::Change& c) {
  if (const auto* x = std::get_if<os::Change::RemoveLocation>(&c.v)) return "RemoveLocation " + x->location;
  if (const auto* x = std::get_if<os::Change::RemoveEntry>(&c.v)) return "RemoveEntry " + x->entry;
  if (const auto* x = std::get_if<os::Change::Location>(&c.v)) return "Location " + x->location + " " + x->entry;
  if (const auto* x = std::get_if<os::Change::Entry>(&c.v)) return "Entry " + x->value.id + " " + x->value.conversation;
  if (const auto* x = std::get_if<os::Change::Headers>(&c.v)) return "Headers " + x->entry;
  if (const auto* x = std::get_if<os::Change::Conversation>(&c.v)) return "Conversation " + x->value.id;
  if (const auto* x = std::get_if<os::Change::Place>(&c.v)) {
    std::string out = "Place " + x->entry + " [";
    for (const std::string& b : x->boxes) out += (out.ends_with("[") ? "" : ",") + b;
    return out + "]" + (x->unread ? " unread" : "") + (x->starred ? " starred" : "");
  }
  if (const auto* x = std::get_if<os::Change::Counts>(&c.v))
    return "Counts " + x->box + " " + std::to_string(x->total) + " " + std::to_string(x->unread);
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, c.v);
}

// The page's changes, a line each, then how it ends; or the failure.
std::string page_text(const SourceResult<os::ChangePage>& page) {
  if (!page) return failure_name(page.error());
  std::string out;
  for (const os::Change& c : page->changes) out += change_text(c) + "\n";
  out += std::visit([](const auto& e) -> std::string {
    using E = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<E, os::PageEnd::Retry>) {
      return "Retry";
    } else {
      return std::string(E::tag) + " " + e.value;
    }
  }, page->end.v);
  return named(std::move(out));
}

StoredLocation stored(const std::string& mailbox, uint32_t uidvalidity, uint32_t uid, std::optional<uint64_t> msgid,
                      bool unread = false, bool starred = false) {
  return {id(mailbox), entry_id(id(mailbox), uidvalidity, uid), unread, starred,
          msgid ? std::optional<std::string>(gmail_entry_id("acct", *msgid)) : std::nullopt};
}

// The account as the server holds it now: 101 in the inbox, 102 archived
// with the label Work, 104 in the trash; 103 and 105 are gone.
std::map<std::string, Mailbox> account_now() {
  return {{"INBOX", {9, {{1, {101, "\\Inbox", "\\Seen"}}}}},
          {kAll, {7, {{30, {101, "\\Inbox", "\\Seen"}}, {40, {102, "Work", ""}}}}},
          {kTrash, {5, {{6, {104, "\\Trash", "\\Seen"}}}}},
          {"Work", {3, {{2, {102, "Work", ""}}}}}};
}

imap_testing::Scene gmail_scene(Gmail& server, std::vector<StoredLocation> stored_now, std::set<uint64_t> known) {
  imap_testing::Scene scene;
  scene.folders = gmail_folders();
  scene.gmail = true;
  scene.answer = std::ref(server);
  scene.stored = std::move(stored_now);
  scene.gmail_ids = std::move(known);
  return scene;
}

os::PullRequest request_of(const std::string& mailbox, std::optional<std::string> continuation) {
  os::PullRequest request;
  request.stream = id(mailbox);
  request.continuation = std::move(continuation);
  request.limit = 100;
  return request;
}

TEST(GmailPull, AMessageGoneFromAFolderIsFollowedAcrossTheAccount) {
  struct Case {
    std::string name;
    std::string mailbox;
    std::string continuation;  // the flag pass is over: the inventory runs
    std::vector<StoredLocation> stored;
    std::string page;
    std::map<uint32_t, Message> arrivals = {};  // in the inbox, besides what account_now holds
  };
  const std::vector<Case> cases = {
      {"gone from the inbox: archived, and deleted",
       "INBOX",
       "9:1:0:f:0:4294967295",
       {stored("INBOX", 9, 1, 101), stored("INBOX", 9, 2, 102), stored("INBOX", 9, 3, 103)},
       "RemoveLocation INBOX:9:2\n"
       "RemoveLocation INBOX:9:3\n"
       "Place acct:gm:102 [Work,[Gmail]/All Mail] unread\n"
       "Location [Gmail]/All Mail:7:40 acct:gm:102\n"
       "RemoveEntry acct:gm:103\n"
       "Done 9:1"},
      {"a new message and a departure in one page",
       "INBOX",
       "9:1:0:f:0:4294967295",
       {stored("INBOX", 9, 1, 101), stored("INBOX", 9, 2, 102)},
       "RemoveLocation INBOX:9:2\n"
       "Counts INBOX 2 0\n"
       "Conversation acct:gmt:500\n"
       "Entry acct:gm:107 acct:gmt:500\n"
       "Headers acct:gm:107\n"
       "Place acct:gm:107 [INBOX] unread\n"
       "Location INBOX:9:4 acct:gm:107\n"
       "Place acct:gm:102 [Work,[Gmail]/All Mail] unread\n"
       "Location [Gmail]/All Mail:7:40 acct:gm:102\n"
       "Done 9:4",
       {{4, {107, "\\Inbox", ""}}}},
      {"gone from all mail: into the trash, and deleted",
       kAll,
       "7:40:0:f:0:4294967295",
       {stored(kAll, 7, 30, 101), stored(kAll, 7, 40, 102), stored(kAll, 7, 50, 104), stored(kAll, 7, 60, 105)},
       "RemoveLocation [Gmail]/All Mail:7:50\n"
       "RemoveLocation [Gmail]/All Mail:7:60\n"
       "Place acct:gm:104 [[Gmail]/Trash]\n"
       "Location [Gmail]/Trash:5:6 acct:gm:104\n"
       "RemoveEntry acct:gm:105\n"
       "Done 7:40"},
      // A label folder is read only while it holds a message without its entry.
      {"gone from a label: into the trash, and a message without an entry",
       "Work",
       "3:9:0:f:0:4294967295",
       {stored("Work", 3, 2, 102), stored("Work", 3, 7, 104), stored("Work", 3, 9, std::nullopt)},
       "RemoveLocation Work:3:7\n"
       "RemoveEntry Work:3:9\n"
       "Place acct:gm:104 [[Gmail]/Trash]\n"
       "Location [Gmail]/Trash:5:6 acct:gm:104\n"
       "Done 3:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Mailbox> boxes = account_now();
    boxes["INBOX"].messages.insert(c.arrivals.begin(), c.arrivals.end());
    Gmail server{boxes};
    const auto played = imap_testing::play(
        gmail_scene(server, c.stored, {101, 102, 103, 104, 105}), [&](Imap& imap) -> asio::awaitable<std::string> {
          os::PullRequest request = request_of(c.mailbox, c.continuation);
          co_return page_text(co_await imap.pull(std::move(request)));
        });
    EXPECT_EQ(played.outcome, c.page);
  }
}

TEST(GmailPull, ADepartureIsLookedForInAllMailThenInTheTrash) {
  Gmail server{account_now()};
  const auto played = imap_testing::play(
      gmail_scene(server, {stored("INBOX", 9, 1, 101), stored("INBOX", 9, 2, 102), stored("INBOX", 9, 3, 103)},
                  {101, 102, 103}),
      [&](Imap& imap) -> asio::awaitable<std::string> {
        os::PullRequest request = request_of("INBOX", "9:1:0:f:0:4294967295");
        co_return page_text(co_await imap.pull(std::move(request)));
      });
  const std::vector<std::string> sent = {
      "EXAMINE INBOX",
      "UID SEARCH ALL",
      "EXAMINE \"" + kAll + "\"",
      "UID SEARCH X-GM-MSGID 102",
      "UID FETCH 40" + kGmailItems,
      "EXAMINE \"" + kAll + "\"",
      "UID SEARCH X-GM-MSGID 103",
      "EXAMINE " + kTrash,
      "UID SEARCH X-GM-MSGID 103",
  };
  EXPECT_EQ(played.sent, sent);
}

TEST(GmailPull, ADepartureThatCannotBeFollowedFailsThePull) {
  struct Case {
    std::string name;
    std::optional<uint64_t> stored_id;  // none: a plain entry id is stored
    std::map<std::string, Mailbox> boxes;
    std::string outcome;
    std::map<std::string, std::string> answers = {};
  };
  Mailbox twice{7, {{40, {102, "Work", ""}}, {41, {102, "Work", ""}}}};
  // The X-GM-MSGID search finds the message but its row is not read back.
  Mailbox unread_row{7, {{40, {102, "Work", "", "* 40 FETCH (UID 40 FLAGS ())\r\n"}}}};
  const std::vector<Case> cases = {
      {"a plain entry id on Gmail", std::nullopt, {{"INBOX", {9, {}}}}, "Protocol"},
      {"two messages with one Gmail id", 102, {{"INBOX", {9, {}}}, {kAll, twice}}, "Protocol"},
      {"a row that cannot be read for a message that is there", 102, {{"INBOX", {9, {}}}, {kAll, unread_row}},
       "Protocol"},
      {"found, then gone before its row is read", 102, {{"INBOX", {9, {}}}, {kAll, {7, {}}}}, "Uncertain",
       {{"UID SEARCH X-GM-MSGID 102", search_reply({40})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmail server{c.boxes, c.answers};
    StoredLocation gone = stored("INBOX", 9, 2, c.stored_id);
    if (!c.stored_id) gone.entry = entry_id(id("INBOX"), 9, 2);
    const auto played =
        imap_testing::play(gmail_scene(server, {gone}, {102}), [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
          const os::PullRequest request = request_of("INBOX", "9:0:0:f:0:4294967295");
          co_return page_text(co_await pull_window(imap, state, request, imap.folders.at(id("INBOX"))));
        });
    EXPECT_EQ(played.outcome, c.outcome);
  }
}

TEST(GmailPull, TheFlagPageReadsLabelsAndGmailIdsWithTheFlags) {
  std::map<std::string, Mailbox> boxes = account_now();
  boxes["INBOX"].messages[2] = {106, "\\Inbox \"Work\"", "\\Flagged"};
  // 3 is stored but gone: its row is missing and the search no longer finds it.
  Gmail server{boxes};
  const auto played = imap_testing::play(
      gmail_scene(server, {stored("INBOX", 9, 1, 101), stored("INBOX", 9, 2, 106), stored("INBOX", 9, 3, 103)},
                  {101, 103}),
      [&](Imap& imap) -> asio::awaitable<std::string> {
        os::PullRequest request = request_of("INBOX", std::nullopt);
        co_return page_text(co_await imap.pull(std::move(request)));
      });
  EXPECT_EQ(played.outcome,
            "Place acct:gm:101 [INBOX]\n"
            "Location INBOX:9:1 acct:gm:101\n"
            "Conversation acct:gmt:500\n"
            "Entry acct:gm:106 acct:gmt:500\n"
            "Headers acct:gm:106\n"
            "Place acct:gm:106 [INBOX,Work] unread starred\n"
            "Location INBOX:9:2 acct:gm:106\n"
            "Partial 9:0:0:f:0:4294967295");
  const std::vector<std::string> sent = {"EXAMINE INBOX", "UID FETCH 1,2,3" + kGmailItems, "UID SEARCH UID 3",
                                         "UID FETCH 2" + kHeaderItems};
  EXPECT_EQ(played.sent, sent);
}

TEST(GmailPull, AGmailFlagPageCovers64StoredMessages) {
  Mailbox inbox{9, {}};
  std::vector<StoredLocation> stored_now;
  std::set<uint64_t> known;
  for (uint32_t uid = 1; uid <= 70; ++uid) {
    inbox.messages[uid] = {1000 + uid, "\\Inbox", "\\Seen"};
    stored_now.push_back(stored("INBOX", 9, uid, 1000 + uid));
    known.insert(1000 + uid);
  }
  Gmail server{{{"INBOX", inbox}}};
  std::vector<uint32_t> first(64);
  for (uint32_t i = 0; i < 64; ++i) first[i] = i + 1;
  const auto played = imap_testing::play(gmail_scene(server, stored_now, known),
                                         [&](Imap& imap) -> asio::awaitable<std::string> {
                                           os::PullRequest request = request_of("INBOX", std::nullopt);
                                           auto page = co_await imap.pull(std::move(request));
                                           if (!page) co_return failure_name(page.error());
                                           co_return std::to_string(page->changes.size()) + " " +
                                               std::get<os::PageEnd::Partial>(page->end.v).value;
                                         });
  // A place and a location each, flags unchanged or not.
  EXPECT_EQ(played.outcome, "128 9:0:0:f:0:64");
  const std::vector<std::string> sent = {"EXAMINE INBOX", "UID FETCH " + uid_set(first) + kGmailItems};
  EXPECT_EQ(played.sent, sent);
}

TEST(GmailPull, AFolderWithNothingChangedAnswersAfterOneExamine) {
  struct Case {
    std::string name;
    std::string checkpoint;
    std::optional<std::string> continuation;
    uint64_t modseq;
    bool arrival;  // a message the store does not hold yet
    bool caught_up;
  };
  const std::vector<Case> cases = {
      {"same modseq, every message stored", "9:1:50", std::nullopt, 50, false, true},
      {"a later modseq", "9:1:50", std::nullopt, 51, false, false},
      {"a message the store does not hold", "9:1:50", std::nullopt, 50, true, false},
      {"a checkpoint without its modseq", "9:1", std::nullopt, 50, false, false},
      {"another folder version", "8:1:50", std::nullopt, 50, false, false},
      {"a pass under way", "9:1:50", "9:1:0", 50, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox inbox{9, {{1, {101, "\\Inbox", "\\Seen"}}}, c.modseq};
    if (c.arrival) inbox.messages[2] = {102, "\\Inbox", ""};
    Gmail server{{{"INBOX", inbox}}};
    const auto played = imap_testing::play(
        gmail_scene(server, {stored("INBOX", 9, 1, 101)}, {101}), [&](Imap& imap) -> asio::awaitable<std::string> {
          os::PullRequest request = request_of("INBOX", c.continuation);
          request.checkpoint = c.checkpoint;
          co_return page_text(co_await imap.pull(std::move(request)));
        });
    if (c.caught_up) {
      EXPECT_EQ(played.outcome, "Done " + c.checkpoint);
      EXPECT_EQ(played.sent, std::vector<std::string>{"EXAMINE INBOX"});
    } else {
      EXPECT_GT(played.sent.size(), 1u);
    }
  }
}

TEST(GmailPull, AnXGmLineThatCannotBeReadIsAProblemOfTheAnswer) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a message id that is not a number", "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID x1 X-GM-THRID 5 X-GM-LABELS ())\r\n"},
      {"no thread id", "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 101 X-GM-LABELS ())\r\n"},
      {"labels left open", "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 101 X-GM-THRID 5 X-GM-LABELS (\\Inbox)\r\n"},
      {"labels that are no list", "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 101 X-GM-THRID 5 X-GM-LABELS 7)\r\n"},
      {"a message id above 64 bits",
       "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 18446744073709551616 X-GM-THRID 5 X-GM-LABELS ())\r\n"},
      {"no line at all", "* 1 FETCH (\r\n"},
  };
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    Gmail server{{{"INBOX", {9, {{1, {101, "", "", row}}}}}}};
    const auto played = imap_testing::play(
        gmail_scene(server, {stored("INBOX", 9, 1, 101)}, {101}), [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
          const os::PullRequest request = request_of("INBOX", std::nullopt);
          co_return page_text(co_await pull_window(imap, state, request, imap.folders.at(id("INBOX"))));
        });
    EXPECT_EQ(played.outcome, "Protocol");
    // The session goes on: the search for the unread row was answered.
    ASSERT_FALSE(played.sent.empty());
    EXPECT_EQ(played.sent.back(), "UID SEARCH UID 1");
  }
}

}  // namespace
}  // namespace source_imap::window_gmail_test
