#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source_imap/inventory_read.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;
using orvel_source::SourceError;
using testing::read_line;
using testing::read_to_end;
using testing::ScriptedServer;
using testing::send_all;
using Outcome = Wire::Outcome;

// Plays `lines` after the client's first command line, then waits for the
// client to close. `seen` gets the command line.
std::function<void(int)> answer(std::string lines, std::string* seen = nullptr) {
  return [lines = std::move(lines), seen](int fd) {
    std::string command = read_line(fd);
    if (seen) *seen = command;
    send_all(fd, lines);
    read_to_end(fd);
  };
}

Outcome run(std::function<void(int)> script, std::function<asio::awaitable<Outcome>(Wire&)> act,
            Sizing sizing = Sizing::Normal) {
  ScriptedServer server(std::move(script));
  return testing::with_wire<Outcome>(server.port(), sizing, std::move(act));
}

Outcome run_query(std::string lines, std::string text, ReplyMode mode = ReplyMode::Plain,
                  Sizing sizing = Sizing::Normal, std::string* seen = nullptr) {
  return run(answer(std::move(lines), seen),
             [text, mode](Wire& w) { return w.query_inner(text, mode); }, sizing);
}

std::string kind_of(const SourceError& e) {
  return std::visit([](const auto& k) { return std::string(std::decay_t<decltype(k)>::tag); }, e.v);
}

std::string kind_of(const Outcome& o) {
  if (o) return "ok";
  std::string kind = kind_of(o.error());
  if (const auto* p = std::get_if<SourceError::Provider>(&o.error().v)) kind += " " + p->value.reason.str();
  return kind;
}

bool provider_reason(const Outcome& o, std::string_view reason, std::string_view domain) {
  if (o) return false;
  const auto* p = std::get_if<SourceError::Provider>(&o.error().v);
  return p && p->value.reason == reason && p->value.domain == domain;
}

