#include "orvel_testing/sqlite_fault.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_testing::sqlite_fault {
namespace {

// One connection, closed when dropped.
struct Db {
  sqlite3* db = nullptr;
  Db(const std::string& file, const char* vfs, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, vfs);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
    sqlite3_extended_result_codes(db, 1);
  }
  ~Db() { sqlite3_close_v2(db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  void run(const std::string& sql) { ASSERT_EQ(exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db); }
  std::int64_t count() {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
};

const std::string kInsert = "BEGIN; INSERT INTO t VALUES(randomblob(3000)); INSERT INTO t "
                            "VALUES(randomblob(3000)); COMMIT";

TEST(SqliteFault, EachCallFailsWithItsCodeAndTheCommitIsUndone) {
  struct Case {
    const char* name;
    const char* journal;  // the journal_mode
    Plan plan;
  };
  const std::vector<Case> cases = {
      {"full disk writing the journal", "DELETE", {Call::Write, "-journal", SQLITE_FULL}},
      {"full disk writing the main file", "DELETE", {Call::Write, "db.sqlite", SQLITE_FULL}},
      {"write error in the log", "WAL", {Call::Write, "-wal", SQLITE_IOERR_WRITE}},
      {"sync error of the log", "WAL", {Call::Sync, "-wal", SQLITE_IOERR_FSYNC}},
      {"sync error of the journal", "DELETE", {Call::Sync, "-journal", SQLITE_IOERR_FSYNC}},
      {"sync error of the main file", "DELETE", {Call::Sync, "db.sqlite", SQLITE_IOERR_FSYNC}},
      {"journal not made", "DELETE", {Call::Open, "-journal", SQLITE_CANTOPEN}},
      {"journal not truncated", "TRUNCATE", {Call::Truncate, "-journal", SQLITE_IOERR_TRUNCATE}},
      {"journal not deleted", "DELETE", {Call::Delete, "-journal", SQLITE_IOERR_DELETE}},
      {"lock taken by another", "DELETE", {Call::Lock, "db.sqlite", SQLITE_BUSY}},
      {"log's writer lock taken by another", "WAL", {Call::ShmLock, "db.sqlite", SQLITE_BUSY}},
      {"the second write of the journal", "DELETE", {Call::Write, "-journal", SQLITE_FULL, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("orvel-sqlite-fault");
    const std::string file = (tmp / "db.sqlite").string();
    Db db(file, vfs_name());
    db.run(std::string("PRAGMA journal_mode=") + c.journal + "; PRAGMA synchronous=FULL");
    db.run("CREATE TABLE t(b BLOB); INSERT INTO t VALUES(randomblob(100))");

    arm(c.plan);
    EXPECT_EQ(db.exec(kInsert), c.plan.code) << sqlite3_errmsg(db.db);
    disarm();
    EXPECT_EQ(counts().failed, 1u);
    EXPECT_GE(counts().matched, c.plan.nth);
    (void)db.exec("ROLLBACK");  // when SQLite left the transaction open
    EXPECT_EQ(db.count(), 1);

    // Nothing is stuck: the same write goes through, and a new connection
    // outside the fault file system sees it.
    db.run(kInsert);
    EXPECT_EQ(db.count(), 3);
    Db plain(file, nullptr, SQLITE_OPEN_READONLY);
    EXPECT_EQ(plain.count(), 3);
  }
}

TEST(SqliteFault, CountsChooseTheCallsThatFail) {
  struct Case {
    const char* name;
    std::uint64_t nth;
    bool and_after;
    std::vector<bool> want_ok;  // of five writes in a row
  };
  const std::vector<Case> cases = {
      {"the first", 1, false, {false, true, true, true, true}},
      {"the third only", 3, false, {true, true, false, true, true}},
      {"from the fourth on", 4, true, {true, true, true, false, false}},
      {"beyond the calls made", 9, true, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("orvel-sqlite-fault");
    Db db((tmp / "db.sqlite").string(), vfs_name());
    db.run("PRAGMA journal_mode=DELETE; CREATE TABLE t(b BLOB)");
    // Each insert is its own transaction, which opens its journal once.
    arm({Call::Open, "-journal", SQLITE_CANTOPEN, c.nth, c.and_after});
    std::int64_t want_rows = 0;
    for (std::size_t i = 0; i < c.want_ok.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(db.exec("INSERT INTO t VALUES(1)") == SQLITE_OK, c.want_ok[i]) << sqlite3_errmsg(db.db);
      want_rows += c.want_ok[i];
    }
    disarm();
    EXPECT_EQ(counts().matched, c.want_ok.size());
    EXPECT_EQ(db.count(), want_rows);
  }
}

TEST(SqliteFault, OtherFilesAndCallsGoThrough) {
  TempDir tmp("orvel-sqlite-fault");
  Db db((tmp / "db.sqlite").string(), vfs_name());
  db.run("PRAGMA journal_mode=WAL; CREATE TABLE t(b BLOB)");
  for (const Plan& p : {Plan{Call::Write, "-journal", SQLITE_FULL}, Plan{Call::Truncate, "-wal", SQLITE_FULL},
                        Plan{Call::Write, "other.sqlite", SQLITE_FULL}}) {
    arm(p);
    db.run(kInsert);
    EXPECT_EQ(counts().failed, 0u);
  }
  disarm();
  EXPECT_EQ(db.count(), 6);
}

TEST(SqliteFault, ByUriAndAsTheDefault) {
  TempDir tmp("orvel-sqlite-fault");
  const std::string file = (tmp / "db.sqlite").string();
  const Plan full{Call::Write, "-wal", SQLITE_FULL, 1, true};
  {
    Db setup(file, nullptr);
    setup.run("PRAGMA journal_mode=WAL; CREATE TABLE t(b BLOB)");
  }
  // Named in the URI.
  {
    (void)vfs_name();
    Db db("file:" + file + "?vfs=" + kVfsName, nullptr,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
    arm(full);
    EXPECT_EQ(db.exec(kInsert), SQLITE_FULL);
    disarm();
  }
  // The default while the guard lives: a connection that names no file
  // system goes through it, and keeps it after the guard is gone.
  sqlite3_vfs* const before = sqlite3_vfs_find(nullptr);
  {
    std::optional<Db> db;
    {
      AsDefault guard(full);
      EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, kVfsName);
      db.emplace(file, nullptr);
      EXPECT_EQ(db->exec(kInsert), SQLITE_FULL);
    }
    EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
    arm(full);
    EXPECT_EQ(db->exec(kInsert), SQLITE_FULL);
    disarm();
    // A new connection opened after the guard is not affected.
    Db after(file, nullptr);
    arm(full);
    after.run(kInsert);
    disarm();
    EXPECT_EQ(after.count(), 2);
  }
  EXPECT_EQ(counts().failed, 0u);
}

}  // namespace
}  // namespace orvel_testing::sqlite_fault
