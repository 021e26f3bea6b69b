// The measurements run for real: the engine started on a synced
// demonstration profile through the command line,
// checking line forms and that the figures come from what the engine holds.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace measure_demo_test {

using orvelctl::engine::testing::main_with;
using orvelctl::engine::testing::SyncedDemo;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::uint64_t number_after(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return std::stoull(line.substr(at + key.size() + 2));
}

class MeasureOnDemo : public SyncedDemo {
 protected:
  // The demonstration account and its conversations in the store.
  std::pair<std::string, std::uint64_t> first_account() {
    auto c = orvel_store::open_quiet(dir() / "orvel.sqlite");
    EXPECT_TRUE(c);
    if (!c) return {};
    auto rows = c->query_rows<std::string>("SELECT id FROM accounts ORDER BY id LIMIT 1");
    EXPECT_TRUE(rows && !rows->empty());
    if (!rows || rows->empty()) return {};
    auto accounts = c->query_rows<std::int64_t>("SELECT count(*) FROM accounts");
    return {std::get<0>(rows->front()), accounts ? static_cast<std::uint64_t>(std::get<0>(accounts->front())) : 0};
  }
};

TEST_F(MeasureOnDemo, LaunchTimesTheFirstPageAndIdles) {
  const auto [account, accounts] = first_account();
  auto r = main_with(dir(), {"launch"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), 1u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      got[0], m,
      std::regex(R"(launch ready_ms=\d+\.\d directory_ms=\d+\.\d first_list_ms=\d+\.\d rows=(\d+) accounts=(\d+) rss_kib=[1-9]\d*)")))
      << got[0];
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_EQ(std::stoull(m[2]), accounts);
  EXPECT_LE(std::stod(got[0].substr(got[0].find("directory_ms=") + 13)),
            std::stod(got[0].substr(got[0].find("first_list_ms=") + 14)));

  auto idle = main_with(dir(), {"launch", "--idle-s", "1"});
  ASSERT_EQ(idle.code, 0) << idle.err;
  const auto two = lines_of(idle.out);
  ASSERT_EQ(two.size(), 2u) << idle.out;
  EXPECT_TRUE(std::regex_match(
      two[1], std::regex(R"(idle seconds=1 rss_kib=[1-9]\d* peak_rss_kib=[1-9]\d* cpu_before=\S+ cpu_after=\S+ events=\d+ wal_bytes=\d+ list_ms=\d+\.\d)")))
      << two[1];
}

TEST_F(MeasureOnDemo, PerfWarmsTheFirstConversationAndTimesIt) {
  auto r = main_with(dir(), {"perf", "--samples", "3", "--preset", "runway"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(start_to_list_ms=\d+\.\d{3} conversations=[1-9]\d* rows=[1-9]\d*)")))
      << got[0];
  const std::regex stats(R"((list|cached_reader) n=3 p50_ms=\d+\.\d{3} p95_ms=\d+\.\d{3} max_ms=\d+\.\d{3})");
  EXPECT_TRUE(std::regex_match(got[1], stats)) << got[1];
  EXPECT_EQ(got[1].rfind("list ", 0), 0u);
  EXPECT_TRUE(std::regex_match(got[2], stats)) << got[2];
  EXPECT_EQ(got[2].rfind("cached_reader ", 0), 0u);
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(idle_rss_kib=[1-9]\d*)"))) << got[3];

  auto bad = main_with(dir(), {"perf", "--preset", "triage"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "orvelctl: invalid preset\n");
}

TEST_F(MeasureOnDemo, EtaFollowSwitchesTheNetworkAndFollowsTheAccount) {
  const auto [account, accounts] = first_account();
  auto r = main_with(dir(), {"eta-follow", account, "--unmetered-at", "0", "--secs", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto got = lines_of(r.out);
  ASSERT_GE(got.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(t=[0-3] path=unmetered)"))) << got[0];
  const std::regex line(R"(t=([0-3]) messages=[1-9]\d* of_about=(None|Some\(\d+\)) eta_s=(None|Some\(\d+\)) measured=(None|Some\((true|false)\)) paused=(None|Some\(".*"\)))");
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, line)) << got[i];
    // One turn a second: the seconds only go up.
    if (i > 1) {
      EXPECT_GT(std::stoull(m[1]), last);
    }
    last = std::stoull(m[1]);
  }

  auto none = main_with(dir(), {"eta-follow", "no-such-account", "--secs", "2"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST_F(MeasureOnDemo, AppLaunchOpensTheInboxAndItsFirstConversation) {
  const auto [account, accounts] = first_account();
  auto r = main_with(dir(), {"app-launch", "--watch-s", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  const std::string summary = "directory failed_sign_in=none repairing=false damaged=false accounts=" +
                              std::to_string(accounts) + R"( conversations=\d+ repaired=None)";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(t=\d+ )" + summary))) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(t=\d+ view rows=[1-9]\d* conversations=[1-9]\d*)"))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(t=\d+ reader messages=[1-9]\d*)"))) << got[2];
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(t=\d+ end )" + summary))) << got[3];
}

// The scale run's steps on demonstration mail: every line, and the archive
// undone at once.
TEST_F(MeasureOnDemo, ScaleMeasureRunsEveryStepAndLeavesTheInboxAsItWas) {
  const auto profile = dir();
  const auto inbox_rows = [&] {
    auto c = orvel_store::open_quiet(profile / "orvel.sqlite");
    auto rows = c->query_rows<std::int64_t>(
        "SELECT count(*) FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE b.role='inbox'");
    return rows && !rows->empty() ? std::get<0>(rows->front()) : -1;
  };
  const auto before = inbox_rows();

  auto r = main_with(profile, {"scale-measure", "--pages", "1"});
  const auto got = lines_of(r.out);
  // The demonstration account takes no provider writes: the run measures every
  // list, reader and search step and ends at the archive with that refusal.
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "orvelctl: This action is unavailable for a read-only account.\n");
  ASSERT_EQ(got.size(), 10u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m,
                               std::regex(R"(open_to_directory_ms=\d+\.\d directory_ms=\d+\.\d boxes=(\d+) rss_kib=[1-9]\d*)")))
      << got[0];
  EXPECT_GT(std::stoull(m[1]), 0u);
  const std::vector<std::string> scopes = {"@inboxes", "@live", "\\(largest label\\)"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(scopes[i]);
    ASSERT_TRUE(std::regex_match(got[1 + i], m,
                                 std::regex("list scope=" + scopes[i] +
                                            R"( total=(\d+) first_page_ms=\d+\.\d later_pages=([01]) p50_ms=\d+\.\d max_ms=\d+\.\d rows_walked=(\d+))")))
        << got[1 + i];
    EXPECT_GT(std::stoull(m[3]), 0u);
  }
  EXPECT_GT(number_after(got[2], "rows_walked"), 0u) << got[2];
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(reader newest messages=[1-9]\d* p50_ms=\d+\.\d max_ms=\d+\.\d)")))
      << got[4];
  const std::vector<std::string> texts = {"\"project\"", "\"taxes review\"", "\"from:person0.0@people.scale.example\"",
                                          "\"is:unread project\"", "\"\xE6\x9D\xB1\xE4\xBA\xAC\""};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[5 + i].rfind("search " + texts[i] + " total=", 0), 0u) << got[5 + i];
    EXPECT_TRUE(std::regex_search(got[5 + i], std::regex(R"( total=\d+\+? first_page_ms=\d+\.\d page_\d+_ms=\d+\.\d indexing=\d+$)")))
        << got[5 + i];
  }
  EXPECT_EQ(inbox_rows(), before);
}

}  // namespace measure_demo_test
