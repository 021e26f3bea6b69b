#include "orvel_testing/servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvel_testing {
namespace {

TEST(TestServers, DovecotTakesMailAddedBehindTheProgramsBack) {
  TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), authority.ca_pem().string());

  Dovecot dovecot(&authority);
  ASSERT_TRUE(dovecot.ok()) << dovecot.error();
  EXPECT_NE(dovecot.imaps_port(), dovecot.imap_port());
  ASSERT_EQ(dovecot.users().size(), 2u);
  EXPECT_EQ(dovecot.users()[0].name, "alice");
  // The server's certificate comes from the process's authority.
  EXPECT_EQ(run_program({"openssl", "verify", "-CAfile", authority.ca_pem().string(),
                         (dovecot.dir() / "tls" / "server.pem").string()})
                .status,
            0);

  const auto first = dovecot.put(
      "alice", "INBOX", "Subject: First\r\nFrom: a@example.com\r\n\r\nOne.\r\n", {"\\Seen"});
  const auto second = dovecot.put("alice", "INBOX", "Subject: Second\r\n\r\nTwo.\r\n");
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_TRUE(dovecot.put("bob", "Archive", "Subject: Kept\r\n\r\nThree.\r\n"));

  using Listed = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(dovecot.list("alice", "INBOX"), (Listed{{*first, "First"}, {*second, "Second"}}));
  EXPECT_EQ(dovecot.list("bob", "INBOX"), Listed{});
  EXPECT_EQ(dovecot.list("bob", "Archive").size(), 1u);
  EXPECT_FALSE(dovecot.put("alice", "No such folder", "Subject: x\r\n\r\n"));
}

TEST(TestServers, DovecotSpeaksWhatTheMailCodeNeeds) {
  Dovecot dovecot;
  ASSERT_TRUE(dovecot.ok()) << dovecot.error();
  const std::string script = (source_root() / "tests" / "servers" / "imap_put.py").string();
  const Ran caps = run_program({script, "caps", dovecot.dir().string(), "alice"});
  ASSERT_EQ(caps.status, 0);
  for (const char* cap : {"CONDSTORE", "QRESYNC", "ESEARCH", "SPECIAL-USE", "IDLE", "MOVE", "UIDPLUS", "LITERAL+"}) {
    SCOPED_TRACE(cap);
    EXPECT_NE(caps.out.find(std::string("\n") + cap + "\n"), std::string::npos) << caps.out;
  }

  // A bearer token signs in with XOAUTH2, and only for its own user; a
  // password is no token.
  struct Case {
    const char* name;
    std::string user, token;
    int status;
  };
  const Case cases[] = {
      {"own token", "bob", dovecot.users()[1].token, 0},
      {"another user's token", "bob", dovecot.users()[0].token, 1},
      {"a password", "bob", dovecot.users()[1].password, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_program({script, "bearer", dovecot.dir().string(), c.user, c.token}).status, c.status);
  }
}

}  // namespace
}  // namespace orvel_testing
