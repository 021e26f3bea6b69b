// The quota probe, the repair watch, the repair dismissal and the direct
// probe: against scripted answers on a clock the tests move, and against the
// engine of a demonstration profile.

#include "orvelctl/accounts/repair_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/command/accounts.hpp"
#include "orvelctl/command_clock_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace repair_commands_test {

namespace cmd = orvel_api::command;
namespace accounts = orvel_api::accounts;
namespace provider = orvel_api::provider;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::fault::Fault;
using testing::FakeClock;
using testing::FakeLink;
using testing::TimedLink;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& r) { return r ? std::string("ok") : r.error(); }

TEST(ProbeReport, LinesOfTheReportAndItsLimit) {
  provider::ProbeReport none;
  EXPECT_EQ(probe_report_lines(none), "requests=0 units=0 seconds=0.0 statuses={}\nlimited=none\n");

  provider::ProbeReport limited;
  limited.requests = 60;
  limited.units = 300;
  limited.seconds = 12.34;
  limited.statuses.counts = {{429, 3}, {200, 57}};
  limited.limited = provider::ProbeLimit{11.96, 429, "rateLimitExceeded", 250, 12000, 260};
  EXPECT_EQ(probe_report_lines(limited),
            "requests=60 units=300 seconds=12.3 statuses={200: 57, 429: 3}\n"
            "limited at_s=12.0 status=429 reason=rateLimitExceeded step_units_per_s=250 "
            "units_last_minute=12000 units_last_second=260\n");
}

Answer probed(std::uint32_t requests) {
  provider::ProbeReport r;
  r.requests = requests;
  return Answer(Answer::QuotaProbed{r});
}

