#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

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

// What the client did and what it got.
struct Seen {
  std::vector<std::string> lines;  // command lines in the order the server read them
  std::vector<std::string> outcomes;
  std::vector<std::vector<uint32_t>> uids;  // the UIDs of each successful reply's FETCH data
  std::size_t ahead_after = 0;
};

std::vector<uint32_t> fetched(const Reply& reply) {
  std::vector<uint32_t> out;
  for (const Data& d : reply.data) {
    if (d.kind != Data::Kind::Fetch) continue;
    for (const FetchItem& i : d.items)
      if (i.name == "UID") out.push_back(static_cast<uint32_t>(std::stoul(i.value.text)));
  }
  return out;
}

void note(Seen& seen, const Outcome& o) {
  if (o) {
    seen.outcomes.push_back("ok");
    seen.uids.push_back(fetched(*o));
  } else {
    seen.outcomes.push_back(std::holds_alternative<SourceError::Refused>(o.error().v)    ? "refused"
                            : std::holds_alternative<SourceError::Protocol>(o.error().v) ? "protocol"
                                                                                          : "other");
  }
}

// A server that reads `first` command lines before it answers any, plays
// their answers in order, then answers each further line as it comes, and
// waits for the client to close.
Seen play(std::size_t first, std::vector<std::string> answers, std::function<asio::awaitable<void>(Wire&, Seen&)> act) {
  Seen seen;
  std::vector<std::string> lines;
  {
    ScriptedServer server([&, first, answers](int fd) {
      for (std::size_t i = 0; i < first; ++i) lines.push_back(read_line(fd));
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i >= first) lines.push_back(read_line(fd));
        send_all(fd, answers[i]);
      }
      read_to_end(fd);
    });
    testing::with_wire<bool>(server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<bool> {
      co_await act(w, seen);
      seen.ahead_after = w.ahead.size();
      co_return true;
    });
  }
  seen.lines = std::move(lines);
  return seen;
}

const std::string kOne = "* 1 FETCH (UID 10 FLAGS ())\r\n* 2 FETCH (UID 11 FLAGS ())\r\nG OK done\r\n";
const std::string kTwo = "* 3 FETCH (UID 12 FLAGS ())\r\nG OK done\r\n";
const std::string kThree = "* 4 FETCH (UID 13 FLAGS ())\r\nG OK done\r\n";

TEST(SentAhead, RepliesAreReadInTheOrderTheCommandsWent) {
  const Seen seen = play(2, {kOne, kTwo}, [](Wire& w, Seen& s) -> asio::awaitable<void> {
    const std::vector<std::string> texts = {"UID FETCH 10,11 (UID FLAGS)", "UID FETCH 12 (UID FLAGS)"};
    auto sent = co_await w.send_ahead(texts);
    EXPECT_TRUE(sent);
    EXPECT_EQ(w.ahead, (std::deque<std::string>(texts.begin(), texts.end())));
    for (int i = 0; i < 2; ++i) {
      Outcome o = co_await w.read_ahead(ReplyMode::Inventory);
      note(s, o);
    }
    Outcome none = co_await w.read_ahead(ReplyMode::Inventory);
    note(s, none);
  });
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"G UID FETCH 10,11 (UID FLAGS)\r\n", "G UID FETCH 12 (UID FLAGS)\r\n"}));
  EXPECT_EQ(seen.outcomes, (std::vector<std::string>{"ok", "ok", "protocol"}));
  EXPECT_EQ(seen.uids, (std::vector<std::vector<uint32_t>>{{10, 11}, {12}}));
  EXPECT_EQ(seen.ahead_after, 0u);
}

