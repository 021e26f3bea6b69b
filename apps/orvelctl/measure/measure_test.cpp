// The measurements against a scripted engine: the requests they send, their
// line forms, and how each ends when the engine answers wrongly or not at all.

#include "orvelctl/measure/measure.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "orvel_api/command/mail_actions.hpp"
#include "orvel_api/command/reading.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine {
namespace measure_test {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::fault::Fault;
using testing::FakeLink;
using testing::words_of;
using std::chrono::steady_clock;

// The scripted link, waiting out each deadline when nothing is queued, as an
// idle engine does.
class PacedLink final : public Link {
 public:
  FakeLink fake;
  Asked ask_id(cmd::Command c) override { return fake.ask_id(std::move(c)); }
  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() override { return fake.directory(); }
  orvel_core::Result<std::uint64_t, Fault> submit(cmd::Command c) override { return fake.submit(std::move(c)); }
  std::optional<Event> next(Instant deadline) override {
    if (fake.events.empty()) {
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    return fake.next(deadline);
  }
  std::ostream& out() override { return fake.lines; }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

list::Row thread_row(std::string account, std::string id) {
  list::Summary s;
  s.key = {account, id};
  s.facts.account = account;
  s.facts.id = id;
  return list::Row::Thread{std::move(s)};
}

list::Row heading_row() { return list::Row::Heading{"today", "Today", 1}; }

Answer view_answer(std::vector<list::Row> rows, std::optional<std::string> next = {}, std::uint64_t total = 0) {
  list::ListPage p;
  p.rows = std::move(rows);
  p.next = std::move(next);
  p.rows_total = total == 0 ? p.rows.size() : total;
  p.count.total = p.rows_total;
  return Answer::View{std::move(p)};
}

orvel_api::accounts::Account account_entry(std::string id, std::string name, std::uint64_t messages) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.inventory.messages = messages;
  return a;
}

orvel_api::mail::BoxInfo box(std::string id, std::string role, std::uint64_t total) {
  orvel_api::mail::BoxInfo b;
  b.id = std::move(id);
  b.role = std::move(role);
  b.count.total = total;
  return b;
}

Answer directory_answer(std::vector<orvel_api::accounts::Account> accounts = {},
                        std::vector<orvel_api::mail::BoxInfo> boxes = {}) {
  orvel_api::accounts::DirectoryPage d;
  d.accounts = std::move(accounts);
  d.boxes = std::move(boxes);
  return Answer::Directory{std::move(d)};
}

Answer reader_answer(std::vector<bool> loaded) {
  orvel_api::reader::ReaderPage p;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    orvel_api::reader::ReaderMessage m;
    m.header.id = "m" + std::to_string(i);
    if (loaded[i]) m.content = orvel_api::reader::ContentState::Loaded{};
    p.messages.push_back(std::move(m));
  }
  p.total = loaded.size();
  return Answer::Reader{std::move(p)};
}

Answer search_answer(std::uint64_t total, bool more, std::optional<std::string> next) {
  list::SearchPage p;
  p.total = total;
  p.more = more;
  p.next = std::move(next);
  p.indexing = 3;
  return Answer::SearchPage{std::move(p)};
}

template <class T>
std::size_t count_asked(const FakeLink& link) {
  std::size_t n = 0;
  for (const auto& c : link.asked) n += std::holds_alternative<T>(c.v) ? 1 : 0;
  return n;
}

// ---- launch ----

TEST(LaunchMeasure, TimesTheDirectoryAndTheFirstPageInOneLine) {
  FakeLink link;
  link.answers = {directory_answer({account_entry("a", "A", 1), account_entry("b", "B", 2)}),
                  view_answer({heading_row(), thread_row("a", "t1"), thread_row("a", "t2")})};
  const std::vector<std::string> w = words_of({"launch"});
  orvel_testing::TempDir dir;
  ASSERT_TRUE(launch(link, w, steady_clock::now(), dir.path()));
  const std::regex line(
      R"(launch ready_ms=\d+\.\d directory_ms=\d+\.\d first_list_ms=\d+\.\d rows=3 accounts=2 rss_kib=[1-9]\d*\n)");
  EXPECT_TRUE(std::regex_match(link.text(), line)) << link.text();
  ASSERT_EQ(link.asked.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cmd::Directory>(link.asked[0].v));
  EXPECT_EQ(std::get<cmd::View>(link.asked[1].v).value, default_query(orvel_core::views::PresetId::Column));
}

TEST(LaunchMeasure, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::deque<FakeLink::Result> answers;
    std::string error;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"no answer", words_of({"launch"}), {}, "engine request timed out", 0},
      {"directory of another kind", words_of({"launch"}), {view_answer({})}, "invalid directory reply", 0},
      {"page of another kind", words_of({"launch"}), {directory_answer(), directory_answer()}, "missing view", 0},
      {"bad idle value", words_of({"launch", "--idle-s", "x"}), {directory_answer(), view_answer({})},
       "invalid digit found in string", 1},
      {"closing page unanswered", words_of({"launch", "--idle-s", "0"}), {directory_answer(), view_answer({})},
       "engine request timed out", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers = c.answers;
    orvel_testing::TempDir dir;
    auto got = launch(link, c.words, steady_clock::now(), dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(lines_of(link.text()).size(), c.lines) << link.text();
  }
}

TEST(LaunchMeasure, IdlingCountsEventsAndReadsTheLogSize) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::size_t events;
    std::optional<std::size_t> wal;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"idle word last", words_of({"launch", "--idle-s"}), 0, std::nullopt, 1},
      {"no idling", words_of({"launch", "--idle-s", "0"}), 0, std::nullopt, 2},
      {"three events in a second", words_of({"launch", "--idle-s", "+1"}), 3, 4096, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedLink link;
    link.fake.answers = {directory_answer(), view_answer({}), view_answer({})};
    for (std::size_t i = 0; i < c.events; ++i) link.fake.events.push_back(Event(Event::Ready{}));
    orvel_testing::TempDir dir;
    if (c.wal) std::ofstream(dir.path() / "orvel.sqlite-wal") << std::string(*c.wal, 'w');
    ASSERT_TRUE(launch(link, c.words, steady_clock::now(), dir.path()));
    const auto got = lines_of(link.fake.text());
    ASSERT_EQ(got.size(), c.lines) << link.fake.text();
    if (c.lines == 1) continue;
    const std::regex idle(
        R"(idle seconds=(\d+) rss_kib=[1-9]\d* peak_rss_kib=[1-9]\d* cpu_before=\S+ cpu_after=\S+ events=(\d+) wal_bytes=(\d+) list_ms=\d+\.\d)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[1], m, idle)) << got[1];
    EXPECT_EQ(m[1], c.words[2] == "+1" ? "1" : "0");
    EXPECT_EQ(m[2], std::to_string(c.events));
    EXPECT_EQ(m[3], std::to_string(c.wal.value_or(0)));
    EXPECT_EQ(count_asked<cmd::View>(link.fake), 2u);
  }
}

