#pragma once

// Helpers for the store's tests: a real temporary profile folder and direct
// SQLite access to its database beside the store under test.

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store::testing {

using TempDir = orvel_testing::TempDir;

// The search index rows that match the full-text expression `expr`, ascending.
inline std::vector<std::int64_t> fts_matches(Connection& c, std::string_view expr) {
  std::vector<std::int64_t> rows;
  auto st = c.prepare("SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1 ORDER BY rowid");
  EXPECT_TRUE(st);
  if (!st) return rows;
  EXPECT_TRUE(st->bind_all(expr));
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has) << expr << ": " << has.error().message();
    if (!has || !*has) break;
    rows.push_back(*st->column<std::int64_t>(0));
  }
  return rows;
}

// A plain read-write connection to `file` (created when missing).
inline Connection raw(const std::filesystem::path& file) {
  auto c = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return std::move(*c);
}

// A new profile with every table the engine's start makes, then `rows` (SQL)
// inserted; with statement helpers that report the failing statement.
struct StartedProfile {
  explicit StartedProfile(std::string_view rows = {}) : s(make(rows)), c(s.connection()) {}

  TempDir tmp;
  Store s;
  Connection& c;

  void run(std::string_view sql) {
    auto r = c.batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t count(std::string_view sql) {
    auto v = c.query_one<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? *v : -1;
  }
  std::string text(std::string_view sql) {
    auto v = c.query_one<std::string>(sql);
    return v ? *v : v.error().message();
  }

 private:
  Store make(std::string_view rows) {
    auto st = Store::create(tmp.path(), std::nullopt, false);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    using Step = Result<void> (schema::Steps::*)();
    for (Step step : {&schema::Steps::init_credentials, &schema::Steps::init_google,
                      &schema::Steps::init_outbox, &schema::Steps::init_submissions,
                      &schema::Steps::init_draft_remote, &schema::Steps::init_attachments,
                      &schema::Steps::init_search, &schema::Steps::init_local_journal}) {
      auto r = ((*st).schema_steps().*step)();
      EXPECT_TRUE(r) << r.error().message();
    }
    if (!rows.empty()) {
      auto r = st->connection().batch(rows);
      EXPECT_TRUE(r) << r.error().message();
    }
    return std::move(*st);
  }
};

}  // namespace orvel_store::testing
