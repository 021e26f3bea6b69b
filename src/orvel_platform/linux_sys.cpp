#include "orvel_platform/linux_sys.hpp"

#include <dirent.h>

#include <memory>
#include <string_view>

#include "orvel_core/unicode.hpp"
#include "orvel_platform/linux_read.hpp"

namespace orvel_platform::linux_sys {

namespace {

constexpr std::string_view kFallbackOs = "Linux";

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::string os_version() { return os_version("/etc/os-release"); }

std::string os_version(const std::filesystem::path& os_release) {
  const auto text = detail::read_whole(os_release);
  if (!text || !detail::valid_utf8(*text)) return std::string(kFallbackOs);
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (std::string_view line : detail::lines(*text)) {
    if (!line.starts_with(kKey)) continue;
    // Quotes are stripped, not parsed: no escape means anything here.
    std::string_view value = orvel_core::unicode::trim(line.substr(kKey.size()));
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::string(kFallbackOs);
}

std::optional<uint64_t> process_rss_kib() { return process_rss_kib("/proc/self/status"); }

std::optional<uint64_t> process_rss_kib(const std::filesystem::path& status) {
  const auto text = detail::read_whole(status);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "VmRSS:";
  for (std::string_view line : detail::lines(*text)) {
    if (!line.starts_with(kKey)) continue;
    const auto words = detail::words(line.substr(kKey.size()));
    if (words.empty()) return std::nullopt;
    return detail::parse_u64(words.front());
  }
  return std::nullopt;
}

std::optional<std::string> sysfs(const std::filesystem::path& path) {
  auto text = detail::read_whole(path);
  if (!text || !detail::valid_utf8(*text)) return std::nullopt;
  return std::string(orvel_core::unicode::trim(*text));
}

bool scrub_power_ok() { return scrub_power_ok(active_profile(), "/sys/class/power_supply"); }

bool scrub_power_ok(const std::optional<std::string>& profile,
                    const std::filesystem::path& power_supply) {
  if (profile == "power-saver") return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(power_supply.c_str()), &::closedir);
  if (!dir) return true;
  bool mains_online = false;
  bool battery_low = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto supply = power_supply / name;
    const auto type = sysfs(supply / "type");
    if (type == "Mains") {
      if (sysfs(supply / "online") == "1") mains_online = true;
    } else if (type == "Battery") {
      if (sysfs(supply / "status") != "Discharging") continue;
      const auto capacity = sysfs(supply / "capacity");
      if (!capacity) continue;
      const auto percent = detail::parse_u32(*capacity);
      if (percent && *percent < 50) battery_low = true;
    }
  }
  return mains_online || !battery_low;
}

NetworkCondition route_state() { return route_state("/proc/net/route"); }

NetworkCondition route_state(const std::filesystem::path& route_table) {
  const auto text = detail::read_whole(route_table);
  if (!text) return NetworkCondition::Offline;
  const auto all = detail::lines(*text);
  // The first line holds the column headings.
  for (size_t i = 1; i < all.size(); ++i) {
    const auto fields = detail::words(all[i]);
    if (fields.size() < 4 || fields[1] != "00000000") continue;
    const auto flags = detail::parse_hex_u32(fields[3]);
    if (flags && (*flags & 1u)) return NetworkCondition::Unmetered;  // RTF_UP
  }
  return NetworkCondition::Offline;
}

}  // namespace orvel_platform::linux_sys
