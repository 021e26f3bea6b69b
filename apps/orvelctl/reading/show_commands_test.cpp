// `show THREAD --hydrate` against scripted answers and events (options, line
// forms, the order of hydrations, failures), and on a synced demonstration
// profile as the program runs it.

#include "orvelctl/reading/show_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "orvel_api/command/reading.hpp"
#include "orvel_store/store.hpp"
#include "orvelctl/command_link_testing.hpp"
#include "orvelctl/usage.hpp"

namespace orvelctl::engine {
namespace show_commands_test {

namespace cmd = orvel_api::command;
namespace list = orvel_api::list;
namespace rd = orvel_api::reader;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using testing::failed_reply;
using testing::FakeLink;
using testing::reply;

std::string outcome(const Outcome& o) {
  return o ? "" : o.error();
}

orvel_api::accounts::DirectoryPage directory_of(std::string id, std::string kind) {
  orvel_api::accounts::Account a;
  a.info.id = std::move(id);
  a.info.name = "Name";
  a.info.kind = std::move(kind);
  orvel_api::accounts::DirectoryPage d;
  d.accounts.push_back(std::move(a));
  return d;
}

rd::ReaderMessage msg(std::string id, bool loaded = true, bool unread = false, std::int64_t date = 0) {
  rd::ReaderMessage m;
  m.header.id = std::move(id);
  m.header.unread = unread;
  m.header.date = date;
  if (loaded) m.content = rd::ContentState::Loaded{};
  return m;
}

rd::ReaderPage page_of(std::vector<rd::ReaderMessage> messages, std::optional<std::string> next = std::nullopt) {
  rd::ReaderPage p;
  p.title = "Plans";
  p.total = 7;
  p.messages = std::move(messages);
  p.next = std::move(next);
  return p;
}

const list::Key kKey{"acct", "t1"};

// A link that has located "t1" in `kind`'s account and holds `pages` as the
// answers of the reader asks that follow.
FakeLink located(std::string kind, std::vector<rd::ReaderPage> pages = {}) {
  FakeLink link;
  link.directory_page = directory_of("acct", std::move(kind));
  link.answers.push_back(Answer(Answer::Located{kKey}));
  for (auto& p : pages) link.answers.push_back(Answer(Answer::Reader{std::move(p)}));
  return link;
}

// The message ids of the "message=" lines of `text`, in order.
std::vector<std::string> shown(const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("message=")) ids.push_back(line.substr(8, line.find(' ') - 8));
  return ids;
}

Outcome run(FakeLink& link, std::vector<std::string> options, std::ostream& err, bool diagnose = false) {
  return google::show(link, "t1", options, diagnose, err);
}

TEST(ShowOptions, ReadLeftToRight) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: read
    bool safe;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {{}, "", false, std::nullopt},
      {{"--safe", "--safe"}, "", true, std::nullopt},
      {{"--limit", "+2", "--safe"}, "", true, 2},
      {{"--limit", "3", "--limit", "0"}, "", false, 0},
      {{"--limit"}, "missing limit", false, std::nullopt},
      {{"--safe", "--limit"}, "missing limit", false, std::nullopt},
      {{"--limit", "x"}, "invalid digit found in string", false, std::nullopt},
      {{"--limit", ""}, "cannot parse integer from empty string", false, std::nullopt},
      {{"--limit", "18446744073709551616"}, "number too large to fit in target type", false, std::nullopt},
      {{"--limit", "-1"}, "invalid digit found in string", false, std::nullopt},
      {{"--bogus"}, "unknown show option", false, std::nullopt},
      {{"--safe", "2"}, "unknown show option", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto got = google::show_options(c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // Refused before the engine is asked anything.
      FakeLink link = located("imap");
      std::ostringstream err;
      EXPECT_EQ(outcome(run(link, c.words, err)), c.error);
      EXPECT_TRUE(link.asked.empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->safe, c.safe);
    EXPECT_EQ(got->limit, c.limit);
  }
}

TEST(ShowEmit, LineForms) {
  rd::ReaderMessage m = msg("m1");
  m.from_me = true;
  m.header.mailboxes = {"INBOX", "Work"};
  m.header.parts = {{"1", "text/plain", 12, false, true}, {"2", "application/pdf", 300, true, false}};
  orvel_api::mail::FileInfo file;
  file.name = "a.pdf";
  file.cached = true;  // the line says false whatever the file's flag
  m.header.attachments = {file};
  m.header.mime = "text/plain";
  m.header.text = "Hello\nthere \n\t ";
  rd::ReaderMessage bare = msg("m2", false);
  rd::ReaderMessage failed = msg("m3", false);
  failed.content = rd::ContentState::Failed{Fault(Fault::Offline{})};
  struct Case {
    const char* name;
    const rd::ReaderMessage& message;
    bool safe, diagnose;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole", m, false, false,
       "message=m1 state=Loaded parts=2 labels=INBOX,Work from_me=true\n"
       "part=1 mime=text/plain bytes=12 attachment=false cached=true\n"
       "part=2 mime=application/pdf bytes=300 attachment=true cached=false\n"
       "attachment=a.pdf cached=false\n"
       "display=text/plain\n"
       "Hello\nthere\n"},
      {"safe", m, true, false,
       "message=m1 state=Loaded parts=2 labels=INBOX,Work from_me=true\n"
       "part=1 mime=text/plain bytes=12 attachment=false cached=true\n"
       "part=2 mime=application/pdf bytes=300 attachment=true cached=false\n"},
      {"diagnosis", m, false, true, "loaded=true parts=2 cached=1\n"},
      {"diagnosis, safe", m, true, true, "loaded=true parts=2 cached=1\n"},
      {"nothing known", bare, false, false,
       "message=m2 state=NotLoaded parts=0 labels= from_me=false\ndisplay=\n\n"},
      {"not loaded, diagnosis", bare, false, true, "loaded=false parts=0 cached=0\n"},
      {"failed", failed, true, false,
       "message=m3 state=Failed(" + orvel_core::json::debug_text(Fault(Fault::Offline{})) +
           ") parts=0 labels= from_me=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    google::emit(out, c.message, c.safe, c.diagnose);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(Show, HeaderLines) {
  struct Case {
    std::vector<std::string> options;
    bool diagnose;
    std::string header;
  };
  const std::vector<Case> cases = {
      {{}, false, "conversation=t1 subject=Plans\n"},
      {{"--safe"}, false, "conversation=t1 members=7\n"},
      {{"--safe"}, true, "conversation_members=7\n"},
      {{}, true, "conversation_members=7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    FakeLink link = located("imap", {page_of({})});
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, c.options, err, c.diagnose)), "");
    EXPECT_EQ(link.text(), c.header);
    ASSERT_EQ(link.asked.size(), 2u);
    EXPECT_EQ(link.asked[0], cmd::Command(cmd::Locate{"t1"}));
    EXPECT_EQ(link.asked[1], cmd::Command(cmd::Reader{kKey, std::nullopt}));
    EXPECT_EQ(link.directories, 1);
  }
}

