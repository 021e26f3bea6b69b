// The credential commands of the command line on this computer, which has no
// Secret Service on a session bus of the test's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_domain/hosts.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/accounts/local_checks.hpp"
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

std::string snapshot_line() {
  const auto [version, commit] = orvel_domain::version();
  return "snapshot version=" + version + " commit=" + commit + "\n";
}

TEST(LocalChecks, PublicSuffixVectors) {
  orvel_testing::TempDir tmp("psl");
  struct Case {
    const char* name;
    std::string file;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"null and null", "// comment\n  checkPublicSuffix(null, null);\n", "vectors pass=1 fail=0\n"},
      {"a registrable domain", "checkPublicSuffix('www.example.co.uk', 'example.co.uk');\r\n",
       "vectors pass=1 fail=0\n"},
      {"upper case expected", "checkPublicSuffix('a.Example.COM', 'EXAMPLE.com');",
       "vectors pass=1 fail=0\n"},
      {"null expected",
       "checkPublicSuffix('www.example.com', null);\n",
       "FAIL host=Some(\"www.example.com\") want=None got=Some(\"example.com\")\nvectors pass=0 fail=1\n"},
      {"null host", "checkPublicSuffix(null, 'example.com');\n",
       "FAIL host=None want=Some(\"example.com\") got=None\nvectors pass=0 fail=1\n"},
      {"no comma skipped", "checkPublicSuffix('x');\ncheckPublicSuffix('com', null);\n",
       "vectors pass=1 fail=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "vectors.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    const Ran r = run({"--profile", (tmp / "p").string(), "psl-check", file.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, snapshot_line() + c.out);
  }
}

// A vector file that cannot be read is named in the error: the reason alone
// does not tell a person which of the words was wrong.
TEST(LocalChecks, UnreadableVectorFileIsNamed) {
  orvel_testing::TempDir tmp("vector-file");
  const std::string missing = (tmp / "none").string();
  struct Case {
    const char* command;
    std::string out;
  };
  for (const Case& c : {Case{"psl-check", snapshot_line()}, Case{"parse-check", ""}}) {
    SCOPED_TRACE(c.command);
    const Ran r = run({"--profile", (tmp / "p").string(), c.command, missing});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "orvelctl: " + missing + ": No such file or directory\n");
  }
}

TEST(LocalChecks, ParseCheckNumbersItsLines) {
  orvel_testing::TempDir tmp("parse-check");
  const fs::path file = tmp / "vectors.tsv";
  // Line 3 has four fields: three verdicts are printed first.
  std::ofstream(file) << "token\t200\t0\t0\t7b7d\ntoken\tx\t1\t1\t7\ntoken\t99999\t0\t1\tzz7b\n"
                         "token\t200\t0\t0\n";
  const Ran r = run({"--profile", (tmp / "p").string(), "parse-check", file.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvelctl: line 3: five fields\n");
  const std::vector<std::uint8_t> braces = {'{', '}'};
  const std::string expected =
      "0\t" + orvel_engine::api::parse_check("token", 200, {}, braces) + "\n1\t" +
      orvel_engine::api::parse_check("token", 0, {.want_modify = true, .is_refresh = true}, {}) +
      "\n2\t" + orvel_engine::api::parse_check("token", 0, {.is_refresh = true}, std::vector<std::uint8_t>{'{'}) +
      "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(LocalChecks, OneClickCheckTestFlag) {
  orvel_testing::TempDir tmp("one-click");
  const std::string url = "https://127.0.0.1/unsubscribe";
  struct Case {
    std::vector<std::string> after;
    bool test;
  };
  const std::vector<Case> cases = {{{}, false}, {{"--test"}, true}, {{"x", "--test"}, true}, {{"x"}, false}};
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--profile", (tmp / "p").string(), "one-click-check", url};
    words.insert(words.end(), c.after.begin(), c.after.end());
    SCOPED_TRACE(words.size());
    const Ran r = run(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, orvel_engine::api::one_click_check(url, c.test) + "\n");
  }
}

TEST(LocalChecks, ProfileFactsAndStartFailure) {
  orvel_testing::TempDir tmp("facts");
  const fs::path p = tmp / "p";
  ASSERT_TRUE(orvel_store::Store::create(p, std::nullopt, false));
  const Ran facts = run({"--profile", p.string(), "profile-facts"});
  EXPECT_EQ(facts.code, 0) << facts.err;
  EXPECT_EQ(facts.out, "accounts=0 failed_sign_in=none\n");
  const Ran start = run({"--profile", p.string(), "start-failure"});
  EXPECT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.out, "start_failure=None\n");

  std::ofstream(p / "sign-in-failed") << "1700000000000\nimap\ncredentials\nThe \"password\" was refused\n";
  const auto recorded = orvel_engine::api::read_failed_sign_in(p);
  ASSERT_TRUE(recorded);
  const Ran failed = run({"--profile", p.string(), "profile-facts"});
  EXPECT_EQ(failed.out, "accounts=0 failed_sign_in=imap credentials at_ms=1700000000000 words=" +
                            orvel_core::json::debug_text(recorded->words) + "\n");
  EXPECT_NE(failed.out.find("words=\"The \\\"password\\\" was refused\""), std::string::npos)
      << failed.out;

  fs::create_directories(tmp / "junk");
  std::ofstream(tmp / "junk" / "orvel.sqlite") << "not a database at all, not at all";
  const Ran junk = run({"--profile", (tmp / "junk").string(), "start-failure"});
  EXPECT_EQ(junk.out, "start_failure=Some(NotAStore)\n");
}