// ---- eta-follow ----

TEST(EtaFollow, AloneItFailsWithItsUsage) {
  FakeLink link;
  auto got = eta_follow(link, words_of({"eta-follow"}), steady_clock::now());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "eta-follow ACCOUNT [--secs N] [--unmetered-at S]");
}

TEST(EtaFollow, PrintsTheAccountOncePerSecondUntilTheLimit) {
  orvel_api::accounts::Account estimated = account_entry("acc-1", "Work", 120);
  estimated.inventory.of_about = 900;
  estimated.inventory.eta = orvel_api::accounts::BackfillEta{42, 780, 3, 0, true};
  estimated.inventory.paused = orvel_domain::statics::keep("meteredNetwork");
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::deque<FakeLink::Result> answers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no estimate, by name", words_of({"eta-follow", "Home", "--secs", "1"}),
       {directory_answer({account_entry("acc-0", "Home", 7)})},
       {"t=0 messages=7 of_about=None eta_s=None measured=None paused=None"}},
      {"estimate, by id", words_of({"eta-follow", "acc-1", "--secs", "1", "--secs", "9"}),
       {directory_answer({account_entry("acc-0", "Home", 7), estimated})},
       {"t=0 messages=120 of_about=Some(900) eta_s=Some(42) measured=Some(true) paused=Some(\"meteredNetwork\")"}},
      {"unknown account", words_of({"eta-follow", "nobody", "--secs", "1"}),
       {directory_answer({account_entry("acc-0", "Home", 7)})}, {}},
      {"directory failure is dropped", words_of({"eta-follow", "Home", "--secs", "1"}),
       {orvel_core::Err(std::string("The engine stopped."))}, {}},
      {"switch first", words_of({"eta-follow", "Home", "--unmetered-at", "0", "--secs", "1"}),
       {Answer::Configured{}, directory_answer({account_entry("acc-0", "Home", 7)})},
       {"t=0 path=unmetered", "t=0 messages=7 of_about=None eta_s=None measured=None paused=None"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacedLink link;
    link.fake.answers = c.answers;
    ASSERT_TRUE(eta_follow(link, c.words, steady_clock::now()));
    EXPECT_EQ(lines_of(link.fake.text()), c.want);
  }
}

