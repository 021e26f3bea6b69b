#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "orvel_store/damage_testing.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_testing/sqlite_fault.hpp"

namespace orvel_store::salvage {
namespace salvage_test {

namespace fs = std::filesystem;
using orvel_store::damage_testing::leaves_of;
using orvel_store::damage_testing::middle_leaf;
using orvel_store::damage_testing::overwrite;
using orvel_store::damage_testing::Page;
using orvel_store::testing::raw;
using orvel_store::testing::TempDir;

void exec(Connection& c, const std::string& sql) {
  auto r = c.batch(sql);
  ASSERT_TRUE(r) << r.error().message() << " in " << sql;
}

std::int64_t count(Connection& c, const std::string& table) {
  auto n = c.query_one<std::int64_t>("SELECT count(*) FROM " + quote_ident(table));
  EXPECT_TRUE(n) << n.error().message();
  return n ? *n : -1;
}

// A real profile with rows in tables of several kinds: a precious account,
// a state checkpoint, mail spread over many pages, a derived table without
// row ids, and a table outside the catalogue.
void fill_profile(const fs::path& dir) {
  auto store = Store::create(dir, std::nullopt, false);
  ASSERT_TRUE(store) << store.error().message();
  Connection& c = store->connection();
  exec(c, R"sql(
BEGIN;
INSERT INTO accounts VALUES('acc','Work','synthetic','Ann',NULL,0.5,'folders',1);
INSERT INTO collections VALUES('acc','in','Inbox','inbox');
INSERT INTO conversations VALUES('acc','c1','Hello',1,'primary',0);
INSERT INTO checkpoints VALUES('acc','mail','cp','');
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300)
INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred)
  SELECT x,'acc','e'||x,'c1','Ann',x,printf('%0300d',x),0,0 FROM n;
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<400)
INSERT INTO server_attachment SELECT 'acc',printf('%0200d',x) FROM n;
CREATE TABLE notes(id INTEGER PRIMARY KEY,body TEXT NOT NULL);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<200)
INSERT INTO notes SELECT x,printf('%0300d',x) FROM n;
COMMIT;
)sql");
}

// Miscounts the page's fragmented free bytes (header byte 7): the checks
// report it, the rows still read, and rebuilding the b-tree mends it.
void miscount(const fs::path& db, const Page& page) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page.number - 1) * page.size + 7);
  f.put('\x30');
  ASSERT_TRUE(f.good());
}

// The filled profile copied into `damaged`, one leaf page of `object` overwritten.
Page damaged_copy(const fs::path& source, const fs::path& damaged, const std::string& object) {
  fs::create_directories(damaged);
  fs::copy_file(source / "orvel.sqlite", damaged / "orvel.sqlite");
  const Page page = middle_leaf(damaged / "orvel.sqlite", object);
  overwrite(damaged / "orvel.sqlite", page);
  return page;
}

using Triple = std::tuple<std::string, std::string, std::uint64_t>;

TEST(Salvage, RebuildReportsWhatWasLostByKind) {
  TempDir tmp;
  fill_profile(tmp / "source");
  struct Case {
    std::string name;
    std::string object;      // whose leaf page is overwritten
    std::int64_t rows;       // rows the object's table held
    std::string label;
    bool resync, precious_lost;
    std::int64_t rows_after;  // -1: the rows copied
  };
  const std::vector<Case> cases = {
      {"mail table", "entries", 300, "mail", true, false, -1},
      {"derived table without row ids", "server_attachment", 400, "derived", false, false, 0},
      {"table outside the catalogue", "notes", 200, "unknown", false, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / ("damaged-" + c.object);
    const Page page = damaged_copy(tmp / "source", dir, c.object);
    ASSERT_FALSE(whole_ok(dir));
    std::ofstream(dir / "check-on-open").put('\n');

    auto report = repair(dir);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->kind, "rebuilt");
    ASSERT_EQ(report->tables.size(), 1u);
    const auto& [table, label, copied] = report->tables[0];
    EXPECT_EQ(table, c.object);
    EXPECT_EQ(label, c.label);
    // Every row but those on the overwritten page came through.
    EXPECT_EQ(copied, static_cast<std::uint64_t>(c.rows - page.cells));
    EXPECT_EQ(report->resync, c.resync);
    EXPECT_EQ(report->precious_lost, c.precious_lost);
    ASSERT_TRUE(report->kept);
    EXPECT_EQ(*report->kept, "orvel.sqlite.damaged-" + std::to_string(report->at_ms));
    EXPECT_TRUE(fs::is_regular_file(dir / *report->kept));
    EXPECT_FALSE(fs::exists(dir / "check-on-open"));
    EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.rebuild"));

    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_TRUE(quick_ok(db));
    EXPECT_EQ(count(db, c.object),
              c.rows_after < 0 ? static_cast<std::int64_t>(copied) : c.rows_after);
    EXPECT_EQ(count(db, "checkpoints"), c.resync ? 0 : 1);
    EXPECT_EQ(count(db, "accounts"), 1);
    EXPECT_EQ(*db.user_version(), kSchemaVersion);
    EXPECT_EQ(*db.query_one<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(*db.has_object("in_thread"));
    EXPECT_TRUE(*db.has_object("effective"));
    // The kept file is the damaged one, untouched.
    Connection kept = raw(dir / *report->kept);
    EXPECT_FALSE(quick_ok(kept));
  }
}

TEST(Salvage, DamagedIndexIsFixedInPlaceWhenItCanBeRebuilt) {
  TempDir tmp;
  fill_profile(tmp / "source");
  struct Case {
    std::string name;
    void (*damage)(const fs::path&, const Page&);
    std::string kind;
  };
  // A page SQLite cannot read at all cannot be freed either, so neither
  // REINDEX nor dropping the index gets past it: that takes the rebuild,
  // which still loses no row.
  const std::vector<Case> cases = {
      {"miscounted index page", miscount, "indexes"},
      {"unreadable index page", overwrite, "rebuilt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.kind;
    fs::create_directories(dir);
    fs::copy_file(tmp / "source" / "orvel.sqlite", dir / "orvel.sqlite");
    const std::vector<Page> leaves = leaves_of(dir / "orvel.sqlite", "in_thread");
    ASSERT_FALSE(leaves.empty());
    c.damage(dir / "orvel.sqlite", leaves.back());
    ASSERT_FALSE(whole_ok(dir));
    std::ofstream(dir / "check-on-open").put('\n');

    auto report = repair(dir);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->kind, c.kind);
    EXPECT_TRUE(report->tables.empty());
    EXPECT_FALSE(report->resync);
    EXPECT_FALSE(report->precious_lost);
    EXPECT_FALSE(fs::exists(dir / "check-on-open"));
    EXPECT_EQ(report->kept.has_value(), c.kind == "rebuilt");
    if (c.kind == "indexes") {
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos);
    }
    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_TRUE(quick_ok(db));
    EXPECT_EQ(count(db, "entries"), 300);
    EXPECT_EQ(count(db, "checkpoints"), 1);
    EXPECT_TRUE(*db.has_object("in_thread"));
  }
}

