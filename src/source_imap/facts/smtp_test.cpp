// The SMTP half of the probe against scripted SMTP servers over TLS with
// the tests' own authority: how each server words its refusal of a wrong
// secret, and the failures before AUTH. The IMAP half is skipped (no IMAP
// secret), so each probe makes only the SMTP connection.

#include "source_imap/smtp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "source_imap/facts/facts.hpp"
#include "source_imap/facts/testing.hpp"
#include "source_imap/wire/testing.hpp"

namespace source_imap::facts {
namespace {

using testing::Peer;
using testing::ScriptedServers;

const char* const kEhlo = "250-smtp.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN LOGIN\r\n";

std::optional<std::string> entry(const Report& r, std::string_view key) {
  for (const auto& [k, v] : r) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class ProbeSmtp : public ::testing::Test {
 protected:
  struct Seen {
    Report report;
    std::vector<std::string> lines;
  };

  // One probe whose SMTP server plays `script`.
  Seen probe(testing::Smtp script, const std::function<void(Config&, SmtpTarget&)>& adjust = {}) {
    Seen out;
    {
      ScriptedServers server(authority_.server_pem(), authority_.server_key(),
                             {[&script](Peer& p) { script.serve(p); }});
      Config imap;
      imap.host = "localhost";
      imap.user = "bob";
      imap.port = 993;
      SmtpTarget smtp;
      smtp.host = "localhost";
      smtp.user = "bob";
      smtp.port = server.port();
      smtp.starttls = !script.implicit;
      smtp.secret = ProbeSecret::of(orvel_core::SecretText("hunter2"));
      if (adjust) adjust(imap, smtp);
      out.report = testing::run<Report>([&]() {
        return provider_facts(imap, ProbeSecret::missing("no password stored"), smtp,
                              "example.org");
      });
    }
    out.lines = std::move(script.seen);
    return out;
  }

  orvel_testing::TestAuthority authority_;
};

TEST_F(ProbeSmtp, RecordsTheRefusalOfAWrongPassword) {
  testing::Smtp script{{{"EHLO", kEhlo},
                        {"AUTH", "535 5.7.8 Error: authentication failed: for bob@example.org\r\n"},
                        {"QUIT", "221 2.0.0 Bye\r\n"}}};
  Seen s = probe(script);
  EXPECT_EQ(entry(s.report, "smtp.host"), "localhost");
  EXPECT_EQ(entry(s.report, "smtp.tls"), "implicit");
  EXPECT_EQ(entry(s.report, "refusal.smtp.wrong_password"),
            "535 5.7.8 Error: authentication failed: for *@example.org");
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "EHLO [127.0.0.1]",
                         "AUTH PLAIN " + base64(std::string("\0bob\0hunter2x", 13)), "QUIT"}));
  EXPECT_EQ(s.report.back(), (std::pair<std::string, std::string>{"refusal.disabled_protocol",
                                                                  "unknown (no password stored)"}));
}

