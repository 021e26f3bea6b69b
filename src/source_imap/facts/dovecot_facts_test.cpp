// The probe against a real Dovecot on loopback, over implicit TLS and
// STARTTLS, with LOGIN and with XOAUTH2 and the server's bearer token. A
// folder named with the account's address is made first through imaplib,
// so the report must mask it (the address is at a dotless domain: the
// server's folder layout keeps dots out of names).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "orvel_text/ascii.hpp"
#include "source_imap/facts/facts.hpp"
#include "source_imap/facts/testing.hpp"

namespace source_imap::facts {
namespace {

std::optional<std::string> at_key(const Report& r, std::string_view key) {
  for (const auto& [k, v] : r) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool begins(const std::optional<std::string>& v, std::string_view prefix) {
  return v && v->starts_with(prefix);
}

std::size_t lower_find(std::string_view s, std::string_view what) {
  return orvel_text::ascii_lower(s).find(what);
}

class ProbeDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
    const std::string make_folder =
        "import imaplib, ssl, sys\n"
        "m = imaplib.IMAP4_SSL('localhost', int(sys.argv[2]), "
        "ssl_context=ssl.create_default_context(cafile=sys.argv[1]))\n"
        "m.login('alice', 'secret')\n"
        "typ, _ = m.create('\"Team Alice@LocalHost\"')\n"
        "m.logout()\n"
        "sys.exit(0 if typ == 'OK' else 1)\n";
    ASSERT_EQ(orvel_testing::run_program({"python3", "-c", make_folder, dovecot_.ca_pem().string(),
                                          std::to_string(dovecot_.imaps_port())})
                  .status,
              0);
  }

  Config config(bool starttls, bool oauth) const {
    Config c;
    c.host = "localhost";
    c.user = "alice";
    c.starttls = starttls;
    c.oauth = oauth;
    c.port = starttls ? dovecot_.imap_port() : dovecot_.imaps_port();
    return c;
  }

