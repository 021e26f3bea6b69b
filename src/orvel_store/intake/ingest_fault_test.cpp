// A page taken in while the disk fails: the failing call of SQLite's file
// system is chosen by the fault file system of the test support, which is the
// default while each test opens its profile. A failed page reports its fault,
// leaves the profile as it was, and goes in whole when taken in again.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/result.hpp"
#include "orvel_testing/sqlite_fault.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace ingest_fault_test {

using namespace orvel_store::testing;
namespace fault = orvel_testing::sqlite_fault;
namespace fs = std::filesystem;

constexpr const char* kDb = "orvel.sqlite";

// Every row of every ordinary table (virtual tables are read through their
// own tables), each row as text, sorted; read through a connection of its own,
// as the next process would find the profile.
using Dump = std::map<std::string, std::vector<std::string>>;

std::string cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
      return buf;
    }
    case SQLITE_TEXT:
      return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                               static_cast<std::size_t>(sqlite3_column_bytes(st, i))) + "'";
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      std::string out = "x'";
      for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += kHex[p[k] >> 4];
        out += kHex[p[k] & 15];
      }
      return out + "'";
    }
  }
}

Dump dump(const fs::path& db_file) {
  Dump out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_file << ": " << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return out;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_schema WHERE type='table' AND sql NOT LIKE "
                     "'CREATE VIRTUAL%' ORDER BY name",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    auto& rows = out[t];
    const std::string sql = "SELECT * FROM \"" + t + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      continue;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) row += (i ? "|" : "") + cell(st, i);
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    std::sort(rows.begin(), rows.end());
  }
  sqlite3_close_v2(db);
  return out;
}

// Table by table, so that a difference names its table.
void expect_same(const Dump& got, const Dump& want) {
  for (const auto& [table, rows] : want) {
    auto it = got.find(table);
    if (it == got.end()) {
      ADD_FAILURE() << "table " << table << " is gone";
      continue;
    }
    EXPECT_EQ(it->second, rows) << "table " << table;
  }
  for (const auto& [table, rows] : got) {
    if (!want.contains(table)) ADD_FAILURE() << "table " << table << " is new";
  }
}

// The page the profile holds before the failing one.
ChangePage first_page() {
  ChangePage p;
  p.changes = {conversation("acct:c0", "Earlier", 1000),
               Change::Entry{entry("acct:e0", "acct:c0", 1000, {"acct:inbox"})}};
  p.end = PageEnd::Done{"k0"};
  return p;
}

constexpr int kMessages = 60;  // more than a small page cache holds

// The failing page: a new collection, conversations with messages that have
// recipients, and changes to the message already stored. It begins with a
// write, or with `reads_first` with a conversation, whose intake reads first.
ChangePage second_page(bool reads_first = false) {
  ChangePage p;
  p.changes.push_back(Change::Collection{{"acct:new", "New", orvel_source::CollectionRole::Custom}});
  for (int i = 0; i < kMessages; ++i) {
    const std::string conv = "acct:c" + std::to_string(1 + i / 4);
    if (i % 4 == 0) p.changes.push_back(conversation(conv, "Thread " + conv, 2000 + i));
    auto e = entry("acct:e" + std::to_string(1 + i), conv, 2000 + i, {"acct:inbox", "acct:new"});
    e.to = {{"Bo", std::string("bo@example.com")}, {"Cy", std::string("cy@example.com")}};
    e.preview = std::string(300, static_cast<char>('a' + i % 26));
    p.changes.push_back(Change::Entry{std::move(e)});
  }
  p.changes.push_back(Change::Flags{"acct:e0", false, true});
  p.changes.push_back(Change::Flags{"acct:e1", false, false});
  p.end = PageEnd::Done{"k1"};
  if (reads_first) std::swap(p.changes[0], p.changes[1]);
  return p;
}

// The profile as it stands before the failing page, made once: every table
// the engine's start makes (so that a page also reaches the search queue and
// the other tables' triggers), account "acct" and the first page.
const fs::path& earlier_profile() {
  static const orvel_testing::TempDir dir("orvel-ingest-fault-earlier");
  static const bool made = [] {
    Store s = profile_with_account(dir.path());
    using Step = Result<void> (schema::Steps::*)();
    for (Step step : {&schema::Steps::init_credentials, &schema::Steps::init_google,
                      &schema::Steps::init_outbox, &schema::Steps::init_submissions,
                      &schema::Steps::init_attachments, &schema::Steps::init_search,
                      &schema::Steps::init_local_journal}) {
      ORVEL_EXPECT_OK((s.schema_steps().*step)());
    }
    ORVEL_EXPECT_OK(s.intake().ingest_page("acct", "main", first_page()));
    return true;
  }();
  (void)made;
  return dir.path();
}

