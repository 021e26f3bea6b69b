// Mailbox commands against a scripted server: what a real server never says
// (Gmail's extension lines, damaged lines, throttle words) and the exact
// command lines sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_imap/common.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire::mailbox_cases {
namespace {

namespace asio = boost::asio;
using orvel_source::SourceError;
using testing::read_line;
using testing::read_to_end;
using testing::ScriptedServer;
using testing::send_all;

// Plays `lines` after the client's first command line and records that line;
// an empty record means the client sent nothing before it closed.
template <class T>
T run(std::string lines, std::string& seen, std::function<asio::awaitable<T>(Wire&)> act) {
  ScriptedServer server([&seen, lines = std::move(lines)](int fd) {
    seen = read_line(fd);
    if (!seen.empty()) send_all(fd, lines);
    read_to_end(fd);
  });
  return testing::with_wire<T>(server.port(), Sizing::Normal, std::move(act));
}

std::string kind_of(const SourceError& e) {
  std::string kind =
      std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) {
    kind += " " + p->value.reason.str() + " " + p->value.domain.str();
  }
  return kind;
}

template <class R>
std::string kind_of(const R& r) {
  return r ? "ok" : kind_of(r.error());
}

TEST(SharedHelpers, UidSetAndReplyProblem) {
  EXPECT_EQ(uid_set(std::vector<uint32_t>{3, 1, 2}), "3,1,2");
  EXPECT_EQ(uid_set(std::vector<uint32_t>{7, 3, 7}), "7,3,7");
  EXPECT_EQ(uid_set(std::vector<uint32_t>{4294967295u}), "4294967295");
  EXPECT_EQ(uid_set(std::vector<uint32_t>{}), "");
  const SourceError e = reply_problem("IMAP EXAMINE", "UIDVALIDITY");
  const auto* p = std::get_if<SourceError::Provider>(&e.v);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value.kind, orvel_source::FailureKind::InvalidResponse);
  EXPECT_EQ(p->value.reason, "invalidResponse");
  EXPECT_EQ(p->value.domain, "client at IMAP EXAMINE: UIDVALIDITY");
  EXPECT_FALSE(p->value.status);
  EXPECT_FALSE(p->value.retry_after);
}

