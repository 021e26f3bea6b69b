// Which accounts get an IDLE task, what freshening says of each account, and
// when coming to the front freshens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"

namespace orvel_engine::worker {
namespace live_test {

using namespace std::chrono_literals;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;

constexpr std::string_view kHandle = "99999999-1111-4222-8333-666666666666";

// IMAP account "mail" with live work on; its server is never reached.
struct Rig : testing::ImapAccountRig {
  explicit Rig(const std::string& caps = "IMAP4rev1 IDLE") {
    EXPECT_TRUE(rig.sql(testing::mail_account_rows(kHandle)));
    EXPECT_TRUE(rig.sql("UPDATE imap_accounts SET server_caps='" + caps + "' WHERE a='mail'"));
    w().settings.background = true;
    w().accounts().track("mail");
  }
  template <class F>
  auto owner(F body) {
    return rt->block_on(
        [](F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> { co_return f(); }(std::move(body)));
  }
  Watch& watch() { return w().sync().runs().watches.at("mail"); }

  // What freshening writes to standard error with ORVEL_METRICS set.
  std::string freshened(std::function<void()> act) {
    ::setenv("ORVEL_METRICS", "1", 1);
    ::testing::internal::CaptureStderr();
    owner([&] {
      act();
      return 0;
    });
    std::string out = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ORVEL_METRICS");
    return out;
  }
};

TEST(LiveUpdates, AnIdleTaskStartsOnlyWhereTheServerOffersIdleAndLiveWorkRuns) {
  struct Case {
    std::string name;
    std::string caps;
    bool live = true;
    bool offline = false;
    bool idles;
  };
  const std::vector<Case> cases = {
      {"IDLE offered", "IMAP4rev1 IDLE UIDPLUS", true, false, true},
      {"lower case counts", "imap4rev1 idle", true, false, true},
      {"a longer word does not", "IMAP4rev1 IDLEX XIDLE", true, false, false},
      {"no IDLE", "IMAP4rev1", true, false, false},
      {"live work off", "IMAP4rev1 IDLE", false, false, false},
      {"offline", "IMAP4rev1 IDLE", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.caps);
    r.w().settings.background = c.live;
    if (c.offline) r.w().connectivity.assume(NetworkPath::Offline);
    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_idle("mail"); }));
    EXPECT_EQ(r.w().sync().idle_tasks().contains("mail"), c.idles);
    if (!c.idles) continue;
    // A second start while one runs changes nothing.
    const std::size_t jobs = r.w().jobs.len();
    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_idle("mail"); }));
    EXPECT_EQ(r.w().jobs.len(), jobs);
  }
}

TEST(LiveUpdates, GoingOfflineEndsTheIdleTasks) {
  Rig r;
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_idle("mail"); }));
  ASSERT_TRUE(r.w().sync().idle_tasks().contains("mail"));
  ASSERT_TRUE(r.owner([&] { return r.w().set_network(NetworkPath::Offline); }));
  EXPECT_TRUE(r.w().sync().idle_tasks().empty());
}

TEST(LiveUpdates, FreshenSaysWhyEachAccountIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> set;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"needs sign-in", [](Rig& r) { r.watch().state = SyncState::SignInNeeded{}; }, "mail not syncing"},
      {"head result just now",
       [](Rig& r) { r.watch().last_head_ms = orvel_core::time::now_ms(); }, "mail fresh"},
      {"a head check runs", [](Rig& r) { r.w().sync().runs().head_watches()["mail"] = HeadWatch{}; }, "mail looking"},
      {"writing", [](Rig& r) { r.watch().writing = true; }, "mail writing"},
      {"cooling down",
       [](Rig& r) { r.watch().cooldown->lock()->until = std::chrono::steady_clock::now() + 1h; }, "mail cooling down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.set(r);
    EXPECT_EQ(r.freshened([&] { r.w().sync().freshen("window"); }), "orvel: freshen (window): " + c.line + "\n");
  }
}

TEST(LiveUpdates, FreshenLooksAtAKnownInboxAndRunsAnAccountNeverLookedAt) {
  {
    Rig r;
    r.watch().last_head_ms = 1;
    EXPECT_EQ(r.freshened([&] { r.w().sync().freshen("window"); }), "orvel: freshen (window): mail looks\n");
    EXPECT_TRUE(r.w().sync().runs().head_check_asked("mail"));
    EXPECT_TRUE(r.w().sync().idle_tasks().contains("mail"));
    EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains("mail"));
  }
  Rig r;
  EXPECT_EQ(r.freshened([&] { r.w().sync().freshen("awake"); }), "orvel: freshen (awake): mail looks\n");
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains("mail"));
}

TEST(LiveUpdates, FreshenWithNoAccountsStillReportsAndOfflineDoesNothing) {
  Rig r;
  r.w().sync().runs().watches.clear();
  EXPECT_EQ(r.freshened([&] { r.w().sync().freshen("network"); }), "orvel: freshen (network): \n");
  r.w().connectivity.assume(NetworkPath::Offline);
  EXPECT_EQ(r.freshened([&] { r.w().sync().freshen("network"); }), "");
}

TEST(LiveUpdates, ComingToTheFrontFreshensOnceAndGoingBackNever) {
  Rig r;
  r.watch().last_head_ms = orvel_core::time::now_ms();
  EXPECT_EQ(r.freshened([&] { r.w().sync().set_foreground(true); }), "orvel: freshen (window): mail fresh\n");
  EXPECT_EQ(r.freshened([&] { r.w().sync().set_foreground(true); }), "");
  EXPECT_EQ(r.freshened([&] { r.w().sync().set_foreground(false); }), "");
}

}  // namespace live_test
}  // namespace orvel_engine::worker
