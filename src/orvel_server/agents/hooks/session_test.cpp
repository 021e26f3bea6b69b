// The hooks session over a scripted engine: the first look, matching new
// mail against the hooks, and starting due firings with programs the test
// writes.

#include "orvel_server/agents/hooks/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::hooks {
namespace {

namespace json = orvel_core::json;
namespace fs = std::filesystem;
namespace command = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::list::Arrival;
using orvel_api::list::Key;

constexpr std::int64_t kNow = 1'769'846'709'000;

Arrival arrival(std::int64_t seq, std::string conversation, std::string message,
                std::optional<std::string> address = "ann@example.com") {
  Arrival a;
  a.seq = seq;
  a.key = Key("acct", std::move(conversation));
  a.message = std::move(message);
  a.from = "Ann";
  a.address = std::move(address);
  a.subject = "Subject";
  a.preview = "Preview";
  a.arrived_ms = kNow - 1000;
  return a;
}

// An engine that answers each command from the test's tables and keeps
// the commands it was asked.
struct Engine {
  std::vector<Arrival> feed;
  std::int64_t last = 0;
  std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> readers;  // conversation
  std::set<std::string> broken_readers;
  std::vector<std::pair<std::string, std::string>> boxes;
  std::map<std::string, std::vector<std::vector<std::string>>> searches;  // text: pages of conversation ids
  std::map<std::string, std::string> categories;
  bool morvane = false;
  std::vector<std::string> asked;

  Asked answer(const command::Command& c) {
    using orvel_api::fault::Fault;
    if (const auto* n = std::get_if<command::NewMail>(&c.v)) {
      asked.push_back("NewMail " + std::to_string(n->after) + " " + std::to_string(n->limit));
      orvel_api::list::ArrivalPage page;
      page.last = last;
      for (const auto& a : feed)
        if (a.seq > n->after && page.items.size() < n->limit) page.items.push_back(a);
      return Answer(Answer::Arrivals{page});
    }
    if (const auto* r = std::get_if<command::ReaderTail>(&c.v)) {
      asked.push_back("ReaderTail " + r->key.id);
      if (broken_readers.contains(r->key.id)) return orvel_core::Err(Fault(Fault::Storage{}));
      orvel_api::reader::ReaderPage page;
      page.key = r->key;
      for (const auto& [id, mailboxes] : readers[r->key.id]) {
        orvel_api::reader::ReaderMessage m;
        m.header.id = id;
        m.header.mailboxes = mailboxes;
        page.messages.push_back(m);
      }
      return Answer(Answer::Reader{page});
    }
    if (std::get_if<command::Directory>(&c.v)) {
      asked.push_back("Directory");
      orvel_api::accounts::DirectoryPage page;
      for (const auto& [id, name] : boxes) {
        orvel_api::mail::BoxInfo box;
        box.id = id;
        box.name = name;
        page.boxes.push_back(box);
      }
      return Answer(Answer::Directory{page});
    }
    if (const auto* s = std::get_if<command::SearchMail>(&c.v)) {
      asked.push_back("SearchMail " + s->text + " " + s->scope + " " + std::to_string(s->limit) + " " +
                      s->after.value_or("-"));
      const auto& pages = searches[s->text];
      const std::size_t index = s->after ? std::stoul(*s->after) : 0;
      orvel_api::list::SearchPage page;
      if (index < pages.size())
        for (const auto& id : pages[index]) {
          orvel_api::list::SearchHit hit;
          hit.row.key = Key("acct", id);
          page.hits.push_back(hit);
        }
      if (index + 1 < pages.size()) page.next = std::to_string(index + 1);
      return Answer(Answer::SearchPage{page});
    }
    if (const auto* s = std::get_if<command::Summaries>(&c.v)) {
      asked.push_back("Summaries " + s->scope + " " + s->keys.at(0).id);
      std::vector<orvel_api::list::Summary> rows;
      if (auto found = categories.find(s->keys.at(0).id); found != categories.end()) {
        orvel_api::list::Summary row;
        row.key = s->keys.at(0);
        row.facts.category = found->second;
        rows.push_back(row);
      }
      return Answer(Answer::Summaries{rows});
    }
    if (std::get_if<command::MorvaneStatus>(&c.v)) {
      asked.push_back("MorvaneStatus");
      orvel_api::answer::Morvane state;
      state.on = morvane;
      return Answer(Answer::Morvane{state});
    }
    return orvel_core::Err(Fault(Fault::Invalid{}));
  }
};

boost::asio::awaitable<Asked> engine_answer(std::shared_ptr<Engine> engine, command::Command c) {
  co_return engine->answer(c);
}

struct SessionRig {
  orvel_testing::TempDir dir{"hooks-session"};
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<orvel_core::task::Runtime> rt = std::move(*orvel_core::task::Runtime::build({}));
  std::unique_ptr<Session> session;
  std::int64_t now = kNow;
  bool hold = false;

