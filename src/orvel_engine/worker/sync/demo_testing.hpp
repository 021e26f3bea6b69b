#pragma once

// A test helper: a worker's profile made a demonstration profile whose first
// account is registered and pulled in to the end but not yet recorded as
// synced, as a seeding stopped before its last step leaves it. No account is
// watched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker::testing {

// The ids of the demonstration accounts, the pulled-in one first.
inline std::vector<std::string> pull_first_demo_account(Worker& w, orvel_core::task::Runtime& rt,
                                                        std::uint32_t seed) {
  std::vector<std::string> ids;
  EXPECT_TRUE(w.store.schema_steps().init_credentials());
  EXPECT_TRUE(w.store.ensure_demo(seed, orvel_core::time::now_ms(), 0));
  auto demo = w.store.demo();
  EXPECT_TRUE(demo);
  if (!demo) return ids;
  auto sources = source_synthetic::accounts(*demo);
  EXPECT_FALSE(sources.empty());
  if (sources.empty()) return ids;
  for (auto& s : sources) ids.push_back(s->account.id);
  auto& source = *sources.front();
  auto discovery = rt.block_on(source.discover());
  EXPECT_TRUE(discovery && w.store.intake().register_discovery(*discovery));
  if (!discovery) return ids;
  for (;;) {
    auto progress = w.store.intake().progress(ids.front(), discovery->stream);
    EXPECT_TRUE(progress);
    if (!progress) break;
    auto page = rt.block_on(
        source.pull({discovery->stream, progress->checkpoint, progress->continuation, 100, false}));
    EXPECT_TRUE(page);
    if (!page) break;
    auto ended = w.store.intake().ingest(ids.front(), discovery->stream, *page);
    EXPECT_TRUE(ended);
    if (!ended || *ended) break;
  }
  return ids;
}

// Gives a demonstration account a Google record, as a Gmail account has.
inline void add_google_record(Worker& w, const std::string& account) {
  EXPECT_TRUE(w.store.schema_steps().init_google());
  EXPECT_TRUE(w.store.connection().execute(
      "INSERT INTO google_accounts(a,config_path,credential) VALUES(?1,'c','k')", account));
  EXPECT_TRUE(w.store.connection().execute(
      "UPDATE accounts SET endpoint='me@example.org' WHERE id=?1 AND endpoint IS NULL", account));
}

// Messages whose bodies are not stored get the "gmail-manifest" part a Gmail
// intake writes until it has read a message's part list, so that their
// bodies count as missing.
inline void gmail_manifests(Worker& w, const std::string& account) {
  auto& c = w.store.connection();
  EXPECT_TRUE(c.execute("CREATE TEMP TABLE lacking AS SELECT DISTINCT entry FROM parts WHERE a=?1 AND "
                        "original IS NULL AND filename IS NULL AND downloadable=1",
                        account));
  EXPECT_TRUE(c.execute("DELETE FROM parts WHERE a=?1 AND entry IN (SELECT entry FROM lacking)", account));
  EXPECT_TRUE(c.execute("INSERT INTO parts(a,entry,id,mime,size,downloadable) SELECT ?1,entry,"
                        "'gmail-manifest','application/json',0,1 FROM lacking",
                        account));
  EXPECT_TRUE(c.execute("DROP TABLE lacking"));
}

}  // namespace orvel_engine::worker::testing