  static Report probe(const Config& c, std::string secret) {
    return testing::run<Report>([&]() {
      return provider_facts(c, ProbeSecret::of(orvel_core::SecretText(secret)), std::nullopt,
                            "localhost");
    });
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(ProbeDovecot, WalksTheServer) {
  struct Case {
    const char* name;
    bool starttls;
    bool oauth;
    bool test_ca;  // trust the authority through the account's own test CA file
  };
  const std::vector<Case> cases = {
      {"implicit TLS, LOGIN", false, false, false},
      {"STARTTLS, LOGIN", true, false, false},
      {"implicit TLS, XOAUTH2", false, true, false},
      {"STARTTLS, XOAUTH2, a test profile's CA", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config(c.starttls, c.oauth);
    if (c.test_ca) {
      cfg.test_profile = true;
      cfg.test_ca = dovecot_.ca_pem();
    }
    const std::string secret = c.oauth ? "token-alice" : "secret";
    const Report r = probe(cfg, secret);

    EXPECT_EQ(at_key(r, "imap.tls"), c.starttls ? "starttls" : "implicit");
    EXPECT_EQ(at_key(r, "imap.auth"), c.oauth ? "xoauth2" : "login");
    EXPECT_TRUE(begins(at_key(r, "imap.greeting"), "* OK"))
        << at_key(r, "imap.greeting").value_or("none");
    EXPECT_EQ(at_key(r, "imap.capability.before_starttls").has_value(), c.starttls);
    if (c.starttls) {
      EXPECT_NE(at_key(r, "imap.capability.before_starttls")->find("STARTTLS"), std::string::npos);
    }
    EXPECT_NE(at_key(r, "imap.capability.before_login").value_or("").find("AUTH=XOAUTH2"),
              std::string::npos);
    EXPECT_TRUE(begins(at_key(r, "imap.login"), "OK")) << at_key(r, "imap.login").value_or("none");
    EXPECT_NE(at_key(r, "imap.capability.after_login").value_or("").find("SPECIAL-USE"),
              std::string::npos);
    EXPECT_EQ(at_key(r, "list.command"), "LIST \"\" \"*\" RETURN (SPECIAL-USE)");
    EXPECT_TRUE(begins(at_key(r, "list.result"), "OK"));
    EXPECT_EQ(at_key(r, "list.plain_result"), std::nullopt);
    std::vector<std::string> folders;
    for (const auto& [k, v] : r) {
      if (k.starts_with("folder.")) folders.push_back(v);
    }
    EXPECT_EQ(at_key(r, "folders"), std::to_string(folders.size()));
    const auto folder = [&](std::string_view start) {
      for (const auto& f : folders) {
        if (f.starts_with(start)) return f;
      }
      return std::string("none");
    };
    EXPECT_NE(folder("\"Sent\" attributes=(").find("\\Sent"), std::string::npos)
        << folder("\"Sent\"");
    EXPECT_TRUE(folder("\"INBOX\" attributes=(").ends_with(" delimiter=/"));
    EXPECT_NE(folder("\"Team *@localhost\" attributes=("), "none");
    EXPECT_TRUE(at_key(r, "appendlimit") || at_key(r, "appendlimit.INBOX"));
    EXPECT_TRUE(begins(at_key(r, "select.inbox"), "OK"));
    EXPECT_TRUE(begins(at_key(r, "move.uid_move_absent"), "OK"));
    EXPECT_TRUE(at_key(r, "move.uid_move_absent")
                    .value_or("")
                    .ends_with(" (sent: UID MOVE 4294967295 INBOX)"));
    EXPECT_TRUE(begins(at_key(r, "uidplus.uid_expunge_absent"), "OK"));
    EXPECT_TRUE(at_key(r, "uidplus.uid_expunge_absent")
                    .value_or("")
                    .ends_with(" (sent: UID EXPUNGE 4294967295)"));
    EXPECT_TRUE(begins(at_key(r, "unselect"), "OK"));
    EXPECT_TRUE(begins(at_key(r, "logout"), "OK"));
    EXPECT_EQ(at_key(r, "imap.failed"), std::nullopt);
    const auto refusal = at_key(r, "refusal.imap.wrong_password");
    EXPECT_TRUE(begins(refusal, "NO")) << refusal.value_or("none");
    EXPECT_NE(refusal.value_or("").find("AUTHENTICATIONFAILED"), std::string::npos);
    EXPECT_EQ(at_key(r, "refusal.smtp.wrong_password"), "not tried (no SMTP settings)");
    EXPECT_EQ(at_key(r, "refusal.disabled_protocol"), "not seen");
    for (const auto& [k, v] : r) {
      EXPECT_EQ(v.find(secret), std::string::npos) << k;
      EXPECT_EQ(lower_find(v, "alice@"), std::string::npos) << k << "=" << v;
    }
  }
}

TEST_F(ProbeDovecot, AWrongRealPasswordEndsTheSessionAtSignIn) {
  const Report r = probe(config(false, false), "not-the-password");
  const auto login = at_key(r, "imap.login");
  EXPECT_TRUE(begins(login, "NO")) << login.value_or("none");
  EXPECT_EQ(at_key(r, "imap.capability.after_login"), std::nullopt);
  EXPECT_EQ(at_key(r, "logout"), std::nullopt);
  EXPECT_EQ(at_key(r, "refusal.disabled_protocol"), login);
  EXPECT_TRUE(begins(at_key(r, "refusal.imap.wrong_password"), "NO"));
}

TEST_F(ProbeDovecot, TheHostIsVerifiedAsWritten) {
  Config c = config(false, false);
  c.host = "LocalHost";  // reached at 127.0.0.1, verified as written
  EXPECT_TRUE(begins(at_key(probe(c, "secret"), "imap.login"), "OK"));
  c.host = "imap.example.org";  // the certificate does not name it
  c.pinned = {{boost::asio::ip::make_address(dovecot_.host()), dovecot_.imaps_port()}};
  const Report r = probe(c, "secret");
  EXPECT_EQ(at_key(r, "imap.failed"), "TLS failed");
  EXPECT_EQ(at_key(r, "refusal.imap.wrong_password"), "not seen (TLS failed)");
}

}  // namespace
}  // namespace source_imap::facts
