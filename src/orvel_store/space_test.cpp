#include "orvel_store/space.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "orvel_core/json/json.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace space_test {

namespace fs = std::filesystem;
using testing::TempDir;

Store make_profile(const fs::path& dir) {
  auto s = Store::create(dir, std::nullopt, false);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

void run(Connection& c, std::string_view sql) {
  auto r = c.batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

std::int64_t pragma(Connection& c, std::string_view sql) {
  auto v = c.query_one<std::int64_t>(sql);
  EXPECT_TRUE(v) << sql;
  return v ? *v : -1;
}

bool is_sql(const Error& e) {
  return std::holds_alternative<Error::Sql>(e.v);
}

// ---- the table catalogue ----

TEST(TableKind, ByCatalogueAndByPrefix) {
  struct Case {
    std::string_view name;
    std::optional<TableKind> kind;
  };
  const std::vector<Case> cases = {
      {"accounts", TableKind::Precious},
      {"mail_fts", TableKind::Derived},
      {"entries", TableKind::Mail},
      {"checkpoints", TableKind::State},
      {"profile_repair", TableKind::State},
      {"screened", TableKind::Precious},
      {"body_cache_bytes", TableKind::Derived},
      // companion tables of full-text indexes, current and retired
      {"mail_fts_data", TableKind::Derived},
      {"mail_fts_", TableKind::Derived},
      {"entry_fts", TableKind::Derived},
      {"entry_fts_", TableKind::Derived},
      {"entry_fts_docsize", TableKind::Derived},
      // near misses of the prefixes
      {"entry_fts2", std::nullopt},
      {"entry_ftsx_data", std::nullopt},
      {"mail_ftsx", std::nullopt},
      {"Mail_fts_data", std::nullopt},
      {"ENTRIES", std::nullopt},
      {"accounts ", std::nullopt},
      // eight bytes or fewer, not in the catalogue
      {"", std::nullopt},
      {"mail_ft", std::nullopt},
      {"sqlite_x", std::nullopt},
      {"unknown_table", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(table_kind(c.name), c.kind);
  }
}

TEST(TableKind, CatalogueHoldsEachNameOnceWithItsKind) {
  const auto catalogue = table_catalogue();
  EXPECT_EQ(catalogue.size(), 138u);
  std::set<std::string_view> names;
  std::map<TableKind, int> per_kind;
  for (const auto& [name, kind] : catalogue) {
    SCOPED_TRACE(std::string(name));
    EXPECT_TRUE(names.insert(name).second) << "twice";
    EXPECT_EQ(table_kind(name), kind);
    ++per_kind[kind];
  }
  EXPECT_EQ(per_kind[TableKind::Derived], 36);
  EXPECT_EQ(per_kind[TableKind::Mail], 10);
  EXPECT_EQ(per_kind[TableKind::State], 39);
  EXPECT_EQ(per_kind[TableKind::Precious], 53);
}

TEST(TableKind, PrintedWords) {
  struct Case {
    std::optional<TableKind> kind;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {TableKind::Derived, "derived"},   {TableKind::Mail, "mail"}, {TableKind::State, "state"},
      {TableKind::Precious, "precious"}, {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(kind_word(c.kind), c.word);
  }
}

TEST(TableKind, JsonTextIsThePrintedWord) {
  TableRow row{"accounts", TableKind::Precious, 2};
  EXPECT_EQ(orvel_core::json::to_text(row), R"({"name":"accounts","kind":"precious","rows":2})");
  row.kind = std::nullopt;
  EXPECT_EQ(orvel_core::json::to_text(row), R"({"name":"accounts","kind":null,"rows":2})");
}

// ---- questions about a profile folder ----

TEST(ProfileQuestions, FolderWithoutDatabase) {
  TempDir tmp;
  fs::create_directory(tmp / "as-folder");
  fs::create_directory(tmp / "as-folder" / "orvel.sqlite");  // not a regular file
  for (const fs::path& profile : {tmp.path(), tmp / "as-folder", tmp / "missing"}) {
    SCOPED_TRACE(profile.string());
    auto info = schema_info(profile);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_FALSE(info->has_value());
    auto report = schema_report(profile);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->has_value());
    auto count = account_count(profile);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 0);
  }
}

TEST(ProfileQuestions, UnreadableDatabaseIsAnError) {
  TempDir tmp;
  std::ofstream(tmp / "orvel.sqlite") << std::string(4096, 'x');
  auto info = schema_info(tmp.path());
  ASSERT_FALSE(info);
  EXPECT_TRUE(is_sql(info.error())) << info.error().message();
  auto report = schema_report(tmp.path());
  ASSERT_FALSE(report);
  EXPECT_TRUE(is_sql(report.error())) << report.error().message();
  auto count = account_count(tmp.path());
  ASSERT_FALSE(count);
  EXPECT_TRUE(is_sql(count.error())) << count.error().message();
}

TEST(ProfileQuestions, SchemaFacts) {
  struct Case {
    std::string name;
    std::string setup;  // run on a plain database; empty: a created profile
    SchemaInfo want;
  };
  const std::vector<Case> cases = {
      {"created profile", "", {kSchemaVersion, kMinReader}},
      {"no compatibility table", "PRAGMA user_version=7;", {7, std::nullopt}},
      {"compatibility table without a row",
       "CREATE TABLE schema_compat(min_reader INTEGER NOT NULL);PRAGMA user_version=30;",
       {30, std::nullopt}},
      {"newer build",
       "CREATE TABLE schema_compat(min_reader INTEGER NOT NULL);"
       "INSERT INTO schema_compat VALUES(26);PRAGMA user_version=31;",
       {31, 26}},
      {"never stamped", "CREATE TABLE t(x);", {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.setup.empty()) {
      make_profile(tmp.path());
    } else {
      Connection raw = testing::raw(tmp / "orvel.sqlite");
      run(raw, c.setup);
    }
    auto info = schema_info(tmp.path());
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(**info, c.want);
  }
}

TEST(ProfileQuestions, AnsweredWhileAnotherProcessOwnsTheProfile) {
  TempDir tmp;
  Store owner = make_profile(tmp.path());
  run(owner.connection(),
      "INSERT INTO accounts VALUES('a1','One','imap','One',NULL,0,'folders',1);"
      "INSERT INTO "
      "imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
      "VALUES('a1','h',993,'tls','u',NULL,'cred-1',0,'');");
  ASSERT_TRUE(owner.holds_lock());
  auto info = schema_info(tmp.path());
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->user_version, kSchemaVersion);
  auto count = account_count(tmp.path());
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);
  auto report = schema_report(tmp.path());
  ASSERT_TRUE(report && report->has_value());
}

TEST(ProfileQuestions, SchemaReportCountsEveryTable) {
  TempDir tmp;
  {
    Store store = make_profile(tmp.path());
    run(store.connection(),
        "INSERT INTO accounts VALUES('a1','One','imap','One',NULL,0,'folders',1);"
        "INSERT INTO accounts VALUES('a2','Two','imap','Two',NULL,0,'folders',1);"
        "CREATE TABLE \"we\"\"ird\"(x);"
        "INSERT INTO \"we\"\"ird\" VALUES(1),(2),(3);"
        "CREATE VIRTUAL TABLE mail_fts USING fts5(body, content='');"
        "INSERT INTO mail_fts(rowid, body) VALUES(1, 'hello');"
        "CREATE VIEW not_a_table AS SELECT 1;");
  }
  auto report = schema_report(tmp.path());
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(report->has_value());
  const SchemaReport& r = **report;
  EXPECT_EQ(r.user_version, kSchemaVersion);
  EXPECT_EQ(r.min_reader, kMinReader);

  // The names are the database's tables, SQLite's own left out, ascending.
  Connection raw = testing::raw(tmp / "orvel.sqlite");
  std::vector<std::string> want;
  {
    auto st = raw.prepare(
        "SELECT name FROM sqlite_master WHERE type='table' AND substr(name,1,7)!='sqlite_' ORDER "
        "BY name");
    ASSERT_TRUE(st);
    while (*st->step()) want.push_back(*st->column<std::string>(0));
  }
  std::vector<std::string> names;
  for (const auto& row : r.tables) names.push_back(row.name);
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  std::map<std::string, TableRow> by_name;
  for (const auto& row : r.tables) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.kind, table_kind(row.name));
    by_name[row.name] = row;
  }
  struct Case {
    std::string name;
    std::optional<TableKind> kind;
    std::int64_t rows;
  };
  const std::vector<Case> cases = {
      {"accounts", TableKind::Precious, 2},
      {"profile", TableKind::Precious, 1},
      {"schema_compat", TableKind::Precious, 1},
      {"entries", TableKind::Mail, 0},
      {"we\"ird", std::nullopt, 3},
      {"mail_fts", TableKind::Derived, -1},  // never counted
      {"mail_fts_data", TableKind::Derived, pragma(raw, "SELECT count(*) FROM mail_fts_data")},
      {"mail_fts_config", TableKind::Derived, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(by_name.contains(c.name));
    EXPECT_EQ(by_name[c.name].kind, c.kind);
    EXPECT_EQ(by_name[c.name].rows, c.rows);
  }
  EXPECT_FALSE(by_name.contains("not_a_table"));
  EXPECT_FALSE(by_name.contains("sqlite_sequence"));
}