// The writer of a copy of the earlier profile in `dir`.
Result<Store> open_earlier(const fs::path& dir) {
  std::error_code ec;
  fs::copy_file(earlier_profile() / kDb, dir / kDb, ec);
  if (ec) return Err(Error::io(ec.value()));
  return Store::open(dir, true);
}

struct Reference {
  Ingested ingested;
  Dump dump;
};

// What the second page gives without any fault.
Reference without_fault(bool reads_first = false) {
  orvel_testing::TempDir tmp("orvel-ingest-fault");
  Reference out;
  {
    auto s = open_earlier(tmp.path());
    ORVEL_EXPECT_OK(s);
    if (!s) return out;
    auto r = s->intake().ingest_page("acct", "main", second_page(reads_first));
    ORVEL_EXPECT_OK(r);
    if (r) out.ingested = *r;
  }
  out.dump = dump(tmp / kDb);
  return out;
}

struct Case {
  const char* name;
  fault::Plan plan;
  bool spill;  // a page cache so small that the page is written before its commit
};

// Read back with the code SQLite gave: a file system's code is passed on.
template <class T>
void expect_fault(const Result<T>& r, int code) {
  ASSERT_FALSE(r) << "reported taken in";
  const auto* sql = std::get_if<Error::Sql>(&r.error().v);
  ASSERT_NE(sql, nullptr) << r.error();
  EXPECT_EQ(sql->value.code, code) << r.error();
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"full disk at the commit's first write", {fault::Call::Write, "-wal", SQLITE_FULL}, false},
      {"write error in the middle of the commit", {fault::Call::Write, "-wal", SQLITE_IOERR_WRITE, 5}, false},
      {"full disk from the commit's third write on",
       {fault::Call::Write, "-wal", SQLITE_FULL, 3, true},
       false},
      {"sync error of the commit", {fault::Call::Sync, "-wal", SQLITE_IOERR_FSYNC}, false},
      {"full disk while changes are applied", {fault::Call::Write, "-wal", SQLITE_FULL}, true},
      {"write error late while changes are applied",
       {fault::Call::Write, "-wal", SQLITE_IOERR_WRITE, 12},
       true},
      {"sync error after changes were applied", {fault::Call::Sync, "-wal", SQLITE_IOERR_FSYNC}, true},
      {"writer's lock held elsewhere throughout", {fault::Call::ShmLock, kDb, SQLITE_BUSY, 1, true}, false},
  };
  return c;
}

// A case with a fresh log (the writer's first commit starts it, after a
// synced header) or with a log in use; a lock is the same either way.
struct Writer {
  Case c;
  bool log_in_use = false;
  std::string name() const { return std::string(c.name) + (log_in_use ? ", log in use" : ", fresh log"); }
};

std::vector<Writer> writers() {
  std::vector<Writer> out;
  for (const auto& c : cases()) {
    out.push_back({c, false});
    if (c.plan.call != fault::Call::ShmLock) out.push_back({c, true});
  }
  return out;
}

// The writer of a copy of the earlier profile in `dir`, standing as `w` says.
Result<Store> open_writer(const fs::path& dir, const Writer& w) {
  ORVEL_TRY_ASSIGN(Store s, open_earlier(dir));
  if (w.c.spill) ORVEL_TRY(s.connection().batch("PRAGMA cache_size=10"));
  // A name changed and changed back: frames in the log, nothing else.
  if (w.log_in_use) {
    ORVEL_TRY(s.connection().batch("UPDATE accounts SET name='Other'"));
    ORVEL_TRY(s.connection().batch("UPDATE accounts SET name='Account'"));
  }
  return s;
}

TEST(IngestFault, FailedPageReportsItsFaultAndChangesNothing) {
  const Reference reference = without_fault();
  ASSERT_FALSE(reference.dump.empty());
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name());
    orvel_testing::TempDir tmp("orvel-ingest-fault");
    {
      fault::AsDefault guard;
      ORVEL_ASSERT_OK_AND_ASSIGN(Store s, open_writer(tmp.path(), w));
      const Dump before = dump(tmp / kDb);

      fault::arm(w.c.plan);
      auto r = s.intake().ingest_page("acct", "main", second_page());
      fault::disarm();
      EXPECT_GE(fault::counts().failed, 1u);
      expect_fault(r, w.c.plan.code);

      // Nothing of the page is kept, nothing earlier is lost, and the writer
      // is left outside any transaction.
      EXPECT_TRUE(sqlite3_get_autocommit(s.connection().get()));
      expect_same(dump(tmp / kDb), before);
      ORVEL_ASSERT_OK_AND_ASSIGN(Progress progress, s.intake().progress("acct", "main"));
      EXPECT_EQ(progress, (Progress{"k0", std::nullopt}));

      // The same page again goes in whole, as it would have without the fault.
      ORVEL_ASSERT_OK_AND_ASSIGN(Ingested again,
                                 s.intake().ingest_page("acct", "main", second_page()));
      EXPECT_EQ(again, reference.ingested);
      expect_same(dump(tmp / kDb), reference.dump);
    }
    // And so it stays for the next process.
    {
      ORVEL_ASSERT_OK_AND_ASSIGN(Store s, Store::open(tmp.path(), true));
    }
    expect_same(dump(tmp / kDb), reference.dump);
  }
}

