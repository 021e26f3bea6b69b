// The sync commands: their lines, their refusals run in-process on a real
// demonstration profile, and a sync killed mid-pass by a real process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_store/inventory.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/built_testing.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/sync/sync_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel_api::answer::Delta;
using orvel_api::fault::Fault;

struct SyncRan {
  int code;
  std::string out, err;
};

SyncRan run_cli(std::vector<std::string> words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

std::vector<std::string> sync_profile(const fs::path& profile, std::vector<std::string> words) {
  words.insert(words.begin(), {"--profile", profile.string()});
  return words;
}

const std::vector<std::string> kDemoInit = {"demo", "init", "--seed", "7", "--at", "2024-03-01T09:30:00Z", "--scale"};

// What a profile holds, to compare two profiles or one before and after.
std::string profile_counts(const fs::path& profile) {
  auto c = orvel_store::open_quiet(profile / "orvel.sqlite");
  if (!c) return c.error().message();
  auto v = c->query_one<std::string>(
      "SELECT (SELECT count(*) FROM conversations)||' '||(SELECT count(*) FROM entries)||' '||"
      "(SELECT count(*) FROM memberships)||' '||(SELECT count(*) FROM ops)||' '||"
      "(SELECT count(*) FROM checkpoints WHERE continuation IS NOT NULL)");
  return v ? *v : v.error().message();
}

std::int64_t conversation_count(const fs::path& profile) {
  auto c = orvel_store::open_quiet(profile / "orvel.sqlite");
  if (!c) return -1;
  auto v = c->query_one<std::int64_t>("SELECT count(*) FROM conversations");
  return v ? *v : -1;
}

TEST(SyncLines, AsPrinted) {
  Delta d;
  d.pages = 3;
  d.added = 120;
  d.removed = 2;
  d.flags = 7;
  d.labels = 4;
  d.complete = true;
  d.max_commit_us = 1500;
  struct Case {
    std::string got, want;
  };
  orvelctl::engine::SyncTotals totals{10, 1, 2, 3, 2500};
  const std::vector<Case> cases = {
      {orvelctl::engine::account_line("me@example.com", d, std::nullopt),
       "account=me@example.com pages=3 added=120 removed=2 flags_changed=7 labels_changed=4 complete=true "
       "paused=None"},
      {orvelctl::engine::account_line("a\tb\"c\x01", Delta{}, std::string_view("meteredNetwork")),
       "account=a\\tb\\\"c\\u{1} pages=0 added=0 removed=0 flags_changed=0 labels_changed=0 complete=false "
       "paused=Some(\"meteredNetwork\")"},
      {orvelctl::engine::timed_line(2000.0, d), "elapsed_ms=2000.000 added_per_s=60.000 max_commit_ms=1.500"},
      {orvelctl::engine::all_accounts_line(0, {}), "accounts=0 added=0 removed=0 flags=0 pages=0 max_commit_ms=0.000"},
      {orvelctl::engine::all_accounts_line(5, totals),
       "accounts=5 added=10 removed=1 flags=2 pages=3 max_commit_ms=2.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SyncLines, LingerIsANumberOfMillisecondsUpToTwoMinutes) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> ms;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"soon", std::nullopt},     {"-5", std::nullopt},
      {"0", 0},                {"+250", 250},        {"120000", 120000},         {"500000", 120000},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(orvelctl::engine::linger_ms(c.value), c.ms);
  }
}

// Bad page counts are refused before anything is asked; an account the
// engine does not know is its refusal; neither changes the profile.
TEST(SyncForms, RefusalsLeaveTheProfileAsItWas) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "profile";
  auto init = kDemoInit;
  init.push_back("1");
  ASSERT_EQ(run_cli(sync_profile(profile, init)).code, 0);
  const std::string before = profile_counts(profile);
  const std::string invalid = "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"sync", "nobody", "--once", "--pages", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"sync", "nobody", "--once", "--pages", ""}, "orvelctl: cannot parse integer from empty string\n"},
      {{"sync", "nobody", "--once", "--pages", "-1"}, "orvelctl: invalid digit found in string\n"},
      {{"sync", "nobody", "--once", "--pages", "18446744073709551616"},
       "orvelctl: number too large to fit in target type\n"},
      {{"sync", "nobody", "--once", "--pages", "x", "--timing"}, "orvelctl: invalid digit found in string\n"},
      {{"sync", "nobody", "--once"}, invalid},
      {{"sync", "nobody", "--until-caught-up"}, invalid},
      {{"sync", "nobody", "--once", "--timing"}, invalid},
      {{"sync", "nobody", "--once", "--pages", "+2"}, invalid},
      {{"sync", "nobody", "--once", "--pages", "0"}, invalid},
      {{"sync", "nobody", "--once", "--pages", "1", "--timing"}, invalid},
      {{"sync", "--all", "--once"}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    auto r = run_cli(sync_profile(profile, c.words));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(profile_counts(profile), before);
}

// A demonstration account has no mail server: the engine refuses it as an
// invalid target, and the refusal says how its mail is filled instead.
TEST(SyncForms, ADemonstrationAccountSaysHowItIsFilled) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "profile";
  auto init = kDemoInit;
  init.push_back("1");
  ASSERT_EQ(run_cli(sync_profile(profile, init)).code, 0);
  ASSERT_EQ(run_cli(sync_profile(profile, {"sync", "--once"})).code, 0);
  const std::string before = profile_counts(profile);
  const std::string refused = "orvelctl: " + Fault(Fault::Invalid{}).message() +
                              " personal is a demonstration account, which has no mail server to sync; "
                              "\"sync --once\" fills the demonstration mailbox.\n";
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"sync", "personal", "--once"}, {"sync", "personal", "--once", "--timing"}}) {
    SCOPED_TRACE(words.back());
    auto r = run_cli(sync_profile(profile, words));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
  EXPECT_EQ(profile_counts(profile), before);
}

