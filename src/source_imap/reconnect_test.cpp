// Replacing a session's connection against scripted servers over verified
// TLS: which ENABLE the new connection gets, and failures of ENABLE and of
// EXAMINE that a real server does not give on demand.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/imap.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/tls_testing.hpp"
#include "source_imap/wire/transport.hpp"

namespace source_imap {
namespace {

namespace asio = boost::asio;
using wire::testing::failure_name;
using wire::testing::ScriptedServer;
using wire::testing::ssl_line;
using wire::testing::ssl_send;

struct Replacement {
  std::vector<std::string> seen;  // the lines the new server read after the sign-in
  std::string outcome;            // "replaced" or the failure's name
  std::string old_seen;           // what reached the old connection
};

class ScriptedReplacement : public ::testing::Test {
 protected:
  // A new server that signs alice in announcing `caps`, then answers each
  // line with `answer(line)`. The session's old connection goes to a plain
  // server. Runs `act` with the record and its state, then a NOOP.
  Replacement run(const std::string& caps, bool qresync,
                  std::function<std::string(const std::string&)> answer,
                  std::function<asio::awaitable<std::string>(Imap&, wire::Wire&)> act) {
    Replacement out;
    ScriptedServer next([&](int fd) {
      wire::testing::accept_tls(fd, authority_.server_pem(), authority_.server_key(), [&](SSL* ssl) {
        ssl_send(ssl, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        if (ssl_line(ssl) != "G LOGIN alice secret\r\n") return;
        ssl_send(ssl, "G OK [CAPABILITY " + caps + "] in\r\n");
        for (std::string line = ssl_line(ssl); !line.empty(); line = ssl_line(ssl)) {
          out.seen.push_back(line);
          ssl_send(ssl, answer(line));
        }
      });
    });
    ScriptedServer old([&](int fd) { out.old_seen = wire::testing::read_to_end(fd); });
    Config config;
    config.account = "acct";
    config.host = "localhost";
    config.user = "alice";
    config.port = next.port();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(io);
          co_await socket.async_connect({asio::ip::address_v4::loopback(), old.port()},
                                        asio::use_awaitable);
          wire::Wire first(wire::Stream(wire::plain_transport(std::move(socket))),
                           wire::make_client(wire::Sizing::Normal, false),
                           wire::data_limit(wire::Sizing::Normal));
          auto imap = Imap::assemble(Imap::Opened{config,
                                                  orvel_core::SecretText("secret"),
                                                  {"IMAP4REV1"},
                                                  {},
                                                  std::move(first),
                                                  qresync,
                                                  false},
                                     {});
          auto state = co_await imap->lock_state();
          out.outcome = co_await act(*imap, state->wire);
          // Whichever connection is in place now carries the next command.
          co_await state->wire.command(
              wire::CommandBody::plain(wire::CommandBody::Kind::Noop, false, ""));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    next.finish();
    old.finish();
    return out;
  }

  orvel_testing::TestAuthority authority_;
};

asio::awaitable<std::string> replace(Imap& imap, wire::Wire& w) {
  auto replaced = co_await Imap::replace_wire(imap, w);
  co_return replaced ? "replaced" : failure_name(replaced.error());
}

TEST_F(ScriptedReplacement, EnableFollowsTheSessionAndTheNewCapabilities) {
  ASSERT_TRUE(authority_.ok());
  struct Case {
    std::string name;
    std::string caps;
    bool qresync;
    std::string enable_answer;
    std::string enable;  // the ENABLE line sent; empty: none
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"QRESYNC session, list without ENABLE or CONDSTORE", "IMAP4rev1", true, "G OK done\r\n",
       "G ENABLE CONDSTORE\r\n", "replaced"},
      {"QRESYNC session, list with QRESYNC", "IMAP4rev1 QRESYNC", true, "G OK done\r\n",
       "G ENABLE CONDSTORE QRESYNC\r\n", "replaced"},
      {"plain session, CONDSTORE without ENABLE", "IMAP4rev1 CONDSTORE", false, "", "", "replaced"},
      {"plain session, ENABLE and CONDSTORE", "IMAP4rev1 ENABLE CONDSTORE", false, "G OK done\r\n",
       "G ENABLE CONDSTORE\r\n", "replaced"},
      {"plain session, ENABLE alone", "IMAP4rev1 ENABLE", false, "", "", "replaced"},
      {"ENABLE refused", "IMAP4rev1 ENABLE QRESYNC", false, "G NO not now\r\n",
       "G ENABLE CONDSTORE QRESYNC\r\n", "Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Replacement r = run(
        c.caps, c.qresync,
        [&](const std::string& line) {
          return line.starts_with("G ENABLE") ? c.enable_answer : "G OK done\r\n";
        },
        replace);
    EXPECT_EQ(r.outcome, c.outcome);
    std::vector<std::string> want;
    if (!c.enable.empty()) want.push_back(c.enable);
    want.push_back("G NOOP\r\n");  // on the new connection, even after a failed ENABLE
    EXPECT_EQ(r.seen, want);
    EXPECT_EQ(r.old_seen, "");  // the old connection was closed unused
  }
}

TEST_F(ScriptedReplacement, ExamineAfterTheReplacementIsChecked) {
  ASSERT_TRUE(authority_.ok());
  const std::string kExamine = "G EXAMINE Work\r\n";
  struct Case {
    std::string name;
    std::string examine_answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"same UIDVALIDITY", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nG OK [READ-ONLY] done\r\n",
       "reconnected"},
      {"changed UIDVALIDITY", "* 3 EXISTS\r\n* OK [UIDVALIDITY 8] ok\r\nG OK [READ-ONLY] done\r\n",
       "InvalidCheckpoint"},
      {"refused", "G NO no such mailbox\r\n", "Refused"},
      {"no UIDVALIDITY", "* 3 EXISTS\r\nG OK done\r\n", "Provider:invalidResponse"},
      {"answered under another tag", "X OK done\r\n", "Provider:invalidResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Replacement r = run(
        "IMAP4rev1", false,
        [&](const std::string& line) {
          return line == kExamine ? c.examine_answer : "G OK done\r\n";
        },
        [](Imap& imap, wire::Wire& w) -> asio::awaitable<std::string> {
          auto again = co_await Imap::reconnect(imap, w, "Work", 7);
          co_return again ? "reconnected" : failure_name(again.error());
        });
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.seen, (std::vector<std::string>{kExamine, "G NOOP\r\n"}));
  }
}

}  // namespace
}  // namespace source_imap
