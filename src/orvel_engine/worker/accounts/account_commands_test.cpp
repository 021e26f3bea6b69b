// Setting up an IMAP account: the settings refused before connecting, a
// tested set-up, and the prepared set-ups kept for adding.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvel_engine/worker/accounts/account_commands_testing.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"

namespace orvel_engine::worker {
namespace account_commands_test {

using namespace account_commands_testing;

// Settings refused before anything is tried: no connection is made.
TEST(AccountSetUp, RefusesUnusableSettingsBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<cmd::Command()> command;
    bool fixture = false;
  };
  auto with = [](auto change) {
    ImapInput in = imap();
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"no user name", [&] { return test_imap(with([](ImapInput& i) { i.user.clear(); })); }},
      {"no host", [&] { return test_imap(with([](ImapInput& i) { i.host.clear(); })); }},
      {"no port", [&] { return test_imap(with([](ImapInput& i) { i.port = 0; })); }},
      {"an empty password", [&] { return test_imap(with([](ImapInput& i) { i.password = SecretText(); })); }},
      {"a line feed in the password",
       [&] { return test_imap(with([](ImapInput& i) { i.password = SecretText(std::string(kPassword) + "\n"); })); }},
      {"a NUL in the password",
       [&] { return test_imap(with([](ImapInput& i) { i.password = SecretText(std::string("pass\0word", 9)); })); }},
      {"a password over 4096 bytes",
       [&] { return test_imap(with([](ImapInput& i) { i.password = SecretText(std::string(4097, 'p')); })); }},
      {"a test authority on a normal profile",
       [&] { return test_imap(with([](ImapInput& i) { i.test_ca = "ca.pem"; })); }},
      {"a fixture secret file on a normal profile",
       [&] { return add_imap(with([](ImapInput& i) { i.fixture_secret_file = true; })); }},
      {"a remote host on a test profile", [&] { return test_imap(imap()); }, true},
      {"a chosen outgoing server without a host", [&] {
         return test_imap(with([](ImapInput& i) { i.smtp = orvel_api::accounts::SmtpServer{"", 465, {}, true}; }));
       }},
      {"a malformed identity", [&] { return prepare(imap(), MailIdentity{"", "me@example.com"}); }},
      {"an identity address with a space", [&] { return prepare(imap(), MailIdentity{"Me", "me @example.com"}); }},
      {"adding an account that exists", [&] { return add_imap(imap("Work")); }},
      {"preparing an account that exists", [&] { return prepare(imap("mail")); }},
      {"testing a Microsoft account",
       [] { return cmd::Command(cmd::Test{AccountInput(AccountInput::Microsoft{})}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.imap_account();
    r.w().settings.fixture = c.fixture;
    EXPECT_EQ(r.run(c.command()), kInvalid);
    EXPECT_EQ(r.dials(), 0u);
  }
}

TEST(AccountSetUp, TestedSettingsAnswerConnectedAndKeepNothing) {
  Rig r;
  EXPECT_EQ(r.run(test_imap(imap())), Outcome(Answer(Answer::Connected{})));
  EXPECT_EQ(r.dials(), 1u);
  EXPECT_EQ(r.w().accounts().setup().prepared_count(), 0u);
  // On a test profile a loopback server passes.
  r.w().settings.fixture = true;
  auto local = imap();
  local.host = "127.0.0.1";
  EXPECT_EQ(r.run(test_imap(std::move(local))), Outcome(Answer(Answer::Connected{})));
  // The connection's own failure is the answer.
  r.w().settings.fixture = false;
  r.server->refuse = SourceError(SourceError::Credentials{});
  EXPECT_EQ(r.run(test_imap(imap())), Outcome(Err(Fault(Fault::Credentials{}))));
}

// Remote askers may point set-up only at public servers, except on a test
// profile.
TEST(AccountSetUp, RemoteAskersReachOnlyPublicServers) {
  struct Case {
    const char* name;
    api::Asker asker;
    bool fixture;
    bool public_only;
  };
  const std::vector<Case> cases = {
      {"a local asker", api::Asker::Local, false, false},
      {"a remote asker", api::Asker::Remote, false, true},
      {"a remote asker on a test profile", api::Asker::Remote, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w().settings.fixture = c.fixture;
    auto in = imap();
    in.host = "127.0.0.1";
    EXPECT_EQ(r.run(test_imap(std::move(in)), c.asker), Outcome(Answer(Answer::Connected{})));
    // Only public-only set-ups are resolved first, and pinned to what was found.
    EXPECT_EQ(r.addresses->resolved, c.public_only ? 1 : 0);
    ASSERT_EQ(r.dials(), 1u);
    EXPECT_EQ(r.server->calls[0].config.pinned.size(), c.public_only ? 2u : 0u);
  }
}

TEST(PreparedSetUps, AtMostFourLiveOnesAreKept) {
  Rig r;
  std::vector<orvel_api::accounts::TestedImap> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(prepared_key(r.run(prepare(imap("u" + std::to_string(i))))));
  EXPECT_EQ(r.w().accounts().setup().prepared_count(), 4u);
  // A fifth is refused without connecting.
  EXPECT_EQ(r.run(prepare(imap("u4"))), Outcome(Err(Fault(Fault::Full{}))));
  EXPECT_EQ(r.dials(), 4u);
  // Discarding one makes room.
  EXPECT_EQ(r.run(cmd::Command(cmd::DiscardPrepared{keys[0]})), Outcome(Answer(Answer::Configured{})));
  EXPECT_EQ(r.run(cmd::Command(cmd::DiscardPrepared{keys[0]})), Outcome(Err(Fault(Fault::Stale{}))));
  keys[0] = prepared_key(r.run(prepare(imap("u4"))));
  // Set-ups whose time is up no longer count.
  for (const auto& k : keys) {
    auto kept = r.w().accounts().setup().take_prepared(k);
    ASSERT_TRUE(kept);
    r.w().accounts().setup().keep_prepared(k, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                           std::move(*kept));
  }
  prepared_key(r.run(prepare(imap("u5"))));
  EXPECT_EQ(r.w().accounts().setup().prepared_count(), 1u);
}

TEST(PreparedSetUps, ExpiredOnesAreStaleToAddAndFineToDiscard) {
  Rig r;
  auto a = prepared_key(r.run(prepare(imap("a"))));
  auto b = prepared_key(r.run(prepare(imap("b"))));
  for (const auto& k : {a, b}) {
    auto kept = r.w().accounts().setup().take_prepared(k);
    ASSERT_TRUE(kept);
    r.w().accounts().setup().keep_prepared(k, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                           std::move(*kept));
  }
  EXPECT_EQ(r.run(cmd::Command(cmd::AddPrepared{a})), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.run(cmd::Command(cmd::AddPrepared{a})), Outcome(Err(Fault(Fault::Stale{}))));
  EXPECT_EQ(r.run(cmd::Command(cmd::DiscardPrepared{b})), Outcome(Answer(Answer::Configured{})));
  EXPECT_EQ(r.w().accounts().setup().prepared_count(), 0u);
}

}  // namespace account_commands_test
}  // namespace orvel_engine::worker