TEST(Salvage, OpenRepairsADueDamagedProfileAndRecordsTheReport) {
  TempDir tmp;
  fill_profile(tmp / "source");
  const fs::path dir = tmp / "damaged";
  const Page page = damaged_copy(tmp / "source", dir, "entries");
  std::ofstream(dir / "check-on-open").put('\n');
  std::ofstream(dir / "repair-failed") << "io";

  auto store = Store::open(dir, true);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE(fs::exists(dir / "repair-failed"));
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last) << last.error().message();
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->kind, "rebuilt");
  const auto copied = static_cast<std::uint64_t>(300 - page.cells);
  EXPECT_EQ((*last)->tables, (std::vector<Triple>{{"entries", "mail", copied}}));
  EXPECT_TRUE(fs::exists(dir / *(*last)->kept));
  ASSERT_TRUE(store->checkup().repair_seen());
  auto after = store->checkup().last_repair();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(Salvage, OpenWithASoundDueProfileLeavesLastCheck) {
  TempDir tmp;
  fill_profile(tmp.path());
  std::ofstream(tmp / "check-on-open").put('\n');
  {
    auto reader = Store::open(tmp.path(), false);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_TRUE(fs::exists(tmp / "check-on-open"));
  }
  auto store = Store::open(tmp.path(), true);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(fs::exists(tmp / "last-check"));
  EXPECT_EQ(fs::file_size(tmp / "last-check"), 0u);
  EXPECT_FALSE(fs::exists(tmp / "check-on-open"));
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
}

// Another connection that holds the whole file: exclusive locking, so that
// not even a reader gets in while the transaction is open.
Connection hold_exclusively(const fs::path& db) {
  Connection c = raw(db);
  exec(c, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE profile SET fixture=fixture");
  return c;
}

TEST(Salvage, OpenOfALockedDueProfileIsNotARepair) {
  struct Case {
    const char* name;
    int hold_ms;  // -1: for the whole open
  };
  const std::vector<Case> cases = {{"held throughout", -1}, {"held for a moment", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill_profile(tmp.path());
    std::ofstream(tmp / "check-on-open").put('\n');
    Connection holder = hold_exclusively(tmp / "orvel.sqlite");
    std::thread release;
    if (c.hold_ms >= 0) {
      release = std::thread([&holder, ms = c.hold_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        holder = Connection();
      });
    }
    auto store = Store::open(tmp.path(), true);
    if (release.joinable()) release.join();
    if (c.hold_ms < 0) {
      ASSERT_FALSE(store);
      const auto* sql = std::get_if<Error::Sql>(&store.error().v);
      ASSERT_NE(sql, nullptr) << store.error().message();
      EXPECT_EQ(sql->value.primary(), SQLITE_BUSY);
      EXPECT_TRUE(fs::exists(tmp / "check-on-open"));
      EXPECT_FALSE(fs::exists(tmp / "last-check"));
      // Nothing was touched: no marker, no rebuild, no copy set aside.
      EXPECT_FALSE(fs::exists(tmp / "repair-failed"));
      for (const auto& e : fs::directory_iterator(tmp.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("orvel.sqlite.")) << name;
      }
      holder = Connection();
      EXPECT_TRUE(owner(tmp.path())) << "the lock was released with the failed open";
      Connection db = raw(tmp / "orvel.sqlite");
      EXPECT_EQ(count(db, "entries"), 300);
    } else {
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_TRUE(fs::exists(tmp / "last-check"));
      EXPECT_FALSE(fs::exists(tmp / "check-on-open"));
      auto last = store->checkup().last_repair();
      ASSERT_TRUE(last);
      EXPECT_FALSE(*last);
    }
  }
}

TEST(Salvage, AReaderHoldingAnOlderSnapshotMakesTheDueRepairBusyNotFailed) {
  TempDir tmp;
  fill_profile(tmp.path());
  overwrite(tmp / "orvel.sqlite", middle_leaf(tmp / "orvel.sqlite", "entries"));
  std::ofstream(tmp / "check-on-open").put('\n');
  // Another process's reader keeps a snapshot older than the log's last
  // commit, so the log cannot be written back into the file while it reads.
  Connection writer = raw(tmp / "orvel.sqlite");
  exec(writer, "PRAGMA journal_mode=WAL; INSERT INTO notes VALUES(1000,'a')");
  Connection reader = raw(tmp / "orvel.sqlite");
  exec(reader, "BEGIN; SELECT count(*) FROM notes");
  exec(writer, "INSERT INTO notes VALUES(1001,'b')");
  writer = Connection();
  ASSERT_TRUE(check_due(tmp.path()));

  auto busy = Store::open(tmp.path(), true);
  ASSERT_FALSE(busy);
  const auto* sql = std::get_if<Error::Sql>(&busy.error().v);
  ASSERT_NE(sql, nullptr) << busy.error().message();
  EXPECT_EQ(sql->value.primary(), SQLITE_BUSY);
  EXPECT_FALSE(fs::exists(tmp / "repair-failed"));
  EXPECT_TRUE(fs::exists(tmp / "check-on-open"));
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("orvel.sqlite.")) << name;
  }
  EXPECT_TRUE(owner(tmp.path())) << "the lock was released with the failed open";

  // Once the reader is done the same open repairs the profile.
  reader = Connection();
  auto store = Store::open(tmp.path(), true);
  ASSERT_TRUE(store) << store.error().message();
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last);
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->kind, "rebuilt");
  EXPECT_FALSE(fs::exists(tmp / "repair-failed"));
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Salvage, FailedRebuildLeavesNoPartialFile) {
  namespace fault = orvel_testing::sqlite_fault;
  struct Case {
    const char* name;
    fault::Plan plan;
  };
  const std::vector<Case> cases = {
      {"disk full", {fault::Call::Write, "orvel.sqlite.rebuild", SQLITE_FULL, 1, true}},
      {"write error", {fault::Call::Write, "orvel.sqlite.rebuild", SQLITE_IOERR_WRITE, 1, true}},
      {"write error late", {fault::Call::Write, "orvel.sqlite.rebuild", SQLITE_IOERR_WRITE, 40, true}},
      {"log cannot be made", {fault::Call::Open, "orvel.sqlite.rebuild-wal", SQLITE_CANTOPEN, 1, true}},
  };
  TempDir tmp;
  fill_profile(tmp / "source");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    damaged_copy(tmp / "source", dir, "entries");
    const std::string before = contents(dir / "orvel.sqlite");
    Result<Repair> report = Err(Error(Error::Busy{}));
    {
      fault::AsDefault guard(c.plan);
      report = repair(dir);
      EXPECT_GT(fault::counts().failed, 0u);
    }
    ASSERT_FALSE(report) << "rebuilt " << report->kind;
    EXPECT_EQ(names_starting(dir, "orvel.sqlite."), std::vector<std::string>{});
    EXPECT_EQ(contents(dir / "orvel.sqlite"), before);
    // The next repair, with the disk back, rebuilds as usual.
    auto again = repair(dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->kind, "rebuilt");
  }
}

