// The engine's IMAP sessions: a connection's settings, and signing in to a
// loopback Dovecot with the account's stored secret.

#include "orvel_engine/providers/imap_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_imap/config.hpp"

namespace orvel_engine::providers {
namespace imap_sessions_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::provider::Discovery;
using orvel_core::SecretText;
using worker::Outcome;

constexpr std::string_view kDovecotHandle = "77777777-1111-4222-8333-444444444444";

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(WireSessions, TheSettingsOfAConnection) {
  worker::ImapConfig c;
  c.account = "mail";
  c.host = "imap.example.com";
  c.username = "me@example.com";
  c.pinned = {{boost::asio::ip::make_address("192.0.2.7"), 993}};
  c.test_ca = "/tmp/ca.pem";
  c.port = 993;
  c.implicit_tls = true;
  c.fixture = true;
  c.oauth = true;
  c.writable = true;
  const source_imap::Config out = wire_config(c);
  EXPECT_EQ(out.account, "mail");
  EXPECT_EQ(out.host, "imap.example.com");
  EXPECT_EQ(out.user, "me@example.com");
  EXPECT_EQ(out.pinned, c.pinned);
  EXPECT_EQ(out.test_ca, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(out.port, 993);
  EXPECT_FALSE(out.starttls);
  EXPECT_TRUE(out.test_profile);
  EXPECT_TRUE(out.oauth);
  EXPECT_TRUE(out.writable);
  c.implicit_tls = false;
  c.test_ca.reset();
  c.writable = false;
  EXPECT_TRUE(wire_config(c).starttls);
  EXPECT_FALSE(wire_config(c).test_ca);
  EXPECT_FALSE(wire_config(c).writable);
}

class DovecotSessions : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

// connect() reaches the server with the account's stored password, over
// implicit TLS and over STARTTLS, and a wrong stored password is refused.
TEST_F(DovecotSessions, AnAccountsConnectionSignsInWithItsStoredSecret) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    std::string stored;
    bool implicit_tls;
    bool signs_in;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", "secret", true, true},
      {"STARTTLS", "secret", false, true},
      {"a wrong password", "not-the-secret", true, false},
  };
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(worker::secrets::enable_files(dir.path()));
    {
      auto item = worker::secrets::open(dir.path(), kDovecotHandle, dovecot_.host(), false, false);
      ASSERT_TRUE(item);
      ASSERT_TRUE((*item)->put(c.stored));
    }
    orvel_store::imap::ImapAccount a;
    a.a = "mail";
    a.name = "Work";
    a.host = dovecot_.host();
    a.port = c.implicit_tls ? dovecot_.imaps_port() : dovecot_.imap_port();
    a.tls = c.implicit_tls ? "implicit" : "starttls";
    a.username = "alice";
    a.credential = std::string(kDovecotHandle);
    worker::ImapProviders providers;
    providers.sessions = std::make_shared<WireSessions>();
    // The session is used and dropped on the runtime that opened it, as
    // the engine's jobs do.
    auto opened = rt->block_on([&]() -> asio::awaitable<orvel_core::Result<std::vector<std::string>, Fault>> {
      auto session = co_await worker::connect(providers, a, dir.path(), {}, false, false);
      if (!session) co_return orvel_core::Err(std::move(session).error());
      EXPECT_TRUE(session->source);  // the account's mail source, holding the connection
      EXPECT_FALSE(session->structure);
      co_return std::move(session->capabilities);
    }());
    if (c.signs_in) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_TRUE(has(*opened, "IMAP4REV1"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), Fault(Fault::AuthRequired{}));
      EXPECT_EQ(opened.error().message().find(c.stored), std::string::npos);
    }
  }
  rt->shutdown();
}

// connect_while() signs in while the table is still being filled and takes
// the table only once `filled` says its rows are in; without them the
// connection is dropped and the opening is Offline.
TEST_F(DovecotSessions, AConnectionOpensWhileItsTableIsFilled) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  orvel_testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(worker::secrets::enable_files(dir.path()));
  {
    auto item = worker::secrets::open(dir.path(), kDovecotHandle, dovecot_.host(), false, false);
    ASSERT_TRUE(item);
    ASSERT_TRUE((*item)->put("secret"));
  }
  orvel_store::imap::ImapAccount a;
  a.a = "mail";
  a.name = "Work";
  a.host = dovecot_.host();
  a.port = dovecot_.imaps_port();
  a.tls = "implicit";
  a.username = "alice";
  a.credential = std::string(kDovecotHandle);
  worker::ImapProviders providers;
  providers.sessions = std::make_shared<WireSessions>();
  for (bool rows_in : {true, false}) {
    SCOPED_TRACE(rows_in);
    int asked = 0;
    auto table = providers.sessions->known_table();
    table->row("mail:inbox", "mail:box:INBOX:1:1", true, false, std::nullopt);
    worker::KnownTable::Filled filled = [&asked, rows_in]() -> asio::awaitable<bool> {
      ++asked;
      co_return rows_in;
    };
    auto opened = rt->block_on([&]() -> asio::awaitable<orvel_core::Result<bool, Fault>> {
      auto connecting = worker::connect_while(providers, a, dir.path(), table, filled, false);
      auto session = co_await std::move(connecting);
      if (!session) co_return orvel_core::Err(std::move(session).error());
      co_return session->source != nullptr && has(session->capabilities, "IMAP4REV1");
    }());
    EXPECT_EQ(asked, 1);
    if (rows_in) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_TRUE(*opened);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), Fault(Fault::Offline{}));
    }
  }
  rt->shutdown();
}