TEST(LocalChecks, CheckHost) {
  const std::string refused = "orvelctl: --host needs a DNS hostname, without a scheme or port\n";
  struct Case {
    std::string host, out, err;
  };
  const std::vector<Case> cases = {
      {"Mail.Example.COM", "mail.example.com\n", ""},
      {"  box.tail1234.ts.net ", "box.tail1234.ts.net\n", ""},
      {"a-b.example", "a-b.example\n", ""},
      {"https://mail.example.com", "", refused},
      {"mail.example.com:443", "", refused},
      {"localhost", "", refused},
      {"app.localhost", "", refused},
      {"single", "", refused},
      {"-bad.example", "", refused},
      {"bad-.example", "", refused},
      {"example.123", "", refused},
      {"a..example", "", refused},
      {std::string(64, 'a') + ".example", "", refused},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Ran r = run({"service", "check-host", c.host});
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  long_name += "example";  // 263 bytes
  EXPECT_FALSE(orvelctl::local_checks::host_name(long_name));
}

// A stand-in `tailscale` first on the search path for one test.
struct FakeTailscale {
  orvel_testing::TempDir bin{"tailscale"};
  std::optional<std::string> old_path;
  explicit FakeTailscale(const std::optional<std::string>& script) {
    if (const char* p = std::getenv("PATH")) old_path = p;
    if (script) {
      const fs::path tool = bin / "tailscale";
      std::ofstream(tool) << "#!/bin/sh\n" << *script;
      fs::permissions(tool, fs::perms::owner_all);
    }
    ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    if (!script) ::setenv("PATH", bin.path().c_str(), 1);
  }
  ~FakeTailscale() {
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
    else ::unsetenv("PATH");
  }
};

TEST(LocalChecks, TailnetHost) {
  struct Case {
    const char* name;
    std::optional<std::string> script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"running",
       "[ \"$1 $2\" = \"status --json\" ] || exit 3\n"
       "echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"Box.tail1234.ts.net..\"}}'\n",
       "box.tail1234.ts.net\n"},
      {"stopped", "echo '{\"BackendState\":\"Stopped\",\"Self\":{\"DNSName\":\"box.ts.net.\"}}'\n", ""},
      {"no name", "echo '{\"BackendState\":\"Running\",\"Self\":{}}'\n", ""},
      {"failed", "echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"box.ts.net.\"}}'\nexit 1\n", ""},
      {"not JSON", "echo 'logged out'\n", ""},
      {"missing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTailscale tool(c.script);
    const Ran r = run({"service", "tailnet-host"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace local_checks_test
