// The reader timing and reader checks against scripted answers and events
// (every request, line form and failure), and on a synced demonstration
// profile as the program runs them.

#include "orvelctl/measure/timing_commands.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "orvel_api/command/reading.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace timing_commands_test {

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
using testing::main_with;
using testing::reply;
using testing::words_of;

const std::string kUsageText(kUsage);

std::string outcome(const Outcome& o) {
  return o ? "" : o.error();
}

std::string masked(const std::string& text) {
  static const std::regex figure("(_ms|ms)=[0-9]+");
  return std::regex_replace(text, figure, "$1=#");
}

orvel_api::accounts::Account account(std::string id, std::string name, std::string kind) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = std::move(name);
  a.info.kind = std::move(kind);
  return a;
}

orvel_api::accounts::DirectoryPage directory(std::vector<orvel_api::accounts::Account> accounts,
                                             std::uint64_t revision = 0) {
  orvel_api::accounts::DirectoryPage d;
  d.accounts = std::move(accounts);
  d.revision = revision;
  return d;
}

rd::ReaderMessage msg(std::string id) {
  rd::ReaderMessage m;
  m.header.id = std::move(id);
  return m;
}

rd::ReaderPage reader_page(std::vector<std::string> ids, std::optional<std::string> earlier = std::nullopt) {
  rd::ReaderPage p;
  for (auto& id : ids) p.messages.push_back(msg(std::move(id)));
  p.earlier = std::move(earlier);
  return p;
}

// A scripted link whose directory changes from poll to poll and which notes,
// at each wait, how many submissions were made and replies handed out.
class PollLink final : public Link {
 public:
  FakeLink inner;
  std::deque<orvel_api::accounts::DirectoryPage> pages;  // the last one stays
  std::vector<std::size_t> submitted_at_wait;
  std::vector<std::size_t> replies_at_wait;
  std::size_t replies = 0;

  Asked ask_id(cmd::Command c) override { return inner.ask_id(std::move(c)); }
  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() override {
    ++inner.directories;
    auto page = pages.front();
    if (pages.size() > 1) pages.pop_front();
    return page;
  }
  orvel_core::Result<std::uint64_t, Fault> submit(cmd::Command c) override { return inner.submit(std::move(c)); }
  std::optional<Event> next(Instant deadline) override {
    submitted_at_wait.push_back(inner.submitted.size());
    replies_at_wait.push_back(replies);
    auto e = inner.next(deadline);
    if (e && e->is_reply()) ++replies;
    return e;
  }
  std::ostream& out() override { return inner.out(); }
};

TEST(TimingLines, HydrateAndPrefetch) {
  EXPECT_EQ(hydrate_line(0, {}, 0, 0),
            "hydrate asked=0 answered=0 failed=0 first_ms=0 median_ms=0 last_ms=0 start_epoch_ms=0");
  EXPECT_EQ(hydrate_line(3, {7}, 1, 12), "hydrate asked=3 answered=1 failed=1 first_ms=7 median_ms=7 last_ms=7 start_epoch_ms=12");
  // Four results: the middle one is the third.
  EXPECT_EQ(hydrate_line(4, {1, 2, 3, 4}, 0, 5),
            "hydrate asked=4 answered=4 failed=0 first_ms=1 median_ms=3 last_ms=4 start_epoch_ms=5");
  orvel_api::accounts::PrefetchStatus p{NetworkPath::Unmetered, 5, 4, 3, 2048, false, true};
  EXPECT_EQ(prefetch_line(p), "path=Unmetered ready=4 targets=5 cached_snippets=3 bytes=2048 capped=true");
  p.path = NetworkPath::Metered;
  p.capped = false;
  EXPECT_EQ(prefetch_line(p), "path=Metered ready=4 targets=5 cached_snippets=3 bytes=2048 capped=false");

  const auto d = directory({account("a1", "Work", "imap"), account("a2", "a1", "google")});
  EXPECT_EQ(find_account(d, "Work")->info.id, "a1");
  // Directory order decides between a name and an id.
  EXPECT_EQ(find_account(d, "a1")->info.id, "a1");
  EXPECT_EQ(find_account(d, "a2")->info.id, "a2");
  EXPECT_EQ(find_account(d, "work"), nullptr);
}

const list::Key kKey{"a1", "conv"};