// The disk of the rebuilt file is full only while the rebuild copies one
// table: a trace on the rebuild's connection, set up as each connection
// opens, arms the fault file system when a statement on that table starts
// and disarms it when the next table's copy (or the detach) starts.
class FullWhileCopying {
 public:
  explicit FullWhileCopying(const std::string& table) {
    table_ = quote(table);
    text_ = quote_text(table);
    armed_ = false;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&FullWhileCopying::on_open));
  }
  ~FullWhileCopying() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&FullWhileCopying::on_open));
    orvel_testing::sqlite_fault::disarm();
  }
  FullWhileCopying(const FullWhileCopying&) = delete;
  FullWhileCopying& operator=(const FullWhileCopying&) = delete;
  static bool fired() { return fired_; }

 private:
  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    const char* name = sqlite3_db_filename(db, "main");
    if (name && std::string_view(name).ends_with("orvel.sqlite.rebuild"))
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &FullWhileCopying::on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void*, void* x) {
    namespace fault = orvel_testing::sqlite_fault;
    const std::string_view sql(static_cast<const char*>(x));
    const bool ours = sql.find("main." + table_) != std::string_view::npos ||
                      sql.find("d." + table_) != std::string_view::npos ||
                      sql.find("pragma_table_info(" + text_ + ")") != std::string_view::npos;
    const bool next = sql.starts_with("DETACH") || sql.starts_with("INSERT INTO main.");
    if (ours && !armed_) {
      fault::arm({fault::Call::Write, "orvel.sqlite.rebuild", SQLITE_FULL, 1, true});
      armed_ = fired_ = true;
    } else if (!ours && next && armed_) {
      fault::disarm();
      armed_ = false;
    }
    return 0;
  }
  static inline std::string table_, text_;
  static inline bool armed_ = false, fired_ = false;
};

// A full disk while one table is copied ends the rebuild: the old file stays
// as it was, nothing half-made is left, and the next repair keeps every row.
TEST(Salvage, FullDiskWhileATableIsCopiedEndsTheRebuild) {
  namespace fault = orvel_testing::sqlite_fault;
  TempDir tmp;
  fill_profile(tmp / "source");
  {
    Connection c = raw(tmp / "source" / "orvel.sqlite");
    exec(c, R"sql(
WITH RECURSIVE n(x) AS (SELECT 301 UNION ALL SELECT x+1 FROM n WHERE x<3000)
INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred)
  SELECT x,'acc','e'||x,'c1','Ann',x,printf('%0300d',x),0,0 FROM n;
CREATE TABLE keyed(k TEXT PRIMARY KEY,v TEXT NOT NULL) WITHOUT ROWID;
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<400)
INSERT INTO keyed SELECT printf('%0200d',x),'v' FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
)sql");
  }
  struct Case {
    std::string table;  // copied while the disk is full
    std::int64_t rows;
  };
  const std::vector<Case> cases = {
      {"notes", 200},     // row ids, outside the catalogue
      {"entries", 3000},  // row ids, mail: a loss here would also clear the checkpoints
      {"keyed", 400},     // no row ids
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const fs::path dir = tmp / ("full-" + c.table);
    // The damage that sends the repair to a rebuild lies in a derived table.
    damaged_copy(tmp / "source", dir, "server_attachment");
    const std::string before = contents(dir / "orvel.sqlite");
    Result<Repair> report = Err(Error(Error::Busy{}));
    {
      fault::AsDefault guard;
      FullWhileCopying full(c.table);
      report = repair(dir);
      EXPECT_TRUE(FullWhileCopying::fired());
      EXPECT_GT(fault::counts().failed, 0u);
    }
    ASSERT_FALSE(report) << "rebuilt, reporting " << report->tables.size() << " tables";
    const auto* sql = std::get_if<Error::Sql>(&report.error().v);
    ASSERT_NE(sql, nullptr) << report.error().message();
    EXPECT_EQ(sql->value.primary(), SQLITE_FULL);
    EXPECT_EQ(contents(dir / "orvel.sqlite"), before);
    EXPECT_EQ(names_starting(dir, "orvel.sqlite."), std::vector<std::string>{});

    auto again = repair(dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->kind, "rebuilt");
    ASSERT_EQ(again->tables.size(), 1u);
    EXPECT_EQ(std::get<0>(again->tables[0]), "server_attachment");
    EXPECT_FALSE(again->resync);
    EXPECT_FALSE(again->precious_lost);
    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_EQ(count(db, c.table), c.rows);
    EXPECT_EQ(count(db, "checkpoints"), 1);
    EXPECT_EQ(count(db, "accounts"), 1);
  }
}