TEST(Show, LimitZeroPrintsNothing) {
  FakeLink link = located("google", {page_of({msg("m1")})});
  std::ostringstream err;
  EXPECT_EQ(outcome(run(link, {"--limit", "0"}, err)), "");
  EXPECT_EQ(link.text(), "");
  EXPECT_EQ(link.asked.size(), 1u);  // the lookup only
  EXPECT_EQ(link.directories, 1);
}

TEST(Show, PagesFollowTheirCursorUpToTheLimit) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> want;
    std::size_t readers;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c", "d"}, 2},
      {{"--limit", "+2"}, {"a", "b"}, 1},
      {{"--limit", "3"}, {"a", "b", "c"}, 2},
      {{"--limit", "9"}, {"a", "b", "c", "d"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    FakeLink link = located("imap", {page_of({msg("a"), msg("b")}, "b"), page_of({msg("c"), msg("d")})});
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, c.options, err)), "");
    EXPECT_EQ(shown(link.text()), c.want);
    // One header line only.
    EXPECT_EQ(link.text().find("conversation="), 0u);
    EXPECT_EQ(link.text().find("conversation=", 1), std::string::npos);
    ASSERT_EQ(link.asked.size(), 1 + c.readers);
    if (c.readers == 2) EXPECT_EQ(link.asked[2], cmd::Command(cmd::Reader{kKey, "b"}));
    EXPECT_TRUE(link.submitted.empty());
  }
}