TEST(SentAhead, AnotherCommandDropsTheRepliesStillWaiting) {
  // A refusal among the dropped replies does not fail the command after them.
  const std::string refused = "G NO no such message\r\n";
  const Seen seen = play(2, {kOne, refused, kThree}, [](Wire& w, Seen& s) -> asio::awaitable<void> {
    const std::vector<std::string> texts = {"UID FETCH 10,11 (UID FLAGS)", "UID FETCH 12 (UID FLAGS)"};
    auto sent = co_await w.send_ahead(texts);
    EXPECT_TRUE(sent);
    Outcome o = co_await w.query_inner("UID FETCH 13 (UID FLAGS)", ReplyMode::Inventory);
    note(s, o);
  });
  ASSERT_EQ(seen.lines.size(), 3u);
  EXPECT_EQ(seen.lines[2], "G UID FETCH 13 (UID FLAGS)\r\n");
  EXPECT_EQ(seen.outcomes, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(seen.uids, (std::vector<std::vector<uint32_t>>{{13}}));
  EXPECT_EQ(seen.ahead_after, 0u);
}

TEST(SentAhead, OnlyUidFetchCommandsGoAheadAndABadOneSendsNothing) {
  for (const std::string bad : {"UID SEARCH ALL", "FETCH 1:2 (UID FLAGS)", "UID FETCH 1 (UID)\r\nG LOGOUT", ""}) {
    SCOPED_TRACE(bad);
    const Seen seen = play(1, {kThree}, [bad](Wire& w, Seen& s) -> asio::awaitable<void> {
      const std::vector<std::string> texts = {"UID FETCH 13 (UID FLAGS)", bad};
      auto sent = co_await w.send_ahead(texts);
      EXPECT_FALSE(sent);
      if (!sent) {
        EXPECT_TRUE(std::holds_alternative<SourceError::Protocol>(sent.error().v));
      }
      EXPECT_TRUE(w.ahead.empty());
      Outcome o = co_await w.query_inner("UID FETCH 13 (UID FLAGS)", ReplyMode::Inventory);
      note(s, o);
    });
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"G UID FETCH 13 (UID FLAGS)\r\n"}));
    EXPECT_EQ(seen.outcomes, (std::vector<std::string>{"ok"}));
  }
}

TEST(SentAhead, ExamineIsRememberedUntilTheNextSelection) {
  const std::string examined = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [HIGHESTMODSEQ 90] m\r\nG OK [READ-ONLY] done\r\n";
  const std::string failed = "G NO [NONEXISTENT] no such mailbox\r\n";
  const Seen seen = play(1, {examined, kThree, failed}, [](Wire& w, Seen& s) -> asio::awaitable<void> {
    auto box = co_await w.examine_state("INBOX");
    EXPECT_TRUE(box);
    EXPECT_TRUE(w.selected.has_value());
    if (w.selected) {
      EXPECT_EQ(w.selected->first, "INBOX");
      EXPECT_EQ(w.selected->second, (MailboxState{7, 3, 90}));
    }
    // A fetch keeps the selection.
    Outcome o = co_await w.query_inner("UID FETCH 13 (UID FLAGS)", ReplyMode::Inventory);
    note(s, o);
    EXPECT_TRUE(w.selected.has_value());
    // A selection that fails leaves none.
    auto other = co_await w.examine_state("Archive");
    EXPECT_FALSE(other);
    EXPECT_FALSE(w.selected.has_value());
  });
  EXPECT_EQ(seen.lines.size(), 3u);
  EXPECT_EQ(seen.outcomes, (std::vector<std::string>{"ok"}));
}


// Waits on the wire's own context until `flag` is set, at most 20 seconds.
asio::awaitable<bool> wait_for(const std::atomic<bool>& flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !flag.load(); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return flag.load();
}

// A reply far larger than what the sockets buffer: the server can send it
// whole only while the client reads.
std::string large_reply(uint32_t uid) {
  const std::string header = "X-Pad: " + std::string(1 << 20, 'x') + "\r\n\r\n";
  return "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[HEADER]<0> {" + std::to_string(header.size()) +
         "}\r\n" + header + ")\r\nG OK done\r\n";
}