TEST(Exchange, UidSearchFoldsSearchLinesIntoOne) {
  std::string seen;
  Outcome o = run_query("* SEARCH 3 1 2\r\n* SEARCH 2 5\r\nG OK done\r\n", "UID SEARCH ALL", ReplyMode::Plain,
                        Sizing::Normal, &seen);
  EXPECT_EQ(seen, "G UID SEARCH ALL\r\n");
  ASSERT_TRUE(o) << kind_of(o);
  auto uids = std::move(*o).uids();
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, (std::vector<uint32_t>{1, 2, 3, 5}));

  for (std::string lines : {"G OK nothing\r\n", "* SEARCH\r\nG OK nothing\r\n", "* SEARCH \r\nG OK x\r\n"}) {
    SCOPED_TRACE(lines);
    Outcome none = run_query(lines, "UID SEARCH UNSEEN");
    ASSERT_TRUE(none) << kind_of(none);
    ASSERT_FALSE(none->data.empty());
    EXPECT_EQ(none->data.back().kind, Data::Kind::Search);
    auto empty = std::move(*none).uids();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(Exchange, RefusalsAndRepairs) {
  struct Case {
    const char* name;
    std::string lines;
    std::string text;
    ReplyMode mode;
    std::string outcome;  // "ok" or the failure's debug text
  };
  const std::vector<Case> cases = {
      {"unreadable ESEARCH while collecting", "* ESEARCH (TAG \"G\") UID ALL x\r\nG OK done\r\n",
       "UID SEARCH ALL", ReplyMode::Plain, "Protocol"},
      {"repaired ESEARCH while collecting", "* ESEARCH (TAG \"G\") UID ALL 4:5\r\nG OK done\r\n", "UID SEARCH ALL",
       ReplyMode::Plain, "ok"},
      {"throttled untagged NO", "* NO [THROTTLED] slow down\r\n* 1 FETCH (UID 4)\r\nG OK done\r\n",
       "UID FETCH 1 (UID)", ReplyMode::Plain, "rateLimited"},
      {"unavailable tagged NO", "G NO Server busy\r\n", "UID FETCH 1 (UID)", ReplyMode::Plain,
       "serverUnavailable"},
      {"tagged NO", "G NO no such message\r\n", "UID FETCH 1 (UID)", ReplyMode::Plain, "Refused"},
      {"tagged BAD", "G BAD what\r\n", "LIST \"\" *", ReplyMode::Plain, "Refused"},
      {"BYE", "* BYE going away\r\n", "LIST \"\" *", ReplyMode::Plain, "Offline"},
      {"throttling BYE", "* BYE Too many connections\r\n", "LIST \"\" *", ReplyMode::Plain, "rateLimited"},
      {"other tag", "A7 OK late\r\n", "LIST \"\" *", ReplyMode::Plain, "Protocol"},
      {"malformed tagged line", "G OK [ALERT]\r\n", "LIST \"\" *", ReplyMode::Plain, "Protocol"},
      {"malformed other line", "hello\r\n", "LIST \"\" *", ReplyMode::Plain, "Protocol"},
      {"continuation out of place", "+ go on\r\n", "LIST \"\" *", ReplyMode::Plain, "Protocol"},
      {"bare status lines repaired", "* OK\r\nG OK\r\n", "LIST \"\" *", ReplyMode::Plain, "ok"},
      {"message-id search drops a FETCH", "* 1 FETCH (X-FOO 1)\r\nG OK done\r\n", "UID SEARCH HEADER x",
       ReplyMode::MessageIdSearch, "other"},
      {"message-id search bad ESEARCH", "* ESEARCH (TAG \"G\") UID ALL 1:*\r\nG OK done\r\n",
       "UID SEARCH HEADER x", ReplyMode::MessageIdSearch, "ESEARCH"},
      {"message-id search NO", "G NO nope\r\n", "UID SEARCH HEADER x", ReplyMode::MessageIdSearch, "NO"},
      {"message-id search BAD", "G BAD nope\r\n", "UID SEARCH HEADER x", ReplyMode::MessageIdSearch, "BAD"},
      {"message-id search ESEARCH", "* ESEARCH (TAG \"G\") UID ALL 4\r\nG OK done\r\n", "UID SEARCH HEADER x",
       ReplyMode::MessageIdSearch, "ok"},
      {"closed", "", "LIST \"\" *", ReplyMode::Plain, "Offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lines = c.lines;
    Outcome o = c.lines.empty()
                    ? run([](int fd) { read_line(fd); }, [&](Wire& w) { return w.query_inner(c.text, c.mode); })
                    : run_query(lines, c.text, c.mode);
    if (c.outcome == "ok") {
      EXPECT_TRUE(o) << kind_of(o);
    } else if (c.outcome == "rateLimited" || c.outcome == "serverUnavailable") {
      EXPECT_TRUE(provider_reason(o, c.outcome, "client")) << kind_of(o);
    } else if (c.outcome == "other" || c.outcome == "ESEARCH" || c.outcome == "NO" || c.outcome == "BAD") {
      EXPECT_TRUE(provider_reason(o, c.outcome, "client at IMAP SEARCH Message-ID")) << kind_of(o);
    } else {
      EXPECT_EQ(kind_of(o), c.outcome);
    }
  }
}

TEST(Exchange, WarningsAndUnsolicitedDataStay) {
  Outcome o = run_query(
      "* 4 EXISTS\r\n* NO [ALERT] mailbox nearly full\r\n* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"
      "* 9 FETCH (UID 12 X-ODD 1)\r\nG OK [READ-ONLY] done\r\n",
      "FETCH 1 (FLAGS)");
  ASSERT_TRUE(o) << kind_of(o);
  ASSERT_EQ(o->data.size(), 3u);
  EXPECT_EQ(o->data[0].kind, Data::Kind::Exists);
  EXPECT_EQ(o->data[1].kind, Data::Kind::Expunge);
  EXPECT_EQ(o->data[2].kind, Data::Kind::Fetch);
  ASSERT_EQ(o->codes.size(), 2u);
  EXPECT_EQ(o->codes[0].name, "ALERT");
  EXPECT_EQ(o->codes[1].name, "READ-ONLY");
  EXPECT_EQ(o->skipped, 1u);
  EXPECT_FALSE(o->problem);
}

TEST(Exchange, InventoryModeReadsDamagedFetchLines) {
  Outcome o = run_query("* 9 FETCH (UID 12 INTERNALDATE \"never\" RFC822.SIZE 40)\r\nG OK done\r\n",
                        "UID FETCH 12 (UID INTERNALDATE RFC822.SIZE)", ReplyMode::Inventory);
  ASSERT_TRUE(o) << kind_of(o);
  ASSERT_EQ(o->data.size(), 1u);
  EXPECT_EQ(o->data[0].items.size(), 2u);
  EXPECT_EQ(o->problem, "date");
  EXPECT_EQ(o->skipped, 0u);
}

TEST(Exchange, LimitsOfCodesAndItems) {
  std::string codes;
  for (int i = 0; i < 1024; ++i) codes += "* OK [X-NOTE " + std::to_string(i) + "] note\r\n";
  Outcome most = run_query(codes + "G OK [X-LAST] done\r\n", "LIST \"\" *");
  ASSERT_TRUE(most) << kind_of(most);
  EXPECT_EQ(most->codes.size(), 1025u);
  Outcome over = run_query(codes + "* OK [X-NOTE] one more\r\nG OK done\r\n", "LIST \"\" *");
  EXPECT_EQ(kind_of(over), "Limit");

  std::string items;
  for (int i = 0; i < 128; ++i) items += "* " + std::to_string(i + 1) + " EXISTS\r\n";
  Outcome small = run_query(items + "G OK done\r\n", "FETCH 1 (FLAGS)", ReplyMode::Plain, Sizing::Small);
  ASSERT_TRUE(small) << kind_of(small);
  EXPECT_EQ(small->data.size(), 128u);
  Outcome too_many =
      run_query(items + "* 1 EXISTS\r\nG OK done\r\n", "FETCH 1 (FLAGS)", ReplyMode::Plain, Sizing::Small);
  EXPECT_EQ(kind_of(too_many), "Limit");

  // SEARCH lines and Gmail rows count against the same limit.
  std::string searches;
  std::string rows;
  for (int i = 0; i < 128; ++i) {
    searches += "* SEARCH " + std::to_string(i + 1) + "\r\n";
    rows += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(i + 1) +
            " FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ())\r\n";
  }
  Outcome uids = run_query(searches + "G OK done\r\n", "UID SEARCH ALL", ReplyMode::Plain, Sizing::Small);
  ASSERT_TRUE(uids) << kind_of(uids);
  EXPECT_EQ(std::move(*uids).uids()->size(), 128u);
  EXPECT_EQ(kind_of(run_query(searches + "* SEARCH 7\r\nG OK done\r\n", "UID SEARCH ALL", ReplyMode::Plain,
                              Sizing::Small)),
            "Limit");
  const std::string raw = "G UID FETCH 1:* (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n";
  auto gmail = [&](std::string lines) {
    return run(answer(std::move(lines)),
               [&](Wire& w) { return w.run_command(std::nullopt, raw, ReplyMode::Inventory); }, Sizing::Small);
  };
  Outcome most_rows = gmail(rows + "G OK done\r\n");
  ASSERT_TRUE(most_rows) << kind_of(most_rows);
  EXPECT_EQ(most_rows->gmail.size(), 128u);
  EXPECT_EQ(kind_of(gmail(rows + "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 1 X-GM-THRID 2 X-GM-LABELS ())\r\nG OK x\r\n")),
            "Limit");
}

TEST(Exchange, ResponseSizeIsBounded) {
  const std::string twenty_k = "* 1 FETCH (BODY[] {20480}\r\n" + std::string(20480, 'x') + ")\r\nG OK done\r\n";
  Outcome normal = run_query(twenty_k, "FETCH 1 (BODY[])");
  ASSERT_TRUE(normal) << kind_of(normal);
  ASSERT_EQ(normal->data.size(), 1u);
  EXPECT_EQ(normal->data[0].items[0].value.text.size(), 20480u);
  EXPECT_EQ(kind_of(run_query(twenty_k, "FETCH 1 (BODY[])", ReplyMode::Plain, Sizing::Small)), "Limit");

  struct Case {
    const char* name;
    std::string lines;
    Sizing sizing;
  };
  const std::vector<Case> cases = {
      {"literal of 2 GB announced", "* 1 FETCH (BODY[] {2147483648}\r\nxx", Sizing::Normal},
      {"literal of 2^64-1 announced", "* 1 FETCH (BODY[] {18446744073709551615}\r\n", Sizing::Normal},
      {"line without end", "* OK " + std::string(20000, 'a'), Sizing::Small},
      {"line without end, normal", "* OK " + std::string(9437184, 'a'), Sizing::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(run_query(c.lines, "FETCH 1 (BODY[])", ReplyMode::Plain, c.sizing)), "Limit");
  }
}

TEST(Exchange, QueryTakesOnlyListSearchAndFetch) {
  for (std::string text : {"STATUS INBOX (MESSAGES)", "SEARCH ALL", "UID FETCH", "LIST \"\" *\r\nG NOOP",
                           "NOOP", "FETCH 1 {3}\r\nabc", "UID SEARCH \"a"}) {
    SCOPED_TRACE(text);
    std::string received = "unset";
    Outcome o = run([&](int fd) { received = read_to_end(fd); }, [&](Wire& w) { return w.query(text); });
    EXPECT_EQ(kind_of(o), "Protocol");
    EXPECT_EQ(received, "");
  }
}

TEST(Exchange, CommandTextWithALineBreakIsNeverSent) {
  for (std::string words : {std::string("ALL\r\nG DELETE INBOX"), std::string("ALL\nX"), std::string("A\0B", 3)}) {
    SCOPED_TRACE(words);
    std::string received = "unset";
    Outcome o = run([&](int fd) { received = read_to_end(fd); }, [&](Wire& w) {
      return w.command(CommandBody::plain(CommandBody::Kind::Search, true, words));
    });
    EXPECT_EQ(kind_of(o), "Protocol");
    EXPECT_EQ(received, "");
  }
}

TEST(Exchange, LiteralsWaitForTheServer) {
  std::string message;
  auto accepting = [&](int fd) {
    read_line(fd);
    send_all(fd, "+ go ahead\r\n");
    message = testing::read_exactly(fd, 5);
    read_line(fd);
    send_all(fd, "G OK [APPENDUID 1 9] stored\r\n");
    read_to_end(fd);
  };
  Outcome stored = run(accepting, [](Wire& w) {
    return w.command(*CommandBody::append("Sent", "\\Seen", "hello"));
  });
  ASSERT_TRUE(stored) << kind_of(stored);
  EXPECT_EQ(message, "hello");
  ASSERT_EQ(stored->codes.size(), 1u);
  EXPECT_EQ(stored->codes[0].name, "APPENDUID");

  struct Case {
    const char* name;
    std::string answer;
    ReplyMode mode;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"refused", "G NO [OVERQUOTA] full\r\n", ReplyMode::Plain, "Refused"},
      {"throttled", "G NO [THROTTLED] later\r\n", ReplyMode::Plain, "rateLimited"},
      {"message-id search", "G NO no\r\n", ReplyMode::MessageIdSearch, "literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(answer(c.answer), [&](Wire& w) {
      return w.command_inner(*CommandBody::append("Sent", "", "hello"), c.mode);
    });
    if (c.outcome == "Refused") {
      EXPECT_EQ(kind_of(o), "Refused");
    } else if (c.outcome == "literal") {
      EXPECT_TRUE(provider_reason(o, "literal", "client at IMAP SEARCH Message-ID")) << kind_of(o);
    } else {
      EXPECT_TRUE(provider_reason(o, c.outcome, "client")) << kind_of(o);
    }
  }
}

