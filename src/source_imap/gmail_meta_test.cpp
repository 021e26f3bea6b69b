// Reading messages with Gmail's extension items against a scripted server
// (Dovecot has no Gmail extensions): boxes from labels, Gmail ids in place of
// folder locations, and headers read once per session.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap::gmail_meta_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using os::CollectionRole;
using wire::testing::failure_name;

const std::string kAll = "[Gmail]/All Mail";

Folders gmail_folders() {
  return imap_testing::folders_of(
      {folder("INBOX", CollectionRole::Inbox), folder(kAll, CollectionRole::Custom, true),
       folder("[Gmail]/Trash", CollectionRole::Trash),
       folder("[Gmail]/Starred", CollectionRole::Flagged), folder("Work"), folder("Home")});
}

std::string id(const std::string& mailbox) {
  return folder_id("acct", mailbox);
}

std::vector<std::string> ids(std::vector<std::string> mailboxes) {
  std::vector<std::string> out;
  for (const std::string& m : mailboxes) out.push_back(id(m));
  std::sort(out.begin(), out.end());
  return out;
}

wire::GmailMessage message(std::vector<std::string> labels) {
  wire::GmailMessage m;
  m.uid = 1;
  m.msgid = 11;
  m.thrid = 22;
  m.labels = std::move(labels);
  return m;
}

TEST(GmailBoxes, LabelsPlaceAMessageAndAllMailHoldsTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string read_from;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"inbox with two labels, read from all mail",
       {"\\Inbox", "Work", "Home"},
       kAll,
       {"INBOX", "Work", "Home"}},
      {"archived with one label, read from its folder", {"Work"}, "Work", {"Work", kAll}},
      {"system label in lower case; user labels exact", {"\\inbox", "work"}, kAll, {"INBOX"}},
      {"no labels, read from a user folder", {}, "Home", {"Home", kAll}},
      {"starred does not place", {"\\Starred"}, kAll, {"[Gmail]/Starred", kAll}},
      {"trash places", {"\\Trash"}, kAll, {"[Gmail]/Trash"}},
      {"no labels, read from all mail", {}, kAll, {kAll}},
  };
  imap_testing::Scene scene;
  scene.folders = gmail_folders();
  scene.gmail = true;
  imap_testing::play(scene, [&](Imap& imap, State&) -> asio::awaitable<std::string> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Imap::gmail_boxes(imap, message(c.labels), id(c.read_from)), ids(c.boxes));
    }
    co_return "";
  });
  // No folders, no boxes.
  imap_testing::Scene bare;
  bare.gmail = true;
  imap_testing::play(bare, [&](Imap& imap, State&) -> asio::awaitable<std::string> {
    EXPECT_EQ(Imap::gmail_boxes(imap, message({"\\Inbox"}), id("INBOX")),
              std::vector<std::string>{});
    co_return "";
  });
}

const std::string kRows = " (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)";
const std::string kBatch =
    " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>)";
const std::string kDone = "G OK done\r\n";

std::string gmail_row(uint32_t uid, uint64_t msgid, const std::string& labels,
                      const std::string& flags) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") X-GM-MSGID " + std::to_string(msgid) + " X-GM-THRID 500 X-GM-LABELS (" + labels +
         "))\r\n";
}