// An old database whose `table`, made by `create`, holds rows 1 to `rows`
// of `values` (in terms of x).
void fill_old(const fs::path& db, const std::string& create, const std::string& table,
              const std::string& values, std::int64_t rows) {
  Connection old = raw(db);
  exec(old, create);
  exec(old, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<" +
                std::to_string(rows) + ") INSERT INTO " + quote(table) + " SELECT " + values +
                " FROM n WHERE " + std::to_string(rows) + ">0");
}

// copy() tells the old file's damage from a failure writing the new one by
// reading the failed insert's rows from d alone.
TEST(Salvage, CopyFailsWhenTheNewFileCannotBeWritten) {
  namespace fault = orvel_testing::sqlite_fault;
  const std::string rowids = "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT NOT NULL)";
  const std::string keys = "CREATE TABLE t(a TEXT,b TEXT,PRIMARY KEY(a,b)) WITHOUT ROWID";
  struct Case {
    std::string name;
    std::string create;
    std::string values;  // of row x
    int code;            // written to the new file instead
    std::uint64_t nth;
  };
  const std::vector<Case> cases = {
      {"row ids, disk full", rowids, "x,printf('%0300d',x)", SQLITE_FULL, 1},
      {"row ids, write error", rowids, "x,printf('%0300d',x)", SQLITE_IOERR_WRITE, 1},
      {"row ids, write error late", rowids, "x,printf('%0300d',x)", SQLITE_IOERR_WRITE, 5},
      {"no row ids, disk full", keys, "'k',printf('%0200d',x)", SQLITE_FULL, 1},
      {"no row ids, write error late", keys, "'k',printf('%0200d',x)", SQLITE_IOERR_WRITE, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path old_db = tmp / "old.sqlite";
    fill_old(old_db, c.create, "t", c.values, 300);
    fault::AsDefault guard;
    Connection fresh = raw(tmp / "new.sqlite");
    exec(fresh, "PRAGMA foreign_keys=OFF; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
    exec(fresh, c.create);
    exec(fresh, "ATTACH DATABASE " + quote_text(old_db.string()) + " AS d");
    fault::arm({fault::Call::Write, "new.sqlite", c.code, c.nth, true});
    const auto got = copy(fresh, "t");
    fault::disarm();
    ASSERT_FALSE(got) << "copied " << got->rows << (got->complete ? " complete" : " incomplete");
    const auto* sql = std::get_if<Error::Sql>(&got.error().v);
    ASSERT_NE(sql, nullptr) << got.error().message();
    EXPECT_EQ(sql->value.primary(), c.code & 0xff);
  }
}

// Rows the new table refuses (a constraint the damaged file no longer kept)
// are the old file's fault: they alone are left out, and the copy says so.
TEST(Salvage, CopyLeavesOutRowsTheNewTableRefuses) {
  struct Case {
    std::string name;
    std::string old_create, new_create, values;
  };
  const std::vector<Case> cases = {
      {"row ids", "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT)",
       "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT UNIQUE)",
       "x,CASE x WHEN 7 THEN 'b6' ELSE 'b'||x END"},
      {"row ids, a check", "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT)",
       "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT CHECK(b!='b7'))", "x,'b'||x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill_old(tmp / "old.sqlite", c.old_create, "t", c.values, 20);
    Connection fresh = raw(tmp / "new.sqlite");
    exec(fresh, c.new_create);
    exec(fresh, "ATTACH DATABASE " + quote_text((tmp / "old.sqlite").string()) + " AS d");
    const auto got = copy(fresh, "t");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Copied{19, false}));
    EXPECT_EQ(count(fresh, "t"), 19);
  }
}

// The rebuild runs no SQL of the damaged file beyond one CREATE per schema
// row: a schema text that goes on to attach a file and write there is
// refused, the object it names is left out (a table is reported as lost,
// its rows stay in the kept damaged file), and the rest is rebuilt.
TEST(Salvage, RebuildRunsNoStatementFromTheSchemaTextBeyondItsCreate) {
  TempDir tmp;
  fill_profile(tmp / "source");
  struct Case {
    std::string name;
    std::string object;  // whose schema text gets `tail` appended
    std::string type;
    std::string tail;    // empty: attaches a file at `evil` and writes there
    bool refused;
    bool table_lost;  // reported as ("notes", "unknown", 0)
  };
  const std::vector<Case> cases = {
      {"a table", "notes", "table", "", true, true},
      {"an index", "in_thread", "index", "", true, false},
      {"a trigger", "notes_touch", "trigger", "", true, false},
      {"a view", "effective", "view", "", true, false},
      {"a virtual table", "notes_fts", "table", "", true, false},
      {"a second table", "notes", "table", "; CREATE TABLE extra(x)", true, true},
      {"blanks after the statement", "notes", "table", " \n\t ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / ("crafted-" + c.name);
    const fs::path evil = tmp / ("evil-" + c.name + ".sqlite");
    const std::string tail =
        c.tail.empty() ? "; ATTACH " + quote_text(evil.string()) +
                             " AS e; CREATE TABLE e.t(x); INSERT INTO e.t VALUES(1)"
                       : c.tail;
    fs::create_directories(dir);
    fs::copy_file(tmp / "source" / "orvel.sqlite", dir / "orvel.sqlite");
    {
      Connection db = raw(dir / "orvel.sqlite");
      exec(db, "CREATE TRIGGER notes_touch AFTER UPDATE ON notes BEGIN SELECT 1; END");
      exec(db, "CREATE VIRTUAL TABLE notes_fts USING fts5(body)");
      exec(db, "PRAGMA writable_schema=ON");
      auto st =
          db.prepare_once("UPDATE sqlite_master SET sql=sql||?1 WHERE name=?2 AND type=?3");
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE(st->bind_all(tail, c.object, c.type));
      auto n = st->run();
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_EQ(*n, 1);
    }
    // Damage elsewhere sends the repair to a rebuild.
    overwrite(dir / "orvel.sqlite", middle_leaf(dir / "orvel.sqlite", "server_attachment"));

    auto report = repair(dir);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(fs::exists(evil));
    EXPECT_EQ(report->kind, "rebuilt");
    std::vector<Triple> want = {{"server_attachment", "derived", 0}};
    if (c.table_lost) want.emplace_back("notes", "unknown", 0);
    ASSERT_EQ(report->tables.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::get<0>(report->tables[i]), std::get<0>(want[i]));
      EXPECT_EQ(std::get<1>(report->tables[i]), std::get<1>(want[i]));
    }
    if (c.table_lost) { EXPECT_EQ(std::get<2>(report->tables[1]), 0u); }
    EXPECT_EQ(report->precious_lost, c.table_lost);

    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_TRUE(quick_ok(db));
    EXPECT_EQ(*db.has_object(c.object), !c.refused);
    EXPECT_FALSE(*db.has_object("extra"));
    EXPECT_EQ(count(db, "entries"), 300);
    EXPECT_EQ(count(db, "accounts"), 1);
    EXPECT_EQ(*db.has_object("notes"), !c.table_lost);
    // The sound objects are made again: a virtual table with its own shadow
    // tables, and every index and view whose table is there. A trigger is
    // made only when it is one of the program's own.
    for (std::string other : {"in_thread", "notes_touch", "effective", "notes_fts"}) {
      if (other == c.object) continue;
      EXPECT_EQ(*db.has_object(other), other != "notes_touch") << other;
    }
    EXPECT_TRUE(*db.has_object("body_bytes_d"));
    EXPECT_EQ(*db.has_object("notes_fts_data"), !c.refused || c.object != "notes_fts");
    if (!c.table_lost) { EXPECT_EQ(count(db, "notes"), 200); }
    // The kept damaged file still holds what the rebuild left out.
    ASSERT_TRUE(report->kept);
    Connection kept = raw(dir / *report->kept);
    EXPECT_EQ(count(kept, "notes"), 200);
  }
}

TEST(Salvage, RebuiltDatabaseIsTheOwnersAlone) {
  const mode_t before = ::umask(022);
  TempDir tmp;
  fill_profile(tmp / "source");
  const fs::path dir = tmp / "damaged";
  damaged_copy(tmp / "source", dir, "entries");
  ASSERT_EQ(::chmod((dir / "orvel.sqlite").c_str(), 0644), 0);
  auto report = repair(dir);
  ::umask(before);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->kind, "rebuilt");
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "orvel.sqlite"), 0600u);
  auto store = Store::open(dir, true);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->connection().batch("UPDATE profile SET fixture=0"));
  EXPECT_EQ(mode(dir / "orvel.sqlite-wal"), 0600u);
  EXPECT_EQ(mode(dir / "orvel.sqlite-shm"), 0600u);
}