TEST(Exchange, RawGmailCommandCollectsRows) {
  const std::string raw = "G UID FETCH 1:* (UID FLAGS X-GM-MSGID X-GM-THRID X-GM-LABELS)\r\n";
  std::string seen;
  Outcome o = run(answer("* 1 FETCH (UID 5 FLAGS (\\Seen) X-GM-MSGID 10 X-GM-THRID 11 X-GM-LABELS (\\Inbox))\r\n"
                         "* 2 FETCH (UID 6 FLAGS () X-GM-MSGID 12 X-GM-THRID 11 X-GM-LABELS ())\r\n"
                         "G OK done\r\n",
                         &seen),
                  [&](Wire& w) { return w.run_command(std::nullopt, raw, ReplyMode::Inventory); });
  EXPECT_EQ(seen, raw);
  ASSERT_TRUE(o) << kind_of(o);
  ASSERT_EQ(o->gmail.size(), 2u);
  EXPECT_EQ(o->gmail[0].uid, 5u);
  EXPECT_FALSE(o->gmail[0].unread);
  EXPECT_EQ(o->gmail[1].msgid, 12u);
  EXPECT_TRUE(o->gmail[1].unread);
}

// Records what the exchange asks of a pacer.
class CountingPacer final : public orvel_source::download::Download {
 public:
  asio::awaitable<void> wait(uint64_t units) override {
    std::lock_guard lock(mu);
    waits.push_back(units);
    co_return;
  }
  void response(std::chrono::nanoseconds) override { ++responses; }
  void throttled() override { ++throttles; }

