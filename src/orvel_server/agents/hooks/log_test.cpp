// The hooks log: its file form, trimming, the recording of outcomes and the
// recovery of runs a stop cut off.

#include "orvel_server/agents/hooks/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "orvel_server/agents/hooks/hooks.hpp"
#include "orvel_server/agents/hooks/tools.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_server::agents::hooks {
namespace {

namespace fs = std::filesystem;

Firing log_firing(std::string hook, std::string message, State state = State::Retrying) {
  Firing f;
  f.hook = std::move(hook);
  f.message = std::move(message);
  f.conversation = "c-" + f.message;
  f.account = "a1";
  f.subject = "S";
  f.from = "Ann";
  f.at_ms = 1000;
  f.state = state;
  return f;
}

std::string log_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HooksLog, FileFormOmitsWhatIsAbsent) {
  Log log;
  log.firings.push_back(log_firing("H", "m1"));
  EXPECT_EQ(log_text(log),
            R"({"firings":[{"hook":"H","conversation":"c-m1","account":"a1","message":"m1","subject":"S","from":"Ann",)"
            R"("at_ms":1000,"arrived_ms":0,"state":"retrying","tries":0}]})");
  EXPECT_EQ(read_log_text(log_text(log)), log);
  Firing full = log_firing("H", "m2", State::Waiting);
  full.address = "ann@example.com";
  full.preview = "Hi";
  full.next_ms = 5;
  full.result = "Waits";
  full.tries = 3;
  log.after = -4;
  log.firings.push_back(full);
  EXPECT_TRUE(log_text(log).starts_with(R"({"after":-4,"firings":[)"));
  EXPECT_EQ(read_log_text(log_text(log)), log);
}

