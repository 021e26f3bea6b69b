// Finding by Message-ID where Dovecot cannot show it: servers without a
// usable SEARCH answer, mailboxes that change during the scan, candidates
// that vanish.

#include "source_imap/find.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "source_imap/dovecot_testing.hpp"
#include "source_imap/entry_id.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/scripted_testing.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
namespace os = orvel_source;

const std::string kFindInbox = folder_id("acct", "INBOX");

std::string find_literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

std::string find_examine_reply(uint32_t exists) {
  return "* " + std::to_string(exists) +
         " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nG OK [READ-ONLY] done\r\n";
}

// The scan's answer for sequence numbers lo..hi, UID = sequence number + 100;
// `mids` gives the Message-ID of some of them (the others carry filler ids).
std::string find_scan_reply(uint32_t lo, uint32_t hi, const std::map<uint32_t, std::string>& mids,
                            const std::string& extra = "") {
  std::string out;
  for (uint32_t seq = lo; seq <= hi; ++seq) {
    const auto m = mids.find(seq);
    const std::string mid =
        m == mids.end() ? "<filler" + std::to_string(seq) + "@example.com>" : m->second;
    out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(seq + 100) +
           " BODY[HEADER.FIELDS (MESSAGE-ID)] " + find_literal("Message-ID: " + mid + "\r\n\r\n") +
           ")\r\n";
  }
  return out + extra + "G OK done\r\n";
}

std::string find_header_reply(uint32_t seq, uint32_t uid, const std::string& mid) {
  const std::string header =
      "From: a@example.com\r\nSubject: hi\r\nMessage-ID: " + mid + "\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"05-Mar-2024 12:00:00 +0000\" RFC822.SIZE 100 "
         "BODYSTRUCTURE (\"TEXT\" "
         "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 4 1 NIL NIL NIL NIL) "
         "BODY[HEADER]<0> " +
         find_literal(header) + ")\r\nG OK done\r\n";
}

SourceResult<std::optional<os::FoundMail>> run_find(imap_testing::ReplyScript& script,
                                                    const std::string& mid) {
  Folders folders;
  folders[kFindInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  imap_testing::ScriptedImap scripted;
  std::optional<SourceResult<std::optional<os::FoundMail>>> out;
  {
    auto imap = scripted.make({folders, {}}, script.server.port());
    out.emplace(scripted.run(imap->find_mail(mid, kFindInbox)));
  }
  script.server.finish();
  return std::move(*out);
}

const std::string kFindSearchNoAnswer = "G OK done\r\n";

TEST(FindByMessageId, TheScanDecidesWhenTheSearchGivesNoAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string want;  // "none", "found 112", or the failure's kind and reason
    std::string scan;  // the scan command, when one is sent
  };
  const std::string want_mid = "<wanted@example.com>";
  const std::vector<Case> cases = {
      {"30 messages, none carries it",
       {find_examine_reply(30), kFindSearchNoAnswer, find_scan_reply(1, 30, {})},
       "none",
       "G FETCH 1:30 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"80 messages, none of the newest 50 carries it",
       {find_examine_reply(80), kFindSearchNoAnswer, find_scan_reply(31, 80, {})},
       "Provider other",
       "G FETCH 31:80 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"80 messages, the 70th carries it",
       {find_examine_reply(80), kFindSearchNoAnswer, find_scan_reply(31, 80, {{70, want_mid}}),
        find_header_reply(70, 170, want_mid)},
       "found 170",
       "G FETCH 31:80 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"a refused search, the 2nd of 3 carries it",
       {find_examine_reply(3), "G NO nope\r\n",
        find_scan_reply(1, 3, {{2, " <wanted@example.com> "}}),
        find_header_reply(2, 102, want_mid)},
       "found 102",
       "G FETCH 1:3 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"an expunge during the scan",
       {find_examine_reply(3), kFindSearchNoAnswer,
        find_scan_reply(1, 3, {{2, want_mid}}, "* 1 EXPUNGE\r\n")},
       "Provider other",
       "G FETCH 1:3 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"a message missing from the scan",
       {find_examine_reply(3), kFindSearchNoAnswer, find_scan_reply(1, 2, {})},
       "Provider other",
       "G FETCH 1:3 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"three carry it",
       {find_examine_reply(3), kFindSearchNoAnswer,
        find_scan_reply(1, 3, {{1, want_mid}, {2, want_mid}, {3, want_mid}})},
       "Uncertain",
       "G FETCH 1:3 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n"},
      {"an empty folder", {find_examine_reply(0), kFindSearchNoAnswer}, "none", ""},
      {"four search hits",
       {find_examine_reply(9), "* SEARCH 1 2 3 4\r\nG OK done\r\n"},
       "Uncertain",
       ""},
      {"the candidate vanished before its fetch",
       {find_examine_reply(9), "* SEARCH 5\r\nG OK done\r\n", "G OK done\r\n"},
       "Provider invalidResponse client at IMAP FETCH Message-ID",
       ""},
      {"an unreadable EXAMINE",
       {"* OK [UIDVALIDITY 7] ok\r\nG OK done\r\n"},
       "Provider invalidResponse client at IMAP EXAMINE",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::ReplyScript script;
    script.replies = c.replies;
    const auto got = run_find(script, want_mid);
    if (c.want == "none") {
      EXPECT_TRUE(got && !*got);
    } else if (c.want.starts_with("found ")) {
      EXPECT_TRUE(got && *got);
      if (got && *got) {
        EXPECT_EQ((*got)->entry,
                  entry_id(kFindInbox, 7, static_cast<uint32_t>(std::stoul(c.want.substr(6)))));
      }
    } else if (c.want == "Uncertain") {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(imap_testing::kind_of(got.error()), "Uncertain");
      }
    } else {
      EXPECT_FALSE(got);
      if (!got) {
        const auto* p = std::get_if<SourceError::Provider>(&got.error().v);
        EXPECT_TRUE(p);
        if (p) {
          EXPECT_EQ("Provider " + std::string(p->value.reason) +
                        (c.want.find(" client") == std::string::npos
                             ? ""
                             : " " + std::string(p->value.domain)),
                    c.want);
          EXPECT_EQ(p->value.kind, os::FailureKind::InvalidResponse);
        }
      }
    }
    ASSERT_GE(script.seen.size(), std::min<std::size_t>(2, c.replies.size()));
    if (c.replies.size() >= 2) {
      EXPECT_EQ(script.seen[1], "G UID SEARCH HEADER Message-ID \"wanted@example.com\"\r\n");
    }
    // Nothing is fetched after an uncertain search; the scan is the third command.
    if (!c.scan.empty()) {
      ASSERT_GE(script.seen.size(), 3u);
      EXPECT_EQ(script.seen[2], c.scan);
    } else if (c.want == "Uncertain" || c.want == "none") {
      EXPECT_EQ(script.seen.size(), c.replies.size());
    }
  }
}

