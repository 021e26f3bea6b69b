// `read-timing NAME` against scripted answers and events on a real synced
// demonstration profile (the target comes from its database), and through
// the program.

#include "orvelctl/measure/read_timing.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "orvel_api/command/reading.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {
namespace read_timing_test {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::fault::Fault;
using testing::failed_reply;
using testing::FakeLink;
using testing::reply;
using Clock = std::chrono::steady_clock;

std::string outcome(const Outcome& o) {
  return o ? "" : o.error();
}

std::string masked(const std::string& text) {
  static const std::regex figure("ms=[0-9]+\\.[0-9]{3}\\b");
  return std::regex_replace(text, figure, "ms=#");
}

rd::ReaderPage counts(std::uint64_t ready, std::uint64_t total, std::uint64_t failed = 0) {
  rd::ReaderPage p;
  p.ready = ready;
  p.total = total;
  p.failed = failed;
  p.start = "s1";
  return p;
}

Answer opened(rd::ReaderPage page) {
  return Answer(Answer::Opened{std::move(page), std::nullopt});
}

Event changed(std::vector<list::Key> threads, bool reader) {
  Notice::Changed c;
  c.threads = std::move(threads);
  c.reader = reader;
  return Event::Notice{Notice(std::move(c))};
}

TEST(ReadTimingLines, MillisecondsWithThreeDecimals) {
  using namespace std::chrono_literals;
  EXPECT_EQ(google::ms_text(0ns), "0.000");
  EXPECT_EQ(google::ms_text(1500us), "1.500");
  EXPECT_EQ(google::ms_text(12345678ns), "12.346");
  EXPECT_EQ(google::ms_text(2s), "2000.000");
}

class ReadTiming : public testing::SyncedDemo {
 protected:
  void SetUp() override {
    SyncedDemo::SetUp();
    // The read model is made by the engine's first run.
    auto ran = testing::main_with(dir(), {"directory"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    auto store = orvel_store::Store::open(dir(), false);
    ASSERT_TRUE(store) << store.error().message();
    auto id = store->connection().query_one<std::string>("SELECT id FROM accounts LIMIT 1");
    ASSERT_TRUE(id) << id.error().message();
    account = *id;
    auto target = store->reader_reads().reading_target(account, false);
    ASSERT_TRUE(target && *target) << "the demonstration inbox has a conversation";
    conversation = **target;
  }

  // A link whose directory shows the demonstration account as a Gmail one.
  FakeLink link(std::string kind = "google") {
    FakeLink l;
    orvel_api::accounts::Account a;
    a.info.id = account;
    a.info.name = "Work";
    a.info.kind = std::move(kind);
    orvel_api::accounts::DirectoryPage page;
    page.accounts.push_back(std::move(a));
    page.revision = 9;
    l.directory_page = std::move(page);
    return l;
  }

  Outcome run(FakeLink& l, std::vector<std::string> options, std::string name = "Work") {
    return google::timed_open(l, dir(), name, options, Clock::now());
  }

  cmd::Command open_of(std::uint64_t revision) const {
    return cmd::Open{list::Key{account, conversation}, default_query(orvel_core::views::PresetId::Column), revision};
  }

  std::string account, conversation;
};

TEST_F(ReadTiming, WaitsForTheReaderUntilEveryMessageIsReadable) {
  FakeLink l = link();
  const list::Key key{account, conversation};
  auto two = counts(2, 3);
  two.start = "s2";
  l.answers = {opened(counts(1, 3)), Answer(Answer::Reader{two}), Answer(Answer::Reader{counts(3, 3)})};
  l.events = {
      changed({list::Key{account, "other"}}, true),  // another conversation
      changed({key}, false),                           // not the readers
      Event(Event::Ready{}),                           // not a notice
      changed({list::Key{"x", "y"}, key}, true),
      Event(Event::Missed{2}),
  };
  EXPECT_EQ(outcome(run(l, {"--bogus"})), "");
  EXPECT_EQ(masked(l.text()),
            "readable=1 total=3 elapsed_ms=#\n"
            "readable=2 total=3 elapsed_ms=#\n"
            "readable=3 total=3 elapsed_ms=#\n"
            "cached_at_open=1 readable=3 total=3 open_ms=#\n");
  // Each re-read starts at the current page's start.
  const std::vector<cmd::Command> want = {open_of(9), cmd::Reader{key, "s1"}, cmd::Reader{key, "s2"}};
  EXPECT_EQ(l.asked, want);
  EXPECT_TRUE(l.events.empty());
  EXPECT_TRUE(l.submitted.empty());
}

TEST_F(ReadTiming, OfflineAndReadyOpensEndAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    rd::ReaderPage page;
    std::string out;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"offline", {"--offline"}, counts(1, 4),
       "readable=1 total=4 elapsed_ms=#\ncached_at_open=1 readable=1 total=4 open_ms=#\n", 2},
      {"ready", {}, counts(4, 4), "readable=4 total=4 elapsed_ms=#\ncached_at_open=4 readable=4 total=4 open_ms=#\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink l = link();
    l.answers = {opened(c.page)};
    if (c.asked == 2) l.answers.push_front(Answer(Answer::Configured{}));
    // Waiting would take this event; nothing waits.
    l.events = {Event(Event::Stopped{})};
    EXPECT_EQ(outcome(run(l, c.options)), "");
    EXPECT_EQ(masked(l.text()), c.out);
    ASSERT_EQ(l.asked.size(), c.asked);
    if (c.asked == 2) EXPECT_EQ(l.asked[0], cmd::Command(cmd::NetworkChanged{NetworkPath::Offline}));
    EXPECT_EQ(l.asked.back(), open_of(9));
    EXPECT_EQ(l.events.size(), 1u);
  }
}

TEST_F(ReadTiming, PairTimesAColdThenAWarmOpen) {
  FakeLink l = link();
  l.answers = {opened(counts(3, 3)), opened(counts(3, 3))};
  // Each pass needs a conversation with a part still to fetch.
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto entry = store->connection().query_one<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 LIMIT 1", account, conversation);
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_TRUE(store->connection().execute(
        "INSERT INTO parts VALUES(?1,?2,'99','application/pdf','a.pdf',5,1,NULL,NULL)", account, *entry));
  }
  auto target = [&] {
    auto store = orvel_store::Store::open(dir(), false);
    return store ? *store->reader_reads().reading_target(account, true) : std::nullopt;
  }();
  ASSERT_TRUE(target);
  conversation = *target;
  EXPECT_EQ(outcome(run(l, {"--uncached", "--pair"})), "");
  EXPECT_EQ(masked(l.text()),
            "readable=3 total=3 elapsed_ms=#\ncached_at_open=3 readable=3 total=3 open_ms=#\n"
            "cold_process_ms=# uncached_members=0\n"
            "readable=3 total=3 elapsed_ms=#\ncached_at_open=3 readable=3 total=3 open_ms=#\n"
            "warm_open_ms=# uncached_members=0\n");
  // The second open names the revision current after the first.
  EXPECT_EQ(l.directories, 2);
  EXPECT_EQ(l.asked.size(), 2u);
}

TEST_F(ReadTiming, CountsOfWhatWasNotCachedAtOpen) {
  FakeLink l = link();
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection().execute(
        "INSERT INTO parts SELECT a,id,'99','application/pdf','a.pdf',5,1,NULL,NULL FROM entries "
        "WHERE a=?1 AND conversation=?2",
        account, conversation));
  }
  l.answers = {opened(counts(1, 3)), Answer(Answer::Reader{counts(3, 3)}), opened(counts(3, 3))};
  l.events = {Event(Event::Missed{1})};
  EXPECT_EQ(outcome(run(l, {"--pair", "--uncached"})), "");
  const std::string text = masked(l.text());
  EXPECT_NE(text.find("cached_at_open=1 readable=3 total=3 open_ms=#\ncold_process_ms=# uncached_members=2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warm_open_ms=# uncached_members=0\n"), std::string::npos) << text;
}