TEST(HooksLog, ReadingDefaultsAndRefusals) {
  auto read = read_log_text(
      R"({"other":1,"firings":[{"hook":"H","conversation":"c","message":"m","subject":"s","from":"f","at_ms":1,"state":"done","x":[]}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->after, std::nullopt);
  EXPECT_EQ(read->firings[0].account, "");
  EXPECT_EQ(read->firings[0].arrived_ms, 0);
  EXPECT_EQ(read->firings[0].tries, 0u);
  EXPECT_EQ(read->firings[0].state, State::Done);
  EXPECT_EQ(read_log_text("{}"), Log{});
  const std::string refused[] = {
      R"({"firings":[{"hook":"H","conversation":"c","message":"m","subject":"s","from":"f","state":"done"}]})",
      R"({"firings":[{"hook":"H","conversation":"c","message":"m","subject":"s","from":"f","at_ms":1,"state":"later"}]})",
      R"({"firings":[{"hook":"H","conversation":"c","message":"m","subject":"s","from":"f","at_ms":1,"state":"done","tries":4294967296}]})",
      R"({"firings":{}})",
      R"([])",
      "not json",
  };
  for (const auto& text : refused) EXPECT_EQ(read_log_text(text), std::nullopt) << text;
}

TEST(HooksLog, TrimKeepsTwoHundredFinished) {
  Log log;
  log.firings.push_back(log_firing("H", "waiting-0", State::Waiting));
  for (int i = 0; i < 201; ++i) log.firings.push_back(log_firing("H", "m" + std::to_string(i), State::Done));
  log.firings.insert(log.firings.begin() + 50, log_firing("H", "running", State::Running));
  log.trim();
  ASSERT_EQ(log.firings.size(), 202u);
  EXPECT_EQ(log.firings[0].message, "waiting-0");
  EXPECT_EQ(log.firings[1].message, "m1");
  EXPECT_NE(log.find("H", "running"), nullptr);
  EXPECT_EQ(log.find("H", "m0"), nullptr);
}

TEST(HooksLog, AddingKeepsTheFirstFiringOfAPair) {
  Log log;
  log.firings.push_back(log_firing("H", "m1", State::Done));
  log.add({log_firing("H", "m1"), log_firing("G", "m1")});
  ASSERT_EQ(log.firings.size(), 2u);
  EXPECT_EQ(log.firings[0].state, State::Done);
  EXPECT_EQ(log.firings[1].hook, "G");
}

TEST(HooksLog, OutcomesAndRetries) {
  orvel_testing::TempDir dir{"hooks-log"};
  const fs::path path = dir.path() / "hooks-log.json";
  Log start;
  for (int i = 0; i < 8; ++i) start.firings.push_back(log_firing("H", "m" + std::to_string(i)));
  Logs logs(path, start);
  auto tried = logs.tried("H", "m0");
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->state, State::Running);
  EXPECT_EQ(tried->tries, 1u);
  EXPECT_EQ(tried->next_ms, std::nullopt);
  logs.finished("H", "m0", run::Outcome::retry("Nothing answered."), 10'000);
  {
    auto held = logs.lock();
    const Firing* f = held.log.find("H", "m0");
    EXPECT_EQ(f->state, State::Retrying);
    EXPECT_EQ(f->next_ms, 40'000);
    EXPECT_EQ(f->result, "Nothing answered.");
    held.log.find("H", "m1")->tries = 5;
    held.log.find("H", "m2")->tries = 6;
    held.log.find("H", "m3")->tries = 0;
    held.log.find("H", "m4")->tries = std::numeric_limits<std::uint32_t>::max();
  }
  logs.finished("H", "m1", run::Outcome::retry("Later."), 10'000);
  logs.finished("H", "m2", run::Outcome::retry("Later."), 10'000);
  logs.finished("H", "m3", run::Outcome::retry("Later."), std::numeric_limits<std::int64_t>::max() - 5);
  logs.finished("H", "m5", run::Outcome::done("Ran."), 1);
  logs.finished("H", "m6", run::Outcome::failed("It exited with 3."), 1);
  logs.set("H", "m7", State::Waiting, "Waits.", 99);
  logs.set("H", "gone", State::Failed, "x", std::nullopt);
  EXPECT_EQ(logs.tried("H", "gone"), std::nullopt);
  auto again = logs.tried("H", "m4");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tries, std::numeric_limits<std::uint32_t>::max());
  auto held = logs.lock();
  EXPECT_EQ(held.log.find("H", "m1")->next_ms, 10'000 + 21'600'000);
  EXPECT_EQ(held.log.find("H", "m2")->state, State::Failed);
  EXPECT_EQ(held.log.find("H", "m2")->result, "Later. Gave up after 6 tries.");
  EXPECT_EQ(held.log.find("H", "m2")->next_ms, std::nullopt);
  EXPECT_EQ(held.log.find("H", "m3")->next_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(held.log.find("H", "m5")->state, State::Done);
  EXPECT_EQ(held.log.find("H", "m5")->result, "Ran.");
  EXPECT_EQ(held.log.find("H", "m6")->state, State::Failed);
  EXPECT_EQ(held.log.find("H", "m7")->state, State::Waiting);
  EXPECT_EQ(held.log.find("H", "m7")->next_ms, 99);
  // Every change was saved whole, owner-only.
  EXPECT_EQ(read_log_text(log_file(path)), held.log);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HooksLog, RecoveryAfterAStop) {
  std::vector<Hook> hooks = {
      {"cmd", {}, run::Target{run::Target::Command{{"/bin/x"}}}, false},
      {"web", {}, run::Target{run::Target::Url{"http://127.0.0.1:1/"}}, false},
      {"agent", {}, run::Target{run::MorvaneTarget{"new", std::nullopt}}, false},
  };
  Log log;
  for (const char* name : {"cmd", "web", "agent", "gone"}) {
    Firing f = log_firing(name, "m1", State::Running);
    f.next_ms = 3;
    f.result = "kept";
    log.firings.push_back(f);
  }
  log.firings.push_back(log_firing("cmd", "m2", State::Done));
  EXPECT_TRUE(log.recover(hooks, 777));
  EXPECT_EQ(log.firings[0].state, State::Unsure);
  EXPECT_EQ(log.firings[0].result, "Not sure it ran; it won't run again by itself.");
  EXPECT_EQ(log.firings[0].next_ms, std::nullopt);
  EXPECT_EQ(log.firings[1].state, State::Retrying);
  EXPECT_EQ(log.firings[1].next_ms, 777);
  EXPECT_EQ(log.firings[1].result, "kept");
  EXPECT_EQ(log.firings[2].state, State::Retrying);
  EXPECT_EQ(log.firings[3].state, State::Unsure);
  EXPECT_EQ(log.firings[4].state, State::Done);
  EXPECT_FALSE(log.recover(hooks, 778));
}

TEST(HooksLog, UnreadableFileIsAnEmptyLog) {
  orvel_testing::TempDir dir{"hooks-log-read"};
  EXPECT_EQ(read_log(dir.path()), Log{});
  std::ofstream(dir.path() / "hooks-log.json") << R"({"after":5,"firings":[{"hook":"H"}]})";
  EXPECT_EQ(read_log(dir.path()), Log{});
  std::ofstream(dir.path() / "hooks-log.json") << R"({"after":5})";
  EXPECT_EQ(read_log(dir.path()).after, 5);
}

}  // namespace
}  // namespace orvel_server::agents::hooks