TEST(Salvage, RepairInPlace) {
  TempDir tmp;
  fill_profile(tmp / "source");
  const fs::path dir = tmp / "damaged";
  damaged_copy(tmp / "source", dir, "notes");
  {
    auto reader = Store::open(dir, false);
    ASSERT_TRUE(reader);
    auto r = reader->repair_in_place(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not the writer");
  }
  auto store = Store::open(dir, true);
  ASSERT_TRUE(store) << store.error().message();
  auto report = store->repair_in_place(dir);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->kind, "rebuilt");
  EXPECT_TRUE(report->precious_lost);
  EXPECT_TRUE(store->holds_lock());
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, *report);
  EXPECT_TRUE(quick_ok(store->connection()));
}

TEST(Salvage, HealthOfSoundAndDamagedProfiles) {
  TempDir tmp;
  fill_profile(tmp / "source");
  auto sound = health(tmp / "source");
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(sound->integrity, std::vector<std::string>{"ok"});
  EXPECT_TRUE(sound->unreadable.empty());
  EXPECT_EQ(sound->foreign_key_violations, 0u);
  EXPECT_TRUE(sound->ok());
  EXPECT_TRUE(whole_ok(tmp / "source"));
  EXPECT_TRUE(whole_ok(tmp / "nothing-here"));

  const fs::path dir = tmp / "damaged";
  damaged_copy(tmp / "source", dir, "entries");
  auto hurt = health(dir);
  ASSERT_TRUE(hurt) << hurt.error().message();
  EXPECT_FALSE(hurt->ok());
  EXPECT_NE(hurt->integrity, std::vector<std::string>{"ok"});
  EXPECT_EQ(hurt->unreadable,
            (std::vector<std::pair<std::string, std::optional<TableKind>>>{
                {"entries", TableKind::Mail}}));
  const std::vector<std::pair<std::string, bool>> tables = {
      {"entries", false}, {"accounts", true}, {"notes", true}};
  for (const auto& [table, ok] : tables) {
    SCOPED_TRACE(table);
    auto r = check_table(dir, table);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, ok);
  }
}