  std::mutex mu;
  std::vector<uint64_t> waits;
  std::atomic<int> responses{0};
  std::atomic<int> throttles{0};
};

TEST(Exchange, PacerSeesEveryByte) {
  const std::string lines = "* 1 FETCH (UID 5)\r\n* 2 FETCH (UID 6)\r\nG OK done\r\n";
  auto pacer = std::make_shared<CountingPacer>();
  Outcome o = run(answer(lines), [&](Wire& w) {
    return with_inventory_read(InventoryRead{pacer}, w.query("UID FETCH 5:6 (UID)"));
  });
  ASSERT_TRUE(o) << kind_of(o);
  ASSERT_FALSE(pacer->waits.empty());
  EXPECT_EQ(pacer->waits.front(), 0u);
  uint64_t total = 0;
  for (uint64_t n : pacer->waits) total += n;
  EXPECT_EQ(total, lines.size());
  EXPECT_EQ(pacer->responses.load(), 1);
  EXPECT_EQ(pacer->throttles.load(), 0);
}

TEST(Exchange, EachReplyIsBoundedInBytes) {
  const std::string end = "* CAPABILITY IMAP4rev1\r\nG OK done\r\n";
  const std::string flood = testing::fetch_flood(3 * kOpeningReplyBytes) + end;
  struct Case {
    const char* name;
    std::string lines;
    std::optional<uint64_t> bound;  // none: as the wire is made
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"within the bound before sign-in", testing::fetch_flood(kOpeningReplyBytes / 2) + end, kOpeningReplyBytes,
       "ok"},
      {"past the bound before sign-in", flood, kOpeningReplyBytes, "Limit"},
      {"the same reply signed in", flood, std::nullopt, "ok"},
  };
  for (const Case& c : cases) {
    for (bool with_pacer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_pacer ? ", paced" : ""));
      auto pacer = std::make_shared<CountingPacer>();
      Outcome o = run(answer(c.lines), [&](Wire& w) {
        if (c.bound) w.reply_bytes = *c.bound;
        CommandBody body = CommandBody::plain(CommandBody::Kind::Capability, false, "");
        if (!with_pacer) return w.command(std::move(body));
        return with_inventory_read(InventoryRead{pacer}, w.command(std::move(body)));
      });
      EXPECT_EQ(kind_of(o), c.kind);
      if (!with_pacer) continue;
      // The pacer sees what reached the client: the read stops at the bound.
      uint64_t total = 0;
      for (uint64_t n : pacer->waits) total += n;
      EXPECT_LE(total, c.bound.value_or(kReplyBytes));
      if (c.kind == "ok") {
        EXPECT_EQ(total, c.lines.size());
      }
    }
  }
}