TEST(EtaFollow, EndsAtOnceAtTheLimitAndOnAFailedSwitch) {
  FakeLink quiet;
  ASSERT_TRUE(eta_follow(quiet, words_of({"eta-follow", "A", "--secs", "0"}), steady_clock::now()));
  EXPECT_TRUE(quiet.asked.empty());
  EXPECT_EQ(quiet.text(), "");

  for (const auto& [words, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {words_of({"eta-follow", "A", "--secs", "x"}), "invalid digit found in string"},
           {words_of({"eta-follow", "A", "--unmetered-at", "-1"}), "invalid digit found in string"},
           {words_of({"eta-follow", "A", "--unmetered-at", "0"}), "engine request timed out"}}) {
    SCOPED_TRACE(words.back());
    FakeLink link;
    auto got = eta_follow(link, words, steady_clock::now());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
    EXPECT_EQ(link.text(), "");
  }
}

// ---- perf ----

// Answers for a perf run of `samples` repetitions over one loaded message.
std::deque<FakeLink::Result> perf_answers(std::size_t samples) {
  std::deque<FakeLink::Result> a = {view_answer({heading_row(), thread_row("a", "t1")}), reader_answer({true})};
  for (std::size_t i = 0; i < samples; ++i) {
    a.push_back(view_answer({}));
    a.push_back(reader_answer({true}));
  }
  return a;
}

TEST(PerfMeasure, SamplesAreClampedAndPrintedAsStatistics) {
  struct Case {
    std::string samples;
    std::size_t runs;
  };
  for (const auto& c : std::vector<Case>{{"0", 1}, {"+7", 7}, {"500", 100}}) {
    SCOPED_TRACE(c.samples);
    FakeLink link;
    link.answers = perf_answers(c.runs);
    ASSERT_TRUE(perf(link, words_of({"perf", "--samples", c.samples.c_str()}), steady_clock::now()));
    const auto got = lines_of(link.text());
    ASSERT_EQ(got.size(), 4u) << link.text();
    EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(start_to_list_ms=\d+\.\d{3} conversations=2 rows=2)")))
        << got[0];
    const std::string n = " n=" + std::to_string(c.runs) + " p50_ms=";
    EXPECT_EQ(got[1].rfind("list" + n, 0), 0u) << got[1];
    EXPECT_EQ(got[2].rfind("cached_reader" + n, 0), 0u) << got[2];
    EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(idle_rss_kib=[1-9]\d*)"))) << got[3];
    EXPECT_EQ(count_asked<cmd::View>(link), 1 + c.runs);
    EXPECT_EQ(count_asked<cmd::Reader>(link), 1 + c.runs);
    EXPECT_EQ(count_asked<cmd::Hydrate>(link), 0u);
  }
}

TEST(PerfMeasure, ThePresetWordPicksTheListAndUnloadedMessagesAreHydrated) {
  struct Case {
    std::vector<std::string> words;
    orvel_core::views::PresetId preset;
  };
  using orvel_core::views::PresetId;
  const std::vector<Case> cases = {
      {words_of({"perf", "--samples", "1", "--preset"}), PresetId::Column},
      {words_of({"perf", "--preset", "editorial", "--preset", "shelf", "--samples", "1"}), PresetId::Editorial},
      {words_of({"perf", "--preset", "runway", "--samples", "1"}), PresetId::Runway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[2]);
    FakeLink link;
    link.answers = perf_answers(1);
    link.answers[1] = reader_answer({false, true, false});
    link.answers.insert(link.answers.begin() + 2, {Answer::Hydrated{}, Answer::Hydrated{}});
    ASSERT_TRUE(perf(link, c.words, steady_clock::now())) << link.text();
    const auto& first = std::get<cmd::View>(link.asked[0].v).value;
    EXPECT_EQ(first.preset, c.preset);
    EXPECT_EQ(first.limit, 64u);
    EXPECT_EQ(first.route, orvel_core::list::Route{});
    ASSERT_EQ(count_asked<cmd::Hydrate>(link), 2u);
    EXPECT_EQ(std::get<cmd::Hydrate>(link.asked[2].v), (cmd::Hydrate{{"a", "t1"}, "m0"}));
    EXPECT_EQ(std::get<cmd::Hydrate>(link.asked[3].v), (cmd::Hydrate{{"a", "t1"}, "m2"}));
  }
}

