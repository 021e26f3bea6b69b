// Opening connections against scripted servers, for what a real server never
// says or does: refusing greetings, missing STARTTLS, LOGINDISABLED, bytes
// slipped in before the handshake, silence, refused XOAUTH2 tokens, and the
// connection slots running out. TLS is verified against the tests' own
// authority (trusted through SSL_CERT_FILE, or as the test CA file).

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/slots.hpp"
#include "source_imap/wire/testing.hpp"
#include "source_imap/wire/tls_testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;
using testing::connect_outcome;
using testing::connect_then;
using testing::outcome_name;
using testing::ssl_line;
using testing::ssl_rest;
using testing::ssl_send;

// What a client line is answered with; an empty answer sends nothing.
struct Turn {
  std::string expect;
  std::string answer;
};

Config scripted_settings(uint16_t port, bool starttls, std::string user = "alice") {
  Config c;
  c.host = "localhost";
  c.user = std::move(user);
  c.port = port;
  c.starttls = starttls;
  return c;
}

// A port nobody listens on.
uint16_t closed_port() {
  testing::ScriptedServer probe([](int) {});
  const uint16_t port = probe.port();
  probe.finish();
  return port;
}

class OpeningScripted : public ::testing::Test {
 protected:
  // TLS on the accepted socket with the authority's server certificate,
  // then `after` on the session; false when the handshake failed.
  bool accept_tls(int fd, const std::function<void(SSL*)>& after) const {
    return testing::accept_tls(fd, authority_.server_pem(), authority_.server_key(), after);
  }

  // A server in the clear: `greeting`, then the turns; `rest` gets what the
  // client still sent until it closed.
  static std::function<void(int)> plain_script(std::string greeting, std::vector<Turn> turns, std::string* rest) {
    return [greeting, turns, rest](int fd) {
      testing::send_all(fd, greeting);
      for (const Turn& t : turns) {
        EXPECT_EQ(testing::read_line(fd), t.expect);
        testing::send_all(fd, t.answer);
      }
      *rest = testing::read_to_end(fd);
    };
  }

  // An implicit-TLS server: `greeting`, then the turns; `rest` gets what the
  // client still sent until it closed.
  std::function<void(int)> tls_script(std::string greeting, std::vector<Turn> turns, std::string* rest) {
    return [this, greeting, turns, rest](int fd) {
      accept_tls(fd, [&](SSL* ssl) {
        ssl_send(ssl, greeting);
        for (const Turn& t : turns) {
          const std::string line = ssl_line(ssl);
          EXPECT_EQ(line, t.expect);
          if (line != t.expect) break;
          ssl_send(ssl, t.answer);
        }
        *rest = ssl_rest(ssl);
      });
    };
  }

  orvel_testing::TestAuthority authority_;
};

TEST_F(OpeningScripted, PlainStageOfStarttls) {
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<Turn> turns;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"BYE about too many connections", "* BYE Too many simultaneous connections from your address\r\n", {},
       "Provider:rateLimited"},
      {"BYE for anything else", "* BYE Server shutting down\r\n", {}, "Provider:serverUnavailable"},
      {"PREAUTH is never taken", "* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] signed in as alice\r\n", {},
       "Protocol"},
      {"PREAUTH saying come back later", "* PREAUTH [UNAVAILABLE] try again later\r\n", {},
       "Provider:serverUnavailable"},
      {"PREAUTH saying slow down", "* PREAUTH too many connections\r\n", {}, "Provider:rateLimited"},
      {"malformed BYE", "* BYE\r\n", {}, "Provider:serverUnavailable"},
      {"malformed OK", "* OK\r\n", {}, "Protocol"},
      {"tagged greeting", "A1 OK hello\r\n", {}, "Protocol"},
      {"greeting list without STARTTLS", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n", {}, "Tls"},
      {"asked list without STARTTLS",
       "* OK ready\r\n",
       {{"G CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nG OK done\r\n"}},
       "Tls"},
      {"CAPABILITY answered without the list", "* OK ready\r\n", {{"G CAPABILITY\r\n", "G OK done\r\n"}},
       "Protocol"},
      {"CAPABILITY refused", "* OK ready\r\n", {{"G CAPABILITY\r\n", "G BAD no\r\n"}}, "Refused"},
      {"STARTTLS refused",
       "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n",
       {{"G STARTTLS\r\n", "G NO not today\r\n"}},
       "Refused"},
      {"STARTTLS in lower case still counts",
       "* OK [CAPABILITY imap4rev1 starttls] ready\r\n",
       {{"G STARTTLS\r\n", "G NO not today\r\n"}},
       "Refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    testing::ScriptedServer server(plain_script(c.greeting, c.turns, &rest));
    EXPECT_EQ(connect_outcome(scripted_settings(server.port(), true), "secret"), c.outcome);
    server.finish();
    EXPECT_EQ(rest, "");  // nothing more was sent
  }
}

