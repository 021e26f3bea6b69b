#include "orvel_engine/worker/accounts/google.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker::google {
namespace google_test {

using namespace std::chrono;

constexpr std::int64_t kWall = 1'700'000'000'000;

TEST(GmailBudget, Snapshot) {
  const Instant now = steady_clock::now();
  struct Case {
    const char* name;
    std::vector<Spending::Spend> spends;
    std::optional<Instant> cooldown;
    Instant full;
    std::int64_t wall;
    Saved want;
  } cases[] = {
      {"nothing spent", {}, std::nullopt, now, kWall, {kWall + 1, 0, kWall + 1}},
      {"7 units half a second ago", {{now - 500ms, 7}}, std::nullopt, now + 2s, kWall, {kWall + 521, 7, kWall + 2001}},
      {"old spends do not count", {{now - 1020ms, 50}, {now - 100ms, 3}}, std::nullopt, now, kWall,
       {kWall + 921, 3, kWall + 1}},
      {"the sum is at most 100", {{now - 10ms, 70}, {now - 5ms, 70}}, std::nullopt, now, kWall,
       {kWall + 1016, 100, kWall + 1}},
      {"cooling down", {{now - 100ms, 2}}, now + 30s, now, kWall, {kWall + 30'001, 100, kWall + 1}},
      {"a cool-down that ended", {}, now - 1s, now, kWall, {kWall + 1, 0, kWall + 1}},
      {"a clock before the epoch", {}, std::nullopt, now + 1s, -40, {1, 0, 1001}},
      {"the latest wall clock", {}, std::nullopt, now + 1s, std::numeric_limits<std::int64_t>::max(),
       {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
        0, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    b.with([&](Spending& s) {
      s.spends = c.spends;
      s.cooldown = c.cooldown;
      s.full = c.full;
    });
    EXPECT_EQ(snapshot(b, now, c.wall), c.want);
  }
}

TEST(GmailBudget, SavedForEveryClientInOrder) {
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto& store = rig.worker->store;
  ASSERT_TRUE(store.init_google());
  ASSERT_TRUE(rig.sql(
      "INSERT INTO accounts VALUES('g1','n','google','n',NULL,1,'labels',1),('g2','n','google','n',NULL,1,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g1','c','k1'),('g2','c','k2');"));
  const Instant now = steady_clock::now();
  std::map<std::string, Cached, std::less<>> clients;
  clients["g1"].budget->lock()->spends.push_back({now - 500ms, 7});
  clients["g2"].budget->lock()->cooldown = now + 10s;
  ASSERT_TRUE(save_budgets(store, clients, now, kWall));
  auto rows = store.connection().query_one<std::string>(
      "SELECT group_concat(a||':'||until_ms||':'||units,',') FROM (SELECT * FROM google_budget ORDER BY a)");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "g1:" + std::to_string(kWall + 521) + ":7,g2:" + std::to_string(kWall + 10'001) + ":100");
  // An account the store does not know fails the save.
  clients["x"];
  EXPECT_FALSE(save_budgets(store, clients, now, kWall));
}

}  // namespace google_test
}  // namespace orvel_engine::worker::google