TEST(Exchange, ByeInsideAnInventoryReadIsThrottling) {
  for (bool with_pacer : {false, true}) {
    SCOPED_TRACE(with_pacer);
    InventoryRead scope;
    if (with_pacer) scope.pacer = std::make_shared<CountingPacer>();
    Outcome o = run(answer("* BYE see you\r\n"), [&](Wire& w) {
      return with_inventory_read(scope, w.query("UID FETCH 1 (UID)"));
    });
    EXPECT_TRUE(provider_reason(o, "rateLimited", "client")) << kind_of(o);
  }
}

TEST(Exchange, SilenceEndsTheCommand) {
  // The server takes the command and never answers: after the exchange's
  // time-out the command fails as a lost connection.
  Outcome o = run(answer(""), [](Wire& w) { return w.query("UID FETCH 1 (UID)"); });
  EXPECT_EQ(kind_of(o), "Offline");
}

TEST(Metered, ReportsCountsBeforeEvents) {
  Client client = make_client(Sizing::Normal, false);
  Metered m(client);
  m.set_pending("G NOOP\r\n");
  m.enqueue_input("* 1 EXI");
  m.enqueue_input("STS\r\n");
  Step first = m.next();
  ASSERT_TRUE(std::holds_alternative<Output>(first));
  EXPECT_EQ(std::get<Output>(first).bytes, "G NOOP\r\n");
  Step second = m.next();
  ASSERT_TRUE(std::holds_alternative<ByteCount>(second));
  EXPECT_EQ(std::get<ByteCount>(second).bytes, 12u);
  Step third = m.next();
  ASSERT_TRUE(std::holds_alternative<Event>(third));
  EXPECT_TRUE(std::holds_alternative<DataReceived>(std::get<Event>(third)));
  EXPECT_TRUE(std::holds_alternative<NeedInput>(m.next()));
}