  void hooks(std::string_view text) { std::ofstream(dir.path() / "hooks.json") << text; }

  void open() {
    auto engine_ref = engine;
    Ask ask = [engine_ref](command::Command c) { return engine_answer(engine_ref, std::move(c)); };
    session = Session::open(dir.path(), std::move(ask), now);
    // Held runs: each reading of the clock is a step earlier, so that the
    // firings a turn adds are not yet due in that turn.
    session->now = [this] { return hold ? now-- : now; };
  }

  void tick() {
    auto turn = rt->spawn(session->tick());
    (void)turn.blocking_join();
  }
  void finish_runs() {
    for (auto& task : session->running()) (void)task.blocking_join();
  }

  Log log() {
    auto held = session->logs()->lock();
    return held.log;
  }
  std::vector<std::string> pairs() {
    std::vector<std::string> out;
    for (const auto& f : log().firings) out.push_back(f.hook + "/" + f.message + "/" + std::string(state_name(f.state)));
    return out;
  }

  // A program that notes its run key and its standard input.
  std::string noting_program() {
    const fs::path p = dir.path() / "note.sh";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$ORVEL_RUN_KEY\" >> \"$0.keys\"\ncat >> \"$0.inputs\"\necho noted\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(HooksSession, FirstLookSkipsEarlierMail) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[{"name":"All","run":{"command":["/bin/true"]}}]})");
  rig.engine->feed = {arrival(7, "c1", "m1")};
  rig.engine->last = 7;
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.engine->asked, (std::vector<std::string>{"NewMail 0 1"}));
  EXPECT_EQ(rig.log().after, 7);
  EXPECT_TRUE(rig.log().firings.empty());
  rig.tick();
  EXPECT_TRUE(rig.log().firings.empty());

  SessionRig empty;
  empty.open();
  empty.tick();
  EXPECT_EQ(empty.log().after, 0);
}

TEST(HooksSession, FeedThatShrankMovesThePositionDown) {
  SessionRig rig;
  std::ofstream(rig.dir.path() / "hooks-log.json") << R"({"after":50,"firings":[]})";
  rig.engine->last = 20;
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.log().after, 20);
  rig.engine->last = 30;
  rig.tick();
  EXPECT_EQ(rig.log().after, 20);
}