TEST_F(OpeningScripted, SignInOverImplicitTls) {
  ASSERT_TRUE(authority_.ok());
  struct Case {
    const char* name;
    bool oauth;
    std::string greeting;
    std::vector<Turn> turns;
    std::string outcome;
    Capabilities caps;  // when signed in
  };
  const std::string xoauth2 = "A AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbi1hbGljZQEB\r\n";
  const std::string refusal = "+ eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n";
  const std::vector<Case> cases = {
      {"greeting and LOGIN both carry the list",
       false,
       "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n",
       {{"G LOGIN alice secret\r\n", "G OK [CAPABILITY IMAP4rev1 IDLE move] signed in\r\n"}},
       "signed in",
       {"IMAP4REV1", "IDLE", "MOVE"}},
      {"lists asked for when not given",
       false,
       "* OK ready\r\n",
       {{"G CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nG OK done\r\n"},
        {"G LOGIN alice secret\r\n", "G OK signed in\r\n"},
        {"G CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 IDLE IDLE\r\nG OK done\r\n"}},
       "signed in",
       {"IMAP4REV1", "IDLE", "IDLE"}},
      {"LOGINDISABLED in lower case", false, "* OK [CAPABILITY IMAP4rev1 logindisabled] ready\r\n", {},
       "Authorization", {}},
      {"wrong password",
       false,
       "* OK [CAPABILITY IMAP4rev1] ready\r\n",
       {{"G LOGIN alice secret\r\n", "G NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}},
       "Authorization",
       {}},
      {"LOGIN throttled",
       false,
       "* OK [CAPABILITY IMAP4rev1] ready\r\n",
       {{"G LOGIN alice secret\r\n", "G NO Too many connections\r\n"}},
       "Provider:rateLimited",
       {}},
      {"XOAUTH2 accepted, greeting list dropped",
       true,
       "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n",
       {{xoauth2, "A OK signed in\r\n"}, {"G CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 IDLE\r\nG OK done\r\n"}},
       "signed in",
       {"IMAP4REV1", "IDLE"}},
      {"XOAUTH2 token refused",
       true,
       "* OK ready\r\n",
       {{xoauth2, refusal}, {"\r\n", "A NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"}},
       "Provider:msImapRefused",
       {}},
      {"XOAUTH2 refused for too many connections",
       true,
       "* OK ready\r\n",
       {{xoauth2, refusal}, {"\r\n", "A NO Too many simultaneous connections\r\n"}},
       "Provider:rateLimited",
       {}},
      {"XOAUTH2 unavailable",
       true,
       "* OK ready\r\n",
       {{xoauth2, "A NO [UNAVAILABLE] try again later\r\n"}},
       "Provider:serverUnavailable",
       {}},
      {"XOAUTH2 BAD", true, "* OK ready\r\n", {{xoauth2, "A BAD what\r\n"}}, "Provider:msImapRefused", {}},
      {"XOAUTH2 completed under another tag",
       true,
       "* OK ready\r\n",
       {{xoauth2, "* CAPABILITY IMAP4rev1\r\nB OK fine\r\n"}},
       "Protocol",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    testing::ScriptedServer server(tls_script(c.greeting, c.turns, &rest));
    Config settings = scripted_settings(server.port(), false);
    settings.oauth = c.oauth;
    const bool ran = connect_then(settings, c.oauth ? "token-alice" : "secret",
                                  [&](Wire::Opening& opened) -> asio::awaitable<void> {
                                    EXPECT_EQ(outcome_name(opened), c.outcome);
                                    if (opened) {
                                      EXPECT_EQ(opened->capabilities, c.caps);
                                    }
                                    co_return;
                                  });
    EXPECT_TRUE(ran);
    server.finish();
    EXPECT_EQ(rest, "");
  }
}

// A server that has not accepted the sign-in gets a small bound on its
// replies; one that has, the ordinary one.
TEST_F(OpeningScripted, RepliesBeforeSignInAreSmall) {
  ASSERT_TRUE(authority_.ok());
  // The scripted server writes on after the client has gone.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string flood = testing::fetch_flood(3 * kOpeningReplyBytes);
  struct Case {
    const char* name;
    bool starttls;
    std::string greeting;
    std::vector<Turn> turns;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"flood answering CAPABILITY in the clear",
       true,
       "* OK ready\r\n",
       {{"G CAPABILITY\r\n", flood + "* CAPABILITY IMAP4rev1\r\nG OK done\r\n"}},
       "Provider:responseLimit"},
      {"flood answering CAPABILITY under TLS",
       false,
       "* OK ready\r\n",
       {{"G CAPABILITY\r\n", flood + "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nG OK done\r\n"}},
       "Provider:responseLimit"},
      {"the same reply after sign-in",
       false,
       "* OK [CAPABILITY IMAP4rev1] ready\r\n",
       {{"G LOGIN alice secret\r\n", "G OK signed in\r\n"},
        {"G CAPABILITY\r\n", flood + "* CAPABILITY IMAP4rev1 IDLE\r\nG OK done\r\n"}},
       "signed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    testing::ScriptedServer server(c.starttls ? plain_script(c.greeting, c.turns, &rest)
                                              : tls_script(c.greeting, c.turns, &rest));
    EXPECT_EQ(connect_outcome(scripted_settings(server.port(), c.starttls), "secret"), c.outcome);
    server.finish();
    EXPECT_EQ(rest, "");  // nothing more was sent
  }
}

TEST_F(OpeningScripted, BytesBeforeTheHandshakeAreNotAReply) {
  ASSERT_TRUE(authority_.ok());
  std::string rest;
  testing::ScriptedServer server([&](int fd) {
    testing::send_all(fd, "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n");
    EXPECT_EQ(testing::read_line(fd), "G STARTTLS\r\n");
    // Slipped in with the answer: were they read after the handshake, the
    // client would take this list (LOGIN disabled) and this completion.
    testing::send_all(fd, "G OK begin TLS\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nG OK done\r\n");
    accept_tls(fd, [&](SSL* ssl) {
      EXPECT_EQ(ssl_line(ssl), "G CAPABILITY\r\n");
      ssl_send(ssl, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nG OK done\r\n");
      EXPECT_EQ(ssl_line(ssl), "G LOGIN alice secret\r\n");
      ssl_send(ssl, "G OK signed in\r\n");
      EXPECT_EQ(ssl_line(ssl), "G CAPABILITY\r\n");
      ssl_send(ssl, "* CAPABILITY IMAP4rev1 IDLE\r\nG OK done\r\n");
      rest = ssl_rest(ssl);
    });
  });
  connect_then(scripted_settings(server.port(), true), "secret", [&](Wire::Opening& opened) -> asio::awaitable<void> {
    EXPECT_EQ(outcome_name(opened), "signed in");
    if (opened) {
      EXPECT_EQ(opened->capabilities, (Capabilities{"IMAP4REV1", "IDLE"}));
    }
    co_return;
  });
  server.finish();
  EXPECT_EQ(rest, "");
}

TEST_F(OpeningScripted, HandshakeFailures) {
  ASSERT_TRUE(authority_.ok());
  struct Case {
    const char* name;
    std::function<void(int)> play;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"greeting sent in the clear on a TLS port",
       [](int fd) {
         testing::send_all(fd, "* OK ready\r\n");
         testing::read_to_end(fd);
       },
       "Tls"},
      {"connection cut during the handshake", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "Offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server(c.play);
    EXPECT_EQ(connect_outcome(scripted_settings(server.port(), false), "secret"), c.outcome);
  }
}

TEST_F(OpeningScripted, TrustAndAddresses) {
  ASSERT_TRUE(authority_.ok());
  const std::string empty_pem = (authority_.dir() / "empty.pem").string();
  std::ofstream(empty_pem) << "no certificate here\n";
  const uint16_t refused = closed_port();
  // What the server does: take nothing (the client must not send a byte),
  // offer its certificate, or sign the client in.
  enum class Server { Silent, Handshake, SignIn };
  struct Case {
    const char* name;
    std::function<void(Config&, uint16_t)> set;
    bool trust_platform;  // else the platform store trusts nothing
    Server server;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"test CA on a test profile for a mixed-case localhost",
       [&](Config& c, uint16_t) {
         c.host = "LocalHost";
         c.test_ca = authority_.ca_pem();
         c.test_profile = true;
       },
       false, Server::SignIn, "signed in"},
      {"no test CA, a certificate the platform does not trust", [](Config&, uint16_t) {}, false,
       Server::Handshake, "Tls"},
      {"test CA outside a test profile", [&](Config& c, uint16_t) { c.test_ca = authority_.ca_pem(); }, true,
       Server::Silent, "Tls"},
      {"test CA for a host that is not loopback",
       [&](Config& c, uint16_t port) {
         c.host = "imap.example.org";
         c.pinned = {{asio::ip::address_v4::loopback(), port}};
         c.test_ca = authority_.ca_pem();
         c.test_profile = true;
       },
       true, Server::Silent, "Tls"},
      {"test CA file without a certificate",
       [&](Config& c, uint16_t) {
         c.test_ca = empty_pem;
         c.test_profile = true;
       },
       true, Server::Silent, "Tls"},
      {"test CA file that is not there",
       [&](Config& c, uint16_t) {
         c.test_ca = authority_.dir() / "missing.pem";
         c.test_profile = true;
       },
       true, Server::Silent, "Tls"},
      {"host name unusable as a server name",
       [&](Config& c, uint16_t port) {
         c.host = "bad host";
         c.pinned = {{asio::ip::address_v4::loopback(), port}};
       },
       true, Server::Silent, "Tls"},
      {"pinned addresses tried in order",
       [&](Config& c, uint16_t port) {
         c.pinned = {{asio::ip::address_v4::loopback(), refused}, {asio::ip::address_v4::loopback(), port}};
       },
       true, Server::SignIn, "signed in"},
      {"every pinned address refused",
       [&](Config& c, uint16_t) { c.pinned = {{asio::ip::address_v4::loopback(), refused}}; }, true,
       Server::Silent, "Offline"},
  };
  const std::string trusted = authority_.ca_pem().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    std::function<void(int)> play;
    switch (c.server) {
      case Server::Silent:
        play = [&](int fd) { rest = testing::read_to_end(fd); };
        break;
      case Server::Handshake:
        play = [&](int fd) { accept_tls(fd, [&](SSL* ssl) { rest = ssl_rest(ssl); }); };
        break;
      case Server::SignIn:
        play = tls_script("* OK [CAPABILITY IMAP4rev1] ready\r\n",
                          {{"G LOGIN alice secret\r\n", "G OK [CAPABILITY IMAP4rev1] in\r\n"}}, &rest);
        break;
    }
    testing::ScriptedServer server(play);
    Config settings = scripted_settings(server.port(), false);
    c.set(settings, server.port());
    ::setenv("SSL_CERT_FILE", c.trust_platform ? trusted.c_str() : empty_pem.c_str(), 1);
    EXPECT_EQ(connect_outcome(settings, "secret"), c.outcome);
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    server.finish();
    EXPECT_EQ(rest, "");
  }
}

TEST_F(OpeningScripted, TheSmallModeSizesTheWire) {
  ASSERT_TRUE(authority_.ok());
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "normal");
    std::string rest;
    testing::ScriptedServer server(tls_script("* OK [CAPABILITY IMAP4rev1] ready\r\n",
                                              {{"G LOGIN alice secret\r\n", "G OK [CAPABILITY IMAP4rev1] in\r\n"}},
                                              &rest));
    connect_then(
        scripted_settings(server.port(), false), "secret",
        [&](Wire::Opening& opened) -> asio::awaitable<void> {
          EXPECT_EQ(outcome_name(opened), "signed in");
          if (opened) {
            EXPECT_EQ(opened->wire.data_limit, small ? kSmallDataLimit : kNormalDataLimit);
            EXPECT_EQ(opened->wire.client.limit(), small ? kSmallMessageLimit : kNormalMessageLimit);
          }
          co_return;
        },
        small);
  }
}

