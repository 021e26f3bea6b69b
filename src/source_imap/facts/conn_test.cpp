// The probe's line client against a scripted server over plain TCP: whole
// items with literals, the hard limits, tags, literal arguments and
// continuation requests, and the command time limit.

#include "source_imap/facts/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "source_imap/facts/io.hpp"
#include "source_imap/facts/testing.hpp"

namespace source_imap::facts {
namespace {

namespace asio = boost::asio;
using testing::Peer;
using testing::ScriptedServers;

// Runs `act` on a Conn over a plain connection to a server playing `play`.
template <class T>
T on_conn(ScriptedServers::Play play, std::function<asio::awaitable<T>(Conn&)> act,
          std::chrono::milliseconds limit = Limits{}.command) {
  ScriptedServers server({}, {}, {std::move(play)});
  return testing::run<T>([&]() -> asio::awaitable<T> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), server.port()},
                                  asio::use_awaitable);
    Conn conn(socket_io(socket), limit);
    co_return co_await act(conn);
  });
}

// What one read gives: the item, or "error: " and the message.
std::string read_once(std::function<void(Peer&)> play) {
  return on_conn<std::string>(std::move(play), [](Conn& c) -> asio::awaitable<std::string> {
    auto item = co_await c.read();
    co_return item ? *item : "error: " + std::string(item.error());
  });
}

TEST(ProbeConn, ReadsWholeItems) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> play;
    std::string want;
  };
  const std::string long_line(70000, 'a');
  const std::string big(600000, 'x');
  const std::vector<Case> cases = {
      {"a line", [](Peer& p) { p.send("* OK hi\r\nnext\r\n"); }, "* OK hi"},
      {"a bare line feed", [](Peer& p) { p.send("* OK hi\n"); }, "* OK hi"},
      {"a literal inline", [](Peer& p) { p.send("* LIST () \"/\" {5}\r\nINBOX\r\n"); },
       "* LIST () \"/\" {5}\r\nINBOX"},
      {"a literal and the rest of the line",
       [](Peer& p) { p.send("* 1 FETCH (BODY[] {3}\r\na\nc)\r\n"); },
       "* 1 FETCH (BODY[] {3}\r\na\nc)"},
      {"a non-synchronizing literal", [](Peer& p) { p.send("* X {2+}\r\nab\r\n"); },
       "* X {2+}\r\nab"},
      {"70000 bytes without a line feed",
       [&](Peer& p) {
         p.send(long_line);
         p.until_closed();
       },
       "error: line too long"},
      {"a line cut off by the end", [](Peer& p) { p.send("* OK"); }, "error: line too long"},
      {"the end before a line", [](Peer&) {}, "error: connection closed"},
      {"a literal cut off by the end", [](Peer& p) { p.send("* X {10}\r\nabc"); },
       "error: read failed"},
      {"a literal over the item limit is not read",
       [](Peer& p) {
         p.send("* X {1048577}\r\n");
         p.until_closed();
       },
       "error: response too long"},
      {"literals that grow past the item limit",
       [&](Peer& p) {
         p.send("* X {600000}\r\n" + big + " {600000}\r\n");
         p.until_closed();
       },
       "error: response too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_once(c.play), c.want);
  }
  EXPECT_EQ(list_line(read_once([](Peer& p) { p.send("* LIST () \"/\" {5}\r\nINBOX\r\n"); }))->name,
            "INBOX");
}

// A Resp in one text: status, lines and continuations, or the failure.
std::string shown(const Conn::Outcome<Resp>& r) {
  if (!r) return "error: " + std::string(r.error());
  std::string out = "status=" + r->status;
  for (const auto& l : r->lines) out += " | line=" + l;
  for (const auto& c : r->continuations) out += " | plus=" + c;
  return out;
}

TEST(ProbeConn, TagsCommandsAndKeepsUntaggedItems) {
  std::vector<std::string> got;
  const std::string out = on_conn<std::string>(
      [&](Peer& p) {
        got.push_back(p.line());
        p.send("* 1 EXISTS\r\n* BYE not yet\r\nF10 OK not mine\r\nF1 OK done\r\n");
        got.push_back(p.line());
        p.send("F2 NO [ALERT] later\r\n");
      },
      [](Conn& c) -> asio::awaitable<std::string> {
        const std::string first = shown(co_await c.run(command_args(Arg::raw("NOOP"))));
        co_return first + " || " + shown(co_await c.run(command_args(Arg::raw("CHECK"))));
      });
  EXPECT_EQ(out,
            "status=OK done | line=* 1 EXISTS | line=* BYE not yet | line=F10 OK not mine || "
            "status=NO [ALERT] later");
  EXPECT_EQ(got, (std::vector<std::string>{"F1 NOOP\r\n", "F2 CHECK\r\n"}));
}

TEST(ProbeConn, SendsStringsQuotedOrAsLiterals) {
  std::vector<std::string> got;
  const std::string out = on_conn<std::string>(
      [&](Peer& p) {
        got.push_back(p.line());
        p.send("+ go ahead\r\n");
        got.push_back(p.exactly(3));
        got.push_back(p.line());
        p.send("F1 OK in\r\n");
      },
      [](Conn& c) -> asio::awaitable<std::string> {
        co_return shown(
            co_await c.run(command_args(Arg::raw("LOGIN "), Arg::str("a\nb"), Arg::raw(" "),
                                        Arg::str("p w\"d\\"), Arg::raw(" "), Arg::str(""))));
      });
  EXPECT_EQ(out, "status=OK in");
  EXPECT_EQ(got,
            (std::vector<std::string>{"F1 LOGIN {3}\r\n", "a\nb", " \"p w\\\"d\\\\\" \"\"\r\n"}));
}

