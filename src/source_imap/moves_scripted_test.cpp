// Move witnesses and recovery against answers Dovecot never gives: Gmail's
// all-mail folder, repeated FETCH responses, odd SELECT codes and search
// results at the limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace moves_scripted {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using imap_testing::folders_of;
using imap_testing::Played;
using orvel_source::CollectionRole;

const std::string kAllMail = "[Gmail]/All Mail";
const std::string kMid = "<a@example.com>";
const std::string kIdentity = "120:1709636400:" + b64(kMid);

std::string fetched(uint32_t uid, uint32_t size = 120, const std::string& mid = kMid) {
  return "* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(size) +
         " INTERNALDATE \"05-Mar-2024 12:00:00 +0100\" ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL \"" + mid +
         "\"))\r\n";
}

struct Box {
  uint32_t uidvalidity = 7;
  std::string select;                         // the SELECT answer; empty: read-write with UIDNEXT 100
  std::map<uint32_t, std::string> messages;   // FETCH lines by UID
  std::string search = "* SEARCH\r\n";
};

// Answers EXAMINE, SELECT, UID FETCH and UID SEARCH from `boxes`.
struct Mailboxes {
  std::map<std::string, Box> boxes;
  const Box* current = nullptr;

  std::optional<std::string> operator()(const std::string& command) {
    if (command.starts_with("EXAMINE ") || command.starts_with("SELECT ")) {
      const auto found = boxes.find(imap_testing::mailbox_of(command));
      current = found == boxes.end() ? nullptr : &found->second;
      if (!current) return "G NO no such mailbox\r\n";
      const std::string head = "* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(current->uidvalidity) + "] ok\r\n";
      if (command.starts_with("EXAMINE ")) return head + "G OK [READ-ONLY] done\r\n";
      if (!current->select.empty()) return current->select;
      return head + "* OK [UIDNEXT 100] ok\r\nG OK [READ-WRITE] done\r\n";
    }
    if (command.starts_with("UID FETCH ") && current) {
      std::string out;
      std::istringstream set(command.substr(10, command.find(' ', 10) - 10));
      for (std::string uid; std::getline(set, uid, ',');) {
        const auto m = current->messages.find(static_cast<uint32_t>(std::stoul(uid)));
        if (m != current->messages.end()) out += m->second;
      }
      return out + "G OK done\r\n";
    }
    if (command.starts_with("UID SEARCH ") && current) return current->search + "G OK done\r\n";
    return "G BAD unexpected\r\n";
  }
};

std::string fate_text(const SourceResult<os::MoveFate>& fate) {
  if (!fate) return imap_testing::failure_of(fate.error());
  if (const auto* moved = std::get_if<os::MoveFate::Moved>(&fate->v)) return "Moved " + moved->value;
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, fate->v);
}

std::string id_of(const std::string& box, uint32_t uidvalidity, uint32_t uid) {
  return entry_id(folder_id("acct", box), uidvalidity, uid);
}

bool sent_starting(const Played& p, const std::string& start) {
  return std::any_of(p.sent.begin(), p.sent.end(), [&](const std::string& s) { return s.starts_with(start); });
}