TEST(QuotaProbe, SendsTheRateAndWaitsForItsOwnReply) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::uint32_t rate;
  };
  const std::vector<Case> cases = {
      {"default", words_of({"quota-probe", "Gmail"}), 400},
      {"option after other words", words_of({"quota-probe", "Gmail", "x", "--max-units-per-s", "+25"}), 25},
      {"option as the account is not looked at", words_of({"quota-probe", "--max-units-per-s", "9"}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink fake;
    FakeClock clock;
    TimedLink link(fake, clock);
    // Other requests' replies, notices and the ready event are passed over.
    fake.events.push_back(testing::reply(7, probed(1)));
    fake.events.push_back(Event(Event::Notice{Notice(Notice::Changed{})}));
    fake.events.push_back(Event(Event::Ready{}));
    fake.events.push_back(testing::reply(100, probed(2)));
    ASSERT_EQ(outcome(quota_probe_with(link, c.words, clock)), "ok");
    ASSERT_EQ(fake.submitted.size(), 1u);
    EXPECT_EQ(std::get<cmd::QuotaProbe>(fake.submitted[0].v), (cmd::QuotaProbe{c.words[1], c.rate}));
    EXPECT_EQ(fake.text(), "requests=2 units=0 seconds=0.0 statuses={}\nlimited=none\n");
  }
}

TEST(QuotaProbe, FailuresEndTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::optional<Event>> events;
    std::optional<Fault> refused;
    std::string error;
    std::size_t submitted;
  };
  const auto words = words_of({"quota-probe", "Gmail"});
  const std::vector<Case> cases = {
      {"too few words", words_of({"quota-probe"}), {}, std::nullopt, kUsageText, 0},
      {"rate too large", words_of({"quota-probe", "Gmail", "--max-units-per-s", "4294967296"}), {}, std::nullopt,
       "number too large to fit in target type", 0},
      {"rate empty", words_of({"quota-probe", "Gmail", "--max-units-per-s", ""}), {}, std::nullopt,
       "cannot parse integer from empty string", 0},
      {"rate negative", words_of({"quota-probe", "Gmail", "--max-units-per-s", "-1"}), {}, std::nullopt,
       "invalid digit found in string", 0},
      {"refused", words, {}, Fault(Fault::Full{}), Fault(Fault::Full{}).message(), 1},
      {"no reply", words, {}, std::nullopt, "probe timed out", 1},
      {"only other events, then nothing", words, {testing::reply(3, probed(1)), std::nullopt}, std::nullopt,
       "probe timed out", 1},
      {"engine fault", words, {testing::failed_reply(100, Fault(Fault::Invalid{}))}, std::nullopt,
       Fault(Fault::Invalid{}).message(), 1},
      {"engine stopped", words, {testing::failed_reply(100, Fault(Fault::Closed{}))}, std::nullopt,
       "The engine stopped.", 1},
      {"another kind", words, {testing::reply(100, Answer(Answer::NoChange{}))}, std::nullopt,
       "invalid probe reply", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink fake;
    FakeClock clock;
    TimedLink link(fake, clock);
    for (const auto& e : c.events) fake.events.push_back(e);
    if (c.refused) fake.refuse = {{0, *c.refused}};
    const Instant t0 = clock.t;
    EXPECT_EQ(outcome(quota_probe_with(link, c.words, clock)), c.error);
    EXPECT_EQ(fake.submitted.size(), c.submitted);
    EXPECT_EQ(fake.text(), "");
    // The wait that ran out is the probe's 300 s.
    if (c.error == "probe timed out") EXPECT_EQ(clock.t - t0, std::chrono::seconds(300));
  }
}

accounts::Account account(std::string id, std::string name, std::uint64_t pending, bool active) {
  accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.repair = {pending, active};
  return a;
}

Answer directory_of(std::vector<accounts::Account> list) {
  accounts::DirectoryPage page;
  page.accounts = std::move(list);
  return Answer(Answer::Directory{std::move(page)});
}

Answer repairing(std::uint64_t pending, bool active) { return directory_of({account("a1", "Work", pending, active)}); }

TEST(Repair, WatchesUntilNothingIsLeft) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::pair<std::uint64_t, bool>> polls;  // the start first
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"nothing to repair",
       words_of({"repair", "a1"}),
       {{0, false}, {0, false}},
       "repair start pending=0 active=false\nt_ms=500 pending=0 active=false\n"
       "repair done messages=0 seconds=0.5 per_second=0.00\n"},
      {"by its name, progress every 5 s and at every empty poll",
       words_of({"repair", "Work"}),
       {{10, true}, {10, true}, {4, true}, {4, true}, {0, true}, {0, false}},
       "repair start pending=10 active=true\nt_ms=500 pending=10 active=true\n"
       "t_ms=2000 pending=0 active=true\nt_ms=2500 pending=0 active=false\n"
       "repair done messages=10 seconds=2.5 per_second=4.00\n"},
      {"no time left at the first poll",
       words_of({"repair", "a1", "--timeout-s", "0"}),
       {{5, true}, {5, true}},
       "repair start pending=5 active=true\nt_ms=500 pending=5 active=true\n"
       "repair timeout pending=5 repaired=0\n"},
      {"the count grew past the start",
       words_of({"repair", "a1", "--timeout-s", "0"}),
       {{5, true}, {8, true}},
       "repair start pending=5 active=true\nt_ms=500 pending=8 active=true\n"
       "repair timeout pending=8 repaired=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink fake;
    FakeClock clock;
    TimedLink link(fake, clock);
    for (const auto& [pending, active] : c.polls) fake.answers.push_back(repairing(pending, active));
    ASSERT_EQ(outcome(repair_with(link, c.words, clock)), "ok");
    EXPECT_EQ(fake.text(), c.lines);
    EXPECT_EQ(fake.asked.size(), c.polls.size());
    for (const auto& asked : fake.asked) EXPECT_TRUE(std::holds_alternative<cmd::Directory>(asked.v));
  }
}

