// Google and Microsoft sign-ins stopped while the provider's stand-in (a
// process of its own: tests/servers/google_account.py, ms_identity.py) holds
// the code exchange: the sign-in ends with Stale, the stop is answered,
// nothing is saved and the name is free for the next sign-in. On a normal
// profile, where the providers' own names lead to loopback (the CTest test
// sign_in_stops); skipped elsewhere.

#include <gtest/gtest.h>

#include <future>

#include "orvel_store/store.hpp"
#include "orvelctl/google_hosts_testing.hpp"

namespace orvelctl::engine {
namespace sign_in_stop_test {

namespace accounts = orvel_api::accounts;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;

constexpr std::string_view kApp = "0123abcd-4567-89ef-abcd-0123456789ab";

class SignInStopMicrosoft : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
    if (!testing::leads_here("login.microsoftonline.com")) GTEST_SKIP() << "Microsoft's names do not lead here";
    std::filesystem::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    const auto servers = orvel_testing::source_root() / "tests/servers";
    const pid_t ca =
        testing::spawn({"/bin/bash", (servers / "ca.sh").string(), identity.string(), "login.microsoftonline.com"}, {});
    int status = 0;
    ::waitpid(ca, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ca.sh failed";
    server = testing::spawn({"/usr/bin/python3", (servers / "ms_identity.py").string(), "serve", identity.string()},
                            {{"MS_USER", "alice"}, {"MS_PORT", "443"}});
    for (int i = 0; i < 400 && !std::filesystem::exists(identity / "port"); ++i) ::usleep(25'000);
    ASSERT_TRUE(std::filesystem::exists(identity / "port")) << "the identity platform did not start";
    ::setenv("SSL_CERT_FILE", (identity / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }

  cmd::Command add() const {
    accounts::MicrosoftInput input;
    input.name = "alice@localhost";
    input.client = accounts::MicrosoftClient::Own{std::string(kApp), "common"};
    return cmd::Add{accounts::AccountInput(accounts::AccountInput::Microsoft{std::move(input)})};
  }
  void hold(bool on) const {
    if (on)
      std::ofstream(identity / "hold") << "";
    else
      std::filesystem::remove(identity / "hold");
  }
  std::string requests() const { return testing::file_text(identity / "requests"); }

  orvel_testing::TempDir tmp{"orvel-ms-stop"};
  std::filesystem::path profile = tmp.path() / "profile";
  std::filesystem::path identity = tmp.path() / "identity";
  pid_t server = -1;
};

TEST_F(SignInStopMicrosoft, DuringTheCodeExchangeNothingIsSaved) {
  hold(true);
  testing::RunningEngine e(profile);
  ASSERT_TRUE(e.link);
  const cmd::Command first = add();
  auto id = e.link->submit(first);
  ASSERT_TRUE(id) << id.error().message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::future<std::string> browser;
  while (!browser.valid()) {
    auto event = e.link->next(deadline);
    ASSERT_TRUE(event) << "no sign-in address";
    if (const auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *id)
      FAIL() << (reply->result ? orvel_core::json::debug_text(*reply->result) : reply->result.error().message());
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == *id)
      browser = std::async(std::launch::async, testing::browse, step->text);
  }
  for (int i = 0; i < 400 && requests().find("\"held\": true") == std::string::npos; ++i) ::usleep(25'000);
  ASSERT_NE(requests().find("\"held\": true"), std::string::npos) << requests();

  auto cancel = e.link->submit(cmd::CancelGoogle{*id});
  ASSERT_TRUE(cancel);
  std::optional<orvel_core::Result<Answer, Fault>> ended, stopped;
  while (!ended || !stopped) {
    auto event = e.link->next(deadline);
    ASSERT_TRUE(event) << "the stop was not answered";
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (!reply) continue;
    if (reply->id == *id) ended = reply->result;
    if (reply->id == *cancel) stopped = reply->result;
  }
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(std::holds_alternative<Fault::Stale>(ended->error().v)) << ended->error().message();
  ASSERT_TRUE(*stopped) << stopped->error().message();
  EXPECT_EQ(**stopped, Answer(Answer::Configured{}));
  hold(false);
  (void)browser.get();

  // The held exchange was answered after the stop; nothing of it was kept.
  auto page = e.link->directory();
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->accounts.empty());
  {
    auto store = orvel_store::Store::open(profile, false);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string>("SELECT host FROM imap_accounts");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(testing::file_text(profile / "orvel.sqlite").find("M.R-"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(profile / "credential-files"));

  // The name is free: the next sign-in under it is taken and shows its address.
  const cmd::Command second = add();
  auto next = e.link->submit(second);
  ASSERT_TRUE(next) << next.error().message();
  bool shown = false;
  while (!shown) {
    auto event = e.link->next(deadline);
    ASSERT_TRUE(event) << "no second sign-in address";
    if (const auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *next)
      FAIL() << (reply->result ? orvel_core::json::debug_text(*reply->result) : reply->result.error().message());
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == *next) shown = true;
  }
  auto dropped = e.link->ask_id(cmd::CancelGoogle{*next});
  EXPECT_TRUE(dropped) << dropped.error();
}

// Stopped while Google holds the code exchange: the sign-in ends with Stale,
// the stop is answered, nothing is saved, and the name is free again.
TEST(SignInStopGoogle, DuringTheCodeExchangeNothingIsSaved) {
  if (auto why = testing::google_hosts_missing()) GTEST_SKIP() << *why;
  testing::GoogleProcess google;
  google.hold(true);
  testing::RunningEngine e(google.profile);
  ASSERT_TRUE(e.link);
  auto progress = e.link->watch_sign_in();
  const cmd::Command add = cmd::Add{accounts::AccountInput(accounts::AccountInput::Google{
      accounts::GoogleInput{std::string(testing::kGoogleAddress), google.client_file.string(), std::nullopt, false}})};
  auto id = e.link->submit(add);
  ASSERT_TRUE(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::future<std::string> browser;
  while (!browser.valid()) {
    auto event = e.link->next(deadline);
    ASSERT_TRUE(event) << "no sign-in address";
    if (const auto* step = std::get_if<Event::SignIn>(&event->v); step && step->request == *id)
      browser = std::async(std::launch::async, testing::browse, step->text);
  }
  // The engine is now in the exchange, which Google holds.
  for (int i = 0; i < 400 && google.requests().find("\"held\": true") == std::string::npos; ++i) ::usleep(25'000);
  ASSERT_NE(google.requests().find("\"held\": true"), std::string::npos) << google.requests();
  auto cancel = e.link->submit(cmd::CancelGoogle{*id});
  ASSERT_TRUE(cancel);
  std::optional<orvel_core::Result<Answer, Fault>> ended, stopped;
  while (!ended || !stopped) {
    auto event = e.link->next(deadline);
    ASSERT_TRUE(event) << "the stop was not answered";
    const auto* reply = std::get_if<Event::Reply>(&event->v);
    if (!reply) continue;
    if (reply->id == *id) ended = reply->result;
    if (reply->id == *cancel) stopped = reply->result;
  }
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(std::holds_alternative<Fault::Stale>(ended->error().v)) << ended->error().message();
  ASSERT_TRUE(*stopped) << stopped->error().message();
  EXPECT_EQ(**stopped, Answer(Answer::Configured{}));
  bool finishing = false;
  while (auto p = progress->waiting()) finishing = finishing || p->request == *id;
  EXPECT_TRUE(finishing);  // it had reached the exchange
  google.hold(false);
  const std::string page = browser.get();

  // Google answers the held exchange after the stop; the engine keeps none of it.
  for (int i = 0; i < 400 && google.grants().empty(); ++i) ::usleep(25'000);
  EXPECT_EQ(google.grants().size(), 1u);
  EXPECT_TRUE(testing::google_account_id(*e.link).empty());
  {
    auto store = orvel_store::Store::open(google.profile, false);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string>("SELECT credential FROM google_accounts");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    auto pending = store->connection().query_rows<std::string>("SELECT handle FROM pending_credential");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    for (const auto& g : google.grants())
      EXPECT_EQ(testing::file_text(google.profile / "orvel.sqlite").find(g), std::string::npos);
  }

  // The name is free: the same sign-in again goes through.
  auto again = testing::add_google(*e.link, google.client_file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Answer(Answer::Connected{}));
  const std::string account = testing::google_account_id(*e.link);
  ASSERT_FALSE(account.empty());
  auto removed = e.link->ask_id(cmd::Remove{account});
  EXPECT_TRUE(removed) << removed.error();
}

}  // namespace sign_in_stop_test
}  // namespace orvelctl::engine