TEST(HooksSession, NewMailMatchesHooksInFileOrder) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[
    {"name":"All","run":{"command":["/bin/true"]}},
    {"name":"Off","run":{"command":["/bin/true"]},"off":true},
    {"name":"Domain","when":{"from":"@Example.com"},"run":{"command":["/bin/true"]}},
    {"name":"Bob","when":{"from":"bob@example.com"},"run":{"command":["/bin/true"]}}]})");
  std::ofstream(rig.dir.path() / "hooks-log.json") << R"({"after":3,"firings":[]})";
  rig.engine->feed = {arrival(3, "c0", "m0"), arrival(4, "c1", "m1"), arrival(5, "c2", "m2", std::nullopt)};
  rig.engine->last = 5;
  rig.hold = true;
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.engine->asked, (std::vector<std::string>{"NewMail 3 100"}));
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"All/m1/retrying", "Domain/m1/retrying", "All/m2/retrying"}));
  EXPECT_EQ(rig.log().after, 5);
  const Log log = rig.log();
  const Firing& f = log.firings[0];
  EXPECT_EQ(f.conversation, "c1");
  EXPECT_EQ(f.account, "acct");
  EXPECT_EQ(f.at_ms, kNow);
  EXPECT_EQ(f.next_ms, kNow);
  EXPECT_EQ(f.tries, 0u);
  EXPECT_EQ(f.address, "ann@example.com");
  EXPECT_EQ(json::to_text(payload(f)),
            R"({"hook":"All","message":{"account":"acct","address":"ann@example.com","arrived":"2026-01-31T08:05:08Z",)"
            R"("conversation":"c1","from":"Ann","message":"m1","preview":"Preview","subject":"Subject"}})");
}

TEST(HooksSession, LabelSearchAndImportance) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[
    {"name":"Label","when":{"label":"  receipts "},"run":{"command":["/bin/true"]}},
    {"name":"ById","when":{"label":" box-9 "},"run":{"command":["/bin/true"]}},
    {"name":"Search","when":{"search":"invoice "},"run":{"command":["/bin/true"]}},
    {"name":"Important","when":{"important":true},"run":{"command":["/bin/true"]}},
    {"name":"Other","when":{"important":false},"run":{"command":["/bin/true"]}}]})");
  std::ofstream(rig.dir.path() / "hooks-log.json") << R"({"after":0,"firings":[]})";
  rig.engine->feed = {arrival(1, "c1", "m1"), arrival(2, "c1", "m2"), arrival(3, "c2", "m3"), arrival(4, "c3", "m4")};
  rig.engine->last = 4;
  rig.engine->readers["c1"] = {{"m1", {"box-1"}}, {"m2", {"box-9"}}};
  rig.engine->readers["c2"] = {{"m3", {"box-1", "box-2"}}};
  rig.engine->boxes = {{"box-1", "Receipts"}, {"box-2", "Inbox"}, {"box-9", "Nine"}};
  rig.engine->searches["invoice "] = {{"c9"}, {"c2"}};
  rig.engine->categories["c1"] = "People";
  rig.engine->categories["c2"] = "people";
  rig.hold = true;
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{
                             "Label/m1/retrying", "Important/m1/retrying",
                             "ById/m2/retrying", "Important/m2/retrying",
                             "Label/m3/retrying", "Search/m3/retrying", "Other/m3/retrying",
                             "Other/m4/retrying"}));
  // Each lookup once per batch: one reader page per conversation run, the
  // directory once, the search once over its pages, one category per
  // conversation.
  EXPECT_EQ(rig.engine->asked,
            (std::vector<std::string>{"NewMail 0 100", "ReaderTail c1", "Directory", "SearchMail invoice  @everywhere 50 -",
                                      "SearchMail invoice  @everywhere 50 1", "Summaries @inboxes c1", "ReaderTail c2",
                                      "Summaries @inboxes c2", "ReaderTail c3", "Summaries @inboxes c3"}));
}

TEST(HooksSession, FailedLookupStopsTheBatchThere) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[{"name":"Label","when":{"label":"Receipts"},"run":{"command":["/bin/true"]}},
    {"name":"All","run":{"command":["/bin/true"]}}]})");
  std::ofstream(rig.dir.path() / "hooks-log.json") << R"({"after":0,"firings":[]})";
  rig.engine->feed = {arrival(1, "c1", "m1"), arrival(2, "c1", "m2"), arrival(3, "c2", "m3"), arrival(4, "c3", "m4")};
  rig.engine->last = 4;
  rig.engine->readers["c1"] = {{"m1", {"box-1"}}};
  rig.engine->boxes = {{"box-1", "receipts"}};
  rig.engine->broken_readers = {"c2"};
  rig.hold = true;
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Label/m1/retrying", "All/m1/retrying", "All/m2/retrying"}));
  EXPECT_EQ(rig.log().after, 2);
  rig.engine->broken_readers.clear();
  rig.tick();
  EXPECT_EQ(rig.log().after, 4);
  EXPECT_EQ(rig.log().firings.size(), 5u);
}

