// The command line run in-process on real temporary profiles: the global
// options, the command table and the store-only commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_store/inventory.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvel_server/agents/catalog.hpp"
#include "orvelctl/entry.hpp"
#include "orvelctl/usage.hpp"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

// Runs one command line; "{P}" in a word stands for `profile`.
Ran run(const fs::path& profile, std::vector<std::string> words) {
  for (auto& w : words)
    for (auto at = w.find("{P}"); at != std::string::npos; at = w.find("{P}"))
      w.replace(at, 3, profile.string());
  std::vector<std::string_view> args(words.begin(), words.end());
  std::ostringstream out, err;
  int code = orvelctl::main(args, out, err);
  return {code, out.str(), err.str()};
}

const std::string kUsageError = "orvelctl: " + std::string(orvelctl::kUsage) + "\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The journal and memberships of a profile, to show that a command changed nothing.
std::string journal(const fs::path& profile) {
  auto c = orvel_store::open_quiet(profile / "orvel.sqlite");
  if (!c) return c.error().message();
  auto v = c->query_one<std::string>(
      "SELECT (SELECT count(*) FROM ops)||' '||(SELECT count(*) FROM patches)||' '||"
      "(SELECT count(*) FROM memberships)||' '||(SELECT count(*) FROM conversations)||' '||"
      "coalesce((SELECT group_concat(state) FROM ops),'')");
  return v ? *v : v.error().message();
}

// A demonstration profile, initialised and synced once.
class DemoProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(dir(), {"--profile", "{P}", "demo", "init", "--seed", "7", "--at",
                          "2024-03-01T09:30:00Z", "--scale", "1"})
                  .code,
              0);
    auto s = run(dir(), {"--profile", "{P}", "sync", "--once"});
    ASSERT_EQ(s.code, 0) << s.err;
  }
  fs::path dir() const { return tmp.path() / "profile"; }
  orvel_testing::TempDir tmp;
};