TEST(Repair, TimeLimitCountsFromTheStart) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::size_t polls;  // after the start
  };
  const std::vector<Case> cases = {
      // 10.5 s is the first poll strictly past 10 s.
      {"option after another word", words_of({"repair", "a1", "x", "--timeout-s", "10"}), 21},
      {"default hour", words_of({"repair", "a1"}), 7201},
      {"option without a value", words_of({"repair", "a1", "x", "--timeout-s"}), 7201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink fake;
    FakeClock clock;
    TimedLink link(fake, clock);
    fake.answers.push_back(repairing(9, true));
    for (std::size_t i = 0; i < c.polls; ++i) fake.answers.push_back(repairing(i + 1 < c.polls ? 9 : 6, true));
    ASSERT_EQ(outcome(repair_with(link, c.words, clock)), "ok");
    EXPECT_TRUE(fake.answers.empty());
    const std::string text = fake.text();
    EXPECT_TRUE(text.ends_with("repair timeout pending=6 repaired=3\n")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    // One progress line per 5 s: at 0.5 s, 5.5 s, 10.5 s, ...
    const auto progress = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 2;
    EXPECT_EQ(progress, (c.polls - 1) / 10 + 1);
    EXPECT_NE(text.find("t_ms=5500 pending=9"), std::string::npos);
  }
}

TEST(Repair, AnEventEndsTheWaitEarly) {
  FakeLink fake;
  FakeClock clock;
  TimedLink link(fake, clock);
  fake.events.push_back(Event(Event::Notice{Notice(Notice::Changed{})}));
  fake.answers.push_back(repairing(2, true));
  fake.answers.push_back(repairing(0, false));
  ASSERT_EQ(outcome(repair_with(link, words_of({"repair", "a1"}), clock)), "ok");
  EXPECT_EQ(fake.text(),
            "repair start pending=2 active=true\nt_ms=0 pending=0 active=false\n"
            "repair done messages=2 seconds=0.0 per_second=2000.00\n");
}

TEST(Repair, FirstMatchingAccountInDirectoryOrder) {
  FakeLink fake;
  FakeClock clock;
  TimedLink link(fake, clock);
  const auto both = directory_of({account("x", "Work", 3, false), account("Work", "y", 9, true)});
  fake.answers = {both, directory_of({account("x", "Work", 0, false), account("Work", "y", 9, true)})};
  ASSERT_EQ(outcome(repair_with(link, words_of({"repair", "Work"}), clock)), "ok");
  EXPECT_TRUE(fake.text().starts_with("repair start pending=3 active=false\n")) << fake.text();
  EXPECT_TRUE(fake.text().ends_with("repair done messages=3 seconds=0.5 per_second=6.00\n")) << fake.text();
}

TEST(Repair, FailuresKeepTheLinesAlreadyPrinted) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::string error, lines;
  };
  const auto words = words_of({"repair", "a1"});
  const std::string start = "repair start pending=4 active=true\n";
  const std::vector<Case> cases = {
      {"too few words", words_of({"repair"}), {}, kUsageText, ""},
      {"bad limit", words_of({"repair", "a1", "--timeout-s", "1x"}), {}, "invalid digit found in string", ""},
      {"limit too large", words_of({"repair", "a1", "--timeout-s", "18446744073709551616"}), {},
       "number too large to fit in target type", ""},
      {"unknown at the start", words_of({"repair", "nobody"}), {repairing(1, true)}, "unknown account", ""},
      {"removed while watched", words, {repairing(4, true), directory_of({})}, "unknown account", start},
      {"another kind", words, {Answer(Answer::NoChange{})}, "invalid directory reply", ""},
      {"no answer at a poll", words, {repairing(4, true)}, "engine request timed out", start},
      {"engine error", words, {repairing(4, true), FakeLink::Result(orvel_core::Err(std::string("The engine stopped.")))},
       "The engine stopped.", start},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink fake;
    FakeClock clock;
    TimedLink link(fake, clock);
    for (auto& a : c.answers) fake.answers.push_back(std::move(a));
    EXPECT_EQ(outcome(repair_with(link, c.words, clock)), c.error);
    EXPECT_EQ(fake.text(), c.lines);
  }
}

TEST(RepairDismiss, PrintsTheAnswerInDebugForm) {
  FakeLink link;
  link.answers.push_back(Answer(Answer::NoChange{}));
  ASSERT_EQ(outcome(repair_dismiss(link, words_of({"repair-dismiss"}))), "ok");
  EXPECT_EQ(link.text(), "NoChange\n");
  ASSERT_EQ(link.asked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<cmd::DismissRepair>(link.asked[0].v));

  FakeLink more;
  EXPECT_EQ(outcome(repair_dismiss(more, words_of({"repair-dismiss", "now"}))), kUsageText);
  EXPECT_TRUE(more.asked.empty());
  FakeLink silent;
  EXPECT_EQ(outcome(repair_dismiss(silent, words_of({"repair-dismiss"}))), "engine request timed out");
}