TEST(ProfileQuestions, TableThatCannotBeCountedGetsMinusOne) {
  TempDir tmp;
  {
    Connection raw = testing::raw(tmp / "orvel.sqlite");
    // A virtual table whose module this program does not have.
    run(raw,
        "CREATE TABLE kept(x);INSERT INTO kept VALUES(1);PRAGMA user_version=25;"
        "PRAGMA writable_schema=ON;"
        "INSERT INTO sqlite_master VALUES('table','ghost','ghost',0,"
        "'CREATE VIRTUAL TABLE ghost USING no_such_module(x)');"
        "PRAGMA writable_schema=OFF;");
  }
  auto report = schema_report(tmp.path());
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(report->has_value());
  const std::vector<TableRow> want = {{"ghost", std::nullopt, -1}, {"kept", std::nullopt, 1}};
  EXPECT_EQ((*report)->tables, want);
  EXPECT_EQ((*report)->user_version, 25);
  EXPECT_EQ((*report)->min_reader, std::nullopt);
}

TEST(ProfileQuestions, AccountCount) {
  constexpr std::string_view kGoogleTable =
      "CREATE TABLE google_accounts(a TEXT PRIMARY KEY REFERENCES accounts,config_path TEXT NOT "
      "NULL,api_base TEXT,credential TEXT NOT NULL UNIQUE,needs_auth INTEGER NOT NULL DEFAULT 0);";
  auto accounts = [](int first, int n, std::string_view kind) {
    std::string sql;
    for (int i = first; i < first + n; ++i) {
      const std::string id = "a" + std::to_string(i);
      sql += "INSERT INTO accounts VALUES('" + id + "','" + id + "','" + std::string(kind) + "','" +
             id + "',NULL,0,'folders',1);";
      if (kind == "imap")
        sql +=
            "INSERT INTO "
            "imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
            "VALUES('" +
            id + "','h',993,'tls','u',NULL,'c" + id + "',0,'');";
      else
        sql += "INSERT INTO google_accounts VALUES('" + id + "','builtin:google',NULL,'c" + id +
               "',0);";
    }
    return sql;
  };
  struct Case {
    std::string name;
    bool profile;  // a created profile, else a plain database
    std::string setup;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"neither table", false, "CREATE TABLE accounts(id);INSERT INTO accounts VALUES('x');", 0},
      {"empty profile", true, "", 0},
      {"IMAP only", true, accounts(1, 3, "imap"), 3},
      {"Google and IMAP", true,
       std::string(kGoogleTable) + accounts(1, 2, "google") + accounts(3, 3, "imap"), 5},
      {"Google only", false,
       "CREATE TABLE accounts(id TEXT PRIMARY KEY,name,kind,identity_name,endpoint,hue,filing,"
       "archivable);" +
           std::string(kGoogleTable) + accounts(1, 2, "google"),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.profile) {
      Store store = make_profile(tmp.path());
      run(store.connection(), c.setup);
    } else {
      Connection raw = testing::raw(tmp / "orvel.sqlite");
      run(raw, c.setup);
    }
    auto count = account_count(tmp.path());
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, c.want);
  }
}

