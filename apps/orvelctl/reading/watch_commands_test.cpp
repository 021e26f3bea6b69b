// The engine watch: its line forms, its start-up and stall test, its filter
// and its timetable against scripted events on a clock the tests move, and a
// short watch of the engine of a demonstration profile.

#include "orvelctl/reading/watch_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "orvelctl/command_clock_testing.hpp"

namespace orvelctl::engine {
namespace watch_commands_test {

namespace cmd = orvel_api::command;
namespace accounts = orvel_api::accounts;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::fault::Fault;
using orvel_api::mail::OutgoingChange;
using orvel_core::json::debug_text;
using testing::FakeClock;
using testing::FakeLink;
using testing::TimedLink;
using testing::words_of;

std::string outcome(const Outcome& r) { return r ? std::string("ok") : r.error(); }

// Changes handed out one per try; an empty entry stands for a receiver that
// fell behind, which ends that turn's draining.
class FakeOutgoing final : public OutgoingFeed {
 public:
  explicit FakeOutgoing(FakeLink& link) : link_(link) {}
  std::deque<std::optional<OutgoingChange>> changes;
  std::optional<std::size_t> subscribed_after;  // requests asked before the subscription

  void subscribe() override { subscribed_after = link_.asked.size(); }
  std::optional<OutgoingChange> try_next() override {
    if (changes.empty()) return std::nullopt;
    auto c = std::move(changes.front());
    changes.pop_front();
    return c;
  }

 private:
  FakeLink& link_;
};

accounts::Account account(std::string id) {
  accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = "Name";
  a.inventory.messages = 12;
  return a;
}

Answer directory_of(std::vector<accounts::Account> list, std::uint64_t revision = 7) {
  accounts::DirectoryPage page;
  page.revision = revision;
  page.accounts = std::move(list);
  return Answer(Answer::Directory{std::move(page)});
}

Event changed(std::vector<std::string> accounts) {
  Notice::Changed c;
  c.revision = 41;
  c.accounts = std::move(accounts);
  c.threads = {{"a", "1"}, {"a", "2"}};
  c.list = true;
  return Event(Event::Notice{Notice(std::move(c))});
}

Event account_notice() {
  Notice::Account n;
  n.account = "a";
  n.delta.pages = 1;
  n.delta.added = 5;
  n.delta.flags = 2;
  return Event(Event::Notice{Notice(std::move(n))});
}

// One watch on scripted parts.
struct Rig {
  FakeLink fake;
  FakeClock clock;
  TimedLink link{fake, clock};
  FakeOutgoing outgoing{fake};

