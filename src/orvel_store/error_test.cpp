#include "orvel_store/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_store {
namespace error_test {

using orvel_api::fault::Fault;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
namespace state = orvel_api::state;

std::atomic<int> damage_callbacks{0};
void count_damage() {
  ++damage_callbacks;
}

class StoreErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::reset_for_tests();
    damage_callbacks = 0;
    unsetenv("ORVEL_DEBUG_STORE_ERRORS");
  }
  void TearDown() override {
    state::reset_for_tests();
    unsetenv("ORVEL_DEBUG_STORE_ERRORS");
  }
};

TEST_F(StoreErrorTest, Messages) {
  struct Case {
    const char* name;
    Error error;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Busy", Error::Busy{}, "profile already has a writer"},
      {"Invalid is its text alone", Error::Invalid{"stored request answer"},
       "stored request answer"},
      {"Io with the system's words", Error::io(ENOSPC), "profile I/O: No space left on device"},
      {"Io with the caller's words", Error::io(EACCES, "cannot open lock"),
       "profile I/O: cannot open lock"},
      {"Sql with a message", Error::sql(SQLITE_ERROR, "no such table: x"),
       "SQLite: no such table: x"},
      {"Sql without a message", Error::sql(SQLITE_CORRUPT, ""),
       "SQLite: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.want);
  }
}

TEST_F(StoreErrorTest, SqlFromAConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT * FROM missing", -1, &stmt, nullptr);
  Error e = Error::sql(db, rc);
  sqlite3_close(db);
  EXPECT_EQ(e, Error(Error::Sql{SqlError{SQLITE_ERROR, "no such table: missing"}}));
  EXPECT_EQ(e.message(), "SQLite: no such table: missing");
  EXPECT_EQ(Error::sql(nullptr, SQLITE_NOMEM).message(), "SQLite: out of memory");
}

TEST_F(StoreErrorTest, KindsAndAlarms) {
  struct Case {
    const char* name;
    Error error;
    Fault want;
    bool disk_full;
    bool damaged;
  };
  std::vector<Case> cases = {
      {"Busy", Error::Busy{}, Fault::Busy{}, false, false},
      {"disk full", Error::sql(SQLITE_FULL, ""), Fault::Storage{}, true, false},
      {"corrupt", Error::sql(SQLITE_CORRUPT, ""), Fault::Storage{}, false, true},
      {"corrupt, extended code", Error::sql(SQLITE_CORRUPT_INDEX, ""), Fault::Storage{}, false,
       true},
      {"not a database", Error::sql(SQLITE_NOTADB, ""), Fault::Storage{}, false, true},
      {"busy database raises nothing", Error::sql(SQLITE_BUSY, ""), Fault::Storage{}, false, false},
      {"I/O error of SQLite raises nothing", Error::sql(SQLITE_IOERR_WRITE, ""), Fault::Storage{},
       false, false},
      {"constraint", Error::sql(SQLITE_CONSTRAINT_UNIQUE, ""), Fault::Storage{}, false, false},
      {"no space left", Error::io(ENOSPC), Fault::Storage{}, true, false},
      {"other I/O failure", Error::io(EACCES), Fault::Storage{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::reset_for_tests();
    EXPECT_EQ(to_fault(c.error), c.want);
    EXPECT_EQ(state::DISK_FULL.load(), c.disk_full);
    EXPECT_EQ(state::DAMAGED.load(), c.damaged);
  }
}

TEST_F(StoreErrorTest, InvalidTexts) {
  auto provider = [](FailureKind kind, Kept reason) -> Fault {
    return Fault::Provider{ProviderFailure{kind, std::nullopt, reason, "client", std::nullopt}};
  };
  using K = FailureKind;
  struct Case {
    Kept text;
    Fault want;
  };
  std::vector<Case> cases = {
      {"stale draft", Fault::Stale{}},
      {"pending server binding", Fault::Stale{}},
      {"from gone", provider(K::Permission, "fromGone")},
      {"from not verified", provider(K::Permission, "fromNotVerified")},
      {"no trash folder", provider(K::Permission, "noTrashFolder")},
      {"no archive folder", provider(K::Permission, "noArchiveFolder")},
      {"source not writable", provider(K::Permission, "actionUnavailable")},
      {"folder not writable", provider(K::Permission, "actionUnavailable")},
      {"action not available", provider(K::Permission, "actionUnavailable")},
      {"filing not available", provider(K::Permission, "actionUnavailable")},
      {"archive in spam", provider(K::InvalidRequest, "archiveInSpam")},
      {"archive in trash", provider(K::InvalidRequest, "archiveInTrash")},
      {"already in trash", provider(K::InvalidRequest, "alreadyInTrash")},
      {"hydrate original first", provider(K::InvalidRequest, "hydrateOriginal")},
      {"profile not initialized", Fault::Invalid{}},
      {"unknown receipt", Fault::Invalid{}},
      {"no archive folder.", Fault::Invalid{}},
      {"stale draft ", Fault::Invalid{}},
      {"No archive folder", Fault::Invalid{}},
      {"", Fault::Invalid{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text.str() + "\"");
    const Fault f = to_fault(Error::Invalid{c.text});
    EXPECT_EQ(f, c.want);
    EXPECT_FALSE(state::DISK_FULL.load());
    EXPECT_FALSE(state::DAMAGED.load());
  }
  EXPECT_EQ(to_fault(Error::Invalid{"no archive folder"}).code(), "noArchiveFolder");
  EXPECT_EQ(to_fault(Error::Invalid{"profile not initialized"}).code(), "invalid");
}

TEST_F(StoreErrorTest, RealFailuresRaiseTheAlarms) {
  // Writing to /dev/full fails the way a full disk does.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), -1);
  const int write_errno = errno;
  ::close(fd);
  EXPECT_EQ(to_fault(Error::io(write_errno)), Fault(Fault::Storage{}));
  EXPECT_TRUE(state::DISK_FULL.load());
  EXPECT_EQ(to_fault(Error::io(write_errno)).message(),
            "The disk is full: Tovra can't save mail until some space is freed.");

  // A file that is not a database, as SQLite reports it.
  state::on_damage(count_damage);
  const orvel_testing::TempDir tmp("orvel-store-error");
  const std::filesystem::path& dir = tmp.path();
  const auto file = dir / "orvel.sqlite";
  std::ofstream(file) << std::string(4096, 'g');
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  const Error e = Error::sql(db, rc);
  sqlite3_close(db);
  EXPECT_EQ(rc, SQLITE_NOTADB);
  EXPECT_EQ(e.message(), "SQLite: file is not a database");

  EXPECT_EQ(to_fault(e), Fault(Fault::Storage{}));
  EXPECT_EQ(to_fault(e), Fault(Fault::Storage{}));
  EXPECT_TRUE(state::DAMAGED.load());
  EXPECT_EQ(damage_callbacks.load(), 1);
}

TEST_F(StoreErrorTest, DebugEcho) {
  struct Case {
    const char* name;
    const char* value;  // null: not set
    std::string want_start;
    bool want_more;  // a backtrace follows the line
  };
  std::vector<Case> cases = {
      {"unset", nullptr, "", false},
      {"set", "1", "store error: SQLite: database is locked\n", false},
      {"set empty", "", "store error: SQLite: database is locked\n", false},
      {"set to another word", "Trace", "store error: SQLite: database is locked\n", false},
      {"trace", "trace", "store error: SQLite: database is locked\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv("ORVEL_DEBUG_STORE_ERRORS", c.value, 1);
    } else {
      unsetenv("ORVEL_DEBUG_STORE_ERRORS");
    }
    ::testing::internal::CaptureStderr();
    const Fault f = to_fault(Error::sql(SQLITE_BUSY, ""));
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, Fault(Fault::Storage{}));
    EXPECT_EQ(out.substr(0, c.want_start.size()), c.want_start);
    if (c.want_more) {
      EXPECT_GT(out.size(), c.want_start.size() + 1);
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(out, c.want_start);
    }
  }
}

}  // namespace error_test
}  // namespace orvel_store