TEST(Transport, StreamErrorsBecomeSourceErrors) {
  struct Case {
    StreamError error;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {{StreamError::Kind::Closed, {}}, "Offline"},
      {{StreamError::Kind::Io, {}}, "Offline"},
      {{StreamError::Kind::Tls, {}}, "Tls"},
      {{StreamError::Kind::Client, {ClientError::Kind::TooLong, {}}}, "Limit"},
      {{StreamError::Kind::Client, {ClientError::Kind::Malformed, "x"}}, "Protocol"},
      {{StreamError::Kind::Client, {ClientError::Kind::Other, {}}}, "Protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(kind_of(transport(c.error)), c.kind);
  }
}

TEST(Logout, EndsAtTheFirstSignOfTheEnd) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;
  };
  const std::vector<Case> cases = {
      {"BYE then tagged OK", "* BYE bye\r\nZ OK done\r\n", false},
      {"late completion ignored", "G OK late\r\n* BYE bye\r\nZ NO whatever\r\n", false},
      {"closed after BYE", "* BYE bye\r\n", true},
      {"silence", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    ScriptedServer server([&](int fd) {
      seen = read_line(fd);
      send_all(fd, c.answer);
      if (!c.close) read_to_end(fd);
    });
    const bool done = testing::with_wire<bool>(server.port(), Sizing::Normal, [](Wire& w) -> asio::awaitable<bool> {
      co_await w.logout();
      co_return true;
    });
    EXPECT_TRUE(done);
    server.finish();
    EXPECT_EQ(seen, "Z LOGOUT\r\n");
  }
}

}  // namespace
}  // namespace source_imap::wire