TEST_F(ReadTiming, NoMatchingConversation) {
  {
    // Every body of the account stored: nothing is left to fetch.
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->connection().execute("UPDATE parts SET original=X'00' WHERE a=?1", account));
  }
  FakeLink l = link();
  EXPECT_EQ(outcome(run(l, {"--uncached"})), "");
  EXPECT_EQ(l.text(), "matching_conversations=0\n");
  EXPECT_TRUE(l.asked.empty());
  // An account without inbox conversations in this profile.
  FakeLink other;
  orvel_api::accounts::Account a;
  a.info.id = "elsewhere";
  a.info.kind = "google";
  orvel_api::accounts::DirectoryPage page;
  page.accounts.push_back(a);
  other.directory_page = page;
  EXPECT_EQ(outcome(google::timed_open(other, dir(), "elsewhere", {}, Clock::now())), "");
  EXPECT_EQ(other.text(), "matching_conversations=0\n");
}

TEST_F(ReadTiming, Failures) {
  const std::string pair = "--pair requires online --uncached";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string kind;
    std::vector<FakeLink::Result> answers;
    std::deque<std::optional<Event>> events;
    std::string want;
    std::string out;  // masked
    std::size_t asked;
  };
  const std::string one = "readable=1 total=3 elapsed_ms=#\n";
  const std::vector<Case> cases = {
      {"offline and backfill", {"--during-backfill", "--offline"}, "google", {}, {},
       "--offline cannot be combined with --during-backfill", "", 0},
      {"not a Gmail account", {}, "imap", {}, {}, "read-timing requires a Google account", "", 0},
      {"pair without uncached", {"--pair"}, "google", {}, {}, pair, "", 0},
      {"pair offline", {"--uncached", "--pair", "--offline"}, "google", {Answer(Answer::Configured{})}, {}, pair,
       "", 1},
      {"offline refused", {"--offline"}, "google", {orvel_core::Err(std::string("engine request timed out"))}, {},
       "engine request timed out", "", 1},
      {"open of another kind", {}, "google", {Answer(Answer::Configured{})}, {}, "invalid open reply", "", 1},
      {"open failed", {}, "google", {orvel_core::Err(Fault(Fault::Stale{}).message())}, {},
       Fault(Fault::Stale{}).message(), "", 1},
      {"no notice", {}, "google", {opened(counts(1, 3))}, {}, "reader did not finish", one, 1},
      {"engine stopped", {}, "google", {opened(counts(1, 3))}, {Event(Event::Stopped{})},
       "reader did not finish", one, 1},
      {"re-read of another kind", {}, "google", {opened(counts(1, 3)), Answer(Answer::Configured{})},
       {Event(Event::Missed{1})}, "invalid reader reply", one, 2},
      {"backfill never starts", {"--during-backfill"}, "google", {}, {}, "backfill did not start", "", 0},
      {"backfill failed", {"--during-backfill"}, "google", {}, {failed_reply(100, Fault(Fault::Offline{}))},
       Fault(Fault::Offline{}).message(), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink l = link(c.kind);
    l.answers.assign(c.answers.begin(), c.answers.end());
    l.events = c.events;
    EXPECT_EQ(outcome(run(l, c.options)), c.want);
    EXPECT_EQ(masked(l.text()), c.out);
    EXPECT_EQ(l.asked.size(), c.asked);
  }
  // The remaining messages all failed: the page's failure ends the run.
  auto broken = counts(1, 3, 2);
  broken.failure = Fault(Fault::Offline{});
  FakeLink l = link();
  l.answers = {opened(broken)};
  EXPECT_EQ(outcome(run(l, {})), Fault(Fault::Offline{}).message());
  EXPECT_EQ(masked(l.text()), one);
  // Failed ones not all in: it waits.
  auto partly = counts(1, 3, 1);
  partly.failure = Fault(Fault::Offline{});
  FakeLink waits = link();
  waits.answers = {opened(partly)};
  EXPECT_EQ(outcome(run(waits, {})), "reader did not finish");

  FakeLink unknown = link();
  EXPECT_EQ(outcome(run(unknown, {}, "nobody")), "unknown account");
  // The account by id as well as by name.
  FakeLink by_id = link();
  by_id.answers = {opened(counts(1, 1))};
  EXPECT_EQ(outcome(run(by_id, {}, account)), "");
}

