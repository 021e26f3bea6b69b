// An engine killed while it seeds the demonstration mailbox leaves a profile
// that the next start finishes: the test binary runs itself again as that
// engine, watches the profile from outside and kills it at a chosen point.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel_engine/engine.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"

extern char** environ;

namespace orvel_engine {
namespace seed_kill_test {

using namespace std::chrono_literals;
using orvel_api::answer::Event;
using orvel_store::testing::TempDir;

constexpr const char* kSeedDir = "ORVEL_ENGINE_TEST_SEED_DIR";
const orvel_store::Demo kDemo{20261125, 1764000000000, 3600, 1};

std::unique_ptr<Engine> start_demo(const std::filesystem::path& dir, std::function<void()> wake) {
  api::Options o;
  o.profile = dir;
  o.demo = true;
  o.this_is_the_profile = true;
  auto e = Engine::start(std::move(o), std::move(wake));
  return e ? std::move(*e) : nullptr;
}

// Starts the engine on `dir` and waits for its ready event.
bool run_until_ready(const std::filesystem::path& dir) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto engine = start_demo(dir, [&] {
    std::lock_guard lk(m);
    woken = true;
    cv.notify_all();
  });
  if (!engine) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ready = false;
  bool stopped = false;
  while (!ready && !stopped) {
    while (auto ev = engine->try_event()) {
      ready = ready || std::holds_alternative<Event::Ready>(ev->v);
      stopped = stopped || ev->is_stopped();
    }
    if (ready || stopped) break;
    std::unique_lock lk(m);
    if (!cv.wait_until(lk, deadline, [&] { return woken; })) break;
    woken = false;
  }
  Engine::join(std::move(engine));
  return ready;
}

// The engine of the first start; does nothing in a normal run. Seeds until killed.
TEST(SeedKillChild, StartOnTheDemoProfile) {
  const char* dir = std::getenv(kSeedDir);
  if (!dir) GTEST_SKIP() << "only run as a child";
  auto engine = start_demo(dir, [] {});
  ASSERT_TRUE(engine);
  std::this_thread::sleep_for(120s);
}

// One answer of the profile, read beside the running engine; -1 while it
// cannot be read.
std::int64_t probe(const std::filesystem::path& dir, const std::string& sql) {
  auto conn = orvel_store::Connection::open((dir / "orvel.sqlite").string(), SQLITE_OPEN_READONLY);
  if (!conn) return -1;
  auto n = conn->query_one<std::int64_t>(sql);
  return n ? *n : -1;
}

// Per synthetic account: messages, conversations, memberships, collections.
using Counts = std::map<std::string, std::vector<std::int64_t>>;

Counts counts_of(orvel_store::Store& s) {
  Counts out;
  auto ids = s.connection().prepare("SELECT id FROM accounts WHERE kind='synthetic' ORDER BY id");
  EXPECT_TRUE(ids);
  if (!ids) return out;
  while (*ids->step()) {
    const std::string a = *ids->column<std::string>(0);
    for (const char* table : {"entries", "conversations", "memberships", "collections"}) {
      auto n = s.connection().query_one<std::int64_t>(
          std::string("SELECT count(*) FROM ") + table + " WHERE a=?1", a);
      out[a].push_back(n ? *n : -1);
    }
  }
  return out;
}

TEST(SeedKill, TheNextStartCompletesAStoppedSeeding) {
  // An uninterrupted seeding of the same demonstration row.
  TempDir whole;
  { ASSERT_TRUE(orvel_store::Store::create(whole.path(), kDemo, false)); }
  ASSERT_TRUE(run_until_ready(whole.path()));
  Counts expected;
  {
    auto s = orvel_store::Store::open(whole.path(), false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(*s->demo_complete());
    expected = counts_of(*s);
  }
  ASSERT_EQ(expected.size(), 5u);

  struct Case {
    const char* name;
    const char* sql;  // the kill comes once this answers at least `at_least`
    std::int64_t at_least;
  };
  const std::vector<Case> cases = {
      {"within the first account", "SELECT count(*) FROM checkpoints", 1},
      {"after the first account",
       "SELECT count(*) FROM checkpoints WHERE checkpoint='seed/v1' AND continuation IS NULL", 1},
      {"with four accounts registered", "SELECT count(*) FROM accounts WHERE kind='synthetic'", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    { ASSERT_TRUE(orvel_store::Store::create(dir.path(), kDemo, false)); }

    const std::string env = std::string(kSeedDir) + "=" + dir.path().string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char arg0[] = "child";
    char filter[] = "--gtest_filter=SeedKillChild.StartOnTheDemoProfile";
    char* argv[] = {arg0, filter, nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (probe(dir.path(), c.sql) < c.at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200us);
    }
    // Stopped before it is looked at again, so that what is read is what the
    // kill leaves.
    int stopped = 0;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::waitpid(pid, &stopped, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "the engine ended by itself";
    const std::int64_t done = probe(dir.path(),
                                    "SELECT count(*) FROM checkpoints WHERE checkpoint='seed/v1' "
                                    "AND continuation IS NULL");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GE(probe(dir.path(), c.sql), c.at_least) << "the engine never got there";
    ASSERT_LT(done, 5) << "the seeding ended before the kill";
    {
      auto s = orvel_store::Store::open(dir.path(), false);
      ASSERT_TRUE(s);
      EXPECT_FALSE(*s->demo_complete());
    }

    ASSERT_TRUE(run_until_ready(dir.path()));
    auto s = orvel_store::Store::open(dir.path(), false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(*s->demo_complete());
    EXPECT_EQ(counts_of(*s), expected);
    EXPECT_EQ(*s->connection().query_one<std::int64_t>("SELECT count(*) FROM account_sync_time"), 5);
    auto check = s->connection().query_one<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
  }
}

TEST(SeedKill, ACompleteProfileIsLeftAsItIs) {
  TempDir dir;
  { ASSERT_TRUE(orvel_store::Store::create(dir.path(), kDemo, false)); }
  ASSERT_TRUE(run_until_ready(dir.path()));
  const char* times = "SELECT coalesce(group_concat(a||'='||at_ms),'') FROM account_sync_time";
  std::string before;
  {
    auto s = orvel_store::Store::open(dir.path(), false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(*s->demo_complete());
    before = *s->connection().query_one<std::string>(times);
  }
  ASSERT_TRUE(run_until_ready(dir.path()));
  auto s = orvel_store::Store::open(dir.path(), false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s->demo_complete());
  // No account was seeded again: no sync time moved.
  EXPECT_EQ(*s->connection().query_one<std::string>(times), before);
}

}  // namespace seed_kill_test
}  // namespace orvel_engine