TEST(ScriptedMoves, RecoveryOnGmailFolders) {
  const Folders gmail = folders_of({folder("INBOX", CollectionRole::Inbox),
                                    folder(kAllMail, CollectionRole::Archive, true),
                                    folder("[Gmail]/Trash", CollectionRole::Trash)});
  const std::string by_mid = "UID SEARCH HEADER Message-ID \"" + kMid + "\"";
  struct Case {
    std::string name;
    std::string entry;
    std::string dest;
    std::string witness;
    std::map<std::string, Box> boxes;
    std::string fate;
    std::optional<std::string> search;  // the search sent, when one should be
  };
  const std::vector<Case> cases = {
      {"into all mail, still in its source",
       id_of("INBOX", 1, 5), kAllMail, "7:100:" + kIdentity,
       {{"INBOX", {1, "", {{5, fetched(5)}}}},
        {kAllMail, {7, "", {{40, fetched(40)}, {41, fetched(41)}}, "* SEARCH 40 41\r\n"}}},
       "Unmoved", by_mid},
      {"into all mail, gone from its source: an older UID counts",
       id_of("INBOX", 1, 5), kAllMail, "7:100:" + kIdentity,
       {{"INBOX", {1}}, {kAllMail, {7, "", {{40, fetched(40)}}, "* SEARCH 40\r\n"}}},
       "Moved " + id_of(kAllMail, 7, 40), by_mid},
      {"out of all mail, still there, one copy",
       id_of(kAllMail, 7, 40), "[Gmail]/Trash", "9:30:" + kIdentity,
       {{kAllMail, {7, "", {{40, fetched(40)}}}}, {"[Gmail]/Trash", {9, "", {{31, fetched(31)}}, "* SEARCH 31\r\n"}}},
       "Moved " + id_of("[Gmail]/Trash", 9, 31), "UID SEARCH UID 30:*"},
      {"out of an ordinary folder, still there, one copy",
       id_of("INBOX", 1, 5), "[Gmail]/Trash", "9:30:" + kIdentity,
       {{"INBOX", {1, "", {{5, fetched(5)}}}}, {"[Gmail]/Trash", {9, "", {{31, fetched(31)}}, "* SEARCH 31\r\n"}}},
       "Undetermined", "UID SEARCH UID 30:*"},
      {"into all mail with a Message-ID that cannot be quoted",
       id_of("INBOX", 1, 5), kAllMail, "7:100:120:1709636400:" + b64("<a\"b>"),
       {{"INBOX", {1}}, {kAllMail, {7}}},
       "Undetermined", std::nullopt},
      {"only a UID below the witness",
       id_of("INBOX", 1, 5), "[Gmail]/Trash", "9:30:" + kIdentity,
       {{"INBOX", {1, "", {{5, fetched(5)}}}}, {"[Gmail]/Trash", {9, "", {{20, fetched(20)}}, "* SEARCH 20\r\n"}}},
       "Unmoved", "UID SEARCH UID 30:*"},
      {"only a UID below the witness, gone from its source",
       id_of("INBOX", 1, 5), "[Gmail]/Trash", "9:30:" + kIdentity,
       {{"INBOX", {1}}, {"[Gmail]/Trash", {9, "", {{20, fetched(20)}}, "* SEARCH 20\r\n"}}},
       "Undetermined", "UID SEARCH UID 30:*"},
      {"source folder made anew", id_of("INBOX", 2, 5), kAllMail, "7:100:" + kIdentity,
       {{"INBOX", {1, "", {{5, fetched(5)}}}}, {kAllMail, {7}}}, "Undetermined", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailboxes boxes{c.boxes};
    const Played p = imap_testing::play(
        {gmail, {"IMAP4REV1", "UIDPLUS", "MOVE", "X-GM-EXT-1"}, true, std::ref(boxes)},
        [&](Imap& imap) -> asio::awaitable<std::string> {
          co_return fate_text(co_await imap.locate_move(c.entry, folder_id("acct", c.dest), c.witness));
        });
    EXPECT_EQ(p.outcome, c.fate);
    EXPECT_EQ(sent_starting(p, "UID SEARCH "), c.search.has_value());
    if (c.search) {
      EXPECT_TRUE(sent_starting(p, *c.search));
    }
  }
}

TEST(ScriptedMoves, AtMost2048ArrivalsAreExamined) {
  const Folders plain = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Work")});
  for (const uint32_t count : {2048u, 2049u}) {
    SCOPED_TRACE(count);
    std::string search = "* SEARCH";
    for (uint32_t uid = 100; uid < 100 + count; ++uid) search += " " + std::to_string(uid);
    Mailboxes boxes{{{"INBOX", {1}}, {"Work", {7, "", {{150, fetched(150)}}, search + "\r\n"}}}};
    const Played p = imap_testing::play({plain, {"IMAP4REV1"}, true, std::ref(boxes)},
                                         [&](Imap& imap) -> asio::awaitable<std::string> {
                                           co_return fate_text(co_await imap.locate_move(
                                               id_of("INBOX", 1, 5), folder_id("acct", "Work"), "7:100:" + kIdentity));
                                         });
    EXPECT_EQ(p.outcome, count == 2048 ? "Moved " + id_of("Work", 7, 150) : "Undetermined");
    EXPECT_EQ(std::count_if(p.sent.begin(), p.sent.end(), [](const std::string& s) { return s.starts_with("UID FETCH "); }),
              count == 2048 ? 2 : 1);
  }
}

TEST(ScriptedMoves, NothingIsSentForAnEmptyIdentityOrAnEmptyBatch) {
  const Folders plain = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Work")});
  Mailboxes boxes;
  const Played p = imap_testing::play({plain, {"IMAP4REV1"}, true, std::ref(boxes)},
                                       [&](Imap& imap) -> asio::awaitable<std::string> {
                                         auto none = co_await imap.move_witnesses({}, folder_id("acct", "Work"));
                                         EXPECT_TRUE(none && none->empty());
                                         co_return fate_text(co_await imap.locate_move(
                                             id_of("INBOX", 1, 5), folder_id("acct", "Work"), "7:100:"));
                                       });
  EXPECT_EQ(p.outcome, "Undetermined");
  EXPECT_TRUE(p.sent.empty());
}

TEST(ScriptedMoves, WitnessesReadTheDestinationsSelect) {
  const Folders plain = folders_of({folder("INBOX", CollectionRole::Inbox), folder("Work")});
  const std::string head = "* 3 EXISTS\r\n";
  struct Case {
    std::string name;
    std::string select;
    std::string single;  // the witness, or the failure
    std::string batch;
  };
  const std::vector<Case> cases = {
      {"read-write", "", "7:100:120:" + kIdentity.substr(4), "7:100:121:" + kIdentity.substr(4)},
      {"first codes count", head + "* OK [UIDVALIDITY 8] a\r\n* OK [UIDVALIDITY 9] b\r\n* OK [UIDNEXT 50] c\r\n* OK [UIDNEXT 60] d\r\nG OK [READ-WRITE] done\r\n",
       "8:50:120:" + kIdentity.substr(4), "8:50:121:" + kIdentity.substr(4)},
      {"read-only", head + "* OK [UIDVALIDITY 7] a\r\n* OK [UIDNEXT 100] b\r\nG OK [READ-ONLY] done\r\n", "Unsupported", "Unsupported"},
      {"no code", head + "* OK [UIDVALIDITY 7] a\r\n* OK [UIDNEXT 100] b\r\nG OK done\r\n", "Unsupported", "Unsupported"},
      {"UIDs not sticky", head + "* OK [UIDVALIDITY 7] a\r\n* OK [UIDNEXT 100] b\r\n* NO [UIDNOTSTICKY] c\r\nG OK [READ-WRITE] done\r\n", "Unsupported", "Unsupported"},
      {"no UIDNEXT", head + "* OK [UIDVALIDITY 7] a\r\nG OK [READ-WRITE] done\r\n", "Unsupported", "Unsupported"},
      {"no UIDVALIDITY", head + "* OK [UIDNEXT 100] b\r\nG OK [READ-WRITE] done\r\n", "Protocol", "Protocol"},
      {"refused", "G NO [NONEXISTENT] gone\r\n", "Refused", "Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server answers the message twice: one witness keeps the first, a batch the later.
    Mailboxes boxes{{{"INBOX", {1, "", {{5, fetched(5, 120) + fetched(5, 121)}}}}, {"Work", {7, c.select}}}};
    const Played p = imap_testing::play(
        {plain, {"IMAP4REV1"}, true, std::ref(boxes)}, [&](Imap& imap) -> asio::awaitable<std::string> {
          const std::string dest = folder_id("acct", "Work");
          auto single = co_await imap.move_witness(id_of("INBOX", 1, 5), dest);
          const std::vector<std::string> ids = {id_of("INBOX", 1, 5)};
          auto batch = co_await imap.move_witnesses(ids, dest);
          co_return (single ? *single : imap_testing::failure_of(single.error())) + " / " +
              (batch ? batch->at(0) : imap_testing::failure_of(batch.error()));
        });
    EXPECT_EQ(p.outcome, c.single + " / " + c.batch);
  }
}

}  // namespace moves_scripted
}  // namespace source_imap