// ---- the disk-space probe ----

TEST(SpaceProbe, RoomAndNoRoom) {
  struct Case {
    std::string name;
    // Prepares the folder; returns the folder to probe.
    std::function<fs::path(const TempDir&)> prepare;
    bool want;
  };
  const std::vector<Case> cases = {
      {"writable folder", [](const TempDir& t) { return t.path(); }, true},
      {"missing folder", [](const TempDir& t) { return t / "missing"; }, true},
      {"stale probe file",
       [](const TempDir& t) {
         std::ofstream(t / ".space-probe") << "left over";
         return t.path();
       },
       true},
      // Writing to /dev/full fails with ENOSPC exactly as a full disk does.
      {"full disk",
       [](const TempDir& t) {
         fs::create_symlink("/dev/full", t / ".space-probe");
         return t.path();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = c.prepare(tmp);
    EXPECT_EQ(space_probe(folder), c.want);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".space-probe", ec)));
  }
}

TEST(SpaceProbe, FolderThatCannotBeWrittenCountsAsRoom) {
  TempDir tmp;
  const fs::path folder = tmp / "locked";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  EXPECT_TRUE(space_probe(folder));
  ::chmod(folder.c_str(), 0700);
  EXPECT_FALSE(fs::exists(folder / ".space-probe"));
}

// ---- space upkeep of an open store ----

// The bytes of a one-blob record whose overflow chain is exactly `pages`
// pages long on 4096-byte pages: the leaf keeps the minimum local payload
// (489 bytes), the rest fills whole 4092-byte overflow pages. The record's
// header is one byte of size plus a 3- or 4-byte serial type.
std::int64_t blob_for_overflow(std::int64_t pages) {
  const std::int64_t payload = 489 + pages * 4092;
  for (std::int64_t header : {4, 5}) {
    const std::int64_t n = payload - header;
    const std::int64_t serial = 2 * n + 12;
    const std::int64_t serial_bytes = serial < (1 << 21) ? 3 : 4;
    if (1 + serial_bytes == header) return n;
  }
  return -1;
}

