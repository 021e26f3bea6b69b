// The probe against scripted IMAP servers over TLS with the tests' own
// authority, for what a real server does not say: odd wordings, refusals,
// a stalled answer, a server that takes the wrong password. Each probe
// opens two connections: the session, then the wrong-password sign-in.

#include "source_imap/facts/facts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/facts/testing.hpp"

namespace source_imap::facts {
namespace {

namespace asio = boost::asio;
using testing::Imap;
using testing::Peer;
using testing::ScriptedServers;

constexpr const char* kCaps =
    "* CAPABILITY IMAP4rev1 SASL-IR SPECIAL-USE MOVE UIDPLUS UNSELECT\r\n$T OK\r\n";
constexpr const char* kGreeting =
    "* OK [CAPABILITY IMAP4rev1] ready for Alice@Example.ORG, not bob@other.net\r\n";

std::map<std::string, std::string> good_server() {
  return {
      {"CAPABILITY", kCaps},
      {"LOGIN", "$T OK Logged in\r\n"},
      {"AUTHENTICATE", "$T OK Logged in\r\n"},
      {"LIST",
       "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent "
       "Items\"\r\n"
       "* LIST odd\r\n$T OK List completed\r\n"},
      {"SELECT", "* 3 EXISTS\r\n$T OK [READ-WRITE] Select completed\r\n"},
      {"UID", "$T OK No messages\r\n"},
      {"UNSELECT", "$T OK Unselect completed\r\n"},
      {"LOGOUT", "* BYE Logging out\r\n$T OK Logout completed\r\n"},
  };
}

std::map<std::string, std::string> refusing_server() {
  auto a = good_server();
  a["LOGIN"] = "$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
  return a;
}

// What the two scripted connections of one probe saw.
struct Probed {
  Report report;
  std::vector<std::string> session;
  std::vector<std::string> refusal;
  int connections = 0;
};

class ProbeScripted : public ::testing::Test {
 protected:
  Config config(uint16_t port) const {
    Config c;
    c.host = "localhost";
    c.user = "alice";
    c.port = port;
    return c;
  }

  Probed probe(std::map<std::string, std::string> session,
               std::map<std::string, std::string> refusal,
               const std::function<void(Config&)>& adjust = {},
               const ProbeSecret& secret = ProbeSecret::of(orvel_core::SecretText("secret")),
               Limits limits = {}) {
    Imap first{std::move(session), {}};
    Imap second{std::move(refusal), {}};
    Probed out;
    {
      const auto play = [](Imap& imap) {
        return [&imap](Peer& p) {
          if (!p.tls()) return;
          p.send(kGreeting);
          imap.serve(p);
        };
      };
      ScriptedServers server(authority_.server_pem(), authority_.server_key(),
                             {play(first), play(second)});
      Config c = config(server.port());
      if (adjust) adjust(c);
      out.report = testing::run<Report>(
          [&]() { return provider_facts(c, secret, std::nullopt, "Example.org", limits); });
      out.connections = server.played();
    }
    out.session = std::move(first.seen);
    out.refusal = std::move(second.seen);
    return out;
  }