TEST_F(ProbeSmtp, WordsEveryOutcome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    bool implicit;
    bool oauth;
    std::string want;
    std::vector<std::string> lines;  // what the server saw; empty: not checked
  };
  const std::string starttls_ehlo = "250-smtp.test\r\n250-STARTTLS\r\n250 AUTH LOGIN XOAUTH2\r\n";
  const std::vector<Case> cases = {
      {"STARTTLS and LOGIN",
       {{"EHLO", starttls_ehlo},
        {"STARTTLS", "220 2.0.0 Ready\r\n<tls>"},
        {"AUTH", "334 VXNlcm5hbWU6\r\n"},
        {"<reply>", "334 UGFzc3dvcmQ6\r\n"},
        {"<reply2>", "535 5.7.8 no\r\n"},
        {"QUIT", "221 Bye\r\n"}},
       false,
       false,
       "535 5.7.8 no",
       {"EHLO [127.0.0.1]", "STARTTLS", "EHLO [127.0.0.1]", "AUTH LOGIN", base64("bob"),
        base64("hunter2x"), "QUIT"}},
      {"the sign-in taken",
       {{"EHLO", kEhlo},
        {"AUTH", "235-2.7.0 Authentication\r\n235 successful\r\n"},
        {"QUIT", "221 Bye\r\n"}},
       true,
       false,
       "235 2.7.0 Authentication successful (the sign-in was taken)",
       {}},
      {"XOAUTH2 with an error challenge",
       {{"EHLO", starttls_ehlo},
        {"STARTTLS", "220 2.0.0 Ready\r\n<tls>"},
        {"AUTH", "334 eyJzdGF0dXMiOiI0MDAifQ==\r\n"},
        {"<reply>", "535-5.7.8 Username and Password\r\n535 5.7.8 not accepted\r\n"},
        {"QUIT", "221 Bye\r\n"}},
       false,
       true,
       "535 5.7.8 Username and Password 5.7.8 not accepted",
       {"EHLO [127.0.0.1]", "STARTTLS", "EHLO [127.0.0.1]",
        "AUTH XOAUTH2 " + base64("user=bob\x01"
                                 "auth=Bearer " +
                                 std::string(kInvalidToken) + "\x01\x01"),
        "", "QUIT"}},
      {"no common mechanism",
       {{"EHLO", "250-smtp.test\r\n250 AUTH CRAM-MD5\r\n"}, {"QUIT", "221 Bye\r\n"}},
       true,
       false,
       "no reply code (no common sign-in mechanism)",
       {"EHLO [127.0.0.1]", "QUIT"}},
      {"a transient refusal",
       {{"EHLO", kEhlo}, {"AUTH", "454 4.7.0 Try again later\r\n"}},
       true,
       false,
       "454 4.7.0 Try again later",
       {}},
      {"bytes after the STARTTLS answer are not taken as the server's",
       {{"EHLO", starttls_ehlo}, {"STARTTLS", "220 2.0.0 Ready\r\n250 AUTH PLAIN\r\n<tls>"}},
       false,
       false,
       "not seen (Uncertain)",
       {"EHLO [127.0.0.1]", "STARTTLS"}},
      {"STARTTLS not offered",
       {{"EHLO", kEhlo}},
       false,
       false,
       "not seen (Refused)",
       {"EHLO [127.0.0.1]"}},
      {"closed at EHLO", {{"EHLO", "<close>"}}, true, false, "not seen (Uncertain)", {}},
      {"a greeting that refuses",
       {{"<greeting>", "554 5.3.2 busy\r\n"}},
       true,
       false,
       "not seen (Refused)",
       {}},
      {"not SMTP at all",
       {{"<greeting>", "* OK IMAP4rev1 ready\r\n"}},
       true,
       false,
       "not seen (Uncertain)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Smtp script{c.answers, c.implicit};
    Seen s = probe(script, [&](Config& imap, SmtpTarget&) { imap.oauth = c.oauth; });
    EXPECT_EQ(entry(s.report, "refusal.smtp.wrong_password"), c.want);
    if (!c.lines.empty()) {
      EXPECT_EQ(s.lines, c.lines);
    }
    for (const auto& [k, v] : s.report) EXPECT_EQ(v.find("hunter2"), std::string::npos) << k;
  }
}

TEST_F(ProbeSmtp, SettingsThatNeverReachTheNetwork) {
  struct Case {
    const char* name;
    std::function<void(Config&, SmtpTarget&)> adjust;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a test profile's host that is not loopback",
       [](Config& i, SmtpTarget& s) {
         i.test_profile = true;
         s.host = "mail.example.org";
       },
       "not tried (Unsupported)"},
      {"a test CA outside a test profile",
       [](Config& i, SmtpTarget&) { i.test_ca = "/nonexistent/ca.pem"; },
       "not tried (Unsupported)"},
      {"an unreadable test CA",
       [](Config& i, SmtpTarget&) {
         i.test_profile = true;
         i.test_ca = "/nonexistent/ca.pem";
       },
       "not tried (Tls)"},
      {"a host with a space", [](Config&, SmtpTarget& s) { s.host = "smtp example"; },
       "not tried (Unsupported)"},
      {"no SMTP password",
       [](Config&, SmtpTarget& s) { s.secret = ProbeSecret::missing("no SMTP password"); },
       "not tried (no SMTP password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Smtp script{{{"EHLO", kEhlo}}};
    Seen s = probe(script, c.adjust);
    EXPECT_EQ(entry(s.report, "refusal.smtp.wrong_password"), c.want);
    EXPECT_TRUE(s.lines.empty());
  }
}

TEST_F(ProbeSmtp, ConnectionFailuresAreClassified) {
  // A certificate for other names: the pinned address is reached, the host
  // as written is verified.
  testing::Smtp script{{{"EHLO", kEhlo}}};
  Seen s = probe(script, [](Config&, SmtpTarget& t) {
    t.host = "smtp.example.org";
    t.pinned = boost::asio::ip::make_address("127.0.0.1");
  });
  EXPECT_EQ(entry(s.report, "refusal.smtp.wrong_password"), "not seen (Tls)");

  // Nobody listens on a port just freed.
  SmtpTarget smtp;
  smtp.host = "127.0.0.1";
  smtp.user = "bob";
  smtp.port = wire::testing::free_port();
  smtp.secret = ProbeSecret::of(orvel_core::SecretText("hunter2"));
  Config imap;
  imap.host = "localhost";
  const Report r = testing::run<Report>(
      [&]() { return provider_facts(imap, ProbeSecret::missing("none"), smtp, ""); });
  EXPECT_EQ(entry(r, "refusal.smtp.wrong_password"), "not seen (NotSent)");
}

}  // namespace
}  // namespace source_imap::facts