// Fifteen seconds of silence after the handshake.
TEST_F(OpeningScripted, AServerThatNeverGreetsIsNoAnswer) {
  ASSERT_TRUE(authority_.ok());
  testing::ScriptedServer server([&](int fd) { accept_tls(fd, [](SSL* ssl) { ssl_rest(ssl); }); });
  EXPECT_EQ(connect_outcome(scripted_settings(server.port(), false), "secret"), "Provider:noAnswer");
}

// Fifteen seconds of a TCP connection that never stands: the listener's
// queue is full, so the kernel drops the connection requests.
TEST_F(OpeningScripted, AnAddressThatNeverAnswersIsOffline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(s);
  }
  Config settings = scripted_settings(ntohs(a.sin_port), false);
  settings.pinned = {{asio::ip::address_v4::loopback(), ntohs(a.sin_port)}};
  EXPECT_EQ(connect_outcome(settings, "secret"), "Offline");
  for (int s : queued) ::close(s);
  ::close(listener);
}

// Thirty seconds of a server that never completes AUTHENTICATE, opened
// without the opening limit of Wire::connect.
TEST_F(OpeningScripted, AnUnfinishedXoauth2IsOffline) {
  ASSERT_TRUE(authority_.ok());
  testing::ScriptedServer server([&](int fd) {
    accept_tls(fd, [](SSL* ssl) {
      ssl_send(ssl, "* OK ready\r\n");
      ssl_line(ssl);
      ssl_rest(ssl);
    });
  });
  Config settings = scripted_settings(server.port(), false);
  settings.oauth = true;
  asio::io_context io;
  std::string outcome;
  bool connected = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const orvel_core::SecretText token("token-alice");
        Wire::Opening opened = co_await Wire::open(settings, token, connected, false);
        outcome = outcome_name(opened);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(connected);
  EXPECT_EQ(outcome, "Offline");
}