TEST(Show, GmailTakesTheUnreadNewestFirstInGroupsOfThree) {
  // Six messages, two unread; loaded ones print at once.
  std::vector<rd::ReaderMessage> six = {msg("r1", true, false, 1), msg("u1", true, true, 2),
                                        msg("r2", true, false, 3), msg("r3", true, false, 4),
                                        msg("u2", true, true, 5),  msg("r4", true, false, 6)};
  {
    FakeLink link = located("google", {page_of(six)});
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, {}, err)), "");
    EXPECT_EQ(shown(link.text()), (std::vector<std::string>{"u2", "u1", "r4", "r3", "r2", "r1"}));
  }
  {
    // Another provider keeps page order.
    FakeLink link = located("imap", {page_of(six)});
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, {}, err)), "");
    EXPECT_EQ(shown(link.text()), (std::vector<std::string>{"r1", "u1", "r2", "r3", "u2", "r4"}));
  }
  {
    // The limit takes page order first, then orders what it took.
    FakeLink link = located("google", {page_of(six)});
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, {"--limit", "3"}, err)), "");
    EXPECT_EQ(shown(link.text()), (std::vector<std::string>{"u1", "r2", "r1"}));
  }
}

TEST(Show, HydratesGmailThreeAtATime) {
  // Four not loaded: a group of three, then one; answers come in any order.
  rd::ReaderPage first = page_of({msg("a", false, false, 4), msg("b", false, false, 3),
                                  msg("c", false, false, 2), msg("d", false, false, 1)});
  FakeLink link = located("google", {first});
  rd::ReaderPage loaded = page_of({msg("a"), msg("b"), msg("c"), msg("d")});
  link.events = {
      reply(101, Answer(Answer::Hydrated{})),  // b
      Event(Event::Missed{3}),                 // not an answer: dropped
      reply(99, Answer(Answer::Hydrated{})),   // another request: dropped
      reply(100, Answer(Answer::Hydrated{})),  // a
      reply(103, Answer(Answer::Reader{loaded})),
      reply(102, Answer(Answer::Hydrated{})),  // c
      reply(104, Answer(Answer::Reader{loaded})),
      reply(105, Answer(Answer::Reader{loaded})),
      reply(106, Answer(Answer::Hydrated{})),  // d
      reply(107, Answer(Answer::Reader{loaded})),
  };
  std::ostringstream err;
  EXPECT_EQ(outcome(run(link, {}, err)), "");
  EXPECT_EQ(err.str(), "");
  // b's re-read (103) came first, then a's (104), then c's (105).
  EXPECT_EQ(shown(link.text()), (std::vector<std::string>{"b", "a", "c", "d"}));
  const std::vector<cmd::Command> want = {
      cmd::Hydrate{kKey, "a"}, cmd::Hydrate{kKey, "b"}, cmd::Hydrate{kKey, "c"},
      cmd::Reader{kKey, std::nullopt}, cmd::Reader{kKey, std::nullopt}, cmd::Reader{kKey, std::nullopt},
      cmd::Hydrate{kKey, "d"}, cmd::Reader{kKey, std::nullopt}};
  EXPECT_EQ(link.submitted, want);
  EXPECT_TRUE(link.events.empty());
}