TEST(Salvage, RootPagesOfIntegrityMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::set<std::int64_t> pages;
  };
  const std::vector<Case> cases = {
      {"one tree", {"Tree 5 page 12 cell 0: invalid page number"}, {5}},
      {"several, repeated", {"Tree 7 page 9: x", "Tree 5 page 3: y Tree 7 page 1"}, {5, 7}},
      {"no digits", {"Tree x", "tree 4", "Page 4: btreeInitPage() returns error code 11"}, {}},
      {"overflowing number", {"Tree 99999999999999999999 page 1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::root_pages(c.messages), c.pages);
  }
}

TEST(Salvage, MarkersOfChecksAndFailures) {
  TempDir tmp;
  EXPECT_FALSE(check_due(tmp.path()));
  std::ofstream(tmp / "orvel.sqlite-wal").flush();
  EXPECT_FALSE(check_due(tmp.path()));
  std::ofstream(tmp / "orvel.sqlite-wal") << "x";
  EXPECT_TRUE(check_due(tmp.path()));
  fs::remove(tmp / "orvel.sqlite-wal");
  std::ofstream(tmp / "check-on-open").flush();
  EXPECT_TRUE(check_due(tmp.path()));

  const std::vector<std::pair<Error, std::string>> words = {
      {Error(Error::Invalid{"profileUnrepairable"}), "check"},
      {Error::sql(SQLITE_CORRUPT, ""), "sqlite"},
      {Error::sql(SQLITE_NOTADB, ""), "sqlite"},
      {Error::sql(SQLITE_IOERR, ""), "io"},
      {Error(Error::Busy{}), "io"},
      {Error::io(5), "io"},
  };
  for (const auto& [error, word] : words) {
    SCOPED_TRACE(word);
    mark_failed(tmp.path(), error);
    EXPECT_EQ(failed(tmp.path()), word);
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> notes = {
      {"  sqlite\n", "sqlite"},
      {std::string(40, 'a'), std::string(16, 'a')},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [text, want] : notes) {
    SCOPED_TRACE(text);
    std::ofstream(tmp / "repair-failed", std::ios::trunc) << text;
    EXPECT_EQ(failed(tmp.path()), want);
  }
  fs::remove(tmp / "repair-failed");
  EXPECT_EQ(failed(tmp.path()), std::nullopt);
}

TEST(Salvage, TablesLeaveOutVirtualAndShadowTables) {
  TempDir tmp;
  Connection c = raw(tmp / "t.sqlite");
  // entry_fts_text is named like a shadow table, but FTS5 keeps none so named.
  exec(c, "CREATE TABLE a(x); CREATE VIRTUAL TABLE entry_fts USING fts5(t);"
          "CREATE TABLE entry_ftsx(y); CREATE TABLE entry_fts_text(t);"
          "CREATE TABLE \"q\"\"uote\"(z); INSERT INTO \"q\"\"uote\" VALUES(1),(2);");
  auto list = tables(c);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (auto& [n, sql] : *list) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "entry_ftsx", "entry_fts_text", "q\"uote"}));
  auto rows = scan(c, "q\"uote");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, 2u);
}

