// The header fetch against a scripted server, for answers Dovecot never
// gives: responses left out or lacking items, unsolicited and repeated
// responses, and a failure whose connection cannot be replaced.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "source_imap/scripted_testing.hpp"

namespace source_imap::fetch_test {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;
using wire::testing::failure_name;

const std::string kBatch =
    " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER]<0.262145>)";
const std::string kLean = " (UID FLAGS INTERNALDATE BODY.PEEK[HEADER]<0.262145>)";
const std::string kFlags = " (UID FLAGS)";

// One FETCH response of message `uid` with subject `subject`.
std::string row(uint32_t uid, const std::string& subject, bool structure = true) {
  const std::string header = "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@x>\r\n\r\n";
  std::string out = "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                    " FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100";
  if (structure)
    out += " BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1)";
  out += " BODY[HEADER]<0> {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  return out;
}

std::string uids_text(uint32_t first, uint32_t last) {
  std::string out;
  for (uint32_t u = first; u <= last; ++u) out += (out.empty() ? "" : ",") + std::to_string(u);
  return out;
}

using imap_testing::Played;

// Answers each command by `answers` and reads `uids` of folder INBOX of
// account "acct" (UIDVALIDITY 7); the outcome prints as `show` writes it.
Played play(const std::map<std::string, std::string>& answers, std::vector<uint32_t> uids,
            std::function<std::string(const Imap::MessageChanges&)> show) {
  imap_testing::Scene scene;
  scene.answers = answers;
  scene.folders =
      imap_testing::folders_of({imap_testing::folder("INBOX", os::CollectionRole::Inbox)});
  return imap_testing::play(scene, [&](Imap& imap, State& state) -> asio::awaitable<std::string> {
    auto got = co_await Imap::fetch_headers(imap, state, folder_id("acct", "INBOX"), 7, uids);
    co_return got ? show(*got) : failure_name(got.error());
  });
}

// "uid:subject[:problem]" per message, by UID.
std::string summary(const Imap::MessageChanges& got) {
  std::string out;
  for (const auto& [uid, changes] : got) {
    out += (out.empty() ? "" : " ") + std::to_string(uid) + ":";
    for (const os::Change& c : changes) {
      if (const auto* conversation = std::get_if<os::Change::Conversation>(&c.v))
        out += conversation->value.title;
      if (const auto* problem = std::get_if<os::Change::Problem>(&c.v))
        out += ":" + problem->reason;
    }
  }
  return out;
}

TEST(HeaderFetch, MessagesMissingFromAnswersAreAskedForAloneThenWithFewerItems) {
  std::string eight;
  for (uint32_t u = 1; u <= 8; ++u) eight += row(u, "s" + std::to_string(u), u != 5);
  std::string nine_to_sixteen;
  for (uint32_t u = 9; u <= 16; ++u) nine_to_sixteen += row(u, "s" + std::to_string(u), u != 12);
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    std::vector<uint32_t> uids;
    std::vector<std::string> sent;
    std::string outcome;
  };
  const std::string done = "G OK done\r\n";
  const std::vector<Case> cases = {
      {"one of eight without structure: alone, then read without it",
       {{"UID FETCH " + uids_text(1, 8) + kBatch, eight + done},
        {"UID FETCH 5" + kBatch, row(5, "s5", false) + done},
        {"UID FETCH 5" + kLean, row(5, "s5", false) + done}},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {"UID FETCH " + uids_text(1, 8) + kBatch, "UID FETCH 5" + kBatch, "UID FETCH 5" + kLean},
       "1:s1 2:s2 3:s3 4:s4 5:s5:unreadableMessage at IMAP FETCH metadata: metadata 6:s6 7:s7 "
       "8:s8"},
      {"the ninth gone: single retry at once, then the existence check",
       {{"UID FETCH " + uids_text(1, 8) + kBatch, eight + row(5, "s5") + done},
        {"UID FETCH 9" + kBatch, done},
        {"UID FETCH 9" + kLean, done},
        {"UID FETCH 9" + kFlags, done},
        {"UID SEARCH UID 9", "* SEARCH\r\n" + done}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {"UID FETCH " + uids_text(1, 8) + kBatch, "UID FETCH 9" + kBatch, "UID FETCH 9" + kLean,
        "UID FETCH 9" + kFlags, "UID SEARCH UID 9"},
       "1:s1 2:s2 3:s3 4:s4 5:s5 6:s6 7:s7 8:s8"},
      {"a message no item list reads but that still exists: a placeholder",
       {{"UID FETCH 9" + kBatch, done},
        {"UID FETCH 9" + kLean, done},
        {"UID FETCH 9" + kFlags, done},
        {"UID SEARCH UID 9", "* SEARCH 9\r\n" + done}},
       {9},
       {"UID FETCH 9" + kBatch, "UID FETCH 9" + kLean, "UID FETCH 9" + kFlags, "UID SEARCH UID 9"},
       "9:(This message couldn't be read):unreadableMessage at IMAP FETCH metadata: UID or payload "
       "missing"},
      {"unsolicited responses ignored, the later of two kept",
       {{"UID FETCH 2,3" + kBatch,
         row(99, "other") + row(2, "early") + row(3, "s3") + row(2, "late") + done}},
       {2, 3},
       {"UID FETCH 2,3" + kBatch},
       "2:late 3:s3"},
      {"a refused batch whose connection cannot be replaced ends the read",
       {{"UID FETCH 2,3" + kBatch, "G NO busy\r\n"}},
       {2, 3},
       {"UID FETCH 2,3" + kBatch},
       "Offline"},
      {"three batches go out together; a message missing from the second is asked for after them",
       {{"UID FETCH " + uids_text(1, 8) + kBatch, eight + row(5, "s5") + done},
        {"UID FETCH " + uids_text(9, 16) + kBatch, nine_to_sixteen + done},
        {"UID FETCH 17" + kBatch, row(17, "s17") + done},
        {"UID FETCH 12" + kBatch, row(12, "s12", false) + done},
        {"UID FETCH 12" + kLean, row(12, "s12", false) + done}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {"UID FETCH " + uids_text(1, 8) + kBatch, "UID FETCH " + uids_text(9, 16) + kBatch, "UID FETCH 17" + kBatch,
        "UID FETCH 12" + kBatch, "UID FETCH 12" + kLean},
       "1:s1 2:s2 3:s3 4:s4 5:s5 6:s6 7:s7 8:s8 9:s9 10:s10 11:s11 "
       "12:s12:unreadableMessage at IMAP FETCH metadata: metadata 13:s13 14:s14 15:s15 16:s16 17:s17"},
      {"a message answered inside the reply of another batch sent with it counts as read",
       {{"UID FETCH " + uids_text(1, 8) + kBatch, eight + row(5, "s5") + row(9, "s9") + done},
        {"UID FETCH 9" + kBatch, done}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {"UID FETCH " + uids_text(1, 8) + kBatch, "UID FETCH 9" + kBatch},
       "1:s1 2:s2 3:s3 4:s4 5:s5 6:s6 7:s7 8:s8 9:s9"},
      {"nothing asked, nothing sent", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played played = play(c.answers, c.uids, summary);
    EXPECT_EQ(played.sent, c.sent);
    EXPECT_EQ(played.outcome, c.outcome);
  }
}

TEST(HeaderFetch, APlaceholderIsNamedByItsLocation) {
  const std::string done = "G OK done\r\n";
  const Played played = play(
      {{"UID FETCH 9" + kBatch, done},
       {"UID FETCH 9" + kLean, done},
       {"UID FETCH 9" + kFlags, done},
       {"UID SEARCH UID 9", "* SEARCH 9\r\n" + done}},
      {9}, [](const Imap::MessageChanges& got) {
        const std::string entry = entry_id(folder_id("acct", "INBOX"), 7, 9);
        const auto& changes = got.at(9);
        const auto* e = std::get_if<os::Change::Entry>(&changes.at(1).v);
        const bool named = e && e->value.id == entry && e->value.conversation == entry + ":t" &&
                           e->value.boxes == std::vector<std::string>{folder_id("acct", "INBOX")};
        return named ? "named" : "misnamed";
      });
  EXPECT_EQ(played.outcome, "named");
}

}  // namespace
}  // namespace source_imap::fetch_test
