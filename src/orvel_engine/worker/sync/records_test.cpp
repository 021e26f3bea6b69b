// What the owner records of an account's runs: the check and sync times
// only ever rise.

#include "orvel_engine/worker/sync/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_engine::worker {
namespace records_test {

TEST(SyncRecords, TheCheckAndSyncTimesKeepTheLaterOfTheStoredAndTheNew) {
  using Record = orvel_store::Result<void> (*)(orvel_store::Store&, std::string_view, std::int64_t);
  struct Case {
    std::string name;
    Record record;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"check time", &sync_records::mark_check, "account_check_time"},
      {"sync time", &sync_records::record_sync_time, "account_sync_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_store::testing::TempDir tmp;
    auto s = orvel_store::Store::create(tmp.path(), std::nullopt, false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->schema_steps().init_credentials());
    ASSERT_TRUE(s->connection().execute(
        "INSERT INTO accounts VALUES('i','Work','imap','I',NULL,0.3,'folders',1)"));
    auto stored = [&] {
      auto got = s->connection().query_optional<std::int64_t>("SELECT at_ms FROM " + c.table +
                                                              " WHERE a='i'");
      EXPECT_TRUE(got);
      return got ? *got : std::nullopt;
    };
    EXPECT_EQ(stored(), std::nullopt);
    ASSERT_TRUE(c.record(*s, "i", 1000));
    EXPECT_EQ(stored(), 1000);
    ASSERT_TRUE(c.record(*s, "i", 2000));
    EXPECT_EQ(stored(), 2000);
    // A late report, or a clock set back, leaves the time where it was.
    ASSERT_TRUE(c.record(*s, "i", 1000));
    EXPECT_EQ(stored(), 2000);
    ASSERT_TRUE(c.record(*s, "i", 2000));
    EXPECT_EQ(stored(), 2000);
    EXPECT_EQ(*s->connection().query_one<std::int64_t>("SELECT count(*) FROM " + c.table), 1);
  }
}

}  // namespace records_test
}  // namespace orvel_engine::worker