// The account "mail" on the Dovecot as alice, its password stored, watched,
// signing in through the program's own sessions.
struct PasswordRig : worker::testing::AccountRig {
  explicit PasswordRig(const orvel_testing::Dovecot& dovecot)
      : AccountRig(true, {&orvel_store::schema::Steps::init_credentials,
                          &orvel_store::schema::Steps::init_google,
                          &orvel_store::schema::Steps::init_outbox,
                          &orvel_store::schema::Steps::init_submissions}) {
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','" + dovecot.host() + "'," + std::to_string(dovecot.imaps_port()) +
        ",'implicit','alice',NULL,'" + std::string(kDovecotHandle) + "',0,'IMAP4rev1');"));
    put(kDovecotHandle, "old-password", dovecot.host());
    w().accounts().track("mail");
    w().accounts().providers().sessions = std::make_shared<WireSessions>();
  }
  std::string stored(const orvel_testing::Dovecot& dovecot) {
    auto item = worker::secrets::open(w().profile, kDovecotHandle, dovecot.host(), false, false);
    if (!item) return "(none)";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "(none)";
  }
};

TEST_F(DovecotSessions, APasswordChangeKeepsOnlyAPasswordTheServerTakes) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  {
    SCOPED_TRACE("the right password");
    PasswordRig r(dovecot_);
    const Outcome got = r.run(cmd::Command(cmd::SetImapPassword{"mail", SecretText("secret")}));
    EXPECT_EQ(got, Outcome(Answer(Answer::Configured{})));
    EXPECT_EQ(r.stored(dovecot_), "secret");
  }
  {
    SCOPED_TRACE("a wrong password");
    PasswordRig r(dovecot_);
    const Outcome got = r.run(cmd::Command(cmd::SetImapPassword{"mail", SecretText("wrong-one")}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Fault(Fault::AuthRequired{}));
    EXPECT_EQ(r.stored(dovecot_), "old-password");
  }
}

// A new account's connection test runs through the program's own sessions:
// signed in, its folders and their roles discovered from the server; a
// wrong password is refused and the password shows in no fault.
TEST_F(DovecotSessions, ANewAccountIsDialedAndItsFoldersFound) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    std::string password;
    orvel_api::provider::Tls tls;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", "secret", orvel_api::provider::Tls::Implicit, true},
      {"STARTTLS", "secret", orvel_api::provider::Tls::Starttls, true},
      {"a wrong password", "Wr0ng-Passw0rd-9d1f", orvel_api::provider::Tls::Implicit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker::testing::ImapAccountRig r;
    r.w().accounts().providers().sessions = std::make_shared<WireSessions>();
    orvel_api::accounts::ImapInput in = worker::testing::imap_input("work", c.password);
    in.host = dovecot_.host();
    in.user = "alice";
    in.tls = c.tls;
    in.port = c.tls == orvel_api::provider::Tls::Implicit ? dovecot_.imaps_port() : dovecot_.imap_port();
    auto got = r.run(cmd::Command(cmd::PrepareImap{std::move(in), std::nullopt}));
    if (!c.connects) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Fault(Fault::AuthRequired{}));
      EXPECT_EQ(got.error().message().find(c.password), std::string::npos);
      continue;
    }
    const auto* prepared = got ? std::get_if<Answer::Prepared>(&got->v) : nullptr;
    ASSERT_TRUE(prepared) << (got ? "another answer" : got.error().code());
    auto kept = r.w().accounts().setup().take_prepared(prepared->value);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->dialed);
    const orvel_source::Discovery& d = kept->dialed->discovery;
    std::set<orvel_source::CollectionRole> roles;
    for (const auto& col : d.collections) roles.insert(col.role);
    EXPECT_TRUE(roles.contains(orvel_source::CollectionRole::Inbox));
    EXPECT_TRUE(roles.contains(orvel_source::CollectionRole::Sent));
    EXPECT_NE(kept->dialed->caps.find("IMAP4REV1"), std::string::npos);
  }
}

}  // namespace imap_sessions_test
}  // namespace orvel_engine::providers