TEST(EarlierTimingCommand, PagesBackThenHydrates) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<FakeLink::Result> answers;
    std::deque<std::optional<Event>> events;
    std::string outcome;
    std::string text;
    std::vector<std::string> hydrated;  // message ids submitted, in order
  };
  const Answer tail = Answer::Reader{reader_page({"m4", "m5"}, "m4")};
  const Answer three = Answer::Reader{reader_page({"m1", "m2", "m3"})};
  const std::vector<Case> cases = {
      {"last message first",
       words_of({"earlier-timing", "Work", "conv"}),
       {tail, three},
       {reply(100, Answer(Answer::Hydrated{})), reply(7, Answer(Answer::Hydrated{})),
        Event(Event::Missed{2}), failed_reply(102, Fault(Fault::Offline{})), reply(101, Answer(Answer::NoChange{}))},
       "",
       "earlier page messages=3 ms=#\n"
       "hydrate asked=3 answered=3 failed=1 first_ms=# median_ms=# last_ms=# start_epoch_ms=#\n",
       {"m3", "m2", "m1"}},
      {"a count of two", words_of({"earlier-timing", "a1", "conv", "--count", "2"}), {tail, three},
       {reply(101, Answer(Answer::Hydrated{})), reply(100, Answer(Answer::Hydrated{}))}, "",
       "earlier page messages=3 ms=#\n"
       "hydrate asked=2 answered=2 failed=0 first_ms=# median_ms=# last_ms=# start_epoch_ms=#\n",
       {"m3", "m2"}},
      {"a count without value", words_of({"earlier-timing", "a1", "conv", "--count"}), {tail, three},
       {reply(100, Answer(Answer::Hydrated{}))}, "",
       "earlier page messages=3 ms=#\n"
       "hydrate asked=3 answered=1 failed=0 first_ms=# median_ms=# last_ms=# start_epoch_ms=#\n",
       {"m3", "m2", "m1"}},
      {"no bodies", words_of({"earlier-timing", "a1", "conv", "--count", "0"}), {tail, three}, {}, "",
       "earlier page messages=3 ms=#\n"
       "hydrate asked=0 answered=0 failed=0 first_ms=# median_ms=# last_ms=# start_epoch_ms=#\n",
       {}},
      {"unknown account", words_of({"earlier-timing", "work", "conv"}), {}, {}, "unknown account", "", {}},
      {"bad count", words_of({"earlier-timing", "a1", "conv", "--count", "x"}), {}, {},
       "invalid digit found in string", "", {}},
      {"only one page", words_of({"earlier-timing", "a1", "conv"}), {Answer(Answer::Reader{reader_page({"m1"})})},
       {}, "no earlier messages", "", {}},
      {"tail of another kind", words_of({"earlier-timing", "a1", "conv"}), {Answer(Answer::NoChange{})}, {},
       "invalid reader reply", "", {}},
      {"earlier of another kind", words_of({"earlier-timing", "a1", "conv"}), {tail, Answer(Answer::Hydrated{})},
       {}, "invalid reader reply", "", {}},
      {"earlier timed out", words_of({"earlier-timing", "a1", "conv"}), {tail}, {}, "engine request timed out", "",
       {}},
      {"too few words", words_of({"earlier-timing", "a1"}), {}, {}, kUsageText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.directory_page = directory({account("a1", "Work", "synthetic")});
    link.answers.assign(c.answers.begin(), c.answers.end());
    link.events = c.events;
    EXPECT_EQ(outcome(earlier_timing(link, c.words)), c.outcome);
    EXPECT_EQ(masked(link.text()), c.text);
    std::vector<std::string> hydrated;
    for (const auto& s : link.submitted) {
      const auto& h = std::get<cmd::Hydrate>(s.v);
      EXPECT_EQ(h.key, kKey);
      hydrated.push_back(h.message);
    }
    EXPECT_EQ(hydrated, c.hydrated);
    if (c.answers.size() >= 2) {
      ASSERT_GE(link.asked.size(), 2u);
      EXPECT_EQ(link.asked[0], cmd::Command(cmd::ReaderTail{kKey}));
      EXPECT_EQ(link.asked[1], cmd::Command(cmd::ReaderEarlier{kKey, "m4"}));
    }
  }
  // With no results the three times are 0 (the mask above hides them).
  FakeLink none;
  none.directory_page = directory({account("a1", "Work", "synthetic")});
  none.answers = {tail, three};
  ASSERT_TRUE(earlier_timing(none, words_of({"earlier-timing", "a1", "conv", "--count", "0"})));
  EXPECT_NE(none.text().find(" failed=0 first_ms=0 median_ms=0 last_ms=0 start_epoch_ms="), std::string::npos)
      << none.text();
}

