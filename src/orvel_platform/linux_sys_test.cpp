#include "orvel_platform/linux_sys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/temp_dir.hpp"

namespace orvel_platform::linux_sys {
namespace {

namespace fs = std::filesystem;

using orvel_testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OsVersion, PrettyName) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"an empty value is passed over", "PRETTY_NAME=\"\"\nPRETTY_NAME=\"Example OS 1\"\n", "Example OS 1"},
      {"single quote outside, double inside", "PRETTY_NAME='\"Example OS\"'\n", "Example OS"},
      {"spaces inside the quotes stay", "PRETTY_NAME=\" Example \"\n", " Example "},
      {"one space in quotes", "PRETTY_NAME=\" \"\n", " "},
      {"white space outside the quotes goes", "PRETTY_NAME=  \"Example\"\t \n", "Example"},
      {"no escapes are read", "PRETTY_NAME=\"Ex\\\"ample\"\n", "Ex\\\"ample"},
      {"unquoted", "PRETTY_NAME=Example\n", "Example"},
      {"a leading space does not count", " PRETTY_NAME=\"Hidden\"\n", "Linux"},
      {"the key must match exactly", "PRETTY_NAMES=\"Other\"\npretty_name=\"low\"\n", "Linux"},
      {"the first non-empty value wins", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "One"},
      {"CRLF lines", "PRETTY_NAME=\"Dos\"\r\n", "Dos"},
      {"last line without newline", "ID=x\nPRETTY_NAME=Last", "Last"},
      {"only quotes everywhere", "PRETTY_NAME='\"'\nPRETTY_NAME=\n", "Linux"},
      {"no PRETTY_NAME", "NAME=Debian\n", "Linux"},
      {"empty file", "", "Linux"},
      {"not UTF-8", "PRETTY_NAME=\"Caf\xE9\"\n", "Linux"},
      {"UTF-8 kept", "PRETTY_NAME=\"Caf\xC3\xA9 OS\"\n", "Caf\xC3\xA9 OS"},
      {"missing file", std::nullopt, "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "os-release";
    if (c.file) write(file, *c.file);
    EXPECT_EQ(os_version(file), c.want);
  }
}

TEST(ProcessRss, VmRssLine) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"kernel form", "Name:\tcat\nVmPeak:\t  9000 kB\nVmRSS:    123456 kB\nVmData: 1 kB\n", 123456},
      {"tab and no unit", "VmRSS:\t42", 42},
      {"one leading plus", "VmRSS: +7 kB\n", 7},
      {"nothing after the key", "VmRSS:\nVmRSS: 5 kB\n", std::nullopt},
      {"not a number", "VmRSS: 12x kB\n", std::nullopt},
      {"later lines are not consulted", "VmRSS: 12x kB\nVmRSS: 5 kB\n", std::nullopt},
      {"negative", "VmRSS: -1 kB\n", std::nullopt},
      {"two signs", "VmRSS: ++1 kB\n", std::nullopt},
      {"largest", "VmRSS: 18446744073709551615 kB\n", UINT64_MAX},
      {"overflow", "VmRSS: 18446744073709551616 kB\n", std::nullopt},
      {"the key must begin the line", " VmRSS: 5 kB\n", std::nullopt},
      {"no line", "Name:\tcat\n", std::nullopt},
      {"bytes that are not UTF-8 elsewhere", "Name:\t\xFF\xFE\nVmRSS: 9 kB\n", 9},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "status";
    if (c.file) write(file, *c.file);
    EXPECT_EQ(process_rss_kib(file), c.want);
  }
}