TEST(Mailbox, ExamineReadsIdentityAndSize) {
  struct Case {
    const char* name;
    std::string lines;
    std::string examine;  // "ok UIDVALIDITY EXISTS" or the failure
    std::string state;    // "ok UIDVALIDITY EXISTS HIGHESTMODSEQ|-" or the failure
  };
  const std::string tail = "G OK [READ-ONLY] done\r\n";
  const std::vector<Case> cases = {
      {"plain",
       "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 9] n\r\n" + tail,
       "ok 7 3", "ok 7 3 -"},
      {"with modseq",
       "* OK [UIDVALIDITY 7] v\r\n* 2 EXISTS\r\n* OK [HIGHESTMODSEQ 55] m\r\n" + tail, "ok 7 2",
       "ok 7 2 55"},
      {"two validities and sizes",
       "* OK [UIDVALIDITY 7] v\r\n* 2 EXISTS\r\n* OK [UIDVALIDITY 8] v\r\n* 5 EXISTS\r\n"
       "* OK [HIGHESTMODSEQ 5] m\r\n* OK [HIGHESTMODSEQ 6] m\r\n" +
           tail,
       "ok 7 2", "ok 8 2 6"},
      {"empty mailbox", "* 0 EXISTS\r\n* OK [UIDVALIDITY 4294967295] v\r\n" + tail,
       "ok 4294967295 0", "ok 4294967295 0 -"},
      {"no UIDVALIDITY", "* 3 EXISTS\r\n" + tail, "Protocol",
       "Provider invalidResponse client at IMAP EXAMINE: UIDVALIDITY"},
      {"UIDVALIDITY above 32 bits", "* 3 EXISTS\r\n* OK [UIDVALIDITY 4294967296] v\r\n" + tail,
       "Protocol", "Provider invalidResponse client at IMAP EXAMINE: UIDVALIDITY"},
      {"no EXISTS", "* OK [UIDVALIDITY 7] v\r\n" + tail, "Protocol",
       "Provider invalidResponse client at IMAP EXAMINE: EXISTS"},
      {"neither", tail, "Protocol", "Provider invalidResponse client at IMAP EXAMINE: UIDVALIDITY"},
      {"unknown mailbox", "G NO Mailbox doesn't exist: Nope\r\n", "Refused", "Refused"},
      {"throttled", "G NO [THROTTLED] slow down\r\n", "Provider rateLimited client",
       "Provider rateLimited client"},
      {"unavailable", "G NO [UNAVAILABLE] later\r\n", "Provider serverUnavailable client",
       "Provider serverUnavailable client"},
      {"hung up", "* BYE going away\r\n", "Offline", "Offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    const std::string examine =
        run<std::string>(c.lines, seen, [](Wire& w) -> asio::awaitable<std::string> {
          auto r = co_await w.examine("INBOX");
          if (!r) co_return kind_of(r);
          co_return "ok " + std::to_string(r->first) + " " + std::to_string(r->second);
        });
    EXPECT_EQ(seen, "G EXAMINE INBOX\r\n");
    EXPECT_EQ(examine, c.examine);
    const std::string state =
        run<std::string>(c.lines, seen, [](Wire& w) -> asio::awaitable<std::string> {
          auto r = co_await w.examine_state("INBOX");
          if (!r) co_return kind_of(r);
          co_return "ok " + std::to_string(r->uidvalidity) + " " + std::to_string(r->exists) + " " +
              (r->highest_modseq ? std::to_string(*r->highest_modseq) : "-");
        });
    EXPECT_EQ(seen, "G EXAMINE INBOX\r\n");
    EXPECT_EQ(state, c.state);
  }
}

TEST(Mailbox, NamesAreSentAsIMAPStrings) {
  std::string seen;
  const std::string lines = "* 1 EXISTS\r\n* OK [UIDVALIDITY 3] v\r\nG OK done\r\n";
  auto r = run<MailboxResult<std::pair<uint32_t, uint32_t>>>(
      lines, seen, [](Wire& w) { return w.examine("Sent Items"); });
  EXPECT_EQ(seen, "G EXAMINE \"Sent Items\"\r\n");
  ASSERT_TRUE(r) << kind_of(r);
  EXPECT_EQ(*r, std::make_pair(3u, 1u));
}

// Nothing the codec cannot send reaches the server.
TEST(Mailbox, UnsendableTextsAreRefusedBeforeTheWire) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(Wire&)> act;
  };
  using namespace std::string_literals;
  auto kind = [](const auto& r) { return kind_of(r); };
  const std::vector<Case> cases = {
      {"examine CR LF",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.examine("a\r\nG2 DELETE INBOX"));
       }},
      {"examine NUL",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.examine("a\0b"s));
       }},
      {"examine_state LF",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.examine_state("a\nb"));
       }},
      {"unseen_count CR",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.unseen_count("a\rb"));
       }},
      {"search line break",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.search_uids("UID SEARCH ALL\r\nG2 LOGOUT"));
       }},
      {"search not a search",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.search_uids("DELETE INBOX"));
       }},
      {"gmail CR",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.gmail_command("UID FETCH 1\r(UID)"));
       }},
      {"gmail LF",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.gmail_command("UID FETCH 1\n"));
       }},
      {"gmail NUL",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(co_await w.gmail_command("UID\0FETCH"s));
       }},
      {"gmail too long",
       [&](Wire& w) -> asio::awaitable<std::string> {
         co_return kind(
             co_await w.gmail_command("UID FETCH 1 (" + std::string(65536 - 13, 'X') + ")"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen = "unset";
    EXPECT_EQ(run<std::string>("G OK done\r\n", seen, c.act), "Protocol");
    EXPECT_EQ(seen, "");
  }

  std::string seen = "unset";
  auto none = run<MailboxResult<std::vector<GmailMessage>>>(
      "", seen, [](Wire& w) { return w.gmail_messages(std::span<const uint32_t>()); });
  ASSERT_TRUE(none) << kind_of(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(seen, "");

  // The longest text still goes out.
  const std::string longest = "UID FETCH 1 (" + std::string(65536 - 14, 'X') + ")";
  ASSERT_EQ(longest.size(), 65536u);
  auto sent =
      run<Wire::Outcome>("G BAD what\r\n", seen, [&](Wire& w) { return w.gmail_command(longest); });
  EXPECT_EQ(seen, "G " + longest + "\r\n");
  EXPECT_EQ(kind_of(sent), "Refused");
}

TEST(Mailbox, SearchUidsGathersEveryLine) {
  struct Case {
    const char* name;
    std::string lines;
    std::string outcome;  // "ok" and the UIDs, or the failure
  };
  const std::vector<Case> cases = {
      {"two lines", "* SEARCH 5 3\r\n* SEARCH 3 9\r\nG OK done\r\n", "ok 3 5 9"},
      {"ESEARCH", "* ESEARCH (TAG \"G\") UID ALL 4:6,2\r\nG OK done\r\n", "ok 2 4 5 6"},
      {"nothing found", "* SEARCH\r\nG OK done\r\n", "ok"},
      {"no data at all", "G OK done\r\n", "ok"},
      {"bare completion repaired", "* SEARCH 8\r\nG OK\r\n", "ok 8"},
      {"refused", "G BAD Error in IMAP command\r\n", "Refused"},
      {"throttled", "G NO [LIMIT] too fast\r\n", "Provider rateLimited client"},
      {"connection limit", "* BYE Too many simultaneous connections\r\n",
       "Provider rateLimited client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    const std::string got =
        run<std::string>(c.lines, seen, [](Wire& w) -> asio::awaitable<std::string> {
          auto r = co_await w.search_uids("UID SEARCH UNSEEN");
          if (!r) co_return kind_of(r);
          std::string out = "ok";
          for (uint32_t u : *r) out += " " + std::to_string(u);
          co_return out;
        });
    EXPECT_EQ(seen, "G UID SEARCH UNSEEN\r\n");
    EXPECT_EQ(got, c.outcome);
  }

  // A FETCH has no SEARCH data to give.
  std::string seen;
  auto fetch = run<MailboxResult<std::vector<uint32_t>>>(
      "* 1 FETCH (UID 4)\r\nG OK done\r\n", seen,
      [](Wire& w) { return w.search_uids("UID FETCH 1 (UID)"); });
  EXPECT_EQ(kind_of(fetch), "Protocol");
}

TEST(Mailbox, GmailMessagesReadsExtensionLines) {
  const std::vector<uint32_t> uids = {7, 3, 7};
  const std::string lines =
      "* 1 FETCH (X-GM-THRID 11 X-GM-MSGID 10 UID 7 FLAGS (\\Seen \\Flagged) X-GM-LABELS (\\Inbox "
      "\"My Label\" "
      "Work))\r\n"
      "* OK\r\n"  // a bare status, repaired and passed over
      "* 2 FETCH (UID 3 FLAGS () X-GM-MSGID 12 X-GM-THRID 11 X-GM-LABELS (\"a \\\"b\\\"\" {3}\r\nc "
      "d \\Important))\r\n"
      "* 3 FETCH (UID 9 FLAGS () X-GM-MSGID 0 X-GM-THRID 2 X-GM-LABELS ())\r\n"  // no message id:
                                                                                 // dropped
      "* 4 FETCH (UID 5 FLAGS (\\Seen) X-GM-MSGID 18446744073709551615 X-GM-THRID 1 X-GM-LABELS "
      "())\r\n"
      "G OK\r\n";
  std::string seen;
  auto r = run<MailboxResult<std::vector<GmailMessage>>>(
      lines, seen, [&](Wire& w) { return w.gmail_messages(uids); });
  EXPECT_EQ(seen, "G UID FETCH 7,3,7 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n");
  ASSERT_TRUE(r) << kind_of(r);
  const std::vector<GmailMessage> want = {
      {7, 10, 11, {"\\Inbox", "My Label", "Work"}, false, true},
      {3, 12, 11, {"a \"b\"", "c d", "\\Important"}, true, false},
      {5, 18446744073709551615ull, 1, {}, false, false},
  };
  EXPECT_EQ(*r, want);
}

TEST(Mailbox, GmailCommandRefusals) {
  struct Case {
    const char* name;
    std::string lines;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"refused", "G BAD Could not parse command\r\n", "Refused"},
      {"throttled text", "G NO Account exceeded command or bandwidth limits. (Failure)\r\n",
       "Provider rateLimited client"},
      {"throttled code", "* NO [THROTTLED] slow\r\nG OK done\r\n", "Provider rateLimited client"},
      {"unavailable", "G NO [UNAVAILABLE] Temporary System Error\r\n",
       "Provider serverUnavailable client"},
      {"connection limit", "* BYE [LIMIT] Too many simultaneous connections. (Failure)\r\n",
       "Provider rateLimited client"},
      {"hung up", "* BYE System error\r\n", "Offline"},
      {"dropped", "", "Offline"},
      {"garbage", "hello\r\n", "Protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    ScriptedServer server([&](int fd) {
      seen = read_line(fd);
      send_all(fd, c.lines);
      if (c.lines.empty()) return;  // close at once
      read_to_end(fd);
    });
    auto r = testing::with_wire<Wire::Outcome>(server.port(), Sizing::Normal, [](Wire& w) {
      return w.gmail_command("UID FETCH 1:* (X-GM-LABELS)");
    });
    EXPECT_EQ(seen, "G UID FETCH 1:* (X-GM-LABELS)\r\n");
    EXPECT_EQ(kind_of(r), c.outcome);
  }

  // The whole reply comes back: data the codec reads, codes and Gmail rows.
  std::string seen;
  auto whole = run<Wire::Outcome>(
      "* 1 EXISTS\r\n* 1 FETCH (UID 2 FLAGS () X-GM-MSGID 3 X-GM-THRID 4 X-GM-LABELS (x))\r\nG OK "
      "[READ-ONLY] ok\r\n",
      seen, [](Wire& w) {
        return w.gmail_command("UID FETCH 2 (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)");
      });
  ASSERT_TRUE(whole) << kind_of(whole);
  ASSERT_EQ(whole->data.size(), 1u);
  EXPECT_EQ(whole->data[0].kind, Data::Kind::Exists);
  ASSERT_EQ(whole->gmail.size(), 1u);
  EXPECT_EQ(whole->gmail[0].labels, std::vector<std::string>{"x"});
  ASSERT_EQ(whole->codes.size(), 1u);
  EXPECT_EQ(whole->codes[0].name, "READ-ONLY");
}

TEST(Mailbox, UnseenCountOfTheAskedMailbox) {
  struct Case {
    const char* name;
    std::string mailbox;
    std::string sent;
    std::string lines;
    std::string outcome;  // "ok N", "none" or the failure
  };
  const std::vector<Case> cases = {
      {"counted", "INBOX", "G STATUS INBOX (UNSEEN)\r\n",
       "* STATUS INBOX (UNSEEN 4)\r\nG OK done\r\n", "ok 4"},
      {"quoted name", "Sent Items", "G STATUS \"Sent Items\" (UNSEEN)\r\n",
       "* STATUS \"Sent Items\" (MESSAGES 3 UNSEEN 2)\r\nG OK done\r\n", "ok 2"},
      {"other mailbox only", "INBOX", "G STATUS INBOX (UNSEEN)\r\n",
       "* STATUS Archive (UNSEEN 4)\r\nG OK done\r\n", "none"},
      {"other mailbox first", "INBOX", "G STATUS INBOX (UNSEEN)\r\n",
       "* STATUS Archive (UNSEEN 4)\r\n* STATUS INBOX (UNSEEN 1)\r\nG OK done\r\n", "ok 1"},
      {"no UNSEEN item", "INBOX", "G STATUS INBOX (UNSEEN)\r\n",
       "* STATUS INBOX (MESSAGES 9)\r\nG OK done\r\n", "none"},
      {"count above 32 bits", "INBOX", "G STATUS INBOX (UNSEEN)\r\n",
       "* STATUS INBOX (UNSEEN 4294967296)\r\nG OK done\r\n", "none"},
      {"no data", "INBOX", "G STATUS INBOX (UNSEEN)\r\n", "G OK done\r\n", "none"},
      {"refused", "Nope", "G STATUS Nope (UNSEEN)\r\n", "G NO Mailbox doesn't exist: Nope\r\n",
       "none"},
      {"throttled", "INBOX", "G STATUS INBOX (UNSEEN)\r\n", "G NO [THROTTLED] slow\r\n",
       "Provider rateLimited client"},
      {"hung up", "INBOX", "G STATUS INBOX (UNSEEN)\r\n", "* BYE bye\r\n", "Offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    const std::string got =
        run<std::string>(c.lines, seen, [&](Wire& w) -> asio::awaitable<std::string> {
          auto r = co_await w.unseen_count(c.mailbox);
          if (!r) co_return kind_of(r);
          co_return *r ? "ok " + std::to_string(**r) : "none";
        });
    EXPECT_EQ(seen, c.sent);
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace source_imap::wire::mailbox_cases