TEST(ProbeConn, ARefusedLiteralEndsTheCommand) {
  std::vector<std::string> got;
  const std::string out = on_conn<std::string>(
      [&](Peer& p) {
        got.push_back(p.line());
        p.send("* OK note\r\nF1 NO no literals here\r\n");
        got.push_back(p.line());
        p.send("F2 OK\r\n");
      },
      [](Conn& c) -> asio::awaitable<std::string> {
        const std::string first = shown(co_await c.run(
            command_args(Arg::raw("LOGIN "), Arg::str("j\xC3\xA9"), Arg::raw(" never sent"))));
        co_return first + " || " + shown(co_await c.run(command_args(Arg::raw("NOOP"))));
      });
  EXPECT_EQ(out, "status=NO no literals here | line=* OK note || status=OK");
  EXPECT_EQ(got, (std::vector<std::string>{"F1 LOGIN {3}\r\n", "F2 NOOP\r\n"}));
}

TEST(ProbeConn, AnswersContinuationRequests) {
  std::vector<std::string> got;
  const std::string out = on_conn<std::string>(
      [&](Peer& p) {
        got.push_back(p.line());
        for (const char* plus : {"+ one\r\n", "+\r\n", "+ \r\n"}) {
          p.send(plus);
          got.push_back(p.line());
        }
        p.send("F1 NO [AUTHENTICATIONFAILED] no\r\n");
      },
      [](Conn& c) -> asio::awaitable<std::string> {
        std::vector<orvel_core::SecretText> replies;
        replies.emplace_back("r1");
        replies.emplace_back("r2");
        co_return shown(co_await c.run(command_args(Arg::raw("AUTHENTICATE X")), replies));
      });
  EXPECT_EQ(out, "status=NO [AUTHENTICATIONFAILED] no | plus=one | plus= | plus=");
  EXPECT_EQ(got, (std::vector<std::string>{"F1 AUTHENTICATE X\r\n", "r1\r\n", "r2\r\n", "\r\n"}));
}

TEST(ProbeConn, KeepsItsBounds) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> play;
    std::string want;
  };
  const auto untagged = [](std::size_t n) {
    return [n](Peer& p) {
      p.line();
      std::string all;
      for (std::size_t i = 0; i < n; ++i) all += "* 1 EXISTS\r\n";
      p.send(all + "F1 OK\r\n");
      p.until_closed();
    };
  };
  const std::vector<Case> cases = {
      {"a fifth continuation request",
       [](Peer& p) {
         p.line();
         for (int i = 0; i < 5; ++i) {
           p.send("+\r\n");
           if (i < 4) p.line();
         }
         p.until_closed();
       },
       "error: too many continuation requests"},
      {"20,000 untagged items are kept", untagged(20000), "status=OK"},
      {"a 20,001st untagged item", untagged(20001), "error: too many responses"},
      {"closed before the tagged line",
       [](Peer& p) {
         p.line();
         p.send("* BYE going\r\n");
       },
       "error: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = on_conn<std::string>(c.play, [](Conn& conn) -> asio::awaitable<std::string> {
      co_return shown(co_await conn.run(command_args(Arg::raw("NOOP"))));
    });
    // The 20,000 kept items are not spelled out.
    if (out.starts_with("status=OK | line=")) out = "status=OK";
    EXPECT_EQ(out, c.want);
  }
}

TEST(ProbeConn, AStalledCommandIsAbandoned) {
  const std::string out = on_conn<std::string>(
      [](Peer& p) {
        p.line();
        p.send("* 1 EXISTS\r\n");
        p.until_closed();
      },
      [](Conn& c) -> asio::awaitable<std::string> {
        co_return shown(co_await c.cmd(command_args(Arg::raw("NOOP"))));
      },
      std::chrono::milliseconds(200));
  EXPECT_EQ(out, "error: no answer in 30 s");
}

TEST(ProbeConn, ReadsCapabilities) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"in server order and case", "* CAPABILITY IMAP4rev1 starttls  AUTH=PLAIN\r\nF1 OK\r\n",
       "IMAP4rev1,starttls,AUTH=PLAIN"},
      {"any letter case, the tagged status unread",
       "* OK hi\r\n* capability IMAP4rev1 IDLE\r\nF1 NO odd\r\n", "IMAP4rev1,IDLE"},
      {"the first such item", "* CAPABILITY A\r\n* CAPABILITY B\r\nF1 OK\r\n", "A"},
      {"none", "* CAPABILITY\r\nF1 OK\r\n", "error: no CAPABILITY answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = on_conn<std::string>(
        [&](Peer& p) {
          p.line();
          p.send(c.answer);
        },
        [](Conn& conn) -> asio::awaitable<std::string> {
          auto caps = co_await conn.capability();
          if (!caps) co_return "error: " + std::string(caps.error());
          std::string s;
          for (const auto& w : *caps) s += (s.empty() ? "" : ",") + w;
          co_return s;
        });
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace source_imap::facts