TEST(Sysfs, TrimmedText) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"kernel newline", "Battery\n", "Battery"},
      {"white space both ends", " \t49 \n\n", "49"},
      {"inner space stays", "Not charging\n", "Not charging"},
      {"empty", "", ""},
      {"not UTF-8", "\xFF\n", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "value";
    if (c.file) write(file, *c.file);
    EXPECT_EQ(sysfs(file), c.want);
  }
  TempDir dir;
  EXPECT_EQ(sysfs(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

// One entry of /sys/class/power_supply: its file names and contents.
struct Supply {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST(ScrubPower, BatteryAndMains) {
  struct Case {
    const char* name;
    std::optional<std::vector<Supply>> supplies;  // none: no folder at all
    std::optional<std::string> profile;
    bool want;
  };
  auto battery = [](std::string status, std::string capacity) {
    return Supply{"BAT0", {{"type", "Battery\n"}, {"status", status + "\n"}, {"capacity", capacity + "\n"}}};
  };
  auto mains = [](std::string online) { return Supply{"AC", {{"type", "Mains\n"}, {"online", online + "\n"}}}; };
  const std::vector<Case> cases = {
      {"no power-supply folder", std::nullopt, std::nullopt, true},
      {"no power-supply folder under power-saver", std::nullopt, "power-saver", false},
      {"power-saver wins over mains", std::vector{mains("1")}, "power-saver", false},
      {"another profile does not count", std::vector{battery("Discharging", "80")}, "balanced", true},
      {"empty folder", std::vector<Supply>{}, std::nullopt, true},
      {"discharging at 49", std::vector{battery("Discharging", "49")}, std::nullopt, false},
      {"discharging at 50 is not low", std::vector{battery("Discharging", "50")}, std::nullopt, true},
      {"discharging at 0", std::vector{battery("Discharging", "0")}, std::nullopt, false},
      {"discharging at +10", std::vector{battery("Discharging", "+10")}, std::nullopt, false},
      {"capacity not a number", std::vector{battery("Discharging", "low")}, std::nullopt, true},
      {"capacity missing", std::vector{Supply{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       std::nullopt, true},
      {"charging at 10", std::vector{battery("Charging", "10")}, std::nullopt, true},
      {"not charging at 10", std::vector{battery("Not charging", "10")}, std::nullopt, true},
      {"status in other case", std::vector{battery("discharging", "10")}, std::nullopt, true},
      {"low battery with mains online", std::vector{battery("Discharging", "10"), mains("1")}, std::nullopt, true},
      {"low battery with mains offline", std::vector{battery("Discharging", "10"), mains("0")}, std::nullopt,
       false},
      {"one low battery of two", std::vector{battery("Discharging", "10"),
                                             Supply{"BAT1", {{"type", "Battery"}, {"status", "Full"},
                                                             {"capacity", "100"}}}},
       std::nullopt, false},
      {"other supply types pass over",
       std::vector{Supply{"usb", {{"type", "USB"}, {"online", "1"}}}, battery("Discharging", "10")}, std::nullopt,
       false},
      {"an entry without a type", std::vector{Supply{"odd", {}}, battery("Discharging", "10")}, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir.path() / "power_supply";
    if (c.supplies) {
      fs::create_directories(folder);
      for (const auto& supply : *c.supplies) {
        fs::create_directories(folder / supply.name);
        for (const auto& [file, text] : supply.files) write(folder / supply.name / file, text);
      }
    }
    EXPECT_EQ(scrub_power_ok(c.profile, folder), c.want);
  }
}

TEST(ScrubPower, SuppliesAreFollowedThroughLinks) {
  // The kernel's entries are links into the device tree.
  TempDir dir;
  write(dir.path() / "devices" / "BAT0" / "type", "Battery\n");
  write(dir.path() / "devices" / "BAT0" / "status", "Discharging\n");
  write(dir.path() / "devices" / "BAT0" / "capacity", "12\n");
  fs::create_directories(dir.path() / "power_supply");
  fs::create_directory_symlink(dir.path() / "devices" / "BAT0", dir.path() / "power_supply" / "BAT0");
  EXPECT_FALSE(scrub_power_ok(std::nullopt, dir.path() / "power_supply"));
}

TEST(RouteState, DefaultRouteUp) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    NetworkCondition want;
  };
  const std::vector<Case> cases = {
      {"default route up", head + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       NetworkCondition::Unmetered},
      {"flag 0001 alone", head + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       NetworkCondition::Unmetered},
      {"default route down", head + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
       NetworkCondition::Offline},
      {"only a local route", head + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       NetworkCondition::Offline},
      {"three fields", head + "eth0 00000000 0102A8C0\n", NetworkCondition::Offline},
      {"four fields are enough", head + "eth0 00000000 0102A8C0 0003\n", NetworkCondition::Unmetered},
      {"hexadecimal flags in either case", head + "wlan0 00000000 0 000B\n", NetworkCondition::Unmetered},
      {"lower-case hexadecimal", head + "wlan0 00000000 0 000b\n", NetworkCondition::Unmetered},
      {"a plus before the flags", head + "wlan0 00000000 0 +3\n", NetworkCondition::Unmetered},
      {"a base prefix is no number", head + "wlan0 00000000 0 0x3\n", NetworkCondition::Offline},
      {"flags too large", head + "wlan0 00000000 0 100000001\n", NetworkCondition::Offline},
      {"the first line is headings", "eth0\t00000000\t0\t0003\n", NetworkCondition::Offline},
      {"a later line counts", head + "eth0 0002A8C0 0 0001\nwlan0 00000000 0 0003\n",
       NetworkCondition::Unmetered},
      {"a bad line before a good one", head + "eth0 00000000 0 zz\nwlan0 00000000 0 0003\n",
       NetworkCondition::Unmetered},
      {"runs of spaces", head + "  eth0    00000000   0102A8C0   0003  \n", NetworkCondition::Unmetered},
      {"empty", "", NetworkCondition::Offline},
      {"missing file", std::nullopt, NetworkCondition::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "route";
    if (c.file) write(file, *c.file);
    EXPECT_EQ(route_state(file), c.want);
  }
}

TEST(LinuxFacts, ReadTheRunningSystem) {
  EXPECT_FALSE(os_version().empty());
  EXPECT_TRUE(process_rss_kib().has_value());
  const auto route = route_state();
  EXPECT_TRUE(route == NetworkCondition::Offline || route == NetworkCondition::Unmetered);
}

}  // namespace
}  // namespace orvel_platform::linux_sys
