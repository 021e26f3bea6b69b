// Opening a probe connection and signing in, against scripted servers: the
// greeting, STARTTLS and its refusals, bytes sent before the handshake, the
// trust rules of a test profile's own authority, the TLS name as written,
// and the sign-in commands as the server sees them.

#include "source_imap/facts/open.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_imap/facts/testing.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap::facts {
namespace {

namespace asio = boost::asio;
using testing::Peer;
using testing::ScriptedServers;

// What opening gave: "greeting=... before=..." or "error: ...".
std::string opened_text(const orvel_core::Result<Opened, Message>& o) {
  if (!o) return "error: " + std::string(o.error());
  return "greeting=" + o->greeting + (o->before_starttls ? " before=" + *o->before_starttls : "");
}

class ProbeOpen : public ::testing::Test {
 protected:
  std::string open_with(ScriptedServers::Play play,
                        const std::function<void(Config&, uint16_t)>& adjust, Limits limits = {}) {
    ScriptedServers server(authority_.server_pem(), authority_.server_key(), {std::move(play)});
    Config c;
    c.host = "localhost";
    c.user = "alice";
    c.port = server.port();
    if (adjust) adjust(c, server.port());
    return testing::run<std::string>(
        [&]() -> asio::awaitable<std::string> { co_return opened_text(co_await open(c, limits)); });
  }