TEST(StoreSpace, FreeSpaceOfKnownPages) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  Connection& c = store.connection();
  ASSERT_EQ(pragma(c, "PRAGMA page_size"), 4096);
  ASSERT_EQ(pragma(c, "PRAGMA auto_vacuum"), 0);
  run(c, "CREATE TABLE spare(x);CREATE TABLE kept(x);");
  const std::int64_t pages = pragma(c, "PRAGMA page_count");
  const std::int64_t free_pages = pragma(c, "PRAGMA freelist_count");
  ASSERT_LT(pages + 250, 1000);
  // 250 pages that are freed again, and enough kept pages to reach 1000.
  const std::int64_t spare = 250;
  const std::int64_t kept = 1000 - pages - spare + free_pages;
  ASSERT_TRUE(c.execute("INSERT INTO spare VALUES(zeroblob(?1))", blob_for_overflow(spare)));
  ASSERT_TRUE(c.execute("INSERT INTO kept VALUES(zeroblob(?1))", blob_for_overflow(kept)));
  run(c, "DELETE FROM spare;");
  ASSERT_EQ(pragma(c, "PRAGMA page_count"), 1000);
  ASSERT_EQ(pragma(c, "PRAGMA freelist_count"), 250);

  auto space = store.checkup().free_space();
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_EQ(*space, (FreeSpace{1024000, 4096000}));
}

TEST(StoreSpace, CompactReturnsFreePagesAndEmptiesTheLog) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  Connection& c = store.connection();
  run(c, "CREATE TABLE spare(x);");
  ASSERT_TRUE(c.execute("INSERT INTO spare VALUES(zeroblob(?1))", blob_for_overflow(300)));
  run(c, "DELETE FROM spare;");
  auto before = store.checkup().free_space();
  ASSERT_TRUE(before);
  ASSERT_GE(before->free_bytes, 300u * 4096);

  auto compacted = store.checkup().compact();
  ASSERT_TRUE(compacted) << compacted.error().message();
  auto after = store.checkup().free_space();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->free_bytes, 0u);
  EXPECT_LE(after->total_bytes + 300u * 4096, before->total_bytes);
  EXPECT_EQ(fs::file_size(tmp / "orvel.sqlite-wal"), 0u);
  EXPECT_EQ(fs::file_size(tmp / "orvel.sqlite"), after->total_bytes);
  // The data survives.
  auto tables = schema_report(tmp.path());
  ASSERT_TRUE(tables && tables->has_value());
}

TEST(StoreSpace, CompactFailuresAreDatabaseErrors) {
  struct Case {
    std::string name;
    bool writable;
    bool in_transaction;
  };
  const std::vector<Case> cases = {
      {"read-only store", false, false},
      {"inside a transaction", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_profile(tmp.path());
    auto store = Store::open(tmp.path(), c.writable);
    ASSERT_TRUE(store) << store.error().message();
    if (c.in_transaction) run(store->connection(), "BEGIN;");
    auto r = store->checkup().compact();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_sql(r.error())) << r.error().message();
  }
}

TEST(StoreSpace, CheckpointMovesTheLog) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  run(store.connection(), "CREATE TABLE t(x);INSERT INTO t VALUES(1),(2);");
  auto first = store.checkup().checkpoint();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->busy, 0);
  EXPECT_EQ(first->log, first->checkpointed);
  EXPECT_EQ(fs::file_size(tmp / "orvel.sqlite-wal"), 0u);

  // Nothing written since: an empty log.
  auto again = store.checkup().checkpoint();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (Checkpointed{0, 0, 0}));
}

TEST(StoreSpace, CheckpointWhileAnotherConnectionReadsIsBusyNotFailed) {
  TempDir tmp;
  Store store = make_profile(tmp.path());
  run(store.connection(), "CREATE TABLE t(x);INSERT INTO t VALUES(1);");
  auto reader = Store::open(tmp.path(), false);
  ASSERT_TRUE(reader) << reader.error().message();
  // The reader holds a snapshot of the log while the writer goes on.
  run(reader->connection(), "BEGIN;SELECT count(*) FROM t;");
  run(store.connection(), "INSERT INTO t VALUES(2);");

  auto busy = store.checkup().checkpoint();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->busy, 1);

  run(reader->connection(), "COMMIT;");
  auto done = store.checkup().checkpoint();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->busy, 0);
  EXPECT_EQ(done->log, done->checkpointed);
}

}  // namespace space_test
}  // namespace orvel_store