std::string header_row(uint32_t uid, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@x>\r\n\r\n";
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100 "
         "BODYSTRUCTURE (\"TEXT\" "
         "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1) BODY[HEADER]<0> {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

// Each message as "uid:" and its change kinds, with the ids they carry.
std::string summary(const Imap::MessageChanges& got) {
  std::string out;
  for (const auto& [uid, changes] : got) {
    out += (out.empty() ? "" : " | ") + std::to_string(uid) + ":";
    for (const os::Change& c : changes) {
      if (const auto* e = std::get_if<os::Change::Entry>(&c.v)) {
        out += " Entry(" + e->value.id + "," + e->value.conversation + "," +
               std::to_string(e->value.boxes.size()) + ")";
      } else if (const auto* t = std::get_if<os::Change::Conversation>(&c.v)) {
        out += " Conversation(" + t->value.id + ")";
      } else if (const auto* h = std::get_if<os::Change::Headers>(&c.v)) {
        out += " Headers(" + h->entry + ")";
      } else if (const auto* p = std::get_if<os::Change::Place>(&c.v)) {
        out += " Place(" + p->entry + "," + std::to_string(p->boxes.size()) +
               (p->unread ? ",unread" : "") + (p->starred ? ",starred" : "") + ")";
      } else if (const auto* l = std::get_if<os::Change::Location>(&c.v)) {
        out += std::string(" Location(") +
               (l->location == entry_id(l->folder, 9, uid) ? "here" : l->location) + "," +
               l->entry + ")";
      } else {
        out += " other";
      }
    }
  }
  return out;
}

TEST(GmailFetch, HeadersOnlyOfMessagesTheSessionDoesNotKnow) {
  const std::string rows = gmail_row(1, 101, "\\Inbox Work", "") +
                           gmail_row(2, 102, "", "\\Seen \\Flagged") +
                           gmail_row(77, 177, "", "");  // not asked for
  const std::string read1 =
      "1: Conversation(acct:gmt:500) Entry(acct:gm:101,acct:gmt:500,2) Headers(acct:gm:101)"
      " Place(acct:gm:101,2,unread) Location(here,acct:gm:101)";
  const std::string read2 =
      "2: Conversation(acct:gmt:500) Entry(acct:gm:102,acct:gmt:500,1) Headers(acct:gm:102)"
      " Place(acct:gm:102,1,starred) Location(here,acct:gm:102)";
  const std::string known2 = "2: Place(acct:gm:102,1,starred) Location(here,acct:gm:102)";
  struct Case {
    std::string name;
    std::set<uint64_t> known;
    bool force;
    std::vector<uint32_t> uids;
    std::map<std::string, std::string> answers;
    std::vector<std::string> sent;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a known message gets only its place and location",
       {102, 999},
       false,
       {2, 1},
       {{"UID FETCH 2,1" + kRows, rows + kDone},
        {"UID FETCH 1" + kBatch, header_row(1, "one") + kDone}},
       {"UID FETCH 2,1" + kRows, "UID FETCH 1" + kBatch},
       read1 + " | " + known2},
      {"forced: every header again",
       {101, 102},
       true,
       {1, 2},
       {{"UID FETCH 1,2" + kRows, rows + kDone},
        {"UID FETCH 1,2" + kBatch, header_row(1, "one") + header_row(2, "two") + kDone}},
       {"UID FETCH 1,2" + kRows, "UID FETCH 1,2" + kBatch},
       read1 + " | " + read2},
      {"no known ids: every header",
       {},
       false,
       {1, 2},
       {{"UID FETCH 1,2" + kRows, rows + kDone},
        {"UID FETCH 1,2" + kBatch, header_row(1, "one") + header_row(2, "two") + kDone}},
       {"UID FETCH 1,2" + kRows, "UID FETCH 1,2" + kBatch},
       read1 + " | " + read2},
      {"a message without a row that is gone is left out",
       {102},
       false,
       {2, 3},
       {{"UID FETCH 2,3" + kRows, rows + kDone}, {"UID SEARCH UID 3", "* SEARCH\r\n" + kDone}},
       {"UID FETCH 2,3" + kRows, "UID SEARCH UID 3"},
       known2},
      {"a message without a row that is still there fails the read",
       {102},
       false,
       {2, 3},
       {{"UID FETCH 2,3" + kRows, rows + kDone}, {"UID SEARCH UID 3", "* SEARCH 3\r\n" + kDone}},
       {"UID FETCH 2,3" + kRows, "UID SEARCH UID 3"},
       "Protocol"},
      {"nothing asked, nothing sent", {}, false, {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene scene;
    scene.folders = gmail_folders();
    scene.gmail = true;
    scene.gmail_ids = c.known;
    scene.answers = c.answers;
    const auto played =
        imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
          auto got = co_await Imap::gmail_fetch(imap, state, id("INBOX"), 9, c.uids, c.force);
          co_return got ? summary(*got) : failure_name(got.error());
        });
    EXPECT_EQ(played.sent, c.sent);
    EXPECT_EQ(played.outcome, c.outcome);
  }
}

}  // namespace
}  // namespace source_imap::gmail_meta_test
