#include "orvelctl/profile.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/built_testing.hpp"

namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether every existing directory from `p` up to / is private to this user:
// owned by the user or by root, and not writable by others.
bool private_chain(fs::path p) {
  const uid_t me = ::geteuid();
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 &&
        ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & S_IWOTH)))
      return false;
    if (p == p.parent_path()) return true;
    p = p.parent_path();
  }
}

// Where test homes are made: the build tree when its ancestors are private,
// otherwise (a checkout under the shared temporary directory) the user's own
// home directory; none when neither is.
const std::optional<fs::path>& scratch_base() {
  static const std::optional<fs::path> base = []() -> std::optional<fs::path> {
    std::vector<fs::path> candidates = {fs::path(orvelctl::built::folder())};
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
      candidates.emplace_back(pw->pw_dir);
    for (const auto& c : candidates)
      if (fs::is_directory(c) && private_chain(c)) return c;
    return std::nullopt;
  }();
  return base;
}

// A home directory whose ancestors are private to the user running the tests
// (the system's temporary directory is not).
class Home {
 public:
  Home() {
    std::string pattern = (*scratch_base() / ".orvelctl-home-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~Home() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::string kNotPrivate = "the profile path is not private to this user; pass --profile PATH";

TEST(Profile, Resolution) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> prepare;
    std::optional<std::string> home;  // "{home}" is the prepared one
    std::optional<std::string> xdg;
    std::optional<std::string> isolated;  // ORVEL_PROFILE
    std::optional<std::string> tarn;      // TARN_DIRS_ROOT
    std::string want;                     // "{profile}" or the error text
  };
  const auto none = [](const fs::path&) {};
  const std::string data = "{home}/.local/share/" ORVEL_APP_ID "/profile";
  const std::vector<Case> cases = {
      {"a fresh account", none, "{home}", std::nullopt, std::nullopt, std::nullopt, data},
      {"an empty ORVEL_PROFILE", none, "{home}", std::nullopt, "", std::nullopt,
       "an isolated profile requires --profile PATH"},
      {"TARN_DIRS_ROOT, even without a home", none, std::nullopt, std::nullopt, std::nullopt, "x",
       "an isolated profile requires --profile PATH"},
      {"a relative home", none, "tmp", std::nullopt, std::nullopt, std::nullopt,
       "the home directory does not belong to this user"},
      // The reason alone would not say which folder is missing.
      {"a home that does not exist", none, "{home}/gone", std::nullopt, std::nullopt, std::nullopt,
       "{home}/gone: No such file or directory"},
      {"a home of another user", [](const fs::path& h) { ASSERT_EQ(::chown(h.c_str(), 12345, 12345), 0); },
       "{home}", std::nullopt, std::nullopt, std::nullopt,
       "the home directory does not belong to this user"},
      {"a home others may write", [](const fs::path& h) { ASSERT_EQ(::chmod(h.c_str(), 0777), 0); },
       "{home}", std::nullopt, std::nullopt, std::nullopt, kNotPrivate},
      {"a relative XDG_DATA_HOME is ignored", none, "{home}", "rel/data", std::nullopt, std::nullopt,
       data},
      {"an absolute XDG_DATA_HOME", none, "{home}", "{home}/xdg", std::nullopt, std::nullopt,
       "{home}/xdg/" ORVEL_APP_ID "/profile"},
      {"a .. in XDG_DATA_HOME", none, "{home}", "{home}/a/../b", std::nullopt, std::nullopt,
       "unsafe profile path"},
      {".local as a link",
       [](const fs::path& h) {
         fs::create_directories(h / "elsewhere");
         fs::create_directory_symlink(h / "elsewhere", h / ".local");
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt,
       "the profile path must contain only directories"},
      {".local/share of another user",
       [](const fs::path& h) {
         fs::create_directories(h / ".local/share");
         ASSERT_EQ(::chown((h / ".local/share").c_str(), 12345, 12345), 0);
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt, kNotPrivate},
      {"a linked write-ahead log",
       [](const fs::path& h) {
         const fs::path p = h / ".local/share/" ORVEL_APP_ID "/profile";
         fs::create_directories(p);
         fs::create_symlink(h / "x", p / "orvel.sqlite-wal");
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt,
       "profile files must belong to this user and must not be links"},
      {"a service file of another user",
       [](const fs::path& h) {
         const fs::path p = h / ".local/share/" ORVEL_APP_ID "/profile";
         fs::create_directories(p);
         { FILE* f = std::fopen((p / "service.json").c_str(), "w"); std::fclose(f); }
         ASSERT_EQ(::chown((p / "service.json").c_str(), 12345, 12345), 0);
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt,
       "profile files must belong to this user and must not be links"},
      {"loose file permissions pass",
       [](const fs::path& h) {
         const fs::path p = h / ".local/share/" ORVEL_APP_ID "/profile";
         fs::create_directories(p);
         { FILE* f = std::fopen((p / "service.json").c_str(), "w"); std::fclose(f); }
         ASSERT_EQ(::chmod((p / "service.json").c_str(), 0666), 0);
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt, data},
      {"a test profile at the default place",
       [](const fs::path& h) {
         auto s = orvel_store::Store::create(h / ".local/share/" ORVEL_APP_ID "/profile",
                                             std::nullopt, true);
         ASSERT_TRUE(s);
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt, "a test profile requires --profile PATH"},
      {"an ordinary profile at the default place",
       [](const fs::path& h) {
         auto s = orvel_store::Store::create(h / ".local/share/" ORVEL_APP_ID "/profile",
                                             std::nullopt, false);
         ASSERT_TRUE(s);
       },
       "{home}", std::nullopt, std::nullopt, std::nullopt, data},
  };
  if (!scratch_base()) GTEST_SKIP() << "no directory private to this user to make test homes in";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.prepare(home.path());
    auto fill = [&](std::optional<std::string> v) -> std::optional<std::string> {
      if (!v) return v;
      for (auto at = v->find("{home}"); at != std::string::npos; at = v->find("{home}"))
        v->replace(at, 6, home.path().string());
      return v;
    };
    EnvVar h("HOME", fill(c.home)), x("XDG_DATA_HOME", fill(c.xdg)),
        i("ORVEL_PROFILE", c.isolated), t("TARN_DIRS_ROOT", c.tarn);
    auto r = orvelctl::profile::own();
    EXPECT_EQ(r ? r->string() : r.error(), *fill(c.want));
  }
}

TEST(Profile, TheSystemTemporaryDirectoryIsNotPrivate) {
  orvel_testing::TempDir tmp;
  EnvVar h("HOME", tmp.path().string()), x("XDG_DATA_HOME", std::nullopt),
      i("ORVEL_PROFILE", std::nullopt), t("TARN_DIRS_ROOT", std::nullopt);
  auto r = orvelctl::profile::own();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNotPrivate);
}

TEST(Profile, AnEmptyHomeTakesTheUserDatabase) {
  EnvVar h("HOME", ""), x("XDG_DATA_HOME", "/nonexistent-orvel-data"),
      i("ORVEL_PROFILE", std::nullopt), t("TARN_DIRS_ROOT", std::nullopt);
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  auto r = orvelctl::profile::own();
  // The home itself is checked; the profile lands under the absolute data directory.
  if (r) EXPECT_EQ(r->string(), "/nonexistent-orvel-data/" ORVEL_APP_ID "/profile");
  else EXPECT_NE(r.error(), "no home directory; pass --profile PATH");
}

}  // namespace