  Outcome run(std::vector<std::string> args) { return watch_with(link, outgoing, clock, args); }
  std::string text() const { return fake.text(); }
};

const std::string kReady = "watch ready revision=7 accounts=1 command_capacity=16 event_capacity=128\n";

TEST(WatchLines, AsPrinted) {
  Notice::Changed none;
  none.revision = 3;
  none.whole_account = true;
  none.directory = true;
  EXPECT_EQ(projection_line(none),
            "projection rev=3 accounts= threads=0 directory=true list=false reader=false broad=true");
  const auto two = std::get<Notice::Changed>(std::get<Event::Notice>(changed({"a", "b"}).v).notice.v);
  EXPECT_EQ(projection_line(two),
            "projection rev=41 accounts=a,b threads=2 directory=false list=true reader=false broad=false");
  const auto one = std::get<Notice::Changed>(std::get<Event::Notice>(changed({"", "b"}).v).notice.v);
  EXPECT_NE(projection_line(one).find(" accounts=,b threads=2 "), std::string::npos);

  const auto n = std::get<Notice::Account>(std::get<Event::Notice>(account_notice().v).notice.v);
  EXPECT_EQ(account_notice_line(1234, n),
            "t_ms=1234 account=a state=" + debug_text(n.state) + " pages=1 added=5 removed=0 flags=2 labels=0");

  EXPECT_EQ(outgoing_line(OutgoingChange{-4, "a", "queued", "sent", std::nullopt}),
            "outgoing_id=-4 account=a state=queued filing=sent");

  auto quiet = account("a");
  EXPECT_EQ(eta_line(9, quiet), "t_ms=9 eta account=a messages=12 of_about=None None paused=None");
  auto busy = account("b");
  busy.inventory.of_about = 900;
  busy.inventory.eta = accounts::BackfillEta{30, 7, 2, 5, true};
  busy.inventory.paused = orvel_domain::statics::Kept("meteredNetwork");
  EXPECT_EQ(eta_line(0, busy),
            "t_ms=0 eta account=b messages=12 of_about=Some(900) Some((30, 7, 2, true)) "
            "paused=Some(\"meteredNetwork\")");

  EXPECT_EQ(trouble_line(5, quiet, 1000), "t_ms=5 trouble account=a None next_in_ms=None");
  auto failing = account("c");
  failing.trouble = accounts::Trouble{accounts::TroubleKind::Offline, 10, 2, std::nullopt, std::nullopt};
  const std::string trouble = debug_text(failing.trouble);
  EXPECT_EQ(trouble_line(5, failing, 1000), "t_ms=5 trouble account=c " + trouble + " next_in_ms=None");
  failing.trouble->next_attempt_ms = 4000;
  const std::string waiting = debug_text(failing.trouble);
  EXPECT_EQ(trouble_line(5, failing, 1000), "t_ms=5 trouble account=c " + waiting + " next_in_ms=Some(3000)");
  EXPECT_EQ(trouble_line(5, failing, 5000), "t_ms=5 trouble account=c " + waiting + " next_in_ms=Some(-1000)");
  // A wall clock before 1970 counts as 0.
  EXPECT_EQ(trouble_line(5, failing, -50), "t_ms=5 trouble account=c " + waiting + " next_in_ms=Some(4000)");
}

TEST(Watch, StartUpThenEndsAtTheFirstTurnOfAZeroDuration) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::size_t> refuse_from;
    std::string lines;
    std::size_t asked;  // the start-up directory, then SetForeground
    std::size_t submitted;
    std::chrono::milliseconds slept;
  };
  const std::vector<Case> cases = {
      {"plain", words_of({"--duration-ms", "0"}), std::nullopt, kReady, 1, 0, {}},
      {"stall of 0 is no stall", words_of({"--duration-ms", "0", "--stall-ms", "0"}), std::nullopt, kReady,
       1, 0, {}},
      {"stall at the engine's limit", words_of({"--stall-ms", "+250", "--duration-ms", "0"}), 16,
       kReady + "undrained_replies=16 next=Some(Full)\n", 1, 17, std::chrono::milliseconds(250)},
      {"stall below the limit", words_of({"--stall-ms", "5", "--duration-ms", "0"}), std::nullopt,
       kReady + "undrained_replies=16 next=None\n", 1, 17, std::chrono::milliseconds(5)},
      {"foreground after the stall", words_of({"--duration-ms", "0", "--stall-ms", "1", "--foreground"}), 16,
       kReady + "undrained_replies=16 next=Some(Full)\n", 2, 17,
       std::chrono::milliseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake.answers = {directory_of({account("a")}), Answer(Answer::NoChange{})};
    if (c.refuse_from) rig.fake.refuse = {{*c.refuse_from, Fault(Fault::Full{})}};
    // An event waiting at the end is never read: the duration is over first.
    rig.fake.events.push_back(changed({"a"}));
    ASSERT_EQ(outcome(rig.run(c.args)), "ok");
    EXPECT_EQ(rig.text(), c.lines);
    EXPECT_EQ(rig.outgoing.subscribed_after, 0u);
    ASSERT_EQ(rig.fake.asked.size(), c.asked);
    EXPECT_TRUE(std::holds_alternative<cmd::Directory>(rig.fake.asked[0].v));
    if (c.asked > 1) EXPECT_EQ(std::get<cmd::SetForeground>(rig.fake.asked[1].v).value, true);
    EXPECT_EQ(rig.fake.submitted.size(), c.submitted);
    for (const auto& s : rig.fake.submitted) EXPECT_TRUE(std::holds_alternative<cmd::Directory>(s.v));
    EXPECT_EQ(rig.clock.slept, c.slept);
    EXPECT_EQ(rig.fake.events.size(), 1u);
  }
}

TEST(Watch, FailuresEndTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<FakeLink::Result> answers;
    std::optional<std::size_t> refuse_from;
    std::string error, lines;
  };
  const Answer dir = directory_of({account("a")});
  const std::vector<Case> cases = {
      {"engine never answers", {}, {}, std::nullopt, "engine request timed out", ""},
      {"directory of another kind", {}, {Answer(Answer::NoChange{})}, std::nullopt, "invalid directory reply", ""},
      {"a stall submit refused", words_of({"--stall-ms", "9"}), {dir}, 3, Fault(Fault::Full{}).message(), kReady},
      {"bad stall", words_of({"--stall-ms", "x"}), {dir}, std::nullopt, "invalid digit found in string", kReady},
      {"foreground unanswered", words_of({"--foreground"}), {dir}, std::nullopt, "engine request timed out",
       kReady},
      {"bad duration", words_of({"--duration-ms", "99999999999999999999"}), {dir}, std::nullopt,
       "number too large to fit in target type", kReady},
      {"bad check time", words_of({"--check-now-at-ms", ""}), {dir}, std::nullopt,
       "cannot parse integer from empty string", kReady},
      {"space after a comma", words_of({"--trouble-at-ms", "1, 2"}), {dir}, std::nullopt,
       "invalid digit found in string", kReady},
      {"bad estimate period", words_of({"--eta-every-ms", "-5"}), {dir}, std::nullopt,
       "invalid digit found in string", kReady},
      {"bad background time", words_of({"--background-at-ms", "1.5"}), {dir}, std::nullopt,
       "invalid digit found in string", kReady},
      {"estimate of another kind", words_of({"--eta-every-ms", "10"}), {dir, Answer(Answer::NoChange{})},
       std::nullopt, "invalid directory reply", kReady},
      {"trouble report unanswered", words_of({"--trouble-at-ms", "0"}), {dir}, std::nullopt,
       "engine request timed out", kReady},
      {"check unanswered", words_of({"--check-now-at-ms", "0"}), {dir}, std::nullopt, "engine request timed out",
       kReady},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (auto& a : c.answers) rig.fake.answers.push_back(std::move(a));
    if (c.refuse_from) rig.fake.refuse = {{*c.refuse_from, Fault(Fault::Full{})}};
    EXPECT_EQ(outcome(rig.run(c.args)), c.error);
    EXPECT_EQ(rig.text(), c.lines);
  }
}