TEST_F(ReadTiming, DuringBackfillGoesOnOnceTheSyncWrites) {
  Notice::Account state;
  state.account = account;
  Notice::Account written = state;
  written.delta.last_commit = orvel_api::answer::Delta::Commit{Clock::now(), {}};
  struct Case {
    const char* name;
    std::deque<std::optional<Event>> events;
  };
  const std::vector<Case> cases = {
      {"the sync answered", {reply(99, Answer(Answer::Configured{})), reply(100, Answer(Answer::Synced{}))}},
      {"a commit notice", {Event(Event::Notice{Notice(state)}), Event(Event::Notice{Notice(written)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink l = link();
    l.events = c.events;
    l.answers = {opened(counts(2, 2))};
    EXPECT_EQ(outcome(run(l, {"--during-backfill"})), "");
    EXPECT_EQ(l.submitted, std::vector<cmd::Command>{cmd::Sync{account}});
    EXPECT_TRUE(l.events.empty());
    EXPECT_NE(l.text().find("cached_at_open=2"), std::string::npos);
  }
}

TEST_F(ReadTiming, ThroughTheProgram) {
  // The demonstration account is not a Gmail one.
  testing::expect_refused(dir(), {
      {{"read-timing", account}, "orvelctl: read-timing requires a Google account\n"},
      {{"read-timing", "nobody", "--uncached"}, "orvelctl: unknown account\n"},
      {{"read-timing", account, "--offline --during-backfill"},
       "orvelctl: --offline cannot be combined with --during-backfill\n"},
  });
}

TEST(ReadTimingStore, AProfileThatCannotBeReadFailsWithTheStoreError) {
  orvel_testing::TempDir tmp;
  FakeLink l;
  orvel_api::accounts::Account a;
  a.info.id = "g";
  a.info.kind = "google";
  orvel_api::accounts::DirectoryPage page;
  page.accounts.push_back(a);
  l.directory_page = page;
  auto store = orvel_store::Store::open(tmp.path() / "none", false);
  ASSERT_FALSE(store);
  EXPECT_EQ(outcome(google::timed_open(l, tmp.path() / "none", "g", {}, Clock::now())),
            store.error().message());
}

}  // namespace read_timing_test
}  // namespace orvelctl::engine
