#include "orvel_engine/worker/accounts/google.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace orvel_engine::worker::google {
namespace google_test {

using namespace std::chrono;
namespace http = source_gmail::http;

constexpr std::int64_t kWall = 1'700'000'000'000;

std::shared_ptr<http::Api> stand_in_client() {
  auto endpoints = source_gmail::oauth::Endpoints::make(std::nullopt);
  EXPECT_TRUE(endpoints);
  return http::Api::assemble(std::move(*endpoints), std::make_shared<source_gmail::testing::ScriptedHttp>(),
                             source_gmail::oauth::ClientConfig{}, std::nullopt, nullptr);
}

TEST(GmailBudget, Snapshot) {
  const Instant now = steady_clock::now();
  struct Case {
    const char* name;
    std::deque<http::Budget::Entry> spends;
    Instant cooldown;
    Instant full;
    std::int64_t wall;
    Saved want;
  } cases[] = {
      {"nothing spent", {}, now, now, kWall, {kWall + 1, 0, kWall + 1}},
      {"7 units half a second ago", {{now - 500ms, 7}}, now, now + 2s, kWall, {kWall + 521, 7, kWall + 2001}},
      {"old spends do not count", {{now - 1020ms, 50}, {now - 100ms, 3}}, now, now, kWall,
       {kWall + 921, 3, kWall + 1}},
      {"the sum is at most 100", {{now - 10ms, 70}, {now - 5ms, 70}}, now, now, kWall,
       {kWall + 1016, 100, kWall + 1}},
      {"cooling down", {{now - 100ms, 2}}, now + 30s, now, kWall, {kWall + 30'001, 100, kWall + 1}},
      {"a cool-down that ended", {}, now - 1s, now, kWall, {kWall + 1, 0, kWall + 1}},
      {"a clock before the epoch", {}, now, now + 1s, -40, {1, 0, 1001}},
      {"the latest wall clock", {}, now, now + 1s, std::numeric_limits<std::int64_t>::max(),
       {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
        0, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(std::in_place, now);
    b.with([&](http::Budget& s) {
      s.window = c.spends;
      s.cooldown_until = c.cooldown;
      s.pace_until = c.full;
    });
    EXPECT_EQ(snapshot(b, now, c.wall), c.want);
  }
}

TEST(GmailBudget, RestoredFromWhatTheStoreGives) {
  using orvel_store::owner_services::GoogleBudget;
  struct Case {
    const char* name;
    GoogleBudget stored;
    std::int64_t wall;
    Restore want;
  } cases[] = {
      {"no row yet", {0, 0, 0}, kWall, {0ns, 0, 0ns}},
      {"the row a claim leaves", {std::nullopt, 100, std::nullopt}, kWall, {1020ms, 100, std::nullopt}},
      {"times ahead", {kWall + 500, 30, kWall + 2000}, kWall, {500ms, 30, 2000ms}},
      {"times past", {kWall - 500, 30, kWall - 1}, kWall, {0ns, 30, 0ns}},
      {"a clock before the epoch", {700, 5, std::nullopt}, -40, {700ms, 5, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_of(c.stored, c.wall), c.want);
  }
}

TEST(GmailBudget, SavedForEveryClientInOrder) {
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto& store = rig.worker->store;
  ASSERT_TRUE(store.schema_steps().init_google());
  ASSERT_TRUE(rig.sql(
      "INSERT INTO accounts VALUES('g1','n','google','n',NULL,1,'labels',1),('g2','n','google','n',NULL,1,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g1','c','k1'),('g2','c','k2');"));
  std::map<std::string, Cached, std::less<>> clients;
  clients["g1"].client = stand_in_client();
  clients["g2"].client = stand_in_client();
  // Taken after the clients' budgets were made, which hold calls off until then.
  const Instant now = steady_clock::now();
  clients["g1"].client->budget.lock()->window.push_back({now - 500ms, 7});
  clients["g2"].client->budget.lock()->cooldown_until = now + 10s;
  ASSERT_TRUE(save_budgets(store, clients, now, kWall));
  auto rows = store.connection().query_one<std::string>(
      "SELECT group_concat(a||':'||until_ms||':'||units,',') FROM (SELECT * FROM google_budget ORDER BY a)");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "g1:" + std::to_string(kWall + 521) + ":7,g2:" + std::to_string(kWall + 10'001) + ":100");
  // An account the store does not know fails the save.
  clients["x"].client = stand_in_client();
  EXPECT_FALSE(save_budgets(store, clients, now, kWall));
}

}  // namespace google_test
}  // namespace orvel_engine::worker::google