TEST(HooksSession, DueFiringsRunOnceWithTheirKeyAndPayload) {
  SessionRig rig;
  const std::string program = rig.noting_program();
  rig.hooks(R"({"hooks":[{"name":"Note","run":{"command":[")" + program + R"("]}},
    {"name":"Also","run":{"command":[")" + program + R"("]}}]})");
  std::ofstream(rig.dir.path() / "hooks-log.json") << R"({"after":0,"firings":[]})";
  rig.engine->feed = {arrival(1, "c1", "m1")};
  rig.engine->last = 1;
  rig.open();
  rig.tick();
  rig.finish_runs();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Note/m1/done", "Also/m1/done"}));
  EXPECT_EQ(rig.log().firings[0].result, "Ran: noted");
  EXPECT_EQ(rig.log().firings[0].tries, 1u);
  // The two runs go at once, in either order.
  const std::string keys = rig.read("note.sh.keys");
  EXPECT_TRUE(keys == "Note|m1\nAlso|m1\n" || keys == "Also|m1\nNote|m1\n") << keys;
  EXPECT_NE(rig.read("note.sh.inputs").find(R"({"hook":"Note","message":{"account":"acct")"), std::string::npos);
  rig.tick();
  rig.finish_runs();
  EXPECT_EQ(rig.read("note.sh.keys"), keys);
}

TEST(HooksSession, AtMostFourRunsAtOnceInDueOrder) {
  SessionRig rig;
  const fs::path slow = rig.dir.path() / "slow.sh";
  std::ofstream(slow) << "#!/bin/sh\nwhile [ ! -e \"$0.gate\" ]; do sleep 0.05; done\n";
  ::chmod(slow.c_str(), 0755);
  rig.hooks(R"({"hooks":[{"name":"Slow","run":{"command":[")" + slow.string() + R"("]}}]})");
  Log log;
  log.after = 0;
  for (int i = 0; i < 6; ++i) {
    Firing f;
    f.hook = "Slow";
    f.message = "m" + std::to_string(i);
    f.conversation = "c";
    f.subject = f.from = "x";
    f.at_ms = kNow - 10 + (i == 5 ? -5 : 0);
    f.next_ms = kNow - (i == 4 ? 100 : 10);
    f.state = i == 3 ? State::Waiting : State::Retrying;
    log.firings.push_back(f);
  }
  std::ofstream(rig.dir.path() / "hooks-log.json") << log_text(log);
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.session->running().size(), 4u);
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Slow/m0/running", "Slow/m1/running", "Slow/m2/retrying",
                                                   "Slow/m3/waiting", "Slow/m4/running", "Slow/m5/running"}));
  std::ofstream(rig.dir.path() / "slow.sh.gate") << "";
  rig.finish_runs();
  rig.tick();
  rig.finish_runs();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Slow/m0/done", "Slow/m1/done", "Slow/m2/done", "Slow/m3/done",
                                                   "Slow/m4/done", "Slow/m5/done"}));
}

