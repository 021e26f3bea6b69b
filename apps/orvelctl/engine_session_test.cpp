// The in-process engine session: word rewriting, start options, and whole
// command lines run on real profiles, in this process and through the program.

#include "orvelctl/engine_session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orvel_store/store.hpp"
#include "orvel_store/testing.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvelctl/built_testing.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace {

namespace fs = std::filesystem;
using orvel_api::accounts::NetworkPath;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : "|") + w;
  return s;
}

TEST(EngineSession, RewritesReadTimingAndShow) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // the words joined by "|", or the error
    bool diagnose;
  };
  const std::string unknown1 =
      "unknown read-timing option at position 1; use --uncached, --during-backfill, --offline or "
      "--diagnose-http";
  const std::string unknown2 =
      "unknown read-timing option at position 2; use --uncached, --during-backfill, --offline or "
      "--diagnose-http";
  const std::vector<Case> cases = {
      {{"read-timing", "N", "--uncached --pair"}, "read-timing|N|--uncached|--pair", false},
      {{"read-timing", "N", "--safe"}, "read-timing|N", false},
      {{"read-timing", "N"}, "read-timing|N", false},
      {{"read-timing", "N", " --offline\t", "--during-backfill"},
       "read-timing|N|--offline|--during-backfill",
       false},
      {{"read-timing", "N", "--diagnose-http --uncached"}, "read-timing|N|--uncached", true},
      {{"read-timing", "N", "--uncached --nope"}, unknown1, false},
      {{"read-timing", "N", "--uncached", "--nope --pair"}, unknown2, false},
      {{"read-timing", "N", ""}, "empty read-timing option", false},
      {{"read-timing", "N", " \t "}, "empty read-timing option", false},
      {{"read-timing"}, "read-timing", false},
      {{"show", "T", "--hydrate", "--diagnose-http"}, "show|T|--hydrate", true},
      {{"show", "--diagnose-http", "T", "--diagnose-http"}, "show|T", true},
      {{"view", "--diagnose-http"}, "view|--diagnose-http", false},
      {{"mail", "send-check", "A", "B", "--automatic"}, "mail|send-check|A|B|--automatic", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto got = rewrite(c.words);
    if (!got) {
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    EXPECT_EQ(joined(got->words), c.want);
    EXPECT_EQ(got->diagnose, c.diagnose);
  }
}

TEST(EngineSession, StartOptionsFromTheWords) {
  struct Case {
    std::vector<std::string> words;
    bool background, allow_send, prefetch;
    NetworkPath network;
    std::chrono::nanoseconds poll;
  };
  const auto U = NetworkPath::Unknown;
  const std::vector<Case> cases = {
      {{}, false, false, false, U, 60s},
      {{"directory"}, false, false, false, U, 60s},
      {{"eta-follow"}, true, false, false, U, 60s},
      {{"watch", "--events", "outgoing"}, true, false, false, U, 60s},
      {{"x", "send-follow"}, true, false, false, U, 60s},
      {{"mail", "draft-type"}, true, false, false, U, 60s},
      {{"mail", "draft-resolve", "1"}, true, false, false, U, 60s},
      {{"mail", "draft-save"}, false, false, false, U, 60s},
      {{"mail", "send-check", "A", "B", "--automatic"}, false, false, false, U, 60s},
      {{"launch", "--idle-s", "3"}, true, false, false, U, 60s},
      {{"launch"}, false, false, false, U, 60s},
      {{"repair"}, true, false, false, U, 60s},
      {{"delivery-check", "A", "B", "--allow-send"}, false, true, false, U, 60s},
      {{"mail", "send-check", "--allow-send"}, false, false, false, U, 60s},
      {{"preview-timing", "I"}, false, false, true, U, 60s},
      {{"reader", "--offline"}, false, false, false, NetworkPath::Offline, 60s},
      {{"reader", "--offline", "--unmetered"}, false, false, true, NetworkPath::Unmetered, 60s},
      {{"watch", "--poll-ms", "+250"}, true, false, false, U, 250ms},
      {{"watch", "--poll-ms"}, true, false, false, U, 60s},
      {{"serve"}, true, false, true, U, 60s},
  };
  const fs::path profile = "/somewhere/profile";
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto o = options_for(profile, c.words, true);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->profile, profile);
    EXPECT_EQ(o->background, c.background);
    EXPECT_EQ(o->allow_send, c.allow_send);
    EXPECT_EQ(o->prefetch, c.prefetch);
    EXPECT_EQ(o->network, c.network);
    EXPECT_EQ(o->poll, c.poll);
    EXPECT_TRUE(o->diagnose_http);
    EXPECT_FALSE(o->fixture);
    EXPECT_FALSE(o->peers);
  }
  auto bad = options_for(profile, std::vector<std::string>{"watch", "--poll-ms", "-1"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid digit found in string");
}

using testing::main_with;
using testing::Ran;

const std::string kUsageError = "orvelctl: " + std::string(kUsage) + "\n";

class EngineOnDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = main_with(
        dir(), {"demo", "init", "--seed", "3", "--at", "2024-03-01T09:30:00Z", "--scale", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  fs::path dir() const { return tmp.path() / "profile"; }
  orvel_testing::TempDir tmp;
};

TEST_F(EngineOnDemo, CommandsWithoutAHandlerEndWithTheUsageAndTheEngineJoined) {
  const std::vector<std::vector<std::string>> cases = {
      {"repair-dismiss", "now"},
      {"repair-dismiss", "--poll-ms", "+250"},
      {"repair"},
      {"quota-probe"},
      {"mail", "star-check", "A", "B", "C"},
      {"delivery-check", "A"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(joined(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsageError);
    // Joined: the profile is free for a writer at once.
    auto writer = orvel_store::Store::open(dir(), true);
    EXPECT_TRUE(writer) << writer.error().message();
  }
}

// The sign-in and client words refuse bad words with their own texts, before
// anything is asked, and the engine is joined.
TEST_F(EngineOnDemo, SignInWordsRefuseBadWordsWithTheirOwnTexts) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"account", "cancel-check", "google"}, "--access read-only|modify"},
      {{"account", "cancel-check", "google", "--name", "A", "--name", "B"}, "duplicate Google option"},
      {{"account", "move-client", "A", "--paste", "--paste"}, "unknown Google option"},
      {{"account", "authorize", "A", "--access"}, "missing Google option"},
      {{"account", "test", "google", "--name", "A", "--access", "modify"}, "upgrade requires an existing account"},
      {{"account", "add", "microsoft", "--name", "A", "--tenant", "T"}, "--tenant goes with --app"},
      {{"google-client"},
       "google-client add NAME (--json FILE | --id ID --secret-stdin) [--domain DOMAIN] | list | rename CLIENT NAME | "
       "remove CLIENT | check (CLIENT | --json FILE | --id ID --secret-stdin)"},
      {{"google-client", "add", "work", "--id", "1"},
       "--id ID needs --secret-stdin (the secret is read from standard input)"},
  };
  for (const auto& [words, said] : cases) {
    SCOPED_TRACE(joined(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvelctl: " + said + "\n");
    auto writer = orvel_store::Store::open(dir(), true);
    EXPECT_TRUE(writer) << writer.error().message();
  }
}

// A mail word the sending table knows, in a shape none of its rows allows,
// ends with the table's own refusal instead of the usage.
TEST_F(EngineOnDemo, SendingWordsInAnUnknownShapeEndWithTheTablesRefusal) {
  for (const auto& words : std::vector<std::vector<std::string>>{{"mail", "draft-type"}, {"mail", "submit", "d", "1"}}) {
    SCOPED_TRACE(joined(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvelctl: unsupported send command or requires fixture profile\n");
    auto writer = orvel_store::Store::open(dir(), true);
    EXPECT_TRUE(writer) << writer.error().message();
  }
}

TEST_F(EngineOnDemo, TimedOpensAndShowsAnswerWithTheirOwnErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"read-timing", "A", "--uncached"}, "orvelctl: unknown account\n"},
      // No conversation has the id: the lookup fails in the store.
      {{"show", "T", "--hydrate", "--diagnose-http"},
       "orvelctl: The local database could not complete the request.\n"},
  };
  for (const auto& [words, err] : cases) {
    SCOPED_TRACE(joined(words));
    auto r = main_with(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    auto writer = orvel_store::Store::open(dir(), true);
    EXPECT_TRUE(writer) << writer.error().message();
  }
}

TEST_F(EngineOnDemo, DownloadAnywayIsAskedBeforeTheCommand) {
  auto r = main_with(dir(), {"--download-anyway", "directory"});
  // The engine was ready and answered the request, so the command ran.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  EXPECT_TRUE(orvel_store::Store::open(dir(), true));
}

TEST_F(EngineOnDemo, AHeldProfileIsTheBusyExit) {
  auto writer = orvel_store::Store::open(dir(), true);
  ASSERT_TRUE(writer) << writer.error().message();
  auto r = main_with(dir(), {"directory"});
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("orvelctl: Tovra (or another orvelctl) has this profile open.", 0), 0u)
      << r.err;
  // Reading beside the writer goes on.
  for (std::vector<std::string> words : {std::vector<std::string>{"stats"},
                                         std::vector<std::string>{"list", "--scope", "personal:inbox"}}) {
    auto read = main_with(dir(), words);
    EXPECT_EQ(read.code, 0) << words.front() << ": " << read.err;
  }
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EngineSessionRun, FailuresBeforeTheEngineOpensAnything) {
  orvel_testing::TempDir tmp;
  const fs::path none = tmp / "none";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"directory", "--poll-ms", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"watch", "--poll-ms", "-1"}, "orvelctl: invalid digit found in string\n"},
      {{"read-timing", "N", ""}, "orvelctl: empty read-timing option\n"},
      {{"read-timing", "N", "--pair", "--x"},
       "orvelctl: unknown read-timing option at position 2; use --uncached, --during-backfill, "
       "--offline or "
       "--diagnose-http\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto r = main_with(none, c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(none));
}