TEST(FindByMessageId, OnlyASectionOfExactlyTheMessageIdFieldIsRead) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"BODY[HEADER.FIELDS (MESSAGE-ID)]", true},
      {"BODY[header.fields (message-id)]", true},
      {"BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT)]", false},
      {"BODY[HEADER.FIELDS.NOT (MESSAGE-ID)]", false},
      {"BODY[1.HEADER.FIELDS (MESSAGE-ID)]", false},
      {"BODY[HEADER]", false},
      {"BODY[HEADER.FIELDS ()]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_id_section(c.name), c.want);
  }
}

TEST(FindByMessageId, OnGmailTheMessageIsNamedByItsGmailIds) {
  const std::string mid = "<wanted@example.com>";
  struct Case {
    std::string name;
    std::string row;  // the Gmail row reply
    std::string want;
  };
  const std::vector<Case> cases = {
      {"its row",
       "* 2 FETCH (UID 5 FLAGS (\\Seen) X-GM-MSGID 1234 X-GM-THRID 99 X-GM-LABELS (\\Inbox))\r\nG "
       "OK done\r\n",
       "acct:gm:1234 acct:gmt:99"},
      {"no row", "G OK done\r\n", "Uncertain"},
  };
  Folders folders;
  folders[kFindInbox] = Folder{"INBOX", "INBOX", false, os::CollectionRole::Inbox};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imap_testing::ReplyScript script;
    script.replies = {find_examine_reply(9), "* SEARCH 5\r\nG OK done\r\n",
                      find_header_reply(2, 5, mid), c.row};
    std::string got = "not run";
    std::optional<os::Change> last;
    imap_testing::ScriptedImap scripted;
    {
      auto source = scripted.make({folders, {"IMAP4REV1", "X-GM-EXT-1"}}, script.server.port());
      auto act = [&](Imap& imap) -> asio::awaitable<bool> {
        const auto found = co_await imap.find_mail(mid, kFindInbox);
        if (!found) {
          got = imap_testing::kind_of(found.error());
        } else if (!*found) {
          got = "none";
        } else {
          got = (*found)->entry + " " + (*found)->conversation;
          if (!(*found)->changes.empty()) last = (*found)->changes.back();
        }
        co_return true;
      };
      scripted.run(act(*source));
    }
    script.server.finish();
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(script.seen.size(), 4u);
    EXPECT_EQ(script.seen[3], "G UID FETCH 5 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n");
    if (c.want != "Uncertain") {
      EXPECT_EQ(last, os::Change(os::Change::Location{entry_id(kFindInbox, 7, 5), "acct:gm:1234",
                                                      kFindInbox}));
    }
  }
}

}  // namespace
}  // namespace source_imap