  // Pins the connection to the scripted server whatever the host says.
  static void pin(Config& c, uint16_t port) {
    c.pinned = {{asio::ip::make_address("127.0.0.1"), port}};
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::TempDir scratch_{"probe-open"};
};

void implicit_greeting(Peer& p, std::string_view greeting) {
  if (!p.tls()) return;
  p.send(greeting);
  p.until_closed();
}

void starttls_server(Peer& p, std::string_view caps, std::string_view answer) {
  p.send("* OK plain hi\r\n");
  p.line();
  p.send(caps);
  if (p.line().empty()) return;
  p.send(answer);
  if (answer.find("OK") != std::string_view::npos && p.tls()) p.until_closed();
}

TEST_F(ProbeOpen, OpensOrSaysWhy) {
  struct Case {
    const char* name;
    ScriptedServers::Play play;
    std::function<void(Config&, uint16_t)> adjust;
    std::string want;
  };
  const auto starttls = [](Config& c, uint16_t) { c.starttls = true; };
  const std::string ca = authority_.ca_pem().string();
  const std::string junk = (scratch_ / "junk.pem").string();
  std::ofstream(junk) << "not a certificate\n";
  const std::vector<Case> cases = {
      {"implicit TLS",
       [](Peer& p) { implicit_greeting(p, "* OK hi\r\n"); },
       {},
       "greeting=* OK hi"},
      {"a BYE greeting is not judged here",
       [](Peer& p) { implicit_greeting(p, "* BYE go away\r\n"); },
       {},
       "greeting=* BYE go away"},
      {"closed before the greeting", [](Peer& p) { p.tls(); }, {}, "error: connection closed"},
      {"STARTTLS advertised in small letters",
       [](Peer& p) {
         starttls_server(p, "* CAPABILITY IMAP4rev1 starttls\r\nF1 OK\r\n", "F2 OK Begin TLS\r\n");
       },
       starttls, "greeting=* OK plain hi before=IMAP4rev1 starttls"},
      {"STARTTLS not advertised",
       [](Peer& p) { starttls_server(p, "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nF1 OK\r\n", ""); },
       starttls, "error: STARTTLS not advertised"},
      {"STARTTLS refused",
       [](Peer& p) {
         starttls_server(p, "* CAPABILITY IMAP4rev1 STARTTLS\r\nF1 OK\r\n", "F2 NO not now\r\n");
       },
       starttls, "error: STARTTLS refused"},
      {"bytes after the STARTTLS answer",
       [](Peer& p) {
         starttls_server(p, "* CAPABILITY IMAP4rev1 STARTTLS\r\nF1 OK\r\n",
                         "F2 OK Begin TLS\r\n* OK injected\r\n");
       },
       starttls, "error: data after STARTTLS"},
      {"a test CA outside a test profile", [](Peer& p) { p.tls(); },
       [&](Config& c, uint16_t) { c.test_ca = ca; },
       "error: a test CA is for a test profile's loopback server only"},
      {"a test CA for a host that is no loopback host", [](Peer& p) { p.tls(); },
       [&](Config& c, uint16_t port) {
         c.test_profile = true;
         c.test_ca = ca;
         c.host = "mail.example.org";
         pin(c, port);
       },
       "error: a test CA is for a test profile's loopback server only"},
      {"a test CA for another loopback address is taken, the name still checked",
       [](Peer& p) { p.tls(); },
       [&](Config& c, uint16_t port) {
         c.test_profile = true;
         c.test_ca = ca;
         c.host = "127.0.0.2";
         pin(c, port);
       },
       "error: TLS failed"},
      {"a test CA for localhost in capitals", [](Peer& p) { implicit_greeting(p, "* OK hi\r\n"); },
       [&](Config& c, uint16_t) {
         c.test_profile = true;
         c.test_ca = ca;
         c.host = "LocalHost";
       },
       "greeting=* OK hi"},
      {"a test CA that cannot be read", [](Peer& p) { p.tls(); },
       [&](Config& c, uint16_t) {
         c.test_profile = true;
         c.test_ca = "/nonexistent/ca.pem";
       },
       "error: test CA unreadable"},
      {"a test CA file without a certificate", [](Peer& p) { p.tls(); },
       [&](Config& c, uint16_t) {
         c.test_profile = true;
         c.test_ca = junk;
       },
       "error: test CA unreadable"},
      {"a certificate for other names", [](Peer& p) { p.tls(); },
       [](Config& c, uint16_t port) {
         c.host = "imap.example.org";
         pin(c, port);
       },
       "error: TLS failed"},
      {"a host TLS cannot name", [](Peer& p) { p.tls(); },
       [](Config& c, uint16_t port) {
         c.host = "bad host!";
         pin(c, port);
       },
       "error: host name unusable for TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_with(c.play, c.adjust), c.want);
  }
}

TEST_F(ProbeOpen, ASilentServerTimesOut) {
  Limits limits;
  limits.greeting = std::chrono::milliseconds(200);
  EXPECT_EQ(open_with([](Peer& p) { p.tls() ? p.until_closed() : void(); }, {}, limits),
            "error: no greeting in 30 s");
}

TEST_F(ProbeOpen, NobodyListening) {
  Config c;
  c.host = "127.0.0.1";
  c.port = wire::testing::free_port();
  EXPECT_EQ(testing::run<std::string>(
                [&]() -> asio::awaitable<std::string> { co_return opened_text(co_await open(c)); }),
            "error: connect failed");
}

// Signs in on a fresh connection after STARTTLS and gives what the server
// saw over TLS, the first line first.
class ProbeSignIn : public ProbeOpen {
 protected:
  struct SignedIn {
    std::string outcome;
    std::vector<std::string> lines;
  };

  SignedIn sign_in_with(std::vector<std::string> caps, std::string answer, bool oauth,
                        std::string secret, bool literal = false) {
    SignedIn out;
    {
      ScriptedServers server(authority_.server_pem(), authority_.server_key(), {[&](Peer& p) {
                               p.send("* OK hi\r\n");
                               p.line();
                               p.send("* CAPABILITY IMAP4rev1 STARTTLS\r\nF1 OK\r\n");
                               p.line();
                               p.send("F2 OK go\r\n");
                               if (!p.tls()) return;
                               std::string first = p.line();
                               out.lines.push_back(first);
                               if (literal) {
                                 p.send("+ more\r\n");
                                 out.lines.push_back(p.exactly(3));
                                 out.lines.push_back(p.line());
                               } else if (first.find("XOAUTH2\r\n") != std::string::npos) {
                                 p.send("+ \r\n");
                                 out.lines.push_back(p.line());
                               }
                               p.send(answer);
                               p.until_closed();
                             }});
      Config c;
      c.host = "localhost";
      c.user = "alice";
      c.port = server.port();
      c.starttls = true;
      c.oauth = oauth;
      out.outcome = testing::run<std::string>([&]() -> asio::awaitable<std::string> {
        auto o = co_await open(c);
        if (!o) co_return "error: " + std::string(o.error());
        SignIn s = co_await sign_in(o->conn, c, secret, caps);
        if (std::holds_alternative<LoginDisabled>(s)) co_return "login disabled";
        if (const auto* f = std::get_if<Failed>(&s)) co_return "failed: " + std::string(f->message);
        co_return "answered: " + std::get<Answered>(s).resp.status;
      });
    }
    return out;
  }
};

TEST_F(ProbeSignIn, SendsTheRightCommand) {
  const std::string ir = xoauth2_response("alice", "tok");
  EXPECT_EQ(ir, base64(std::string("user=alice\x01"
                                   "auth=Bearer tok\x01\x01")));
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    bool oauth;
    std::string secret;
    bool literal;
    std::string outcome;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a password with a space and a quote",
       {"IMAP4rev1"},
       false,
       "p w\"d",
       false,
       "answered: OK in",
       {"F1 LOGIN \"alice\" \"p w\\\"d\"\r\n"}},
      {"a password with a letter beyond ASCII",
       {"IMAP4rev1"},
       false,
       "\xC3\xA9x",
       true,
       "answered: OK in",
       {"F1 LOGIN \"alice\" {3}\r\n", "\xC3\xA9x", "\r\n"}},
      {"LOGINDISABLED over TLS",
       {"IMAP4rev1", "LOGINDISABLED"},
       false,
       "secret",
       false,
       "login disabled",
       {}},
      {"XOAUTH2 with SASL-IR",
       {"IMAP4rev1", "SASL-IR", "AUTH=XOAUTH2"},
       true,
       "tok",
       false,
       "answered: OK in",
       {"F1 AUTHENTICATE XOAUTH2 " + ir + "\r\n"}},
      {"XOAUTH2 without SASL-IR",
       {"IMAP4rev1", "AUTH=XOAUTH2"},
       true,
       "tok",
       false,
       "answered: OK in",
       {"F1 AUTHENTICATE XOAUTH2\r\n", ir + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn s = sign_in_with(c.caps, "F1 OK in\r\n", c.oauth, c.secret, c.literal);
    EXPECT_EQ(s.outcome, c.outcome);
    if (!c.lines.empty()) {
      EXPECT_EQ(s.lines, c.lines);
    }
  }
}

}  // namespace
}  // namespace source_imap::facts