TEST(HooksSession, HookGoneOffOrWaitingForTheAgentServer) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[{"name":"Agent","run":{"morvane":{"session":"new","prompt":null}}},
    {"name":"Off","run":{"command":["/bin/true"]},"off":true}]})");
  Log log;
  log.after = 0;
  for (const char* name : {"Agent", "Old agent", "Off", "Gone"}) {
    Firing f;
    f.hook = name == std::string("Old agent") ? "Agent" : name;
    f.message = name;
    f.conversation = "c";
    f.subject = f.from = "x";
    f.at_ms = name == std::string("Old agent") ? kNow - 86'400'000 : kNow - 1;
    f.next_ms = kNow;
    log.firings.push_back(f);
  }
  std::ofstream(rig.dir.path() / "hooks-log.json") << log_text(log);
  rig.open();
  rig.tick();
  const Log after = rig.log();
  EXPECT_EQ(after.firings[0].state, State::Waiting);
  EXPECT_EQ(after.firings[0].result, "Waits for \"orvelctl control connect_morvane\".");
  EXPECT_EQ(after.firings[0].next_ms, kNow + 60'000);
  EXPECT_EQ(after.firings[1].state, State::Failed);
  EXPECT_EQ(after.firings[1].result, "Morvane wasn't connected.");
  for (int i : {2, 3}) {
    EXPECT_EQ(after.firings[i].state, State::Failed);
    EXPECT_EQ(after.firings[i].result, "Stopped: the hook is off.");
  }
  // Connected, a session run that finds no agent server is retried. The
  // state folder is one of the test's own, so that a server running on this
  // computer is never sent anything.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> saved = state ? std::optional<std::string>(state) : std::nullopt;
  ::setenv("XDG_STATE_HOME", rig.dir.path().c_str(), 1);
  rig.engine->morvane = true;
  rig.now = kNow + 60'000;
  rig.tick();
  rig.finish_runs();
  EXPECT_EQ(rig.log().firings[0].state, State::Retrying);
  EXPECT_EQ(rig.log().firings[0].result, "Morvane isn't running on this computer.");
  EXPECT_EQ(rig.log().firings[0].next_ms, kNow + 60'000 + 30'000);
  if (saved) ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

TEST(HooksSession, BadHooksFileStartsNothingAndEditsAreSeen) {
  SessionRig rig;
  const std::string program = rig.noting_program();
  rig.hooks(R"({"hooks":[{"name":"Note"}]})");
  Log log;
  log.after = 0;
  Firing f;
  f.hook = "Note";
  f.message = "m1";
  f.conversation = "c";
  f.subject = f.from = "x";
  f.at_ms = kNow;
  f.next_ms = kNow;
  log.firings.push_back(f);
  std::ofstream(rig.dir.path() / "hooks-log.json") << log_text(log);
  rig.open();
  rig.tick();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Note/m1/retrying"}));
  // A new modification time makes the session load the file again.
  rig.hooks(R"({"hooks":[{"name":"Note","run":{"command":[")" + program + R"("]}}]})");
  fs::last_write_time(rig.dir.path() / "hooks.json", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  rig.tick();
  rig.finish_runs();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Note/m1/done"}));
}

TEST(HooksSession, OpeningRecoversRunsCutOff) {
  SessionRig rig;
  rig.hooks(R"({"hooks":[{"name":"Web","run":{"url":"http://127.0.0.1:9/"}},{"name":"Cmd","run":{"command":["/bin/true"]}}]})");
  Log log;
  for (const char* name : {"Web", "Cmd"}) {
    Firing f;
    f.hook = name;
    f.message = "m1";
    f.conversation = "c";
    f.subject = f.from = "x";
    f.state = State::Running;
    log.firings.push_back(f);
  }
  std::ofstream(rig.dir.path() / "hooks-log.json") << log_text(log);
  rig.open();
  EXPECT_EQ(rig.pairs(), (std::vector<std::string>{"Web/m1/retrying", "Cmd/m1/unsure"}));
  EXPECT_EQ(rig.log().firings[0].next_ms, kNow);
  EXPECT_EQ(read_log_text(rig.read("hooks-log.json")), rig.log());
}

TEST(HooksSession, LabelTest) {
  const std::vector<std::pair<std::string, std::string>> names = {{"b1", "Receipts"}, {"b2", "Travel"}};
  EXPECT_TRUE(labelled(" receipts ", {"b1"}, names));
  EXPECT_TRUE(labelled(" b2 ", {"b2"}, names));
  EXPECT_FALSE(labelled("B2", {"b2"}, names));
  EXPECT_FALSE(labelled("receipts", {}, names));
  EXPECT_FALSE(labelled("receipts", {"b1"}, {}));
  EXPECT_TRUE(labelled("b1", {"b1"}, {}));
}

}  // namespace
}  // namespace orvel_server::agents::hooks