TEST(PerfMeasure, FailuresOfTheWarmPart) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::deque<FakeLink::Result> answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad preset", words_of({"perf", "--preset", "list"}), perf_answers(1), "invalid preset"},
      {"no engine answer", words_of({"perf"}), {}, "engine request timed out"},
      {"first page of another kind", words_of({"perf"}), {directory_answer()}, "missing first page"},
      {"no conversation row", words_of({"perf"}), {view_answer({heading_row()})}, "no visible conversation"},
      {"negative samples", words_of({"perf", "--samples", "-1"}), perf_answers(1), "invalid digit found in string"},
      {"samples unanswered", words_of({"perf", "--samples", "2"}), perf_answers(1), "engine request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers = c.answers;
    auto got = perf(link, c.words, steady_clock::now());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

Event syncing_notice(std::uint64_t pages, std::optional<orvel_api::answer::Delta::Commit> commit) {
  Notice::Account a;
  a.account = "acc";
  a.state = orvel_api::accounts::SyncState::Syncing{pages};
  a.delta.last_commit = commit;
  return Event::Notice{Notice(std::move(a))};
}

Answer synced(std::uint64_t added, std::uint64_t max_commit_us) {
  orvel_api::answer::Delta d;
  d.added = added;
  d.pages = 2;
  d.max_commit_us = max_commit_us;
  return Answer::Synced{d};
}

TEST(PerfMeasure, TheSyncPhaseTimesListsDuringThePass) {
  // Ids: the sync is 100, the lists 101, 102.
  const Instant now = steady_clock::now();
  const auto hour = std::chrono::hours(1);
  struct Case {
    std::string name;
    orvel_api::answer::Delta::Commit commit;
    std::optional<std::string> overlapping;
  };
  const std::vector<Case> cases = {
      {"commit around both lists", {now - hour, hour * 2}, "list_overlapping_write n=2 p50_ms="},
      {"commit before the lists", {now - hour * 2, hour}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers = perf_answers(1);
    link.events = {
        syncing_notice(0, std::nullopt),  // no pages yet: no list
        syncing_notice(1, c.commit),
        testing::reply(101, view_answer({})),
        syncing_notice(2, std::nullopt),
        testing::reply(100, synced(12, 2500)),  // the list 102 is still waited for
        Event(Event::Missed{3}),
        testing::reply(102, view_answer({})),
    };
    ASSERT_TRUE(perf(link, words_of({"perf", "--samples", "1", "--sync", "acc"}), now)) << link.text();
    auto got = lines_of(link.text());
    ASSERT_EQ(got.size(), c.overlapping ? 8u : 7u) << link.text();
    EXPECT_EQ(got[4], "sync added=12 removed=0 flags=0 pages=2 max_commit_ms=2.500");
    EXPECT_EQ(got[5].rfind("list_during_sync n=2 p50_ms=", 0), 0u) << got[5];
    if (c.overlapping) {
      EXPECT_EQ(got[6].rfind(*c.overlapping, 0), 0u) << got[6];
    }
    EXPECT_TRUE(std::regex_match(got.back(), std::regex(R"(sync_rss_kib_sampled=[1-9]\d*)"))) << got.back();
    ASSERT_EQ(link.submitted.size(), 3u);
    EXPECT_EQ(std::get<cmd::Sync>(link.submitted[0].v).value, "acc");
    EXPECT_TRUE(std::holds_alternative<cmd::View>(link.submitted[1].v));
  }
}

TEST(PerfMeasure, TheSyncPhaseEndsOnItsFailures) {
  struct Case {
    std::string name;
    std::deque<std::optional<Event>> events;
    std::optional<std::pair<std::size_t, Fault>> refuse;
    std::string error;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"engine silent", {}, std::nullopt, "sync measurement timed out", 4},
      {"no syncing notice", {testing::reply(100, synced(0, 0))}, std::nullopt, "", 6},
      {"sync of another kind", {testing::reply(100, view_answer({}))}, std::nullopt, "bad sync result", 4},
      {"engine stopped", {testing::failed_reply(100, Fault(Fault::Closed{}))}, std::nullopt,
       Fault(Fault::Closed{}).message(), 4},
      {"sync refused", {}, std::pair<std::size_t, Fault>(0, Fault(Fault::Full{})), Fault(Fault::Full{}).message(), 4},
      {"list refused", {syncing_notice(1, std::nullopt)}, std::pair<std::size_t, Fault>(1, Fault(Fault::Full{})),
       Fault(Fault::Full{}).message(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers = perf_answers(1);
    link.events = c.events;
    link.refuse = c.refuse;
    auto got = perf(link, words_of({"perf", "--samples", "1", "--sync", "acc"}), steady_clock::now());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(lines_of(link.text()).size(), c.lines) << link.text();
  }
}

// ---- scale-measure ----

// A profile of two pages in every scope, one search page each, and an archive.
std::deque<FakeLink::Result> scale_answers(std::vector<orvel_api::mail::BoxInfo> boxes) {
  std::deque<FakeLink::Result> a = {directory_answer({}, std::move(boxes))};
  for (int scope = 0; scope < 3; ++scope) {
    a.push_back(view_answer({thread_row("scale", "c1"), thread_row("scale", "c2")}, "p2", 3));
    a.push_back(view_answer({thread_row("scale", "c3")}));
  }
  a.push_back(view_answer({thread_row("scale", "c1")}));  // @live for the reader
  for (int i = 0; i < 10; ++i) a.push_back(reader_answer({true, true}));
  for (int i = 0; i < 5; ++i) a.push_back(search_answer(4, false, std::nullopt));
  a.push_back(view_answer({heading_row(), thread_row("scale", "c9")}));  // @inboxes
  a.push_back(Answer::Action{77});
  a.push_back(Answer::Undone{});
  return a;
}

TEST(ScaleMeasure, EveryMeasurementHasItsLine) {
  FakeLink link;
  link.answers =
      scale_answers({box("l1", "custom", 5), box("inbox", "inbox", 9), box("l2", "custom", 7), box("l3", "custom", 7)});
  orvel_api::accounts::DirectoryPage d;
  d.revision = 41;
  link.directory_page = d;
  ASSERT_TRUE(scale_measure(link, {}, steady_clock::now())) << link.text();
  const auto got = lines_of(link.text());
  ASSERT_EQ(got.size(), 1u + 3 + 1 + 5 + 1) << link.text();
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(open_to_directory_ms=\d+\.\d directory_ms=\d+\.\d boxes=4 rss_kib=[1-9]\d*)")))
      << got[0];
  const std::vector<std::string> scopes = {"@inboxes", "@live", "(largest label)"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::regex list("list scope=" + std::regex_replace(scopes[i], std::regex(R"([()])"), R"(\$&)") +
                          R"( total=3 first_page_ms=\d+\.\d later_pages=1 p50_ms=\d+\.\d max_ms=\d+\.\d rows_walked=3)");
    EXPECT_TRUE(std::regex_match(got[1 + i], list)) << got[1 + i];
  }
  // The last of the equally largest labels.
  EXPECT_EQ(std::get<cmd::View>(link.asked[5].v).value.route.scope, orvel_core::mailbox::MailScope::Mailbox{"l3"});
  EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(reader newest messages=2 p50_ms=\d+\.\d max_ms=\d+\.\d)")))
      << got[4];
  EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(search "project" total=4 first_page_ms=\d+\.\d page_1_ms=0\.0 indexing=3)")))
      << got[5];
  EXPECT_EQ(got[9].rfind("search \"\xE6\x9D\xB1\xE4\xBA\xAC\" total=4 ", 0), 0u) << got[9];
  EXPECT_TRUE(std::regex_match(got[10], std::regex(R"(archive_ms=\d+\.\d undo_ms=\d+\.\d rss_kib=[1-9]\d*)")))
      << got[10];
  const auto& archive = std::get<cmd::SubmitMail>(link.asked[link.asked.size() - 2].v);
  EXPECT_EQ(archive.key, list::Key("scale", "c9"));
  EXPECT_EQ(archive.scope, "@inboxes");
  EXPECT_EQ(archive.revision, 41u);
  EXPECT_EQ(std::get<cmd::UndoMail>(link.asked.back().v).value, 77);
  const auto& search = std::get<cmd::SearchMail>(link.asked[link.asked.size() - 8].v);
  EXPECT_EQ(search, (cmd::SearchMail{"project", "@live", 50, std::nullopt}));
}

TEST(ScaleMeasure, PagingStopsAtTheLimitAndSearchesAtPageTwenty) {
  FakeLink link;
  link.answers = {directory_answer()};
  // No custom label: the third scope is the empty text.
  for (int scope = 0; scope < 3; ++scope) link.answers.push_back(view_answer({thread_row("scale", "c1")}, "p2"));
  link.answers.push_back(view_answer({thread_row("scale", "c1")}));
  for (int i = 0; i < 10; ++i) link.answers.push_back(reader_answer({true}));
  for (int i = 0; i < 10; ++i) link.answers.push_back(reader_answer({true, true, true}));
  for (int i = 0; i < 25; ++i) link.answers.push_back(search_answer(1000, true, "more"));
  const std::vector<std::string> w = words_of({"--pages", "0", "--long", "c42"});
  auto got = scale_measure(link, w, steady_clock::now());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "engine request timed out");  // the second search finds no answers left
  const auto out = lines_of(link.text());
  ASSERT_GE(out.size(), 7u) << link.text();
  EXPECT_EQ(out[3].rfind("list scope=(largest label) total=1 ", 0), 0u) << out[3];
  EXPECT_EQ(std::get<cmd::View>(link.asked[3].v).value.route.scope, orvel_core::mailbox::MailScope::Mailbox{""});
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(out[i].find(" later_pages=0 p50_ms=0.0 max_ms=0.0 rows_walked=1"), std::string::npos) << out[i];
  EXPECT_EQ(out[5].rfind("reader longest messages=3 ", 0), 0u) << out[5];
  EXPECT_EQ(std::get<cmd::Reader>(link.asked[15].v).key, list::Key("scale", "c42"));
  EXPECT_EQ(out[6].rfind("search \"project\" total=1000+ first_page_ms=", 0), 0u) << out[6];
  EXPECT_NE(out[6].find(" page_20_ms="), std::string::npos) << out[6];
}

TEST(ScaleMeasure, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::deque<FakeLink::Result> answers;
    std::string error;
    std::size_t lines;
  };
  auto without_rows = scale_answers({});
  without_rows[7] = view_answer({heading_row()});
  auto bad_view = scale_answers({});
  bad_view[2] = directory_answer();
  auto bad_search = scale_answers({});
  bad_search[19] = view_answer({});
  auto no_inbox = scale_answers({});
  no_inbox[23] = view_answer({heading_row()});
  auto not_archived = scale_answers({});
  not_archived[24] = Answer::NoChange{};
  const std::vector<Case> cases = {
      {"directory of another kind", {view_answer({})}, "invalid directory reply", 0},
      {"later page of another kind", bad_view, "bad view", 1},
      {"empty live view", without_rows, "no rows", 4},
      {"search of another kind", bad_search, "bad search", 6},
      {"no inbox rows", no_inbox, "no inbox rows", 10},
      {"archive refused", not_archived, "archive: NoChange", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.answers = c.answers;
    link.directory_page = orvel_api::accounts::DirectoryPage{};
    auto got = scale_measure(link, {}, steady_clock::now());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(lines_of(link.text()).size(), c.lines) << link.text();
  }
}

// ---- app-launch ----

TEST(AppLaunch, ReplaysTheAppsFirstSecondsAndWatches) {
  auto channel = orvel_core::task::broadcast<orvel_api::profile::RepairProgress>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  tx.send(orvel_api::profile::RepairProgress::Repairing{});
  orvel_api::mail::Repair repair;
  repair.kind = "rebuilt";
  repair.tables = {{"entries", "derived", 3}, {"people", "derived", 1}};
  repair.precious_lost = true;

  orvel_api::accounts::DirectoryPage d;
  d.boxes = {box("x:all", "all", 1), box("x:INBOX", "inbox", 4)};
  d.accounts = {account_entry("x", "X", 1)};
  d.inbox.total = 4;
  d.failed_sign_in = orvel_api::accounts::FailedSignIn{1, "imap", "credentials", "no"};
  d.repaired = repair;
  Notice::Changed dir_changed;
  dir_changed.directory = true;
  Notice::Changed list_changed;
  list_changed.list = true;

  PacedLink link;
  link.fake.answers = {Answer::Directory{d}, Answer::Directory{d},
                       view_answer({heading_row(), thread_row("x", "c1")}), reader_answer({true, false}),
                       Answer::Directory{d}, orvel_core::Err(std::string("no \"directory\""))};
  link.fake.events = {Event(Event::Notice{Notice(list_changed)}), Event(Event::Notice{Notice(dir_changed)}),
                      Event(Event::Failed{Fault(Fault::Storage{})}), Event(Event::Notice{Notice(dir_changed)})};
  bool subscribed = false;
  const auto words = words_of({"app-launch", "--subscribe-after-ms", "+1", "--watch-s", "5", "--watch-s", "0"});
  ASSERT_TRUE(app_launch(link, words, steady_clock::now(), std::move(rx), [&] {
    subscribed = true;
    return tx.subscribe();
  }));
  EXPECT_FALSE(subscribed);
  std::vector<std::string> got = lines_of(link.fake.text());
  for (auto& l : got) l = std::regex_replace(l, std::regex(R"(^t=\d+ )"), "");
  const std::string summary =
      "directory failed_sign_in=imap:credentials repairing=false damaged=false accounts=1 conversations=4 "
      "repaired=rebuilt:entries+people:precious_lost=true:resync=false";
  const std::vector<std::string> want = {
      "subscribing",
      summary,
      "view rows=2 conversations=2",
      "reader messages=2",
      "repair=repairing",
      "notice " + summary,
      "stopped fault=" + orvel_core::json::debug_text(Fault(Fault::Storage{})),
      "end directory error=\"no \\\"directory\\\"\"",
  };
  EXPECT_EQ(got, want) << link.fake.text();
  EXPECT_EQ(std::get<cmd::View>(link.fake.asked[2].v).value.route.scope,
            orvel_core::mailbox::MailScope::Mailbox{"x:INBOX"});
  EXPECT_EQ(std::get<cmd::Reader>(link.fake.asked[3].v).key, list::Key("x", "c1"));
}

TEST(AppLaunch, WithoutAccountsOrAnswersItStillEnds) {
  auto channel = orvel_core::task::broadcast<orvel_api::profile::RepairProgress>(8);
  auto& tx = channel.first;
  FakeLink link;
  link.answers = {directory_answer(), Answer::NoChange{}, view_answer({heading_row()}), Answer::NoChange{}};
  bool subscribed = false;
  ASSERT_TRUE(app_launch(link, words_of({"app-launch", "--watch-s", "0"}), steady_clock::now(), std::nullopt, [&] {
    subscribed = true;
    auto r = tx.subscribe();
    tx.send(orvel_api::profile::RepairProgress::Refused{"check"});
    return r;
  }));
  EXPECT_TRUE(subscribed);
  std::vector<std::string> got = lines_of(link.text());
  for (auto& l : got) l = std::regex_replace(l, std::regex(R"(^t=\d+ )"), "");
  EXPECT_EQ(got, (std::vector<std::string>{
                     "directory failed_sign_in=none repairing=false damaged=false accounts=0 conversations=0 repaired=None",
                     "view rows=1 conversations=1", "repair=refused kind=check", "end directory ?"}));
  EXPECT_EQ(std::get<cmd::View>(link.asked[2].v).value.route.scope,
            orvel_core::mailbox::MailScope(orvel_core::mailbox::MailScope::Inboxes{}));
  EXPECT_EQ(link.asked.size(), 4u);

  for (const auto& [words, lines] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
           {words_of({"app-launch", "--subscribe-after-ms", "x"}), 0},
           {words_of({"app-launch", "--watch-s", "1x"}), 2}}) {
    SCOPED_TRACE(words.back());
    FakeLink bad;
    bad.answers = {directory_answer(), directory_answer(), view_answer({})};
    auto r = app_launch(bad, words, steady_clock::now(), std::nullopt, [&] { return tx.subscribe(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid digit found in string");
    EXPECT_EQ(lines_of(bad.text()).size(), lines) << bad.text();
  }
}

}  // namespace measure_test
}  // namespace orvelctl::engine
