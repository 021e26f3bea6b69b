// A writer whose transaction fails after its statements (and after its
// publish) takes its read model changes back with it: slots, tallies, the
// change log, the revision, the dirty marks and the fresh set stay as the
// last committed writer left them, and the next writer publishes whole.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvel_source/records.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/accounts.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/projection_testing.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_testing/sqlite_fault.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace publish_rollback_test {

using namespace orvel_store::testing;
namespace fault = orvel_testing::sqlite_fault;
namespace fs = std::filesystem;

// The read model's tables, each row as text, read through a connection of
// its own as the next process would find them.
using ReadModel = std::map<std::string, std::vector<std::string>>;

ReadModel read_model(const fs::path& db_file) {
  ReadModel out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_file << ": " << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return out;
  }
  for (const char* table : {"scope_slot", "scope_tally", "slot_change", "projection_rev", "projection_dirty",
                            "fresh_old", "current_scope", "conversations", "entries", "collections"}) {
    auto& rows = out[table];
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1,2,3";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      // projection_rev has one column: order by it alone.
      sqlite3_finalize(st);
      const std::string plain = std::string("SELECT * FROM ") + table;
      if (sqlite3_prepare_v2(db, plain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << plain << ": " << sqlite3_errmsg(db);
        continue;
      }
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += (i ? "|" : "");
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return out;
}

orvel_source::Discovery discovery(orvel_source::CollectionRole archive_role) {
  orvel_source::Discovery d;
  d.account = "acct";
  d.name = "Account";
  d.kind = "imap";
  d.identity = {"Me", std::nullopt};
  d.collections = {{"acct:inbox", "inbox", orvel_source::CollectionRole::Inbox},
                   {"acct:drafts", "drafts", orvel_source::CollectionRole::Drafts},
                   {"acct:sent", "sent", orvel_source::CollectionRole::Sent},
                   {"acct:archive", "archive", archive_role}};
  return d;
}

struct Writer {
  std::string name;
  std::function<Result<void>(Store&)> write;
};

std::vector<Writer> writers() {
  auto page = [](std::vector<Change> changes) { return ChangePage{std::move(changes), PageEnd::Done{"k2"}}; };
  return {
      {"a sync page with new mail",
       [page](Store& s) -> Result<void> {
         ORVEL_TRY(s.intake().ingest_page(
             "acct", "main",
             page({conversation("c2", "New", kT + 1000),
                   Change::Entry{entry("m2", "c2", kT + 1000, {"acct:inbox"})}})));
         return {};
       }},
      {"a sync page that moves mail to the archive",
       [page](Store& s) -> Result<void> {
         ORVEL_TRY(s.intake().ingest_page(
             "acct", "main",
             page({conversation("c1", "Hello", kT + 2000),
                   Change::Entry{entry("m1", "c1", kT + 2000, {"acct:archive"})}})));
         return {};
       }},
      {"changes of no stream, which always raise the revision",
       [](Store& s) -> Result<void> {
         ORVEL_TRY(s.intake().ingest_target(
             "acct", {Change::Entry{entry("m1", "c1", kT, {"acct:inbox", "acct:archive"})}}));
         return {};
       }},
      {"a discovery that changes a mailbox's role",
       [](Store& s) -> Result<void> {
         return s.intake().register_discovery(discovery(orvel_source::CollectionRole::Custom));
       }},
  };
}

// The first page: one unread inbox conversation, the inbox the current scope.
void first_page(Store& s) {
  auto r = s.intake().ingest_page("acct", "main",
                                  ChangePage{{conversation("c1", "Hello", kT),
                                              Change::Entry{entry("m1", "c1", kT, {"acct:inbox"})}},
                                             PageEnd::Done{"k1"}});
  ASSERT_TRUE(r) << r.error().message();
  auto f = s.read_model().reset_fresh("@inboxes");
  ASSERT_TRUE(f) << f.error().message();
}

TEST(PublishRollback, FailedCommitLeavesNoReadModelTrace) {
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    // What the writer leaves when nothing fails.
    ReadModel want;
    {
      TempDir tmp;
      Store s = profile_with_account(tmp.path());
      enable(s);
      first_page(s);
      auto r = w.write(s);
      ASSERT_TRUE(r) << r.error().message();
      want = read_model(tmp.path() / "orvel.sqlite");
    }
    TempDir tmp;
    fault::AsDefault guard;
    Store s = profile_with_account(tmp.path());
    enable(s);
    first_page(s);
    const ReadModel before = read_model(tmp.path() / "orvel.sqlite");
    ASSERT_NE(before, want) << "the writer changes nothing";

    // The disk fills at the commit's first write to the log: every statement
    // of the writer and its publish ran.
    fault::arm({fault::Call::Write, "-wal", SQLITE_FULL});
    auto failed = w.write(s);
    fault::disarm();
    ASSERT_FALSE(failed) << "reported written";
    EXPECT_GE(fault::counts().failed, 1u);
    EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);
    EXPECT_EQ(read_model(tmp.path() / "orvel.sqlite"), before);
    // The writer's own connection sees the same.
    EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM projection_dirty"), 0);
    EXPECT_EQ(rev(s), 2u);

    // Done again, it publishes whole, as if it had never failed.
    auto again = w.write(s);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(read_model(tmp.path() / "orvel.sqlite"), want);
    expect_tallies_match(s);
  }
}

// A publish that fails inside the writer's transaction fails the writer:
// nothing of the page is kept, and the page goes in whole afterwards.
TEST(PublishRollback, FailedPublishFailsTheWriter) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  enable(s);
  first_page(s);
  const ReadModel before = read_model(tmp.path() / "orvel.sqlite");
  // The change log refuses new rows: the publish's last statements fail.
  exec(s, "CREATE TRIGGER refuse_log BEFORE INSERT ON slot_change BEGIN SELECT RAISE(ABORT,'refused'); END;");
  const auto all = writers();
  const auto& w = all.front();
  auto failed = w.write(s);
  ASSERT_FALSE(failed) << "reported written";
  EXPECT_NE(sqlite3_get_autocommit(s.connection().get()), 0);
  EXPECT_EQ(read_model(tmp.path() / "orvel.sqlite"), before);
  exec(s, "DROP TRIGGER refuse_log");
  auto again = w.write(s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(rev(s), 3u);
  EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM scope_slot WHERE id='c2'"), 3);
  expect_tallies_match(s);
}

}  // namespace publish_rollback_test
}  // namespace orvel_store
