// Reading a Gmail message again against a scripted server (Dovecot has no
// Gmail extensions): found by its Gmail id, its headers read even though the
// session knows it, and no removal ahead of it.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap::reread_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using imap_testing::folder;
using os::CollectionRole;
using wire::testing::failure_name;

const std::string kAll = "[Gmail]/All Mail";
const std::string kDone = "G OK done\r\n";
const std::string kRows = " (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)";
const std::string kBatch =
    " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>)";

std::string examined(uint32_t uidvalidity) {
  return "* 2 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidvalidity) +
         "] ok\r\nG OK [READ-ONLY] done\r\n";
}

std::string header_row(uint32_t uid, const std::string& header) {
  return "* 1 FETCH (UID " + std::to_string(uid) +
         " FLAGS () INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100 BODYSTRUCTURE "
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1) BODY[HEADER]<0> {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

std::string kinds(const std::vector<os::Change>& changes) {
  std::string out;
  for (const os::Change& c : changes) {
    out +=
        (out.empty() ? "" : " ") +
        std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, c.v);
    if (const auto* e = std::get_if<os::Change::Entry>(&c.v)) out += "(" + e->value.id + ")";
    if (const auto* p = std::get_if<os::Change::Problem>(&c.v)) out += "(" + p->reason + ")";
  }
  return out;
}

TEST(GmailReread, AKnownMessageIsReadWholeUnderItsGmailId) {
  struct Case {
    std::string name;
    std::string header;  // the header section the server gives
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"read", "Subject: one\r\nMessage-ID: <one@x>\r\n\r\n",
       "Conversation Entry(acct:gm:101) Headers Place Location"},
      {"still unreadable", "garbage line without colon\r\n\r\n",
       "Provider unreadableHeader client at IMAP FETCH HEADER: header fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::Scene scene;
    scene.folders = imap_testing::folders_of(
        {folder("INBOX", CollectionRole::Inbox), folder(kAll, CollectionRole::Custom, true)});
    scene.gmail = true;
    scene.gmail_ids = {101};
    scene.locked = false;
    scene.answers = {
        {"EXAMINE \"" + kAll + "\"", examined(9)},
        {"UID SEARCH X-GM-MSGID 101", "* SEARCH 5\r\n" + kDone},
        {"UID FETCH 5" + kRows,
         "* 1 FETCH (UID 5 FLAGS () X-GM-MSGID 101 X-GM-THRID 500 X-GM-LABELS (\\Inbox))\r\n" +
             kDone},
        {"UID FETCH 5" + kBatch, header_row(5, c.header) + kDone},
    };
    const auto played =
        imap_testing::play(scene, [&](Imap& imap, State&) -> asio::awaitable<std::string> {
          auto got = co_await imap.reread("acct:gm:101");
          if (got) co_return kinds(*got);
          const auto* p = std::get_if<SourceError::Provider>(&got.error().v);
          if (!p) co_return failure_name(got.error());
          co_return "Provider " + p->value.reason.str() + " " + p->value.domain.str();
        });
    EXPECT_EQ(played.outcome, c.outcome);
    EXPECT_EQ(played.sent,
              (std::vector<std::string>{"EXAMINE \"" + kAll + "\"", "UID SEARCH X-GM-MSGID 101",
                                        "EXAMINE \"" + kAll + "\"", "UID FETCH 5" + kRows,
                                        "UID FETCH 5" + kBatch}));
  }
}

}  // namespace
}  // namespace source_imap::reread_test
