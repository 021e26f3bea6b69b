// Opening connections and the command exchange against a real Dovecot on
// loopback: LOGIN and XOAUTH2 over implicit TLS and after STARTTLS, refused
// passwords and tokens, the capability list after sign-in, the host name
// checked against the certificate, and a whole session from connect to
// LOGOUT. The mail is put there through imaplib, not through the code under test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_imap/config.hpp"
#include "source_imap/wire/open_testing.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire {
namespace {

namespace asio = boost::asio;


std::string message(int n) {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.org\r\nSubject: Note " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@example.com>\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

class DovecotWire : public ::testing::Test {
 protected:
  // The server's implicit-TLS port (or its STARTTLS port), as an account
  // would name it: the host name as written, trusted through the tests'
  // authority as the platform's store.
  Config settings(std::string user, bool starttls = false) const {
    Config c;
    c.host = "localhost";
    c.user = std::move(user);
    c.port = starttls ? dovecot_.imap_port() : dovecot_.imaps_port();
    c.starttls = starttls;
    return c;
  }

  // Runs `body` on a connection signed in as `user`.
  void with_wire(const Config& c, std::string_view secret, std::function<asio::awaitable<void>(Wire&)> body) {
    bool ran = false;
    const bool ended = testing::connect_then(c, secret, [&](Wire::Opening& opened) -> asio::awaitable<void> {
      EXPECT_TRUE(opened) << testing::failure_name(opened.error());
      if (!opened) co_return;
      co_await body(opened->wire);
      ran = true;
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ran);
  }

  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

TEST_F(DovecotWire, SignsInExaminesSearchesAndFetches) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  std::vector<uint32_t> put;
  for (int n = 1; n <= 3; ++n) {
    auto uid = dovecot_.put("alice", "INBOX", message(n), n == 2 ? std::vector<std::string>{"\\Seen"}
                                                                 : std::vector<std::string>{});
    ASSERT_TRUE(uid);
    put.push_back(*uid);
  }
  with_wire(settings("alice"), "secret", [&](Wire& wire) -> asio::awaitable<void> {
    auto examine = co_await wire.command(*CommandBody::examine("INBOX"));
    EXPECT_TRUE(examine) << testing::failure_name(examine.error());
    if (examine) {
      bool exists = false;
      for (const Data& d : examine->data)
        if (d.kind == Data::Kind::Exists) exists = d.number == 3;
      EXPECT_TRUE(exists);
      bool validity = false;
      for (const Code& c : examine->codes) validity = validity || (c.name == "UIDVALIDITY" && c.number());
      EXPECT_TRUE(validity);
    }

    auto search = co_await wire.query("UID SEARCH ALL");
    EXPECT_TRUE(search) << testing::failure_name(search.error());
    if (search) {
      auto uids = std::move(*search).uids();
      EXPECT_TRUE(uids);
      if (uids) {
        EXPECT_EQ(*uids, put);
      }
    }

    auto fetch = co_await wire.query("UID FETCH 1:* (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])");
    EXPECT_TRUE(fetch) << testing::failure_name(fetch.error());
    if (fetch) {
      EXPECT_EQ(fetch->data.size(), 3u);
      for (const Data& d : fetch->data) {
        EXPECT_EQ(d.kind, Data::Kind::Fetch);
        std::vector<std::string> names;
        for (const FetchItem& item : d.items) names.push_back(item.name);
        EXPECT_NE(std::find(names.begin(), names.end(), "BODYSTRUCTURE"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "BODY[HEADER]"), names.end());
      }
    }
    co_await wire.logout();
  });
}

TEST_F(DovecotWire, SignInOutcomes) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    const char* name;
    bool starttls;
    bool oauth;
    std::string user;
    std::string secret;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"LOGIN over implicit TLS", false, false, "alice", "secret", "signed in"},
      {"LOGIN after STARTTLS", true, false, "bob", "hunter2", "signed in"},
      {"XOAUTH2 over implicit TLS", false, true, "alice", "token-alice", "signed in"},
      {"XOAUTH2 after STARTTLS", true, true, "bob", "token-bob", "signed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config s = settings(c.user, c.starttls);
    s.oauth = c.oauth;
    testing::connect_then(s, c.secret, [&](Wire::Opening& opened) -> asio::awaitable<void> {
      EXPECT_EQ(testing::outcome_name(opened), c.outcome);
      if (!opened) co_return;
      // The list of a signed-in session: no more sign-in mechanisms, and
      // the extensions only announced after sign-in.
      const Capabilities& caps = opened->capabilities;
      EXPECT_NE(std::find(caps.begin(), caps.end(), "IMAP4REV1"), caps.end());
      EXPECT_NE(std::find(caps.begin(), caps.end(), "IDLE"), caps.end());
      EXPECT_EQ(std::find(caps.begin(), caps.end(), "STARTTLS"), caps.end());
      for (const std::string& cap : caps) {
        EXPECT_NE(cap.rfind("AUTH=", 0), 0u) << cap;
        EXPECT_EQ(cap.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << cap;
      }
      co_await opened->wire.logout();
    });
  }
}

// Apart from the sign-ins that succeed: Dovecot delays each further failed
// sign-in from one address longer, and each test has a server of its own.
TEST_F(DovecotWire, RefusedSignIns) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    const char* name;
    bool starttls;
    bool oauth;
    std::string secret;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"wrong password", false, false, "wrong", "Authorization"},
      {"wrong password after STARTTLS", true, false, "wrong", "Authorization"},
      {"wrong token", false, true, "token-bob", "Provider:msImapRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config s = settings("alice", c.starttls);
    s.oauth = c.oauth;
    EXPECT_EQ(testing::connect_outcome(s, c.secret), c.outcome);
  }
}

TEST_F(DovecotWire, ATokenIsNoPassword) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  EXPECT_EQ(testing::connect_outcome(settings("alice"), "token-alice"), "Authorization");
}

TEST_F(DovecotWire, TheCertificateMustNameTheHost) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    const char* name;
    std::string host;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a name the certificate carries", "localhost", "signed in"},
      {"the address the certificate carries", "127.0.0.1", "signed in"},
      {"a name it does not carry", "imap.example.org", "Tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config s = settings("alice");
    s.host = c.host;
    s.pinned = {{asio::ip::make_address(dovecot_.host()), dovecot_.imaps_port()}};
    EXPECT_EQ(testing::connect_outcome(s, "secret"), c.outcome);
  }
}

TEST_F(DovecotWire, TheTestCaIsTheOnlyAnchorOnATestProfile) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  // The platform's store knows another authority only.
  orvel_testing::TempDir other("orvel-other-ca");
  ASSERT_EQ(orvel_testing::run_program({"bash", (orvel_testing::source_root() / "tests/servers/ca.sh").string(),
                                        other.path().string()})
                .status,
            0);
  const std::string trusted = authority_.ca_pem().string();
  ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
  Config s = settings("alice");
  s.host = "LOCALHOST";
  EXPECT_EQ(testing::connect_outcome(s, "secret"), "Tls");
  s.test_ca = authority_.ca_pem();
  s.test_profile = true;
  EXPECT_EQ(testing::connect_outcome(s, "secret"), "signed in");
  s.test_ca = other / "ca.pem";
  EXPECT_EQ(testing::connect_outcome(s, "secret"), "Tls");
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
}

}  // namespace
}  // namespace source_imap::wire
