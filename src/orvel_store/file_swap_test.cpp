// The swap of a rebuilt database never leaves the profile without
// orvel.sqlite, also when the repairing process is killed at any step of it
// (the test binary runs itself again as that process), and a start never
// takes a folder that lost its database in a repair for a new profile.

#include "orvel_store/file_swap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_store/salvage.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store::file_swap {
namespace file_swap_test {

namespace fs = std::filesystem;
using orvel_store::testing::raw;
using orvel_store::testing::TempDir;

constexpr const char* kKillDir = "ORVEL_STORE_TEST_SWAP_DIR";
constexpr const char* kKillStep = "ORVEL_STORE_TEST_SWAP_STEP";
constexpr int kEntries = 300;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int64_t count(Connection& c, const std::string& sql) {
  auto n = c.query_one<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().message();
  return n ? *n : -1;
}

std::string invalid_text(const Error& e) {
  const auto* i = std::get_if<Error::Invalid>(&e.v);
  return i ? std::string(i->value.str()) : "not Invalid: " + e.message();
}

// A closed profile in `dir` with one account and kEntries messages spread
// over many pages.
void fill_profile(const fs::path& dir) {
  auto store = Store::create(dir, std::nullopt, false);
  ASSERT_TRUE(store) << store.error().message();
  auto r = store->connection().batch(R"sql(
BEGIN;
INSERT INTO accounts VALUES('acc','Work','synthetic','Ann',NULL,0.5,'folders',1);
INSERT INTO conversations VALUES('acc','c1','Hello',1,'primary',0);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300)
INSERT INTO entries(row_id,a,id,conversation,author,date_ms,preview,unread,starred)
  SELECT x,'acc','e'||x,'c1','Ann',x,printf('%0300d',x),0,0 FROM n;
COMMIT;
)sql");
  ASSERT_TRUE(r) << r.error().message();
}