// Every row SQLite can still read comes through, wherever the lost pages
// lie, in tables with and without row ids.
TEST(Salvage, CopyKeepsEveryReadableRow) {
  struct Case {
    std::string name;
    std::string table;
    std::string create;
    std::string values;  // of row x
    std::int64_t rows;
    std::vector<double> lost;  // positions of overwritten leaves, 0 first .. 1 last
  };
  const std::string rowids = "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT NOT NULL)";
  const std::string keys = "CREATE TABLE t(a TEXT,b TEXT,PRIMARY KEY(a,b)) WITHOUT ROWID";
  const std::string by_id = "x,printf('%0300d',x)";
  // Row ids 2^40 apart: halving the span between two of them takes 40 steps.
  const std::string far_apart = "x*1099511627776,printf('%0300d',x)";
  const std::string by_key = "'k',printf('%0200d',x)";
  const std::vector<Case> cases = {
      {"empty table", "t", rowids, by_id, 0, {}},
      {"sound table", "t", rowids, by_id, 300, {}},
      {"row ids, a middle page", "t", rowids, by_id, 300, {0.5}},
      {"row ids, the first page: no lowest row id", "t", rowids, by_id, 300, {0}},
      {"row ids, the last page: no highest row id", "t", rowids, by_id, 300, {1}},
      {"row ids, two pages apart", "t", rowids, by_id, 300, {0.3, 0.7}},
      {"row ids far apart, a middle page", "t", rowids, far_apart, 300, {0.5}},
      {"row ids far apart, two pages apart", "t", rowids, far_apart, 300, {0.3, 0.7}},
      {"row ids far apart, the first page", "t", rowids, far_apart, 300, {0}},
      {"row ids, both end pages: bounds from an index", "t", rowids + ";CREATE INDEX t_b ON t(b)",
       by_id, 300, {0, 1}},
      {"no row ids, a middle page", "t", keys, by_key, 400, {0.5}},
      {"no row ids, the first page", "t", keys, by_key, 400, {0}},
      {"no row ids, the last page", "t", keys, by_key, 400, {1}},
      {"no row ids, two pages apart: the rows between by an index's keys", "t",
       // d keeps the index from covering the table: its rows must come from the table.
       "CREATE TABLE t(a TEXT,b TEXT,c INTEGER,d TEXT,PRIMARY KEY(a,b)) WITHOUT ROWID;"
       "CREATE INDEX t_c ON t(c)",
       by_key + ",x,'d'", 400, {0.3, 0.7}},
      {"quotes in names", "q\"t'x",
       "CREATE TABLE \"q\"\"t'x\"(\"k'\"\"\" TEXT PRIMARY KEY,b TEXT) WITHOUT ROWID",
       "printf('%0200d',x),'v'", 400, {0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path old_db = tmp / "old.sqlite";
    fill_old(old_db, c.create, c.table, c.values, c.rows);
    std::int64_t lost = 0;
    if (!c.lost.empty()) {
      const std::vector<Page> leaves = leaves_of(old_db, c.table);
      ASSERT_GE(leaves.size(), 5u);
      for (double at : c.lost) {
        const Page& page = leaves.at(static_cast<std::size_t>(at * (leaves.size() - 1) + 0.5));
        lost += page.cells;
        overwrite(old_db, page);
      }
    }
    Connection fresh = raw(tmp / "new.sqlite");
    // As the rebuild sets it up: no foreign keys, no journal on disk.
    exec(fresh, "PRAGMA foreign_keys=OFF; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
    exec(fresh, c.create);
    exec(fresh, "ATTACH DATABASE " + quote_text(old_db.string()) + " AS d");
    const auto got = copy(fresh, c.table);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Copied{static_cast<std::uint64_t>(c.rows - lost), c.lost.empty()}));
    EXPECT_EQ(count(fresh, c.table), c.rows - lost);
  }
}

TEST(Salvage, CopyWithoutKeyColumnsIsIncomplete) {
  TempDir tmp;
  Connection fresh = raw(tmp / "new.sqlite");
  exec(fresh, "ATTACH DATABASE " + quote_text((tmp / "old.sqlite").string()) + " AS d");
  // Neither the bulk copy nor a walk can read a table the old file lacks.
  exec(fresh, "CREATE TABLE main.t(a TEXT PRIMARY KEY,b) WITHOUT ROWID");
  const auto got = copy(fresh, "t");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Copied{0, false}));
}