TEST(EarlierTimingCommand, NeverMoreThanEightOutstanding) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("m" + std::to_string(i));
  PollLink link;
  link.pages = {directory({account("a1", "Work", "synthetic")})};
  link.inner.answers = {Answer(Answer::Reader{reader_page({"x"}, "x")}), Answer(Answer::Reader{reader_page(ids)})};
  for (std::uint64_t id = 100; id < 130; ++id) link.inner.events.push_back(reply(id, Answer(Answer::Hydrated{})));
  ASSERT_TRUE(earlier_timing(link, words_of({"earlier-timing", "a1", "conv", "--count", "30"})));
  ASSERT_EQ(link.inner.submitted.size(), 30u);
  ASSERT_FALSE(link.submitted_at_wait.empty());
  // The ninth goes out only once a reply has been read.
  EXPECT_EQ(link.submitted_at_wait.front(), 8u);
  for (std::size_t i = 0; i < link.submitted_at_wait.size(); ++i)
    EXPECT_LE(link.submitted_at_wait[i] - link.replies_at_wait[i], kHydrationWindow) << i;
  EXPECT_NE(masked(link.inner.text()).find("hydrate asked=30 answered=30 failed=0 "), std::string::npos);
  // The last message of the page goes first.
  EXPECT_EQ(std::get<cmd::Hydrate>(link.inner.submitted.front().v).message, "m29");
}