// Fifteen seconds waiting for a slot that never comes free.
TEST_F(OpeningScripted, NoFreeSlotIsRateLimited) {
  std::vector<orvel_core::task::SemaphorePermit> held;
  orvel_core::task::Semaphore slots = SLOTS().semaphore("LocalHost.", "Carol");
  for (int i = 0; i < 4; ++i) {
    auto p = slots.try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  std::atomic<bool> reached{false};
  testing::ScriptedServer server([&](int) { reached = true; });
  EXPECT_EQ(connect_outcome(scripted_settings(server.port(), false, "CAROL"), "secret"), "Provider:rateLimited");
  server.finish();
  EXPECT_FALSE(reached);  // nothing touched the network
}

TEST_F(OpeningScripted, AWaitingOpeningTakesTheSlotLetGo) {
  ASSERT_TRUE(authority_.ok());
  orvel_core::task::Semaphore slots = SLOTS().semaphore("localhost", "dave");
  std::vector<orvel_core::task::SemaphorePermit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = slots.try_acquire();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  std::string rest;
  testing::ScriptedServer server(tls_script("* OK [CAPABILITY IMAP4rev1] ready\r\n",
                                            {{"G LOGIN dave secret\r\n", "G OK [CAPABILITY IMAP4rev1] in\r\n"}},
                                            &rest));
  asio::io_context io;
  std::string outcome;
  std::size_t free_while_open = 99;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const orvel_core::SecretText secret("secret");
        Wire::Opening opened = co_await Wire::connect(scripted_settings(server.port(), false, "dave"), secret, false);
        outcome = outcome_name(opened);
        free_while_open = slots.available_permits();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        held.pop_back();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(outcome, "signed in");
  EXPECT_EQ(free_while_open, 0u);          // the Wire held the freed slot
  EXPECT_EQ(slots.available_permits(), 1u);  // and gave it back when dropped
}

}  // namespace
}  // namespace source_imap::wire