TEST(Show, OtherProvidersHydrateOneAtATimeOnTheirPage) {
  rd::ReaderPage second = page_of({msg("x", false), msg("y")});
  FakeLink link = located("imap", {page_of({}, "p2"), second});
  rd::ReaderPage loaded = page_of({msg("x"), msg("y")});
  link.events = {reply(100, Answer(Answer::Hydrated{})), reply(101, Answer(Answer::Reader{loaded}))};
  std::ostringstream err;
  EXPECT_EQ(outcome(run(link, {}, err)), "");
  EXPECT_EQ(shown(link.text()), (std::vector<std::string>{"x", "y"}));
  // The re-read asks the page of the cursor it was shown from.
  const std::vector<cmd::Command> want = {cmd::Hydrate{kKey, "x"}, cmd::Reader{kKey, "p2"}};
  EXPECT_EQ(link.submitted, want);
}

TEST(Show, FailedHydrationsAreReportedAndTheFirstEndsTheRun) {
  FakeLink link = located("imap", {page_of({msg("a", false), msg("b", false), msg("c", false)})});
  link.events = {failed_reply(100, Fault(Fault::Offline{})), failed_reply(101, Fault(Fault::Stale{})),
                 reply(102, Answer(Answer::Hydrated{})),
                 reply(103, Answer(Answer::Reader{page_of({msg("c")})}))};
  std::ostringstream err;
  EXPECT_EQ(outcome(run(link, {}, err)), Fault(Fault::Offline{}).message());
  EXPECT_EQ(err.str(), "message unavailable: " + Fault(Fault::Offline{}).message() +
                           "\nmessage unavailable: " + Fault(Fault::Stale{}).message() + "\n");
  EXPECT_EQ(shown(link.text()), std::vector<std::string>{"c"});
}

