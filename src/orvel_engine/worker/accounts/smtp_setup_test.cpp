#include <gtest/gtest.h>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/smtp_setup.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"

namespace orvel_engine::worker {
namespace smtp_setup_test {

using orvel_core::Err;

// IMAP account "mail" without outgoing settings, watched.
struct Rig : testing::ImapAccountRig {
  Rig() {
    EXPECT_TRUE(rig.sql(testing::mail_account_rows("11111111-2222-4333-8444-555555555555") +
                        "INSERT INTO collections VALUES('mail','mail:inbox','Inbox','inbox');"));
    w().accounts().track("mail");
  }
  std::uint64_t generation() { return w().sync().runs().watches.at("mail").generation; }
  Done::SmtpSetUp found(std::optional<std::uint64_t> size) {
    auto f = std::make_shared<SmtpFound>();
    f->settings = {"smtp.example.com", 587, true, "me@example.com", std::nullopt, "mail:sent", 0};
    f->size = size;
    return Done::SmtpSetUp{"mail", generation(), {}, std::move(f)};
  }
  Done::SmtpSetUp failed(Fault fault) { return Done::SmtpSetUp{"mail", generation(), Err(std::move(fault)), {}}; }
  std::string last_line() {
    auto lines = log::recent_log();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->label == "outgoing server") return it->detail;
    return {};
  }
};

TEST(OutgoingSetUp, RetriesWaitLongerEachTimeUpToHalfAnHour) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 960}, {7, 1800}, {8, 1800}, {UINT32_MAX, 1800}};
  for (auto [n, seconds] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sending::retry_delay(n).count(), seconds);
  }
}

TEST(OutgoingSetUp, AServerThatSignedInIsStoredAndTheCheckEnds) {
  Rig r;
  r.w().accounts().outgoing().attempts["mail"] = 2;
  r.w().accounts().outgoing().checks["mail"] = sending::Check{true, 0, {}};
  r.w().accounts().outgoing().hint("mail", orvel_api::accounts::SmtpServer{"smtp.example.com", 587});
  r.w().send_setup = false;
  auto done = r.found(25'000'000);
  r.w().accounts().smtp_set_up(done);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings WHERE a='mail' AND host='smtp.example.com' AND "
                    "credential IS NULL AND append_copy=0"),
            1);
  EXPECT_EQ(r.count("SELECT size FROM smtp_size WHERE a='mail'"), 25'000'000);
  EXPECT_FALSE(r.w().accounts().outgoing().checks.contains("mail"));
  EXPECT_FALSE(r.w().accounts().outgoing().attempts.contains("mail"));
  EXPECT_FALSE(r.w().accounts().outgoing().hints.contains("mail"));
  EXPECT_TRUE(r.w().send_setup);
  EXPECT_EQ(r.last_line(), "mail: outgoing server set up");
}

TEST(OutgoingSetUp, AFailedAttemptWaitsAndCountsOn) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> before;  // attempts recorded for the running job
    std::uint32_t after;
    std::int64_t wait;
  };
  const std::vector<Case> cases = {
      {"the first attempt", std::nullopt, 1, 30},
      {"the second", 1, 2, 60},
      {"the seventh", 6, 7, 1800},
      {"the count saturates", UINT32_MAX, UINT32_MAX, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.before) r.w().accounts().outgoing().attempts["mail"] = *c.before;
    r.w().accounts().outgoing().checks["mail"] = sending::Check{true, 0, {}};
    const auto before = std::chrono::steady_clock::now();
    auto done = r.failed(Fault(Fault::Offline{}));
    r.w().accounts().smtp_set_up(done);
    const auto& check = r.w().accounts().outgoing().checks.at("mail");
    EXPECT_FALSE(check.running);
    EXPECT_EQ(check.attempts, c.after);
    EXPECT_GE(check.next, before + std::chrono::seconds(c.wait));
    EXPECT_LE(check.next, std::chrono::steady_clock::now() + std::chrono::seconds(c.wait));
    EXPECT_FALSE(r.w().accounts().outgoing().attempts.contains("mail"));
    EXPECT_TRUE(r.w().send_setup);
    const std::string line = r.last_line();
    EXPECT_EQ(line.rfind("mail: no outgoing server set up (", 0), 0u) << line;
    EXPECT_NE(line.find("again in " + std::to_string(c.wait) + " s"), std::string::npos) << line;
    EXPECT_FALSE(r.w().accounts().outgoing().retry_due("mail", std::chrono::steady_clock::now()));
    EXPECT_TRUE(r.w().accounts().outgoing().retry_due("mail", check.next));
  }
}

TEST(OutgoingSetUp, AFailedSaveIsAFailedAttempt) {
  Rig r;
  auto done = r.found(std::nullopt);
  // The account was watched anew while the attempt ran.
  r.w().accounts().track("mail");
  r.w().accounts().smtp_set_up(done);
  EXPECT_EQ(r.count("SELECT count(*) FROM smtp_settings"), 0);
  EXPECT_EQ(r.w().accounts().outgoing().checks.at("mail").attempts, 1u);
  EXPECT_NE(r.last_line().find("Stale"), std::string::npos) << r.last_line();
}

}  // namespace smtp_setup_test
}  // namespace orvel_engine::worker
