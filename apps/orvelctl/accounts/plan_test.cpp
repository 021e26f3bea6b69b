// The first-launch plan of real profile folders, and the client hint.

#include "orvelctl/accounts/plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace plan_test {

namespace fs = std::filesystem;

std::vector<std::string> report(const fs::path& dir) {
  std::ostringstream out;
  auto r = orvelctl::plan::print(dir, out);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool has(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(FirstLaunchPlan, Hint) {
  struct Case {
    std::string id, hint;
  };
  const std::vector<Case> cases = {
      {"123456-abcdefgh1234abcdefgh1234abcdefgh.apps.googleusercontent.com", "123456-abcd\u2026efgh"},
      {"123456-abcdefgh1234.apps.googleusercontent.com", "123456-abcd\u20261234"},
      {"12345-abcdefgh1234.apps.googleusercontent.com", "?-abcd\u20261234"},
      {"short", "?-\u2026"},
      {"12-abc", "?-abc\u2026abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(orvelctl::plan::hint(c.id), c.hint);
  }
}

TEST(FirstLaunchPlan, SchemaStates) {
  orvel_testing::TempDir tmp("plan");
  const auto none = report(tmp / "none");
  EXPECT_EQ(none, (std::vector<std::string>{
                      "first-launch-plan profile=" + (tmp / "none").string(),
                      "no profile here: the next start makes a new one (schema 25)"}));

  const fs::path current = tmp / "current";
  ASSERT_TRUE(orvel_store::Store::create(current, std::nullopt, false));
  const auto now = report(current);
  ASSERT_GE(now.size(), 3u);
  EXPECT_TRUE(now[1].starts_with("schema from=25 to=25 oldest_reader_before=")) << now[1];
  EXPECT_TRUE(now[1].ends_with(" oldest_reader_after=24")) << now[1];
  EXPECT_FALSE(has(now, "after it, builds older than schema"));
  EXPECT_FALSE(has(now, "schema 25 was written"));
  EXPECT_TRUE(has(now, "test_profile=false (true: secrets in private files, never the keychain)"));
  EXPECT_TRUE(has(now, "unfinished sign-ins: none"));
  EXPECT_TRUE(now.back().starts_with("sync, as before: "));

  const fs::path newer = tmp / "newer";
  ASSERT_TRUE(orvel_store::Store::create(newer, std::nullopt, false));
  {
    auto s = orvel_store::Store::open(newer, true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->connection().batch("PRAGMA user_version=26"));
  }
  const auto refused = report(newer);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_TRUE(refused[1].starts_with("schema from=26 to=26 ")) << refused[1];
  EXPECT_EQ(refused[2], "this build is older than the profile (schema 26): it refuses to open it; nothing happens");
}

TEST(FirstLaunchPlan, AccountsAndAdoption) {
  orvel_testing::TempDir tmp("plan-accounts");
  const fs::path dir = tmp / "p";
  const fs::path config = tmp / "client.env";
  std::ofstream(config) << "# client\n  GOOGLE_CLIENT_ID=\"123456-abcdefgh1234abcdefgh1234abcdefgh.apps.googleusercontent.com\"\n";
  {
    auto s = orvel_store::Store::create(dir, std::nullopt, false);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->schema_steps().init_credentials());
    ASSERT_TRUE(s->schema_steps().init_google());
    ASSERT_TRUE(s->connection().batch(
        "INSERT INTO accounts VALUES('g','Work','google','Me','me@work.example',0,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','" + config.string() +
        "','cred-g');"
        "INSERT INTO accounts VALUES('i','Home','imap','Me','me@home.example',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
        "VALUES('i','imap.example',993,'implicit','me','cred-i',0,'IMAP4rev1');"
        "INSERT INTO pending_credential VALUES('h1','imap.example',0),('h2','imap.example',0);"));
  }
  const auto lines = report(dir);
  const std::string svc = std::string(ORVEL_APP_ID) + ".imap";
  const std::vector<std::string> expected = {
           "google account=Work id=g",
           "  sign-in: keychain service=" + svc + " account=cred-g (its refresh token)",
           "  client: configuration file " + config.string(),
           "  adoption, with the app's start (automatic sync on), keychain prompts off throughout:",
           "    2. writes keychain service=" + svc +
               " account=<new random UUID> with the file's text (client 123456-abcd\u2026efgh), reads "
               "it back, names it \"Google project 123456\"",
           "    3. one token refresh with it at https://oauth2.googleapis.com/token; the account keeps " +
               config.string() + " until that works",
           "  never changed or removed: the file, and the sign-in item account=cred-g",
           "imap account=Home: reads keychain service=" + svc +
               " account=cred-i (its password) when it syncs; nothing written",
           "unfinished sign-ins: removes keychain service=" + svc +
               " accounts=h1,h2 (prompts off; one that won't go is kept)",
  };
  for (const std::string& wanted : expected) {
    EXPECT_TRUE(has(lines, wanted)) << wanted;
  }

  std::ofstream(config, std::ios::trunc) << "GOOGLE_CLIENT_ID=not-a-client\n";
  EXPECT_TRUE(has(report(dir), "  adoption: held (configNotClient): GOOGLE_CLIENT_ID isn't a Google client ID"));
  fs::remove(config);
  EXPECT_TRUE(has(report(dir), "  adoption: held (configUnreadable or configNotClient): the account goes on "
                               "with the file as it is"));
}

}  // namespace plan_test