TEST(Commands, GlobalOptionsAndForms) {
  orvel_testing::TempDir tmp;
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  const std::string test_mode =
      "orvelctl: this orvelctl has no test mode: --fixture, --api-base, --test-ca and "
      "--fixture-secret-file exist only in a development build\n";
  const std::string confirm =
      "orvelctl: Add --confirm to confirm this destructive command. Nothing was changed.\n";
  const std::vector<Case> cases = {
      {{}, 1, "", kUsageError},
      {{"--profile"}, 1, "", kUsageError},
      {{"--profile", "", "stats"}, 1, "", kUsageError},
      {{"--profile", "{P}"}, 1, "", kUsageError},
      {{"--profile", "{P}", "stats", "--download-anyway"}, 1, "", kUsageError},
      {{"--profile", "{P}", "--download-anyway", "frobnicate"}, 1, "", kUsageError},
      {{"--profile", "{P}", "serve", "--this-is-the-profile"}, 1, "", kUsageError},
      {{"--profile", "{P}", "list", "--scope"}, 1, "",
       "orvelctl: invalid read-only IMAP command; see docs/orvelctl.md\n"},
      {{"--profile", "{P}", "op", "show"}, 1, "", kUsageError},
      {{"--profile", "{P}", "demo", "init", "--seed", "1"}, 1, "", kUsageError},
      {{"--profile", "{P}", "STATS"}, 1, "", kUsageError},
      {{"--profile", "{P}", "list", "--scope", "x", "--fixture"}, 1, "", test_mode},
      {{"--profile", "{P}", "--api-base"}, 1, "", test_mode},
      {{"--profile", "{P}", "stats", "--test-ca"}, 1, "", test_mode},
      {{"--profile", "{P}", "x", "--fixture-secret-file"}, 1, "", test_mode},
      {{"--profile", "{P}", "remote", "off"}, 1, "", confirm},
      {{"--profile", "{P}", "account", "remove", "N"}, 1, "", confirm},
      {{"--profile", "{P}", "account", "remove", "N", "--confirm", "x"}, 1, "", confirm},
      {{"--profile", "{P}", "password", "--new"}, 1, "", confirm},
      {{"--profile", "{P}", "stats"}, 1, "", "orvelctl: profile not initialized\n"},
      {{"--profile", "{P}", "schema"}, 1, "", "orvelctl: no profile\n"},
      {{"--profile", "{P}", "schema", "--derived"}, 1, "", "orvelctl: no profile\n"},
      {{"--profile", "{P}", "op", "show", "x"}, 1, "", "orvelctl: invalid digit found in string\n"},
      {{"--profile", "{P}", "undo", "", "--offline"}, 1, "",
       "orvelctl: cannot parse integer from empty string\n"},
      {{"--profile", "{P}", "demo", "init", "--seed", "x", "--at", "2024-01-01T00:00:00Z",
        "--scale", "1"},
       1, "", "orvelctl: invalid digit found in string\n"},
      {{"--profile", "{P}", "demo", "init", "--seed", "1", "--at", "2024-01-01T00:00:00",
        "--scale", "1"},
       1, "", "orvelctl: explicit UTC offset required\n"},
      {{"--profile", "{P}", "demo", "init", "--seed", "1", "--at", "2024-01-01T00:00:00Z",
        "--scale", "-1"},
       1, "", "orvelctl: invalid digit found in string\n"},
      {{"--profile", "{P}", "demo", "init", "--seed", "1", "--at", "2024-01-01T00:00:00Z",
        "--scale", "21"},
       1, "", "orvelctl: scale must be in 1..=20\n"},
      {{"--profile", "{P}", "list", "--scope", "\xff"}, 1, "",
       "orvelctl: an argument is not valid UTF-8\n"},
      {{"--profile", "{P}", "stats", "--this-is-the-profile"}, 1, "",
       "orvelctl: profile not initialized\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    auto r = run(tmp.path() / "none", c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of them made a profile.
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

TEST(Commands, OnlyProfileFreeFormsSkipTheDefaultProfile) {
  // With ORVEL_PROFILE set, resolving the default profile always fails.
  const char* old = std::getenv("ORVEL_PROFILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ORVEL_PROFILE", "", 1);
  const std::string isolated = "orvelctl: an isolated profile requires --profile PATH\n";
  // The groups of the built-in catalog, in order of first appearance.
  std::vector<std::string> groups;
  std::string listed;
  for (const auto& entry : orvel_server::agents::command_catalog()) {
    const auto* group = entry.find("x-tovra-group");
    if (group == nullptr || !group->is_string()) continue;
    const std::string g(group->as_string());
    if (std::find(groups.begin(), groups.end(), g) != groups.end()) continue;
    listed.append(groups.empty() ? "" : ", ").append(g);
    groups.push_back(g);
  }
  const std::string no_mail = "orvelctl: no group \"mail\"; groups: " + listed + "\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
    int code = 1;
  };
  const std::vector<Case> cases = {
      {{"help"}, "", 0},  // the built-in catalog, whatever it holds
      {{"help", "mail"}, no_mail},
      {{"help", "Mail"}, "", 0},
      {{"help", "mail", "--json"}, no_mail},
      {{"service", "tailnet-host"}, "", 0},  // never fails
      {{"service", "check-host", "h"},
       "orvelctl: --host needs a DNS hostname, without a scheme or port\n"},
      {{"help", "mail", "x"}, isolated},
      {{"stats"}, isolated},
      {{"--help", "stats"}, isolated},
      {{"--this-is-the-profile", "--profile", "p", "stats"}, isolated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    auto r = run("unused", c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  if (saved) ::setenv("ORVEL_PROFILE", saved->c_str(), 1);
  else ::unsetenv("ORVEL_PROFILE");
}

TEST_F(DemoProfile, TheRoadOnAFreshProfile) {
  struct Step {
    std::vector<std::string> words;
    std::vector<std::string> out;
  };
  const std::vector<Step> steps = {
      {{"stats"}, {"accounts=5,conversations=261"}},
      {{"stats", "--expect", "accounts=5,conversations=261"}, {"accounts=5,conversations=261"}},
      {{"list", "--scope", "personal:archive"}, {}},
      {{"list", "--scope", "personal:archive", "--expect-contains", "t0252"},
       {"t0252\tpersonal\t2024-03-01T09:26:00Z\tYour Meridian Bank verification code"}},
      // Found on the second page of 100 rows.
      {{"list", "--scope", "personal:archive", "--expect-contains", "t0248"},
       {"t0248\tpersonal\t2024-01-02T04:25:20.209Z\tBen Carter mentioned you in a comment"}},
      // The pass filled the search index.
      {{"search", "Meridian", "--offline"},
       {"t0252\tpersonal\t2024-03-01T09:26:00Z\tYour Meridian Bank verification code"}},
      {{"search", "no-such-word-anywhere", "--offline"}, {}},
      {{"act", "archive", "t0251", "--offline"}, {"1"}},
      {{"op", "show", "1"}, {"op=1 state=queued"}},
      {{"op", "show", "1", "--expect", "queued"}, {"op=1 state=queued"}},
      {{"undo", "1", "--offline"}, {"op=1 state=canceled"}},
      {{"act", "archive", "t0251", "--offline"}, {"2"}},
      {{"sync", "--once"}, {"accounts=5 changes=0 bodies_cached=0 ops_applied=1"}},
      {{"op", "show", "2"}, {"op=2 state=applied"}},
      {{"undo", "2", "--offline"}, {"op=3 state=queued inverse_of=2"}},
      {{"sync", "--once"}, {"accounts=5 changes=0 bodies_cached=0 ops_applied=1"}},
      {{"op", "show", "3", "--expect", "applied"}, {"op=3 state=applied"}},
  };
  for (const auto& s : steps) {
    std::vector<std::string> words = {"--profile", "{P}"};
    words.insert(words.end(), s.words.begin(), s.words.end());
    SCOPED_TRACE(words[2]);
    auto r = run(dir(), words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto got = lines(r.out);
    if (s.words[0] == "list" && s.words.size() == 3) {
      // The first page: 100 rows, newest first, in the row-line form.
      ASSERT_EQ(got.size(), 100u);
      EXPECT_EQ(got[0], "t0251\tpersonal\t2024-03-01T09:29:00Z\tSign in to Tallyboard");
      EXPECT_EQ(got[1], "t0252\tpersonal\t2024-03-01T09:26:00Z\tYour Meridian Bank verification code");
      continue;
    }
    EXPECT_EQ(got, s.out);
  }
}

TEST(Commands, SyncNeedsTheDemonstrationSettings) {
  orvel_testing::TempDir tmp;
  { ASSERT_TRUE(orvel_store::Store::create(tmp.path(), std::nullopt, false)); }
  auto r = run(tmp.path(), {"--profile", "{P}", "sync", "--once"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvelctl: " + orvel_store::no_row_error().message() + "\n");
  EXPECT_EQ(journal(tmp.path()), "0 0 0 0 ");
}

TEST_F(DemoProfile, BadInputChangesNothing) {
  const std::string before = journal(dir());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"act", "archive", "nope", "--offline"},
       "orvelctl: missing, ambiguous or unarchivable conversation\n"},
      {{"act", "archive", "t0251"}, kUsageError},
      {{"op", "show", "99"}, "orvelctl: unknown operation\n"},
      {{"op", "show", "99999999999999999999"},
       "orvelctl: number too large to fit in target type\n"},
      {{"undo", "7", "--offline"}, "orvelctl: unknown operation\n"},
      {{"undo", "seven", "--offline"}, "orvelctl: invalid digit found in string\n"},
      {{"stats", "--expect", "accounts=1,conversations=5"},
       "orvelctl: expected accounts=1,conversations=5, got accounts=5,conversations=261\n"},
      {{"list", "--scope", "personal:archive", "--expect-contains", "t9999"},
       "orvelctl: scope personal:archive does not contain t9999\n"},
      {{"demo", "init", "--seed", "7", "--at", "2024-03-01T09:30:00Z", "--scale", "1"},
       "orvelctl: profile already initialized\n"},
      {{"frobnicate"}, kUsageError},
      {{"search", "   ", "--offline"}, "orvelctl: empty search query\n"},
      {{"search", std::string(1025, 'a'), "--offline"}, "orvelctl: search query too long\n"},
      {{"search", "Meridian"}, kUsageError},
      {{"act", "archive", "t\xc3", "--offline"}, "orvelctl: an argument is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--profile", "{P}"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    auto r = run(dir(), words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(journal(dir()), before);
  }
  // Output written before the failure stays written.
  auto r = run(dir(), {"--profile", "{P}", "op", "show", "99"});
  EXPECT_EQ(r.out, "");
  r = run(dir(), {"--profile", "{P}", "stats", "--expect", "x"});
  EXPECT_EQ(r.out, "accounts=5,conversations=261\n");
}

TEST_F(DemoProfile, ProfilePathsThatAreNoProfile) {
  const fs::path file = tmp.path() / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path profile;
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {file, {"stats"}, "orvelctl: profile not initialized\n"},
      {file, {"act", "archive", "t1", "--offline"}, ""},
      {tmp.path() / "missing", {"list", "--scope", "x"}, "orvelctl: profile not initialized\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--profile", c.profile.string()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.profile.string() + " " + c.words[0]);
    auto r = run(c.profile, words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("orvelctl: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}

TEST_F(DemoProfile, UpkeepReports) {
  auto r = run(dir(), {"--profile", "{P}", "integrity"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok=true integrity=[\"ok\"] unreadable=[] foreign_key_violations=0\nkept=[]\n");
  std::ofstream(dir() / "check-on-open");
  std::ofstream(dir() / "orvel.sqlite.damaged-1");
  r = run(dir(), {"--profile", "{P}", "integrity"});
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1] == "kept=[\"check-on-open\", \"orvel.sqlite.damaged-1\"]" ||
              got[1] == "kept=[\"orvel.sqlite.damaged-1\", \"check-on-open\"]")
      << got[1];
  fs::remove(dir() / "orvel.sqlite.damaged-1");

  r = run(dir(), {"--profile", "{P}", "db-repair"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "opened repaired=None\n");
  r = run(dir(), {"--profile", "{P}", "compact"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("compacted ms=")) << r.out;

  r = run(dir(), {"--profile", "{P}", "schema"});
  EXPECT_EQ(r.code, 0) << r.err;
  got = lines(r.out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "schema=" + std::to_string(orvel_store::kSchemaVersion) + " min_reader=" +
                        std::to_string(orvel_store::kMinReader) +
                        " this_build=" + std::to_string(orvel_store::kSchemaVersion));
  EXPECT_NE(std::find(got.begin(), got.end(), "table=accounts kind=precious rows=5"), got.end());
  // The search table is never counted; its line still carries a number.
  EXPECT_NE(std::find(got.begin(), got.end(), "table=mail_fts kind=derived rows=-1"), got.end());
  r = run(dir(), {"--profile", "{P}", "schema", "--derived"});
  EXPECT_EQ(r.code, 0);
  for (const auto& l : lines(r.out)) EXPECT_EQ(l.find(' '), std::string::npos) << l;
}

// The markup scan of the stored HTML bodies, its counts and one message's facts.
TEST_F(DemoProfile, MarkupScanAndReports) {
  struct Step {
    std::vector<std::string> words;
    std::vector<std::string> out;  // the last line is a prefix when it ends in "ms="
  };
  const std::vector<Step> steps = {
      {{"markup-count"}, {"messages_read=0 with_markup=0"}},
      {{"markup-pass"}, {"read=62 facts=2 ms="}},
      {{"markup-pass"}, {"read=0 facts=0 ms="}},
      {{"markup-count"},
       {"messages_read=62 with_markup=2",
        "kind=EventReservation sender=unknown target_is_authenticated_domain=no target n=1",
        "kind=FlightReservation sender=unknown target_is_authenticated_domain=no target n=1"}},
      {{"markup", "personal", "t0254-m0"},
       {"authenticated_domain=None", "kind=FlightReservation name=None target=None domain=None"}},
      {{"markup", "personal", "no-such-message"}, {"authenticated_domain=None"}},
  };
  for (const auto& s : steps) {
    std::vector<std::string> words = {"--profile", "{P}"};
    words.insert(words.end(), s.words.begin(), s.words.end());
    SCOPED_TRACE(s.words[0]);
    auto r = run(dir(), words);
    EXPECT_EQ(r.code, 0) << r.err;
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), s.out.size()) << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (s.out[i].ends_with("ms=")) EXPECT_TRUE(got[i].starts_with(s.out[i])) << got[i];
      else EXPECT_EQ(got[i], s.out[i]);
    }
  }
  // The pass writes, so another writer keeps it out.
  auto writer = orvel_store::Store::open(dir(), true);
  ASSERT_TRUE(writer) << writer.error().message();
  auto held = run(dir(), {"--profile", "{P}", "markup-pass"});
  EXPECT_EQ(held.code, 75);
  EXPECT_EQ(held.out, "");
  EXPECT_TRUE(held.err.starts_with("orvelctl: Tovra (or another orvelctl) has this profile open.")) << held.err;
}

// Once the engine has started on a profile, its next start adds nothing.
TEST_F(DemoProfile, AStartedProfileGetsNoTablesAtItsNextStart) {
  auto started = run(dir(), {"--profile", "{P}", "directory"});
  ASSERT_EQ(started.code, 0) << started.err;
  auto r = run(dir(), {"--profile", "{P}", "first-launch-plan"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto got = lines(r.out);
  EXPECT_NE(std::find(got.begin(), got.end(), "tables_added=0 "), got.end()) << r.out;
  EXPECT_NE(std::find(got.begin(), got.end(), "columns_added=0 "), got.end()) << r.out;
}

TEST_F(DemoProfile, ACopiedFolderKeepsToStoreOnlyReads) {
  ASSERT_TRUE(orvel_store::plan::note_opened(dir(), "test"));
  const fs::path copy = tmp.path() / "copy";
  fs::copy(dir(), copy, fs::copy_options::recursive);
  const std::string message =
      "orvelctl: this is a copy of a profile (last started from " +
      fs::canonical(dir()).string() +
      "): this command would use its credentials or a server. Pass --this-is-the-profile if it "
      "is the profile itself.\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"stats"}, 0, ""},
      {{"op", "show", "1"}, 1, "orvelctl: unknown operation\n"},
      {{"list", "--scope", "personal:archive", "--expect-contains", "t0252"}, 1, message},
      {{"act", "archive", "t0251", "--offline"}, 1, message},
      {{"list", "--scope", "personal:archive", "--expect-contains", "t0252",
        "--this-is-the-profile"},
       0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"--profile", copy.string()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words[0]);
    auto r = run(copy, words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // The original itself is no copy.
  auto r = run(dir(), {"--profile", "{P}", "list", "--scope", "personal:archive",
                       "--expect-contains", "t0252"});
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