TEST(DirectProbe, Expectations) {
  Answer::Probed p{{{"INBOX", 3}, {"Work", 1}}, 3, 3, 0};
  struct Case {
    std::string expect;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"unread=true", true},   {"unread=false", false}, {"starred=true", false}, {"starred=false", true},
      {"box=INBOX", true},     {"box=Work", false},     {"box=SPAM", false},     {"no-box=SPAM", true},
      {"no-box=Work", false},  {"starred=maybe", false}, {"", false},           {"box=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(google::expectation_holds(p, c.expect), c.holds) << c.expect;
  const Answer::Probed empty{{}, 0, 0, 0};
  for (const auto* e : {"unread=true", "unread=false", "no-box=SPAM"})
    EXPECT_FALSE(google::expectation_holds(empty, e)) << e;
}

TEST(DirectProbe, LocatesProbesAndPrintsTheCounts) {
  const Answer located(Answer::Located{{"a1", "t/9"}});
  const Answer counts(Answer::Probed{{{"INBOX", 2}, {"a\"b", 1}}, 2, 2, 1});
  struct Case {
    std::string name;
    std::string expect;
    std::vector<FakeLink::Result> answers;
    std::string error, lines;
  };
  const std::string line = "members=2 unread=2 starred=1 boxes={\"INBOX\": 2, \"a\\\"b\": 1}\n";
  const std::vector<Case> cases = {
      {"holds", "box=INBOX", {located, counts}, "ok", line},
      {"does not hold", "starred=true", {located, counts}, "direct probe expectation failed", line},
      {"lookup of another kind", "box=INBOX", {counts}, "invalid lookup reply", ""},
      {"probe of another kind", "box=INBOX", {located, located}, "invalid probe result", ""},
      {"no probe answer", "box=INBOX", {located}, "engine request timed out", ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    for (auto& a : c.answers) link.answers.push_back(std::move(a));
    EXPECT_EQ(outcome(direct_probe(link, words_of({"probe", "conv-1", "--direct", "--expect", c.expect.c_str()}))),
              c.error);
    EXPECT_EQ(link.text(), c.lines);
    ASSERT_GE(link.asked.size(), 1u);
    EXPECT_EQ(std::get<cmd::Locate>(link.asked[0].v).value, "conv-1");
    if (link.asked.size() > 1)
      EXPECT_EQ(std::get<cmd::Probe>(link.asked[1].v).value, (orvel_api::list::Key{"a1", "t/9"}));
  }
}

// ---- on the engine of a demonstration profile ----

class DemoRepair : public testing::SyncedDemo {};

TEST_F(DemoRepair, CommandsAnswerThroughTheEngine) {
  auto dir_run = testing::main_with(dir(), {"directory"});
  ASSERT_EQ(dir_run.code, 0) << dir_run.err;
  const std::string second = dir_run.out.substr(dir_run.out.find('\n') + 1);
  const std::string id = second.substr(0, second.find(' '));
  ASSERT_FALSE(id.empty());

  // No demonstration message waits for a repair, which has no provider to
  // ask: the watch is done at its first poll, before its time is up.
  auto watched = testing::main_with(dir(), {"repair", id, "--timeout-s", "0"});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_TRUE(watched.out.starts_with("repair start pending=0 active=false\nt_ms=")) << watched.out;
  EXPECT_EQ(std::count(watched.out.begin(), watched.out.end(), '\n'), 3) << watched.out;
  EXPECT_NE(watched.out.find(" pending=0 active=false\nrepair done messages=0 seconds="), std::string::npos)
      << watched.out;
  EXPECT_TRUE(watched.out.ends_with(" per_second=0.00\n")) << watched.out;

  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  const std::string usage = "orvelctl: " + kUsageText + "\n";
  const std::vector<Case> cases = {
      {{"repair", "nobody"}, 1, "orvelctl: unknown account\n"},
      {{"repair"}, 1, usage},
      {{"repair-dismiss", "x"}, 1, usage},
      {{"quota-probe"}, 1, usage},
      {{"quota-probe", id, "--max-units-per-s", "4294967296"}, 1,
       "orvelctl: number too large to fit in target type\n"},
      // The demonstration account has no request quota to probe.
      {{"quota-probe", id}, 1, "orvelctl: " + Fault(Fault::Invalid{}).message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto r = testing::main_with(dir(), c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  auto dismissed = testing::main_with(dir(), {"repair-dismiss"});
  EXPECT_EQ(dismissed.code, 0) << dismissed.err;
  EXPECT_EQ(std::count(dismissed.out.begin(), dismissed.out.end(), '\n'), 1) << dismissed.out;
}

}  // namespace repair_commands_test
}  // namespace orvelctl::engine
