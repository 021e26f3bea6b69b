// The credential commands of the command line on this computer, which has no
// Secret Service on a session bus of the test's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/entry.hpp"

namespace local_checks_test {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

Ran run(std::vector<std::string> words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

// No session bus for one test.
struct NoSessionBus {
  std::optional<std::string> old;
  NoSessionBus() {
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-no-bus", 1);
  }
  ~NoSessionBus() {
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", old->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST(CredentialCommands, BackendAndTheSwitchToFiles) {
  NoSessionBus bus;
  orvel_testing::TempDir tmp("credentials");
  const fs::path p = tmp / "profile";
  fs::create_directory(p);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string enabled =
      "Private credential files enabled for this profile when no Secret Service is available.\n";
  const std::vector<Case> cases = {
      {{"--profile", p.string(), "credentials", "backend"}, 0, "files\n", ""},
      {{"--profile", p.string(), "credentials", "file"}, 1, "",
       "orvelctl: credential storage requires an owner-only directory (0700)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const Ran r = run(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(p / "credential-files"));
  fs::permissions(p, fs::perms::owner_all);
  for (int i = 0; i < 2; ++i) {
    const Ran r = run({"--profile", p.string(), "credentials", "file"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, enabled);
  }
  EXPECT_TRUE(fs::is_directory(p / "credential-files"));
  EXPECT_EQ(fs::status(p / "credential-files").permissions(), fs::perms::owner_all);
}

}  // namespace local_checks_test
