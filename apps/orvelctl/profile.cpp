#include "orvelctl/profile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "orvel_store/inventory.hpp"

namespace orvelctl::profile {

namespace {

namespace fs = std::filesystem;
using orvel_core::Err;

constexpr std::string_view kNotPrivate =
    "the profile path is not private to this user; pass --profile PATH";
constexpr std::string_view kNotMine = "the home directory does not belong to this user";

// A file error names the file: the reason alone does not say which one.
std::string os_error(const fs::path& path, int code) { return path.string() + ": " + std::strerror(code); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

// Whether `path` is `base` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

orvel_core::Result<fs::path, std::string> own() {
  // An isolated run names its profile itself; the default one is never guessed.
  if (env("ORVEL_PROFILE") || env("TARN_DIRS_ROOT"))
    return Err(std::string("an isolated profile requires --profile PATH"));
  auto home = home_dir();
  if (!home) return Err(std::string("no home directory; pass --profile PATH"));
  if (!home->is_absolute()) return Err(std::string(kNotMine));
  const uid_t me = geteuid();
  struct stat st {};
  if (::stat(home->c_str(), &st) != 0) return Err(os_error(*home, errno));
  if (st.st_uid != me) return Err(std::string(kNotMine));

  fs::path data = *home / ".local/share";
  if (auto x = env("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) data = *x;
  const fs::path dir = data / ORVEL_APP_ID "/profile";
  for (const auto& part : dir)
    if (part == "..") return Err(std::string("unsafe profile path"));

  for (fs::path p = dir;; p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return Err(os_error(p, errno));
    } else if (!S_ISDIR(st.st_mode)) {
      return Err(std::string("the profile path must contain only directories"));
    } else if (st.st_uid == me) {
      if (st.st_mode & S_IWOTH) return Err(std::string(kNotPrivate));
    } else if (st.st_uid == 0) {
      if ((st.st_mode & S_IWOTH) || within(p, data)) return Err(std::string(kNotPrivate));
    } else {
      return Err(std::string(kNotPrivate));
    }
    if (p == p.parent_path()) break;
  }

  for (const char* name : {"orvel.sqlite", "orvel.sqlite-wal", "orvel.sqlite-shm", "service.json"}) {
    const fs::path f = dir / name;
    if (::lstat(f.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err(os_error(f, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != me)
      return Err(std::string("profile files must belong to this user and must not be links"));
  }

  std::error_code ec;
  const bool has_db = fs::exists(dir / "orvel.sqlite", ec);
  if (ec) return Err(ec.message());
  if (has_db) {
    auto test = orvel_store::plan::is_test_profile(dir);
    if (!test) return Err(test.error().message());
    if (*test) return Err(std::string("a test profile requires --profile PATH"));
  }
  return dir;
}

}  // namespace orvelctl::profile