// A profile with a real account keeps a demonstration record too (every
// engine start writes one), yet demonstration mail is never written into it:
// the synthetic sync refuses before it writes anything, whatever the real
// account is called.
TEST(SyncForms, TheSyntheticSyncRefusesAProfileWithARealAccount) {
  const std::string refused =
      "orvelctl: this profile holds a mail account, and `sync --once` fills demonstration profiles only; "
      "sync an account with `sync NAME --once`. Nothing was done.\n";
  for (const std::string account : {"work", "mine"}) {
    SCOPED_TRACE(account);
    orvel_testing::TempDir tmp;
    const fs::path profile = tmp.path() / "profile";
    auto init = kDemoInit;
    init.push_back("1");
    ASSERT_EQ(run_cli(sync_profile(profile, init)).code, 0);
    {
      auto store = orvel_store::Store::open(profile, true);
      ASSERT_TRUE(store) << store.error().message();
      auto added = store->connection().execute(
          "INSERT INTO accounts VALUES(?1,'Mail','imap','Me','me@example.com',180,'folders',0)", account);
      ASSERT_TRUE(added) << added.error().message();
    }
    const std::string before = profile_counts(profile);
    auto r = run_cli(sync_profile(profile, {"sync", "--once"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(profile_counts(profile), before);
    auto c = orvel_store::open_quiet(profile / "orvel.sqlite");
    ASSERT_TRUE(c);
    auto demo_accounts = c->query_one<std::int64_t>("SELECT count(*) FROM accounts WHERE kind='synthetic'");
    ASSERT_TRUE(demo_accounts);
    EXPECT_EQ(*demo_accounts, 0);
  }
}

// A demonstration profile holds only synthetic accounts: nothing is synced,
// no view is measured. Waits for the query threads to answer the directory.
TEST(SyncForms, AllAccountsOfADemonstrationProfileAreNone) {
  orvel_testing::TempDir tmp;
  const fs::path profile = tmp.path() / "profile";
  auto init = kDemoInit;
  init.push_back("1");
  ASSERT_EQ(run_cli(sync_profile(profile, init)).code, 0);
  const std::string before = profile_counts(profile);
  for (const auto& words : {std::vector<std::string>{"sync", "--all"}, {"sync", "--all", "--measure-view"}}) {
    SCOPED_TRACE(words.back());
    auto r = run_cli(sync_profile(profile, words));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "accounts=0 added=0 removed=0 flags=0 pages=0 max_commit_ms=0.000\n");
  }
  EXPECT_EQ(profile_counts(profile), before);
}

fs::path built_orvelctl() { return orvelctl::built::program(); }

// Runs the built program on `profile` with `words`; its output is dropped.
pid_t spawn_orvelctl(const fs::path& profile, const std::vector<std::string>& words) {
  std::vector<std::string> all = {"orvelctl", "--profile", profile.string()};
  all.insert(all.end(), words.begin(), words.end());
  const std::string program = built_orvelctl().string();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A sync killed in the middle of its pass leaves a profile whose next sync
// ends with what an uninterrupted one holds: nothing lost, nothing twice.
TEST(SyncForms, ASyncKilledMidPassIsFinishedByTheNext) {
  ASSERT_TRUE(fs::exists(built_orvelctl())) << built_orvelctl();
  orvel_testing::TempDir tmp;
  auto init = kDemoInit;
  init.push_back("4");
  const fs::path whole = tmp.path() / "whole", cut = tmp.path() / "cut";
  for (const auto& p : {whole, cut}) ASSERT_EQ(run_cli(sync_profile(p, init)).code, 0);
  ASSERT_EQ(exit_code_of(spawn_orvelctl(whole, {"sync", "--once"})), 0);
  const std::string want = profile_counts(whole);

  const pid_t pid = spawn_orvelctl(cut, {"sync", "--once"});
  ASSERT_GT(pid, 0);
  // Killed once the first pages are in, well before the pass can end.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (conversation_count(cut) > 0) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(ended) << "the pass ended before it could be killed";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(profile_counts(cut), want);

  ASSERT_EQ(exit_code_of(spawn_orvelctl(cut, {"sync", "--once"})), 0);
  EXPECT_EQ(profile_counts(cut), want);
  // The profile stays whole: the integrity check passes on it.
  auto check = run_cli(sync_profile(cut, {"integrity"}));
  EXPECT_EQ(check.code, 0) << check.err;
}

}  // namespace