TEST(Show, FailuresEndTheRun) {
  const std::string invalid = Fault(Fault::Invalid{}).message();
  struct Case {
    const char* name;
    std::vector<FakeLink::Result> answers;  // after nothing: the lookup
    std::deque<std::optional<Event>> events;
    std::optional<std::pair<std::size_t, Fault>> refuse;
    std::string want;
    std::string out;
  };
  const auto not_loaded = Answer(Answer::Reader{page_of({msg("a", false)})});
  const auto hydrated = reply(100, Answer(Answer::Hydrated{}));
  const std::string header = "conversation=t1 subject=Plans\n";
  const std::vector<Case> cases = {
      {"lookup of another kind", {Answer(Answer::Hydrated{})}, {}, {}, "invalid lookup reply", ""},
      {"lookup failed", {orvel_core::Err(std::string("engine request timed out"))}, {}, {},
       "engine request timed out", ""},
      {"reader of another kind", {Answer(Answer::Located{kKey}), Answer(Answer::Hydrated{})}, {}, {},
       "invalid reader reply", ""},
      {"reader timed out", {Answer(Answer::Located{kKey})}, {}, {}, "engine request timed out", ""},
      {"no event before the deadline", {Answer(Answer::Located{kKey}), not_loaded}, {}, {},
       "hydration did not complete", header},
      {"the engine stopped", {Answer(Answer::Located{kKey}), not_loaded}, {Event(Event::Stopped{})}, {},
       "hydration did not complete", header},
      {"hydration refused", {Answer(Answer::Located{kKey}), not_loaded}, {}, std::pair{0, Fault(Fault::Full{})},
       Fault(Fault::Full{}).message(), header},
      {"re-read refused", {Answer(Answer::Located{kKey}), not_loaded}, {hydrated},
       std::pair{1, Fault(Fault::Closed{})}, Fault(Fault::Closed{}).message(), header},
      {"re-read failed", {Answer(Answer::Located{kKey}), not_loaded},
       {hydrated, failed_reply(101, Fault(Fault::Invalid{}))}, {}, invalid, header},
      {"re-read of another kind", {Answer(Answer::Located{kKey}), not_loaded},
       {hydrated, reply(101, Answer(Answer::Hydrated{}))}, {}, "invalid reader reply", header},
      {"message gone", {Answer(Answer::Located{kKey}), not_loaded},
       {hydrated, reply(101, Answer(Answer::Reader{page_of({msg("b")})}))}, {}, "message changed during open",
       header},
      {"re-read never answered", {Answer(Answer::Located{kKey}), not_loaded}, {hydrated}, {},
       "hydration did not complete", header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link;
    link.directory_page = directory_of("acct", "imap");
    link.answers.assign(c.answers.begin(), c.answers.end());
    link.events = c.events;
    link.refuse = c.refuse;
    std::ostringstream err;
    EXPECT_EQ(outcome(run(link, {}, err)), c.want);
    EXPECT_EQ(link.text(), c.out);
    EXPECT_EQ(err.str(), "");
  }
  // A directory that cannot be read fails before any page.
  FakeLink link = located("imap");
  link.directory_page.reset();
  std::ostringstream err;
  EXPECT_EQ(outcome(run(link, {}, err)), "invalid directory reply");
  EXPECT_EQ(link.asked.size(), 1u);
}

using SyncedDemo = testing::SyncedDemo;

TEST_F(SyncedDemo, ShowReadsAConversationThroughTheEngine) {
  std::string conversation;
  std::uint64_t members = 0;
  {
    auto store = orvel_store::Store::open(dir(), false);
    ASSERT_TRUE(store) << store.error().message();
    auto rows = store->connection().query_rows<std::string, std::uint64_t>(
        "SELECT conversation, count(*) FROM entries GROUP BY a, conversation "
        "ORDER BY count(*) DESC, conversation LIMIT 1");
    ASSERT_TRUE(rows && !rows->empty());
    std::tie(conversation, members) = rows->front();
  }
  auto whole = testing::main_with(dir(), {"show", conversation, "--hydrate"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  EXPECT_TRUE(whole.out.starts_with("conversation=" + conversation + " subject=")) << whole.out;
  EXPECT_EQ(shown(whole.out).size(), members) << whole.out;
  EXPECT_NE(whole.out.find("\ndisplay="), std::string::npos) << whole.out;

  auto safe = testing::main_with(dir(), {"show", conversation, "--hydrate", "--safe", "--limit", "+1"});
  ASSERT_EQ(safe.code, 0) << safe.err;
  EXPECT_TRUE(safe.out.starts_with("conversation=" + conversation + " members=" + std::to_string(members) + "\n"))
      << safe.out;
  EXPECT_EQ(shown(safe.out).size(), 1u) << safe.out;
  EXPECT_EQ(safe.out.find("display="), std::string::npos) << safe.out;

  auto diagnosed = testing::main_with(dir(), {"show", conversation, "--hydrate", "--diagnose-http"});
  ASSERT_EQ(diagnosed.code, 0) << diagnosed.err;
  EXPECT_TRUE(diagnosed.out.starts_with("conversation_members=" + std::to_string(members) + "\nloaded="))
      << diagnosed.out;

  auto none = testing::main_with(dir(), {"show", conversation, "--hydrate", "--limit", "0"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");

  testing::expect_refused(dir(), {
      {{"show", conversation, "--hydrate", "--limit"}, "orvelctl: missing limit\n"},
      {{"show", conversation, "--hydrate", "--limit", "x"}, "orvelctl: invalid digit found in string\n"},
      {{"show", conversation, "--hydrate", "--bogus"}, "orvelctl: unknown show option\n"},
  });
  auto unknown = testing::main_with(dir(), {"show", "no-such-conversation", "--hydrate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(unknown.err.empty());
}

}  // namespace show_commands_test
}  // namespace orvelctl::engine