TEST(Salvage, DropOrphans) {
  struct Case {
    std::string name;
    std::string schema;
    std::vector<std::string> parents;
    std::vector<std::pair<std::string, std::int64_t>> rows_after;
  };
  const std::vector<Case> cases = {
      {"reference to the parent's primary key; null keys stay",
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(id INTEGER PRIMARY KEY,p REFERENCES parent);"
       "INSERT INTO parent VALUES(1);"
       "INSERT INTO child VALUES(1,1),(2,2),(3,NULL),(4,3),(5,2);",
       {"parent"},
       {{"child", 2}, {"parent", 1}}},
      {"a chain loses its grandchild in the second pass",
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(id INTEGER PRIMARY KEY,p INTEGER REFERENCES parent(id));"
       "CREATE TABLE grandchild(id INTEGER PRIMARY KEY,c INTEGER REFERENCES child(id));"
       "INSERT INTO parent VALUES(2);"
       "INSERT INTO child VALUES(10,1),(20,2);"
       "INSERT INTO grandchild VALUES(100,10),(200,20);",
       {"parent", "child"},
       {{"child", 1}, {"grandchild", 1}}},
      {"two keys and quotes in names",
       "CREATE TABLE \"p\"\"a'r\"(x,y,PRIMARY KEY(x,y));"
       "CREATE TABLE \"c\"\"h'i\"(\"x'\"\"\",y,"
       "FOREIGN KEY(\"x'\"\"\",y) REFERENCES \"p\"\"a'r\"(x,y));"
       "INSERT INTO \"p\"\"a'r\" VALUES(1,1);"
       "INSERT INTO \"c\"\"h'i\" VALUES(1,1),(1,2),(2,2),(NULL,2);",
       {"p\"a'r"},
       {{"c\"h'i", 2}}},
      {"nothing broken", "CREATE TABLE a(id INTEGER PRIMARY KEY);", {}, {{"a", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Connection db = raw(tmp / "t.sqlite");
    exec(db, c.schema);
    auto parents = drop_orphans(db);
    ASSERT_TRUE(parents) << parents.error().message();
    EXPECT_EQ(*parents, c.parents);
    for (const auto& [table, n] : c.rows_after) EXPECT_EQ(count(db, table), n) << table;
    auto left = db.query_optional<std::string>("PRAGMA foreign_key_check");
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
  }
}

TEST(Salvage, DamagedTablesBlameTablesNotTheirIndexes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, void (*)(const fs::path&, const Page&)>> damage;
    std::vector<std::string> blamed;
  };
  const std::vector<Case> cases = {
      {"sound", {}, {}},
      {"unreadable table page", {{"t", overwrite}}, {"t"}},
      {"miscounted table page", {{"t", miscount}}, {"t"}},
      {"unreadable index page", {{"t_b", overwrite}}, {}},
      {"miscounted index page", {{"t_b", miscount}}, {}},
      {"two tables, in root page order", {{"u", overwrite}, {"t", overwrite}}, {"t", "u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / "t.sqlite";
    {
      Connection db = raw(file);
      exec(db,
           "CREATE TABLE t(id INTEGER PRIMARY KEY,b TEXT);CREATE INDEX t_b ON t(b);"
           "CREATE TABLE u(id INTEGER PRIMARY KEY,b TEXT);"
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300)"
           " INSERT INTO t SELECT x,printf('%0300d',x) FROM n;"
           "INSERT INTO u SELECT * FROM t;");
    }
    for (const auto& [object, damage] : c.damage) damage(file, middle_leaf(file, object));
    Connection db = raw(file);
    EXPECT_EQ(damaged_tables(db), c.blamed);
  }
}

TEST(Salvage, PageNumbersOfIntegrityMessages) {
  const std::vector<std::string> messages = {
      "*** in database main ***\nPage 28: btreeInitPage() returns error code 11",
      "On tree page 31 cell 2: invalid page number 999",
      "Fragmentation of 0 bytes reported as 48 on page 40",
      "2nd reference to page 99999999999999999999"};
  EXPECT_EQ(detail::page_numbers(messages), (std::set<std::int64_t>{28, 31, 40}));
}

TEST(Salvage, OpenWithAnUnrepairableProfileFails) {
  TempDir tmp;
  fill_profile(tmp.path());
  // Junk over the first page leaves nothing to read the schema from.
  const std::int64_t size = *raw(tmp / "orvel.sqlite").query_one<std::int64_t>("PRAGMA page_size");
  overwrite(tmp / "orvel.sqlite", Page{1, 0, size});
  std::ofstream(tmp / "check-on-open").put('\n');
  auto store = Store::open(tmp.path(), true);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "profileUnrepairable");
  EXPECT_EQ(failed(tmp.path()), "sqlite");
  EXPECT_TRUE(fs::exists(tmp / "check-on-open"));
  // The owner lock was released with the failed open.
  EXPECT_TRUE(owner(tmp.path()));
}

TEST(Salvage, RebuildRemovesRowsLeftWithoutWhatTheyNeed) {
  TempDir tmp;
  fill_profile(tmp / "source");
  struct Case {
    std::string name;
    std::string before;  // run on the profile before the damage
    std::string object;  // whose middle leaf is overwritten
    bool parts;          // one part per message
    std::vector<std::string> reported;
    bool resync, precious_lost;
  };
  const std::vector<Case> cases = {
      {"an account without its provider row",
       "INSERT INTO accounts VALUES('i','Box','imap','Cy',NULL,0.5,'folders',1);",
       "notes", false, {"notes", "accounts"}, false, true},
      {"messages whose parts were lost",
       "INSERT INTO parts(a,entry,id,mime,size,downloadable,readable)"
       " SELECT a,id,'1','text/plain',300,0,printf('%0300d',row_id) FROM entries;",
       "parts", true, {"parts"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.object;
    fs::create_directories(dir);
    fs::copy_file(tmp / "source" / "orvel.sqlite", dir / "orvel.sqlite");
    {
      Connection db = raw(dir / "orvel.sqlite");
      exec(db, c.before);
    }
    const Page page = middle_leaf(dir / "orvel.sqlite", c.object);
    overwrite(dir / "orvel.sqlite", page);
    // A half-built file of an earlier attempt is replaced.
    std::ofstream(dir / "orvel.sqlite.rebuild") << "left over";

    auto report = repair(dir);
    ASSERT_TRUE(report) << report.error().message();
    std::vector<std::string> reported;
    for (const auto& t : report->tables) reported.push_back(std::get<0>(t));
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(report->resync, c.resync);
    EXPECT_EQ(report->precious_lost, c.precious_lost);
    EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.rebuild"));

    Connection db = raw(dir / "orvel.sqlite");
    EXPECT_TRUE(quick_ok(db));
    if (c.parts) {
      // Every message kept still has its part.
      EXPECT_EQ(count(db, "entries"), 300 - page.cells);
      EXPECT_EQ(count(db, "parts"), 300 - page.cells);
      EXPECT_EQ(count(db, "checkpoints"), 0);
    } else {
      EXPECT_EQ(*db.query_one<std::string>("SELECT group_concat(id) FROM accounts"), "acc");
      EXPECT_EQ(report->tables.back(), (Triple{"accounts", "precious", 1}));
    }
  }
}

TEST(Salvage, FailedRepairInPlaceLeavesTheStoreWithoutTheLock) {
  TempDir tmp;
  fill_profile(tmp.path());
  auto store = Store::open(tmp.path(), true);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->checkup().checkpoint());
  const std::int64_t size = *store->connection().query_one<std::int64_t>("PRAGMA page_size");
  overwrite(tmp / "orvel.sqlite", Page{1, 0, size});

  auto report = store->repair_in_place(tmp.path());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "profileUnrepairable");
  EXPECT_EQ(failed(tmp.path()), "sqlite");
  EXPECT_FALSE(store->holds_lock());
  EXPECT_TRUE(owner(tmp.path()));
}

TEST(Salvage, ReportsAreKeyedByTheirStartTime) {
  TempDir tmp;
  fill_profile(tmp.path());
  auto store = Store::open(tmp.path(), true);
  ASSERT_TRUE(store) << store.error().message();
  const Repair first{5, "indexes", {}, std::nullopt, false, false};
  const Repair again{5, "rebuilt", {{"notes", "unknown", 3}}, "orvel.sqlite.damaged-5",
                     false, true};
  const Repair older{4, "indexes", {}, std::nullopt, false, false};
  for (const Repair* r : {&first, &again, &older})
    ASSERT_TRUE(detail::record_repair(store->connection(), *r));
  EXPECT_EQ(count(store->connection(), "profile_repair"), 2);
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, again);
  // A stored report that does not read is no report.
  exec(store->connection(), "UPDATE profile_repair SET report='{' WHERE at_ms=5");
  last = store->checkup().last_repair();
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
}

TEST(Salvage, LastRepairWithoutItsTable) {
  TempDir tmp;
  fill_profile(tmp.path());
  auto store = Store::open(tmp.path(), true);
  ASSERT_TRUE(store) << store.error().message();
  exec(store->connection(), "DROP TABLE profile_repair");
  auto last = store->checkup().last_repair();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_FALSE(*last);
  EXPECT_FALSE(store->checkup().repair_seen());
}

}  // namespace salvage_test
}  // namespace orvel_store::salvage
