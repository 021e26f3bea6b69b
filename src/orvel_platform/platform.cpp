#include "orvel_platform/platform.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <sys/types.h>

#include "orvel_build_info.hpp"
#include "orvel_platform/linux_sys.hpp"

namespace orvel_platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_dir(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with one mode for every directory made; an existing directory at any
// level counts as made.
orvel_core::Result<void, std::error_code> make_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno != ENOENT) {
    auto err = last_error();
    if (is_dir(path)) return {};
    return orvel_core::Err(err);
  }
  const auto parent = path.parent_path();
  if (parent == path) return orvel_core::Err(std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto made = make_dirs(parent, mode); !made) return made;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  auto err = last_error();
  if (is_dir(path)) return {};
  return orvel_core::Err(err);
}

}  // namespace

std::string build_version(std::string_view /*package_version*/) {
  std::string text(orvel_build::version);
  text += " (";
  text += orvel_build::build_number;
  text += ") \u00b7 ";
  text += std::string_view(orvel_build::commit).substr(0, 7);
  return text;
}

std::string os_version() { return linux_sys::os_version(); }

std::optional<uint64_t> process_rss_kib() { return linux_sys::process_rss_kib(); }

bool scrub_power_ok() { return linux_sys::scrub_power_ok(); }

orvel_core::Result<void, std::error_code> atomic_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return orvel_core::Err(last_error());
  return {};
}

orvel_core::Result<void, std::error_code> restrict_owner_dir(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 077) != 0) {
      // Best effort: a directory we may not change stays as it is.
      (void)::chmod(path.c_str(), st.st_mode & 07700);
    }
    return {};
  }
  return make_dirs(path, 0700);
}

std::filesystem::path long_path(const std::filesystem::path& path) { return path; }

}  // namespace orvel_platform