TEST(SentAhead, RepliesAreReadEarlyWhileTheHolderWaits) {
  std::atomic<bool> sent{false};
  std::vector<std::string> lines;
  Seen seen;
  {
    ScriptedServer server([&](int fd) {
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      for (int i = 0; i < 2; ++i) lines.push_back(read_line(fd));
      send_all(fd, large_reply(10));
      send_all(fd, large_reply(11));
      sent.store(true);
      read_to_end(fd);
    });
    testing::with_wire<bool>(server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<bool> {
      const std::vector<std::string> texts = {"UID FETCH 10 (UID FLAGS BODY.PEEK[HEADER])",
                                              "UID FETCH 11 (UID FLAGS BODY.PEEK[HEADER])"};
      auto wrote = co_await w.send_ahead(texts);
      EXPECT_TRUE(wrote);
      w.read_early(co_await asio::this_coro::executor);
      // Nobody asks for the replies until the server has sent them whole.
      EXPECT_TRUE(co_await wait_for(sent));
      EXPECT_EQ(w.ahead.size(), 2u);
      for (int i = 0; i < 2; ++i) {
        Outcome o = co_await w.read_ahead(ReplyMode::Inventory);
        note(seen, o);
      }
      seen.ahead_after = w.ahead.size();
      co_return true;
    });
  }
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(seen.outcomes, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(seen.uids, (std::vector<std::vector<uint32_t>>{{10}, {11}}));
  EXPECT_EQ(seen.ahead_after, 0u);
}

TEST(SentAhead, ReadingEarlyGivesWhatReadingLaterGives) {
  // Refusals, a connection that ends inside a reply, and a command that
  // drops what waits: each comes out as it does without the early read.
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // to both command lines, then to a third; fewer: then it closes
    bool drop;                         // another command instead of reading the replies
    std::vector<std::string> outcomes;
  };
  const std::string cut = "* 3 FETCH (UID 12 FL";
  const std::vector<Case> cases = {
      {"two replies", {kOne, kTwo}, false, {"ok", "ok"}},
      {"a refusal first", {"G NO no such message\r\n", kTwo}, false, {"refused", "ok"}},
      {"the connection ends inside the second reply", {kOne, cut}, false, {"ok", "other"}},
      {"the connection ends before any reply", {}, false, {"other"}},
      {"a refusal is dropped by the next command", {kOne, "G NO no\r\n", kThree}, true, {"ok"}},
      {"a lost connection fails the next command", {kOne, cut}, true, {"other"}},
  };
  for (const Case& c : cases) {
    for (const bool early : {false, true}) {
      SCOPED_TRACE(c.name + (early ? ", read early" : ", read when asked for"));
      std::atomic<bool> done{false};
      Seen got;
      {
        ScriptedServer server([&](int fd) {
          read_line(fd);
          read_line(fd);
          for (std::size_t i = 0; i < c.answers.size() && i < 2; ++i) send_all(fd, c.answers[i]);
          if (c.answers.size() < 3) ::shutdown(fd, SHUT_WR);
          done.store(true);
          if (c.answers.size() == 3) {
            read_line(fd);
            send_all(fd, c.answers[2]);
          }
          read_to_end(fd);
        });
        testing::with_wire<bool>(server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<bool> {
          const std::vector<std::string> texts = {"UID FETCH 10,11 (UID FLAGS)", "UID FETCH 12 (UID FLAGS)"};
          auto wrote = co_await w.send_ahead(texts);
          EXPECT_TRUE(wrote);
          if (early) w.read_early(co_await asio::this_coro::executor);
          EXPECT_TRUE(co_await wait_for(done));
          if (c.drop) {
            Outcome o = co_await w.query_inner("UID FETCH 13 (UID FLAGS)", ReplyMode::Inventory);
            note(got, o);
          } else {
            // As the header reader does: the replies after a lost connection are lost with it.
            for (int i = 0; i < 2; ++i) {
              Outcome o = co_await w.read_ahead(ReplyMode::Inventory);
              note(got, o);
              if (got.outcomes.back() == "other") break;
            }
          }
          co_return true;
        });
      }
      EXPECT_EQ(got.outcomes, c.outcomes);
    }
  }
}

TEST(SentAhead, AWireDroppedWhileItReadsEarlyStopsTheRead) {
  // The server never answers; the dropped Wire closes the connection.
  std::atomic<bool> closed{false};
  bool seen_closed = false;
  {
    ScriptedServer server([&](int fd) {
      read_line(fd);
      read_to_end(fd);
      closed.store(true);
    });
    seen_closed = testing::with_wire<bool>(server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<bool> {
      const std::vector<std::string> texts = {"UID FETCH 10 (UID FLAGS)"};
      auto wrote = co_await w.send_ahead(texts);
      EXPECT_TRUE(wrote);
      w.read_early(co_await asio::this_coro::executor);
      { const Wire dropped = std::move(w); }
      co_return co_await wait_for(closed);
    });
  }
  EXPECT_TRUE(seen_closed);
}

TEST(SentAhead, LogoutWaitsForAnEarlyReadOnlyWithinItsTime) {
  struct Case {
    std::string name;
    bool answered;      // the server answers the command sent ahead
    std::string after;  // what the server read after the command
  };
  const std::vector<Case> cases = {
      {"the read ends and LOGOUT follows", true, "Z LOGOUT\r\n"},
      {"a read still running keeps LOGOUT back", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after;
    {
      ScriptedServer server([&](int fd) {
        read_line(fd);
        if (c.answered) {
          send_all(fd, kThree);
          after = read_line(fd);
          send_all(fd, "* BYE bye\r\nZ OK done\r\n");
        }
        after += read_to_end(fd);
      });
      testing::with_wire<bool>(server.port(), Sizing::Normal, [&](Wire& w) -> asio::awaitable<bool> {
        const std::vector<std::string> texts = {"UID FETCH 13 (UID FLAGS)"};
        auto wrote = co_await w.send_ahead(texts);
        EXPECT_TRUE(wrote);
        w.read_early(co_await asio::this_coro::executor);
        co_await w.logout();
        co_return true;
      });
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace source_imap::wire
