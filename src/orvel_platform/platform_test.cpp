#include "orvel_platform/platform.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_platform {
namespace {

namespace fs = std::filesystem;

using orvel_testing::TempDir;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(BuildVersion, ReleaseBuildAndShortCommit) {
  const std::string text = build_version("0.1.0");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"([^ ]+ \([0-9]+\) \xC2\xB7 [0-9a-f]{1,7})"))) << text;
  EXPECT_EQ(build_version("9.9.9"), text);
}

TEST(Guards, DropRunsTheActionOnce) {
  int sleep_runs = 0;
  int network_runs = 0;
  {
    SleepGuard sleep([&] { ++sleep_runs; });
    NetworkGuard network([&] { ++network_runs; });
    SleepGuard moved = std::move(sleep);
    NetworkGuard moved_network(std::move(network));
    EXPECT_EQ(sleep_runs, 0);
  }
  EXPECT_EQ(sleep_runs, 1);
  EXPECT_EQ(network_runs, 1);
}

TEST(Guards, ReplacingAGuardDropsTheOldOne) {
  std::vector<int> runs;
  {
    NetworkGuard guard([&] { runs.push_back(1); });
    guard = NetworkGuard([&] { runs.push_back(2); });
    EXPECT_EQ(runs, std::vector<int>{1});
  }
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
}

TEST(Guards, WithoutActionsNothingHappens) {
  { SleepGuard guard; }
  { NetworkGuard guard; }
  SleepHandle handle;
  handle.allow_sleep();
  int allows = 0;
  SleepHandle counting([&] { ++allows; });
  counting.allow_sleep();
  counting.allow_sleep();
  EXPECT_EQ(allows, 2);
}

TEST(AtomicReplace, ReplacesTheTargetWhole) {
  TempDir dir;
  const auto tmp = dir.path() / "prefs.json.tmp";
  const auto target = dir.path() / "prefs.json";
  write(target, "old content that is longer");
  write(tmp, "new");
  ASSERT_TRUE(atomic_replace(tmp, target).has_value());
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(tmp));

  const auto other = dir.path() / "fresh.json";
  write(tmp, "first");
  ASSERT_TRUE(atomic_replace(tmp, other).has_value());
  EXPECT_EQ(read(other), "first");
}

TEST(AtomicReplace, MissingSourceLeavesTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "hooks.json";
  write(target, "kept");
  const auto replaced = atomic_replace(dir.path() / "absent.tmp", target);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read(target), "kept");
}

TEST(RestrictOwnerDir, TightensAnExistingFolder) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: the path does not exist
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"0755 becomes 0700", 0755, 0700},
      {"1777 keeps its sticky bit", 01777, 01700},
      {"0700 stays", 0700, 0700},
      {"0750 loses the group's bits", 0750, 0700},
      {"0500 keeps the owner's bits as they are", 0500, 0500},
      {"0577 loses only the others'", 0577, 0500},
  };
  const mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto themes = dir.path() / "themes";
    ASSERT_EQ(::mkdir(themes.c_str(), *c.existing), 0);
    ASSERT_EQ(::chmod(themes.c_str(), *c.existing), 0);
    EXPECT_TRUE(restrict_owner_dir(themes).has_value());
    EXPECT_EQ(mode_of(themes), c.want);
  }
  ::umask(old_mask);
}

TEST(RestrictOwnerDir, MakesMissingFoldersAndParents) {
  TempDir dir;
  const auto themes = dir.path() / "a" / "b" / "themes";
  const mode_t old_mask = ::umask(0);
  const auto made = restrict_owner_dir(themes);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(themes), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
}

TEST(RestrictOwnerDir, TheCreationMaskApplies) {
  TempDir dir;
  const mode_t old_mask = ::umask(0077);
  const auto made = restrict_owner_dir(dir.path() / "themes");
  ::umask(0277);
  const auto masked = restrict_owner_dir(dir.path() / "strict");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(mode_of(dir.path() / "themes"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "strict"), 0500u);
}

TEST(RestrictOwnerDir, FollowsALinkToAFolder) {
  TempDir dir;
  const auto real = dir.path() / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  fs::create_directory_symlink(real, dir.path() / "link");
  EXPECT_TRUE(restrict_owner_dir(dir.path() / "link").has_value());
  EXPECT_EQ(mode_of(real), 0700u);
}

TEST(RestrictOwnerDir, AFileInTheWayIsTheFileExistsError) {
  TempDir dir;
  const auto file = dir.path() / "themes";
  write(file, "not a folder");
  const auto made = restrict_owner_dir(file);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), std::error_code(EEXIST, std::system_category()));

  const auto below = restrict_owner_dir(file / "inner");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), std::error_code(ENOTDIR, std::system_category()));
}

TEST(LongPath, IsThePathItself) {
  for (const fs::path& p : {fs::path("/var/lib/orvel/db.sqlite"), fs::path("relative/db"), fs::path("")}) {
    EXPECT_EQ(long_path(p), p);
  }
}

TEST(Facts, ReadTheRunningSystem) {
  EXPECT_FALSE(os_version().empty());
  const auto rss = process_rss_kib();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
}

}  // namespace
}  // namespace orvel_platform