TEST(EngineSessionRun, AProfileOfANewerBuildIsLeftAlone) {
  orvel_testing::TempDir tmp;
  {
    auto store = orvel_store::Store::create(tmp.path(), std::nullopt, false);
    ASSERT_TRUE(store) << store.error().message();
  }
  {
    auto c = orvel_store::testing::raw(tmp / "orvel.sqlite");
    ASSERT_TRUE(c.batch("DROP TABLE schema_compat; PRAGMA user_version=26"));
  }
  const std::string before = bytes_of(tmp / "orvel.sqlite");
  auto r = main_with(tmp.path(), {"directory"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "orvelctl: profile is from a newer version (schema 26; this build reads up to 25); it "
            "was not changed\n");
  EXPECT_EQ(bytes_of(tmp / "orvel.sqlite"), before);
}

// The built program, as a script runs it: stdout and stderr together.
std::pair<int, std::string> program(const std::string& args) {
  const std::string cmd = orvelctl::built::program() + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string text;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(EngineSessionProgram, AnEngineWordOnADemoProfile) {
  orvel_testing::TempDir tmp;
  const std::string profile = "--profile '" + (tmp / "p").string() + "' ";
  auto init = program(profile + "demo init --seed 5 --at 2024-03-01T09:30:00Z --scale 1");
  ASSERT_EQ(init.first, 0) << init.second;
  auto r = program(profile + "repair");
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.second, kUsageError);
  // The engine stopped cleanly: the store is whole and no longer held.
  auto stats = program(profile + "stats");
  EXPECT_EQ(stats.first, 0) << stats.second;
  EXPECT_EQ(stats.second.rfind("accounts=", 0), 0u) << stats.second;
}

}  // namespace
}  // namespace orvelctl::engine