  orvel_testing::TestAuthority authority_;
};

std::optional<std::string> value(const Report& r, std::string_view key) {
  for (const auto& [k, v] : r) {
    if (k == key) return v;
  }
  return std::nullopt;
}

TEST_F(ProbeScripted, ACompletedSessionGivesEveryKeyInOrder) {
  Probed p = probe(good_server(), refusing_server());
  ASSERT_TRUE(authority_.ok());
  const std::string port = value(p.report, "imap.port").value_or("?");
  const Report want = {
      {"imap.host", "localhost"},
      {"imap.port", port},
      {"imap.tls", "implicit"},
      {"imap.auth", "login"},
      {"imap.greeting", "* OK [CAPABILITY IMAP4rev1] ready for *@example.org, not <address>"},
      {"imap.capability.before_login", "IMAP4rev1 SASL-IR SPECIAL-USE MOVE UIDPLUS UNSELECT"},
      {"imap.login", "OK Logged in"},
      {"imap.capability.after_login", "IMAP4rev1 SASL-IR SPECIAL-USE MOVE UIDPLUS UNSELECT"},
      {"list.command", "LIST \"\" \"*\" RETURN (SPECIAL-USE)"},
      {"list.result", "OK List completed"},
      {"folders", "2"},
      {"folder.1", "\"INBOX\" attributes=(\\HasNoChildren) delimiter=/"},
      {"folder.2", "\"Sent Items\" attributes=(\\HasNoChildren \\Sent) delimiter=/"},
      {"appendlimit", "not said"},
      {"select.inbox", "OK [READ-WRITE] Select completed"},
      {"move.uid_move_absent", "OK No messages (sent: UID MOVE 4294967295 INBOX)"},
      {"uidplus.uid_expunge_absent", "OK No messages (sent: UID EXPUNGE 4294967295)"},
      {"unselect", "OK Unselect completed"},
      {"logout", "OK Logout completed"},
      {"refusal.imap.wrong_password", "NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"refusal.smtp.wrong_password", "not tried (no SMTP settings)"},
      {"refusal.disabled_protocol", "not seen"},
  };
  EXPECT_EQ(p.report, want);
  EXPECT_EQ(p.session,
            (std::vector<std::string>{"F1 CAPABILITY", "F2 LOGIN \"alice\" \"secret\"",
                                      "F3 CAPABILITY", "F4 LIST \"\" \"*\" RETURN (SPECIAL-USE)",
                                      "F5 SELECT INBOX", "F6 UID MOVE 4294967295 INBOX",
                                      "F7 UID EXPUNGE 4294967295", "F8 UNSELECT", "F9 LOGOUT"}));
  EXPECT_EQ(p.refusal, (std::vector<std::string>{"F1 CAPABILITY", "F2 LOGIN \"alice\" \"secretx\"",
                                                 "F3 LOGOUT"}));
}

TEST_F(ProbeScripted, ReportsWhatEachServerSays) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> session;              // changes to the good server
    std::map<std::string, std::string> refusal;              // changes to the refusing one
    std::map<std::string, std::optional<std::string>> want;  // none: the key is absent
    std::vector<std::string> not_sent;                       // command words the session never sent
  };
  const std::string caps_without = "* CAPABILITY IMAP4rev1\r\n$T OK\r\n";
  const std::vector<Case> cases = {
      {"the SPECIAL-USE form refused",
       {{"LIST \"\" \"*\" RETURN (SPECIAL-USE)", "$T BAD unknown option\r\n"},
        {"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n$T OK plain\r\n"}},
       {},
       {{"list.result", "BAD unknown option"},
        {"list.plain_result", "OK plain"},
        {"folders", "1"},
        {"folder.1", "\"INBOX\" attributes=() delimiter=/"}},
       {}},
      {"APPENDLIMIT with a number",
       {{"CAPABILITY", "* CAPABILITY IMAP4rev1 APPENDLIMIT=35651584 APPENDLIMIT\r\n$T OK\r\n"}},
       {},
       {{"appendlimit", "35651584 (capability: every mailbox)"},
        {"unselect", "not advertised (left selected: LOGOUT doesn't expunge, CLOSE would)"},
        {"move.uid_move_absent", "not advertised"},
        {"uidplus.uid_expunge_absent", "not advertised"},
        {"list.command", "LIST \"\" \"*\""}},
       {"STATUS", "UID", "UNSELECT"}},
      {"bare APPENDLIMIT asks INBOX and the Sent folder",
       {{"CAPABILITY", "* CAPABILITY IMAP4rev1 SPECIAL-USE APPENDLIMIT\r\n$T OK\r\n"},
        {"STATUS \"INBOX\" (APPENDLIMIT)", "* STATUS INBOX (APPENDLIMIT 1000)\r\n$T OK done\r\n"},
        {"STATUS \"Sent Items\" (APPENDLIMIT)", "$T NO no such thing\r\n"}},
       {},
       {{"appendlimit", std::nullopt},
        {"appendlimit.INBOX", "(APPENDLIMIT 1000)"},
        {"appendlimit.Sent Items", "NO no such thing"}},
       {}},
      {"a Sent folder named with an address is masked in its key too",
       {{"CAPABILITY", "* CAPABILITY IMAP4rev1 APPENDLIMIT\r\n$T OK\r\n"},
        {"LIST", "* LIST (\\Sent) \"/\" \"Sent Alice@Example.org\"\r\n$T OK\r\n"},
        {"STATUS \"Sent Alice@Example.org\" (APPENDLIMIT)", "$T NO none\r\n"}},
       {},
       {{"folder.1", "\"Sent *@example.org\" attributes=(\\Sent) delimiter=/"},
        {"appendlimit.Sent *@example.org", "NO none"}},
       {}},
      {"SELECT refused",
       {{"SELECT", "$T NO no mailbox\r\n"}},
       {},
       {{"select.inbox", "NO no mailbox"},
        {"move.uid_move_absent", "not tried (SELECT refused)"},
        {"uidplus.uid_expunge_absent", "not tried (SELECT refused)"},
        {"unselect", std::nullopt},
        {"logout", "OK Logout completed"}},
       {"UID", "UNSELECT"}},
      {"LOGOUT answered by BYE and a close",
       {{"LOGOUT", "* BYE going\r\n<close>"}},
       {},
       {{"logout", "connection closed"}, {"refusal.disabled_protocol", "not seen"}},
       {}},
      {"the real password refused",
       {{"LOGIN", "$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}},
       {},
       {{"imap.login", "NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"imap.capability.after_login", std::nullopt},
        {"refusal.disabled_protocol", "NO [AUTHENTICATIONFAILED] Authentication failed."}},
       {"LOGOUT", "LIST"}},
      {"LOGINDISABLED",
       {{"CAPABILITY", "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n$T OK\r\n"}},
       {{"CAPABILITY", "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n$T OK\r\n"}},
       {{"imap.login", "not tried (LOGINDISABLED advertised)"},
        {"refusal.imap.wrong_password", "not seen (LOGINDISABLED advertised)"},
        {"refusal.disabled_protocol", "LOGINDISABLED advertised"}},
       {"LOGIN", "LOGOUT"}},
      {"the wrong password taken",
       {},
       {{"LOGIN", "$T OK welcome anyway\r\n"}},
       {{"refusal.imap.wrong_password", "OK welcome anyway (the wrong password was taken)"}},
       {}},
      {"a status answer naming an address",
       {{"SELECT", "$T NO INBOX of ALICE@example.org is locked by carol@elsewhere.example\r\n"}},
       {},
       {{"select.inbox", "NO INBOX of *@example.org is locked by <address>"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = good_server();
    for (const auto& [k, v] : c.session) session[k] = v;
    auto refusal = refusing_server();
    for (const auto& [k, v] : c.refusal) refusal[k] = v;
    Probed p = probe(session, refusal);
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      EXPECT_EQ(value(p.report, key), want);
    }
    for (const auto& [k, v] : p.report) {
      EXPECT_EQ(orvel_text::ascii_lower(k + "=" + v).find("alice@"), std::string::npos)
          << k << "=" << v;
    }
    for (const auto& word : c.not_sent) {
      for (const auto& line : p.session)
        EXPECT_EQ(line.find(" " + word), std::string::npos) << line;
    }
  }
}

TEST_F(ProbeScripted, AStallEndsTheSessionButNotTheProbe) {
  auto session = good_server();
  session["SELECT"] = "<stall>";
  Limits limits;
  limits.command = std::chrono::milliseconds(300);
  Probed p = probe(session, refusing_server(), {},
                   ProbeSecret::of(orvel_core::SecretText("secret")), limits);
  EXPECT_EQ(value(p.report, "imap.failed"), "no answer in 30 s");
  EXPECT_EQ(value(p.report, "select.inbox"), std::nullopt);
  EXPECT_EQ(value(p.report, "logout"), std::nullopt);
  EXPECT_EQ(value(p.report, "refusal.imap.wrong_password"),
            "NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(value(p.report, "refusal.disabled_protocol"),
            "unknown (sign-in not reached: no answer in 30 s)");
  EXPECT_EQ(p.report.back().first, "refusal.disabled_protocol");
}

TEST_F(ProbeScripted, WithoutASecretNoConnectionIsMade) {
  Probed p =
      probe(good_server(), refusing_server(), {}, ProbeSecret::missing("no password stored"));
  const Report want = {
      {"imap.host", "localhost"},
      {"imap.port", value(p.report, "imap.port").value_or("?")},
      {"imap.tls", "implicit"},
      {"imap.auth", "login"},
      {"imap.login", "not tried (no password stored)"},
      {"refusal.imap.wrong_password", "not tried (no password stored)"},
      {"refusal.smtp.wrong_password", "not tried (no SMTP settings)"},
      {"refusal.disabled_protocol", "unknown (no password stored)"},
  };
  EXPECT_EQ(p.report, want);
  EXPECT_EQ(p.connections, 0);
}

TEST_F(ProbeScripted, SignsInWithXoauth2AndKeepsTheChallenge) {
  const std::string error =
      R"({"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"})";
  auto session = good_server();
  session["CAPABILITY"] = "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n$T OK\r\n";
  auto refusal = session;
  // Without SASL-IR the initial response waits for the go-ahead; an error
  // challenge is answered with an empty line.
  session["AUTHENTICATE"] = "+ \r\n";
  session["<reply>"] = "$T OK signed in\r\n";
  refusal["AUTHENTICATE"] = "+ \r\n";
  refusal["<reply>"] = "+ " + base64(error) + "\r\n";
  refusal["<reply2>"] = "$T NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
  Probed p = probe(
      session, refusal, [](Config& c) { c.oauth = true; },
      ProbeSecret::of(orvel_core::SecretText("tok-1")));
  EXPECT_EQ(value(p.report, "imap.auth"), "xoauth2");
  EXPECT_EQ(value(p.report, "imap.login"), "OK signed in");
  EXPECT_EQ(value(p.report, "refusal.imap.wrong_password"),
            "NO [AUTHENTICATIONFAILED] Invalid credentials");
  EXPECT_EQ(value(p.report, "refusal.imap.wrong_password.challenge"), error);
  ASSERT_GE(p.session.size(), 3u);
  EXPECT_EQ(p.session[1], "F2 AUTHENTICATE XOAUTH2");
  EXPECT_EQ(p.session[2], base64(std::string("user=alice\x01"
                                             "auth=Bearer tok-1\x01\x01")));
  ASSERT_GE(p.refusal.size(), 5u);
  EXPECT_EQ(p.refusal[1], "F2 AUTHENTICATE XOAUTH2");
  EXPECT_EQ(p.refusal[2], base64(std::string("user=alice\x01"
                                             "auth=Bearer ") +
                                 std::string(kInvalidToken) + "\x01\x01"));
  EXPECT_EQ(p.refusal[3], "");
  EXPECT_EQ(p.refusal[4], "F3 LOGOUT");
}

TEST_F(ProbeScripted, AQuotedPasswordIsEscaped) {
  Probed p = probe(good_server(), refusing_server(), {},
                   ProbeSecret::of(orvel_core::SecretText("se cr\"et")));
  ASSERT_GE(p.session.size(), 2u);
  EXPECT_EQ(p.session[1], "F2 LOGIN \"alice\" \"se cr\\\"et\"");
  for (const auto& [k, v] : p.report) EXPECT_EQ(v.find("se cr"), std::string::npos) << k;
}

}  // namespace
}  // namespace source_imap::facts

namespace source_imap::facts {
namespace {

TEST_F(ProbeScripted, AnOAuthAccountWithoutATokenStillTriesAWrongOne) {
  auto refusal = good_server();
  refusal["CAPABILITY"] = "* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\n$T OK\r\n";
  refusal["AUTHENTICATE"] = "$T NO [AUTHENTICATIONFAILED] Invalid token\r\n";
  // Only the wrong-token check connects: it gets the first script.
  Probed p = probe(
      refusal, good_server(), [](Config& c) { c.oauth = true; }, ProbeSecret::missing("no token"));
  EXPECT_EQ(value(p.report, "imap.login"), "not tried (no token)");
  EXPECT_EQ(value(p.report, "refusal.imap.wrong_password"),
            "NO [AUTHENTICATIONFAILED] Invalid token");
  EXPECT_EQ(value(p.report, "refusal.disabled_protocol"), "unknown (no token)");
  EXPECT_EQ(p.connections, 1);
  ASSERT_GE(p.session.size(), 2u);
  EXPECT_EQ(p.session[1],
            "F2 AUTHENTICATE XOAUTH2 " + base64("user=alice\x01"
                                                "auth=Bearer " +
                                                std::string(kInvalidToken) + "\x01\x01"));
}

}  // namespace
}  // namespace source_imap::facts