TEST(Watch, TheFilterChoosesTheBroadcastLines) {
  OutgoingChange sent{3, "a", "sent", "filed", std::nullopt};
  const std::string projection =
      "projection rev=41 accounts=a threads=2 directory=false list=true reader=false broad=false\n";
  const std::string account_line = "t_ms=0 account=a state=" +
                                   debug_text(std::get<Notice::Account>(
                                                  std::get<Event::Notice>(account_notice().v).notice.v)
                                                  .state) +
                                   " pages=1 added=5 removed=0 flags=2 labels=0\n";
  const std::string recovered = "recovered missed=9 revision=55 accounts=2 conversations=30\n";
  const std::string outgoing = "outgoing_id=3 account=a state=sent filing=filed\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"default", {}, projection + account_line + recovered},
      {"outgoing only", words_of({"--events", "outgoing"}), outgoing + outgoing + recovered},
      {"a substring test", words_of({"--events", "accounts"}), account_line + recovered},
      {"everything", words_of({"--events", "outgoing,projection,account"}),
       outgoing + projection + outgoing + account_line + recovered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake.answers.push_back(directory_of({account("a")}));
    orvel_api::list::ListPage page;
    page.revision = 55;
    page.count = {30, 4};
    rig.fake.answers.push_back(Answer(Answer::View{page}));
    accounts::DirectoryPage two;
    two.accounts = {account("a"), account("b")};
    rig.fake.directory_page = two;
    rig.fake.events = {changed({"a"}), account_notice(), testing::reply(99, Answer(Answer::NoChange{})),
                       Event(Event::Missed{9}), Event(Event::Ready{}), Event(Event::Stopped{}),
                       changed({"never"})};
    // Two changes, a receiver that fell behind, then one more change.
    rig.outgoing.changes = {sent, std::nullopt, sent};
    ASSERT_EQ(outcome(rig.run(c.args)), "ok");
    EXPECT_EQ(rig.text(), kReady + c.lines);
    // The run ended at the stop, before the last event.
    EXPECT_EQ(rig.fake.events.size(), 1u);
    ASSERT_EQ(rig.fake.asked.size(), 2u);
    EXPECT_EQ(std::get<cmd::View>(rig.fake.asked[1].v).value, default_query(orvel_core::views::PresetId::Column));
    EXPECT_EQ(rig.fake.directories, 1);
  }
}