// Changes that belong to no stream commit the same way.
TEST(IngestFault, ChangesOutsideAStreamFailWhole) {
  const std::vector<Change> changes = second_page().changes;
  orvel_testing::TempDir ref("orvel-ingest-fault");
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(Store s, open_earlier(ref.path()));
    ORVEL_ASSERT_OK(s.intake().ingest_target("acct", changes));
  }
  const Dump want = dump(ref / kDb);
  for (const auto& w : writers()) {
    if (w.c.plan.call == fault::Call::ShmLock) continue;
    SCOPED_TRACE(w.name());
    orvel_testing::TempDir tmp("orvel-ingest-fault");
    fault::AsDefault guard;
    ORVEL_ASSERT_OK_AND_ASSIGN(Store s, open_writer(tmp.path(), w));
    const Dump before = dump(tmp / kDb);
    fault::arm(w.c.plan);
    auto r = s.intake().ingest_target("acct", changes);
    fault::disarm();
    expect_fault(r, w.c.plan.code);
    expect_same(dump(tmp / kDb), before);
    ORVEL_ASSERT_OK(s.intake().ingest_target("acct", changes));
    expect_same(dump(tmp / kDb), want);
  }
}

// The writer's lock held elsewhere for a moment, as while another connection
// recovers the log: the page either waits and goes in, or fails as busy and
// changes nothing; either way the next intake gives the page whole.
TEST(IngestFault, BriefLockEitherWaitsOrChangesNothing) {
  for (bool reads_first : {false, true}) {
    const char* name = reads_first ? "page that reads first" : "page that writes first";
    SCOPED_TRACE(name);
    const Reference reference = without_fault(reads_first);
    orvel_testing::TempDir tmp("orvel-ingest-fault");
    fault::AsDefault guard;
    ORVEL_ASSERT_OK_AND_ASSIGN(Store s, open_earlier(tmp.path()));
    const Dump before = dump(tmp / kDb);
    fault::arm({fault::Call::ShmLock, kDb, SQLITE_BUSY, 1, false});
    auto got = s.intake().ingest_page("acct", "main", second_page(reads_first));
    fault::disarm();
    EXPECT_EQ(fault::counts().failed, 1u);
    RecordProperty(name, got ? "waited" : "failed busy");
    if (!got) {
      expect_fault(got, SQLITE_BUSY);
      expect_same(dump(tmp / kDb), before);
      got = s.intake().ingest_page("acct", "main", second_page(reads_first));
    }
    ORVEL_ASSERT_OK(got);
    EXPECT_EQ(*got, reference.ingested);
    expect_same(dump(tmp / kDb), reference.dump);
  }
}

// A process that ends right after a failed commit leaves its database files
// as they are; the next one finds either the profile as it was or the whole
// page, never a part of it, whichever of the commit's writes reached the log.
TEST(IngestFault, EndingAfterAFailedCommitLeavesNoPartOfThePage) {
  const Reference reference = without_fault();
  for (const auto& w : writers()) {
    if (w.c.plan.call == fault::Call::ShmLock) continue;
    SCOPED_TRACE(w.name());
    orvel_testing::TempDir tmp("orvel-ingest-fault");
    orvel_testing::TempDir copy("orvel-ingest-fault-copy");
    Dump before;
    {
      fault::AsDefault guard;
      ORVEL_ASSERT_OK_AND_ASSIGN(Store s, open_writer(tmp.path(), w));
      before = dump(tmp / kDb);
      fault::arm(w.c.plan);
      auto r = s.intake().ingest_page("acct", "main", second_page());
      fault::disarm();
      ASSERT_FALSE(r);
      // The files as a process killed now would leave them; the shared
      // memory index goes too, as a restart rebuilds it from the log.
      for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        fs::copy_file(tmp / (std::string(kDb) + suffix), copy / (std::string(kDb) + suffix), ec);
        if (*suffix == '\0') {
          ASSERT_FALSE(ec) << ec.message();
        }
      }
    }
    const Dump found = dump(copy / kDb);
    const bool as_before = found == before;
    const bool whole = found == reference.dump;
    EXPECT_TRUE(as_before || whole);
    RecordProperty(w.name(), as_before ? "as before" : whole ? "the whole page" : "a part");
    if (!as_before && !whole) expect_same(found, before);
  }
}

}  // namespace ingest_fault_test
}  // namespace orvel_store