TEST(EarlierTimingCommand, DuringBackfill) {
  const Answer tail = Answer::Reader{reader_page({"m2"}, "m2")};
  const Answer earlier = Answer::Reader{reader_page({"m1"})};
  auto notice = [](std::string account, bool committed) {
    Notice::Account a;
    a.account = std::move(account);
    if (committed) a.delta.last_commit = orvel_api::answer::Delta::Commit{};
    return Event(Event::Notice{Notice{a}});
  };
  struct Case {
    const char* name;
    std::deque<std::optional<Event>> events;
    std::optional<std::pair<std::size_t, Fault>> refuse;
    std::string outcome;
    std::string text;
  };
  const std::string ran = "backfill running\nearlier page messages=1 ms=#\n"
                          "hydrate asked=1 answered=1 failed=0 first_ms=# median_ms=# last_ms=# start_epoch_ms=#\n";
  const std::vector<Case> cases = {
      {"a commit of this account",
       {notice("a2", true), notice("a1", false), reply(3, Answer(Answer::Synced{})), notice("a1", true),
        reply(101, Answer(Answer::Hydrated{}))},
       std::nullopt, "", ran},
      {"the sync's answer", {reply(100, Answer(Answer::NoChange{})), reply(101, Answer(Answer::Hydrated{}))},
       std::nullopt, "", ran},
      {"the sync failed", {failed_reply(100, Fault(Fault::Offline{}))}, std::nullopt, Fault(Fault::Offline{}).message(),
       ""},
      {"nothing came", {notice("a1", false)}, std::nullopt, "backfill did not start", ""},
      {"the engine stopped", {Event(Event::Stopped{})}, std::nullopt, "backfill did not start", ""},
      {"refused", {}, std::pair<std::size_t, Fault>{0, Fault(Fault::Full{})}, Fault(Fault::Full{}).message(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.directory_page = directory({account("a1", "Work", "synthetic")});
    link.answers = {tail, earlier};
    link.events = c.events;
    link.refuse = c.refuse;
    EXPECT_EQ(outcome(earlier_timing(link, words_of({"earlier-timing", "Work", "conv", "--during-backfill"}))),
              c.outcome);
    EXPECT_EQ(masked(link.text()), c.text);
    ASSERT_FALSE(link.submitted.empty());
    EXPECT_EQ(link.submitted[0], cmd::Command(cmd::Sync{"a1"}));
  }
}

TEST(PreviewTimingCommand, WaitsForTheLaneToRest) {
  auto imap = [](std::string kind, bool active) {
    auto a = account("i1", "Mail", std::move(kind));
    a.prefetch = {NetworkPath::Unmetered, 6, 6, 4, 900, active, false};
    return a;
  };
  const cmd::Command visible = cmd::VisibleScope{"i1", "@inboxes"};
  const cmd::Command unmetered = cmd::NetworkChanged{NetworkPath::Unmetered};
  const cmd::Command metered = cmd::NetworkChanged{NetworkPath::Metered};
  const std::string line = "path=Unmetered ready=6 targets=6 cached_snippets=4 bytes=900 capped=false\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::deque<orvel_api::accounts::DirectoryPage> pages;
    std::deque<std::optional<Event>> events;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
    int directories;
  };
  const std::vector<Case> cases = {
      {"at rest at once", words_of({"preview-timing", "i1"}), {directory({imap("imap", false)})}, {}, "", line,
       {visible, unmetered}, 2},
      {"cancelled", words_of({"preview-timing", "i1", "--cancel"}), {directory({imap("microsoft", false)})}, {}, "",
       line, {visible, unmetered, metered}, 2},
      {"rests after a while", words_of({"preview-timing", "i1"}),
       {directory({imap("imap", true)}), directory({imap("imap", true)}), directory({imap("imap", true)}),
        directory({imap("imap", false)})},
       {Event(Event::Missed{1}), Event(Event::Ready{})}, "", line, {visible, unmetered}, 4},
      {"a Google account", words_of({"preview-timing", "i1", "--bogus"}), {directory({imap("google", false)})}, {},
       "expected an IMAP account id", "", {}, 1},
      {"no such account", words_of({"preview-timing", "Mail"}), {directory({imap("imap", false)})}, {},
       "expected an IMAP account id", "", {}, 1},
      {"other words", words_of({"preview-timing", "i1", "--cancel", "extra"}), {directory({imap("imap", false)})}, {},
       "expected --cancel or no options", "", {}, 1},
      {"never rests", words_of({"preview-timing", "i1"}), {directory({imap("imap", true)})},
       {Event(Event::Missed{1})}, "preview lane timed out", "", {visible, unmetered}, 3},
      {"the engine stopped", words_of({"preview-timing", "i1"}), {directory({imap("imap", true)})},
       {Event(Event::Stopped{})}, "preview lane timed out", "", {visible, unmetered}, 2},
      {"the account went", words_of({"preview-timing", "i1"}),
       {directory({imap("imap", true)}), directory({imap("imap", true)}), directory({})},
       {Event(Event::Missed{1})}, "account disappeared", "", {visible, unmetered}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollLink link;
    link.pages = c.pages;
    for (std::size_t i = 0; i < 3; ++i) link.inner.answers.push_back(Answer(Answer::Configured{}));
    link.inner.events = c.events;
    EXPECT_EQ(outcome(preview_timing(link, c.words)), c.outcome);
    EXPECT_EQ(link.inner.text(), c.text);
    EXPECT_EQ(link.inner.asked, c.asked);
    EXPECT_EQ(link.inner.directories, c.directories);
  }
}

Answer opened(std::uint64_t ready, std::uint64_t failed, std::uint64_t total) {
  rd::ReaderPage p;
  p.ready = ready;
  p.failed = failed;
  p.total = total;
  return Answer::Opened{std::move(p), std::nullopt};
}
Answer read_page(std::uint64_t ready, std::uint64_t failed, std::uint64_t total) {
  rd::ReaderPage p;
  p.ready = ready;
  p.failed = failed;
  p.total = total;
  return Answer::Reader{std::move(p)};
}

TEST(ReadCloseCheckCommand, OnlyTheCurrentOpenCloses) {
  const list::Key key{"acc", "conv"};
  const cmd::Command open = cmd::Open{key, default_query(orvel_core::views::PresetId::Column), 41};
  const cmd::Command reread = cmd::Reader{key, std::nullopt};
  auto close = [](std::uint64_t id) { return cmd::Command(cmd::CloseReaderFor{id}); };
  const Answer no = Answer::NoChange{};
  const Answer yes = Answer::Configured{};
  Notice::Changed changed;
  changed.reader = true;
  Notice::Changed list_only;
  list_only.list = true;
  const std::string line =
      "same_key=true stale_close_ignored=true readable=3 total=3 matched_close=true repeated_close_ignored=true\n";
  struct Case {
    const char* name;
    std::vector<FakeLink::Result> answers;
    std::deque<std::optional<Event>> events;
    std::string outcome;
    std::string text;
    std::vector<cmd::Command> asked;
  };
  const std::vector<Case> cases = {
      {"ready at the second open", {no, opened(3, 0, 3), no, yes, no}, {}, "", line,
       {open, open, close(1), close(2), close(2)}},
      {"ready after two re-reads",
       {opened(0, 0, 0), opened(1, 0, 3), no, read_page(2, 0, 3), read_page(3, 0, 3), yes, no},
       {Event(Event::Notice{Notice{list_only}}), Event(Event::Notice{Notice{changed}}), Event(Event::Ready{}),
        Event(Event::Missed{4})},
       "", line, {open, open, close(1), reread, reread, close(2), close(2)}},
      {"second open of another kind", {opened(3, 0, 3), no}, {}, "invalid open reply", "", {open, open}},
      {"stale close taken", {no, opened(3, 0, 3), yes}, {}, "stale close accepted", "", {open, open, close(1)}},
      {"members failed", {no, opened(3, 2, 5), no}, {}, "member unavailable", "", {open, open, close(1)}},
      {"never ready", {no, opened(1, 0, 3), no}, {Event(Event::Notice{Notice{list_only}})}, "new open did not finish",
       "", {open, open, close(1)}},
      {"the engine stopped", {no, opened(1, 0, 3), no}, {Event(Event::Stopped{})}, "new open did not finish", "",
       {open, open, close(1)}},
      {"re-read of another kind", {no, opened(1, 0, 3), no, no}, {Event(Event::Missed{1})}, "invalid reader reply",
       "", {open, open, close(1), reread}},
      {"matched close not taken", {no, opened(3, 0, 3), no, no}, {}, "close did not consume the current open", "",
       {open, open, close(1), close(2)}},
      {"repeated close taken", {no, opened(3, 0, 3), no, yes, yes}, {}, "close did not consume the current open",
       "", {open, open, close(1), close(2), close(2)}},
      {"an open failed", {orvel_core::Err(Fault(Fault::Stale{}).message())}, {}, Fault(Fault::Stale{}).message(), "",
       {open}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.directory_page = directory({}, 41);
    link.answers.assign(c.answers.begin(), c.answers.end());
    link.events = c.events;
    EXPECT_EQ(outcome(read_close_check(link, words_of({"read-close-check", "acc", "conv"}))), c.outcome);
    EXPECT_EQ(link.text(), c.text);
    EXPECT_EQ(link.asked, c.asked);
  }
  // The first open moved the revision (it marked the conversation read): the
  // second carries the newer one.
  PollLink moved;
  moved.pages = {directory({}, 41), directory({}, 42)};
  moved.inner.answers = {no, opened(3, 0, 3), no, yes, no};
  ASSERT_TRUE(read_close_check(moved, words_of({"read-close-check", "acc", "conv"})));
  ASSERT_EQ(moved.inner.asked.size(), 5u);
  EXPECT_EQ(moved.inner.asked[0], open);
  EXPECT_EQ(moved.inner.asked[1],
            cmd::Command(cmd::Open{key, default_query(orvel_core::views::PresetId::Column), 42}));
  EXPECT_EQ(moved.inner.directories, 2);
}

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, TimingChecksRunOnTheEngine) {
  std::string account, conversation;
  std::vector<std::tuple<std::string, std::string>> checked;
  {
    auto store = orvel_store::Store::open(dir(), true);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string, std::string>(
        "SELECT e.a, e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
        "JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE c.role='inbox' "
        "GROUP BY e.a, e.conversation ORDER BY count(*) DESC, e.a, e.conversation LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(account, conversation) = rows->front();
    // An unread one as well: the first open marks it read, which moves the
    // revision between the two opens.
    auto unread = store->connection().query_rows<std::string, std::string>(
        "SELECT e.a, e.conversation FROM entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) "
        "JOIN collections c ON (c.a,c.id)=(m.a,m.box) WHERE c.role='inbox' AND e.unread=1 "
        "AND (e.a,e.conversation)!=(?1,?2) ORDER BY e.date_ms DESC, e.a, e.conversation LIMIT 1",
        account, conversation);
    ASSERT_TRUE(unread && !unread->empty());
    checked.push_back(unread->front());
  }
  checked.emplace_back(account, conversation);

  for (const auto& [a, c] : checked) {
    SCOPED_TRACE(c);
    auto closed = main_with(dir(), {"read-close-check", a, c});
    ASSERT_EQ(closed.code, 0) << closed.err;
    EXPECT_TRUE(std::regex_match(closed.out,
                                 std::regex("same_key=true stale_close_ignored=true readable=([0-9]+) total=\\1 "
                                            "matched_close=true repeated_close_ignored=true\n")))
        << closed.out;
  }

  const std::string usage = "orvelctl: " + kUsageText + "\n";
  const std::vector<testing::Refused> bad = {
      // The demonstration account is not an IMAP account.
      {{"preview-timing", account}, "orvelctl: expected an IMAP account id\n"},
      {{"earlier-timing", "nobody", conversation}, "orvelctl: unknown account\n"},
      {{"earlier-timing", account}, usage},
      {{"earlier-timing", account, conversation, "--count", "-2"}, "orvelctl: invalid digit found in string\n"},
      {{"read-close-check", account}, usage},
  };
  testing::expect_refused(dir(), bad);
}

}  // namespace timing_commands_test
}  // namespace orvelctl::engine