TEST(Watch, RecoveryFailuresAndOtherAnswers) {
  struct Case {
    std::string name;
    bool directory;
    std::optional<FakeLink::Result> view;
    std::string result, lines;
  };
  const std::vector<Case> cases = {
      {"directory fails", false, std::nullopt, "invalid directory reply", kReady},
      {"view unanswered", true, std::nullopt, "engine request timed out", kReady},
      {"view of another kind prints nothing", true, FakeLink::Result(Answer(Answer::NoChange{})), "ok", kReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake.answers.push_back(directory_of({account("a")}));
    if (c.view) rig.fake.answers.push_back(*c.view);
    if (c.directory) rig.fake.directory_page = accounts::DirectoryPage{};
    rig.fake.events = {Event(Event::Missed{1}), Event(Event::Stopped{})};
    EXPECT_EQ(outcome(rig.run({})), c.result);
    EXPECT_EQ(rig.text(), c.lines);
  }
}

TEST(Watch, Timetable) {
  Rig rig;
  auto troubled = account("a");
  troubled.trouble = accounts::Trouble{accounts::TroubleKind::RateLimited, 0, 1, rig.clock.wall + 2500, std::nullopt};
  const Answer dir = directory_of({troubled});
  rig.fake.answers = {dir,
                      dir,                                   // estimate at 0
                      dir,                                   // trouble at 0
                      Answer(Answer::NoChange{}),            // check now at 200
                      dir,                                   // trouble at 200
                      Answer(Answer::Count{1}),              // background at 400
                      dir,                                   // estimate at 400
                      dir};                                  // estimate at 800
  ASSERT_EQ(outcome(rig.run(words_of({"--duration-ms", "1000", "--background-at-ms", "300", "--check-now-at-ms",
                                      "100", "--trouble-at-ms", "0,,50", "--eta-every-ms", "400"}))),
            "ok");
  const std::string eta = " eta account=a messages=12 of_about=None None paused=None\n";
  const std::string trouble = " trouble account=a " + debug_text(troubled.trouble) + " next_in_ms=Some(2500)\n";
  EXPECT_EQ(rig.text(), "watch ready revision=7 accounts=1 command_capacity=16 event_capacity=128\n"
                        "t_ms=0" + eta + "t_ms=0" + trouble + "t_ms=200 check_now=NoChange\n" + "t_ms=200" +
                            trouble + "t_ms=400 background=Count(1)\n" + "t_ms=400" + eta + "t_ms=800" + eta);
  EXPECT_TRUE(rig.fake.answers.empty());
  ASSERT_EQ(rig.fake.asked.size(), 8u);
  EXPECT_EQ(std::get<cmd::CheckNow>(rig.fake.asked[3].v).value, std::nullopt);
  EXPECT_EQ(std::get<cmd::SetForeground>(rig.fake.asked[5].v).value, false);
  // The run ended at its deadline, not a wait later.
  EXPECT_EQ(rig.clock.t - (Instant(std::chrono::hours(1000))), std::chrono::milliseconds(1000));
}

TEST(Watch, OneTroubleReportPerTurnAndEstimatesEveryTurnAtPeriodZero) {
  {
    Rig rig;
    const Answer dir = directory_of({account("a")});
    rig.fake.answers = {dir, dir, dir};
    rig.fake.events = {changed({"a"}), changed({"b"}), Event(Event::Stopped{})};
    ASSERT_EQ(outcome(rig.run(words_of({"--trouble-at-ms", "0,0"}))), "ok");
    const std::string t = "t_ms=0 trouble account=a None next_in_ms=None\n";
    const std::string p = "projection rev=41 accounts=";
    const std::string text = rig.text();
    EXPECT_EQ(text, kReady + t + p + "a threads=2 directory=false list=true reader=false broad=false\n" + t + p +
                        "b threads=2 directory=false list=true reader=false broad=false\n");
  }
  {
    Rig rig;
    const Answer dir = directory_of({account("a")});
    rig.fake.answers = {dir, dir, dir, dir};
    ASSERT_EQ(outcome(rig.run(words_of({"--duration-ms", "600", "--eta-every-ms", "0"}))), "ok");
    const std::string eta = " eta account=a messages=12 of_about=None None paused=None\n";
    EXPECT_EQ(rig.text(), kReady + "t_ms=0" + eta + "t_ms=200" + eta + "t_ms=400" + eta);
  }
}

// ---- on the engine of a demonstration profile ----

class DemoWatch : public testing::SyncedDemo {};

TEST_F(DemoWatch, AShortWatchDrivesTheEngine) {
  // The stall leaves the engine at its limit until the main loop reads the
  // replies, so the timetable runs in a watch of its own.
  auto stalled = testing::main_with(dir(), {"watch", "--duration-ms", "300", "--stall-ms", "20"});
  ASSERT_EQ(stalled.code, 0) << stalled.err;
  EXPECT_TRUE(stalled.out.starts_with("watch ready revision=")) << stalled.out;
  EXPECT_NE(stalled.out.find(" command_capacity=16 event_capacity=128\nundrained_replies=16 next=Some(Full)\n"),
            std::string::npos)
      << stalled.out;

  auto r = testing::main_with(dir(), {"watch", "--duration-ms", "400", "--foreground", "--check-now-at-ms", "0",
                                      "--trouble-at-ms", "0", "--eta-every-ms", "150", "--background-at-ms", "100",
                                      "--events", "projection,account,outgoing"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string& out = r.out;
  EXPECT_TRUE(out.starts_with("watch ready revision=")) << out;
  EXPECT_NE(out.find(" eta account=personal messages="), std::string::npos) << out;
  EXPECT_NE(out.find(" trouble account=personal None next_in_ms=None\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" check_now="), std::string::npos) << out;
  EXPECT_NE(out.find(" background="), std::string::npos) << out;

  // Without a duration the watch would run for a day; a bad value ends it
  // after the ready line, with the engine joined.
  auto bad = testing::main_with(dir(), {"watch", "--trouble-at-ms", "5,,x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.out.starts_with("watch ready ")) << bad.out;
  EXPECT_EQ(bad.err, "orvelctl: invalid digit found in string\n");
}

}  // namespace watch_commands_test
}  // namespace orvelctl::engine