// Overwrites a middle leaf page of `entries` with junk and asks the next
// writable open for a check, as a failed scrub does.
void damage(const fs::path& dir) {
  const fs::path db = dir / "orvel.sqlite";
  std::int64_t page = 0, size = 0;
  {
    Connection c = raw(db);
    size = count(c, "PRAGMA page_size");
    page = count(c,
                 "SELECT pageno FROM dbstat WHERE name='entries' AND pagetype='leaf' ORDER BY path "
                 "LIMIT 1 OFFSET (SELECT count(*)/2 FROM dbstat WHERE name='entries' AND "
                 "pagetype='leaf')");
  }
  ASSERT_GT(page, 1);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  const std::string junk(static_cast<std::size_t>(size), '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
  std::ofstream(dir / "check-on-open").close();
}

// The repairing process; does nothing in a normal run. Starts on the damaged
// profile, which repairs it, and kills itself after the named step of the swap.
TEST(FileSwapKillChild, StartUntilKilled) {
  const char* dir = std::getenv(kKillDir);
  if (!dir) GTEST_SKIP() << "only run as a child";
  testing::set_hooks({.step = [](std::string_view name) {
    if (name == std::getenv(kKillStep)) ::raise(SIGKILL);
  }});
  auto s = Store::open_or_create(dir);
  ADD_FAILURE() << "not killed: " << (s ? std::string("started") : s.error().message());
}

// Runs the repairing process on `dir`; whether it died of SIGKILL.
bool killed_while_starting(const fs::path& dir, const std::string& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kKillDir, dir.c_str(), 1);
    ::setenv(kKillStep, step.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=FileSwapKillChild.StartUntilKilled",
            nullptr);
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(FileSwapKill, NextStartFindsTheData) {
  TempDir tmp;
  for (const std::string step : {"kept", "companions", "replaced", "synced"}) {
    SCOPED_TRACE("killed after " + step);
    const fs::path dir = tmp / step;
    fill_profile(dir);
    damage(dir);
    ASSERT_TRUE(killed_while_starting(dir, step));
    EXPECT_TRUE(fs::is_regular_file(dir / "orvel.sqlite"));

    auto s = Store::open_or_create(dir);
    ASSERT_TRUE(s) << s.error().message();
    Connection& c = s->connection();
    EXPECT_EQ(count(c, "SELECT count(*) FROM accounts WHERE id='acc'"), 1);
    // Only the rows of the damaged page are gone.
    const std::int64_t entries = count(c, "SELECT count(*) FROM entries");
    EXPECT_GT(entries, kEntries / 2);
    EXPECT_LT(entries, kEntries);
    EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_quick_check WHERE quick_check!='ok'"), 0);
  }
}

// A commit that a reader in another process kept in the log (the writer's
// last close could not fold it into the file) is in the profile after the
// next start, whichever step of the swap the repair was killed after.
TEST(FileSwapKill, NextStartFindsACommitLeftInTheLog) {
  TempDir tmp;
  for (const std::string step : {"kept", "companions", "replaced", "synced"}) {
    SCOPED_TRACE("killed after " + step);
    const fs::path dir = tmp / step;
    fill_profile(dir);
    damage(dir);
    {
      Connection writer = raw(dir / "orvel.sqlite");
      ASSERT_EQ(count(writer, "SELECT count(*) FROM accounts"), 1);
      auto reader = Store::open(dir, false);
      ASSERT_TRUE(reader) << reader.error().message();
      ASSERT_EQ(count(reader->connection(), "SELECT count(*) FROM accounts"), 1);
      ASSERT_TRUE(writer.batch(
          "INSERT INTO accounts VALUES('late','Home','synthetic','Ann',NULL,0.5,'folders',1)"));
      writer = Connection();
      ASSERT_GT(fs::file_size(dir / "orvel.sqlite-wal"), 0u);
      ASSERT_TRUE(killed_while_starting(dir, step));
    }

    auto s = Store::open_or_create(dir);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(count(s->connection(), "SELECT count(*) FROM accounts WHERE id='late'"), 1);
  }
}

// A rebuilt database beside a profile: the profile's file with other rows.
void make_rebuilt(const fs::path& dir, const fs::path& scratch) {
  fill_profile(scratch);
  {
    Connection c = raw(scratch / "orvel.sqlite");
    ASSERT_TRUE(c.batch("DELETE FROM entries WHERE row_id>100"));
  }
  fs::copy_file(scratch / "orvel.sqlite", dir / "orvel.sqlite.rebuild");
}

int fail_link(const char*, const char*) {
  errno = EPERM;
  return -1;
}

int broken_link(const char*, const char*) {
  errno = EIO;
  return -1;
}

// Checked at every step of replace(): orvel.sqlite is there, whole, as the
// old file or as the new one.
struct Watch {
  fs::path db;
  std::string old_bytes, new_bytes;
  std::vector<std::string> steps;
  std::vector<std::string> problems;
};
Watch* watch = nullptr;

void check_step(std::string_view name) {
  watch->steps.emplace_back(name);
  const std::string now = contents(watch->db);
  if (!fs::is_regular_file(watch->db)) {
    watch->problems.push_back(std::string(name) + ": no orvel.sqlite");
  } else if (now != watch->old_bytes && now != watch->new_bytes) {
    watch->problems.push_back(std::string(name) + ": orvel.sqlite is neither file");
  }
}

TEST(FileSwap, FolderAlwaysHoldsTheDatabase) {
  struct Case {
    const char* name;
    int (*link)(const char*, const char*);
    bool movable;  // the rebuilt database can be renamed over orvel.sqlite
    bool swapped;
  };
  const std::vector<Case> cases = {
      {"hard link", nullptr, true, true},
      {"no hard links on this file system", fail_link, true, true},
      {"link fails", broken_link, true, false},
      {"rebuilt file cannot be moved", nullptr, false, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    fill_profile(dir);
    make_rebuilt(dir, tmp / (std::string(c.name) + " scratch"));
    // A folder in its place cannot be renamed over a file.
    const fs::path rebuilt = dir / (c.movable ? "orvel.sqlite.rebuild" : "rebuilt-folder");
    if (!c.movable) fs::create_directory(rebuilt);
    // A log of the old file goes with it.
    std::ofstream(dir / "orvel.sqlite-wal").close();
    Watch w{dir / "orvel.sqlite", contents(dir / "orvel.sqlite"),
            contents(dir / "orvel.sqlite.rebuild"), {}, {}};
    if (!c.movable) w.new_bytes = w.old_bytes;
    watch = &w;
    testing::set_hooks({.step = check_step, .link = c.link});
    auto r = replace(dir, rebuilt, "orvel.sqlite.damaged-7");
    testing::set_hooks({});
    EXPECT_EQ(w.problems, std::vector<std::string>{});
    if (!c.swapped) {
      ASSERT_FALSE(r);
      EXPECT_EQ(contents(dir / "orvel.sqlite"), w.old_bytes);
      EXPECT_TRUE(fs::exists(dir / "orvel.sqlite-wal"));
      EXPECT_TRUE(fs::exists(rebuilt));
      EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.damaged-7"));
      EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.damaged-7-wal"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.steps, (std::vector<std::string>{"kept", "companions", "replaced", "synced"}));
    EXPECT_EQ(contents(dir / "orvel.sqlite"), w.new_bytes);
    EXPECT_EQ(contents(dir / "orvel.sqlite.damaged-7"), w.old_bytes);
    EXPECT_TRUE(fs::exists(dir / "orvel.sqlite.damaged-7-wal"));
    EXPECT_FALSE(fs::exists(dir / "orvel.sqlite-wal"));
    EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.rebuild"));
    // The kept file is its own file now: writing the profile leaves it alone.
    EXPECT_FALSE(fs::equivalent(dir / "orvel.sqlite", dir / "orvel.sqlite.damaged-7"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "orvel.sqlite.damaged-7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

TEST(FileSwap, StartWithoutTheDatabase) {
  enum class Rebuilt { None, Whole, Half };
  enum class Then { Restored, Refused, Created };
  struct Case {
    const char* name;
    Rebuilt rebuilt;                // orvel.sqlite.rebuild
    std::vector<std::string> also;  // other files, made empty but for orvel.sqlite-wal
    Then then;
  };
  const std::vector<Case> cases = {
      {"interrupted swap", Rebuilt::Whole, {"orvel.sqlite.damaged-5"}, Then::Restored},
      {"rebuilt file alone", Rebuilt::Whole, {}, Then::Restored},
      {"rebuilt file with an empty log", Rebuilt::Whole, {"orvel.sqlite.rebuild-wal"}, Then::Restored},
      {"rebuilt file with its journal", Rebuilt::Whole, {"orvel.sqlite.rebuild-journal"}, Then::Refused},
      {"rebuilt file beside another log", Rebuilt::Whole, {"orvel.sqlite-wal"}, Then::Refused},
      {"half-built file", Rebuilt::Half, {"orvel.sqlite.damaged-5"}, Then::Refused},
      {"damaged copy only", Rebuilt::None, {"orvel.sqlite.damaged-5"}, Then::Refused},
      {"empty folder", Rebuilt::None, {}, Then::Created},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    fs::create_directories(dir);
    if (c.rebuilt == Rebuilt::Whole) make_rebuilt(dir, tmp / (std::string(c.name) + " scratch"));
    if (c.rebuilt == Rebuilt::Half) {
      // Killed while copying: tables made, the schema version not yet set.
      Connection half = raw(dir / "orvel.sqlite.rebuild");
      ASSERT_TRUE(half.batch("CREATE TABLE accounts(id TEXT); INSERT INTO accounts VALUES('acc')"));
    }
    for (const auto& name : c.also) {
      std::ofstream f(dir / name);
      if (name == "orvel.sqlite-wal") f << "a log of another database";
    }

    auto s = Store::open_or_create(dir);
    if (c.then == Then::Refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(invalid_text(s.error()), "profile database missing beside a repair's files");
      EXPECT_FALSE(fs::exists(dir / "orvel.sqlite"));
      // Every road that makes a profile refuses it.
      auto made = Store::create(dir, std::nullopt, false);
      ASSERT_FALSE(made);
      EXPECT_FALSE(fs::exists(dir / "orvel.sqlite"));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    const std::int64_t entries = count(s->connection(), "SELECT count(*) FROM entries");
    EXPECT_EQ(entries, c.then == Then::Restored ? 100 : 0);
    EXPECT_FALSE(fs::exists(dir / "orvel.sqlite.rebuild"));
  }
}

}  // namespace file_swap_test
}  // namespace orvel_store::file_swap
