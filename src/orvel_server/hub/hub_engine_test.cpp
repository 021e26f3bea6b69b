// The hub over the real engine on a demonstration profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_server::hub {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;

orvel_engine::api::Options demo(const std::filesystem::path& dir, bool seeded = true) {
  orvel_engine::api::Options o;
  o.profile = dir;
  o.demo = seeded;
  o.this_is_the_profile = true;
  return o;
}

// The frames up to and including the first of type `type`.
std::vector<std::string> until(Connection& c, std::string_view type) {
  std::vector<std::string> out;
  const std::string tag = "{\"type\":\"" + std::string(type) + "\"";
  for (;;) {
    auto f = next(c);
    if (f.empty()) {
      ADD_FAILURE() << "no " << type << " frame came";
      return out;
    }
    out.push_back(f);
    if (f.rfind(tag, 0) == 0) return out;
  }
}

TEST(HubEngine, AnswersOverTheEngineAndStopsInOrder) {
  orvel_store::testing::TempDir dir;
  auto rt = std::move(task::Runtime::build({.worker_threads = 2, .thread_name = "hub-test"})).value();
  auto started = Hub::start(demo(dir.path()), rt->executor());
  ASSERT_TRUE(started);
  Hub hub = std::move(*started);
  ASSERT_TRUE(hub.mesh());

  auto c = hub.attach(local());
  auto greeting = until(c, "ready");
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.front().rfind(R"({"type":"hello","protocol":1,"version":"0.1.0","local":true,)", 0), 0u);
  ASSERT_EQ(c.submit(message(9, R"({"Directory":null})"), 20), Connection::Submitted::Submitted);
  auto replied = until(c, "reply");
  ASSERT_FALSE(replied.empty());
  EXPECT_EQ(replied.back().rfind(R"({"type":"reply","id":9,"result":{"ok":{"Directory":)", 0), 0u)
      << replied.back();
  EXPECT_GT(hub.account_count(), 0u);

  auto asked = rt->block_on(hub.command(device("d1"), message(0, R"({"Directory":null})"), 20));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<Answer::Directory>(asked->v));

  EXPECT_TRUE(rt->block_on(hub.stop(20s)));
  until(c, "stopped");
  rt->block_on(hub.stopped());
  EXPECT_FALSE(hub.failure());

  auto late = hub.attach(device("d1"));
  EXPECT_EQ(next(late).rfind(R"({"type":"hello")", 0), 0u);
  EXPECT_EQ(next(late), R"({"type":"stopped"})");
  ASSERT_EQ(late.submit(message(3, R"({"Directory":null})"), 1), Connection::Submitted::Submitted);
  EXPECT_EQ(next(late), R"({"type":"reply","id":3,"result":{"err":"Closed"}})");
  EXPECT_TRUE(rt->block_on(hub.stop(1ms)));
}

TEST(HubEngine, AStopTooShortIsFinishedByTheEnginesOwnStop) {
  orvel_store::testing::TempDir dir;
  auto rt = std::move(task::Runtime::build({.worker_threads = 1, .thread_name = "hub-test"})).value();
  auto started = Hub::start(demo(dir.path(), false), rt->executor());
  ASSERT_TRUE(started);
  auto c = started->attach(local());
  until(c, "ready");
  EXPECT_FALSE(rt->block_on(started->stop(std::chrono::nanoseconds(0))));
  // The engine goes on stopping; its own stop finishes the hub's.
  ASSERT_EQ(c.submit(message(4, R"({"Directory":null})"), 0), Connection::Submitted::Submitted);
  auto frames = until(c, "stopped");
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(std::find(frames.begin(), frames.end(), R"({"type":"reply","id":4,"result":{"err":"Closed"}})"),
            frames.end());
  rt->block_on(started->stopped());
  EXPECT_TRUE(rt->block_on(started->stop(std::chrono::nanoseconds(0))));
}

// Letting go of the last hub waits for the engine's end, even after a stop
// too short to see it and while a client still holds its connection: the
// profile is free for the next engine at once.
TEST(HubEngine, LettingGoOfTheHubEndsTheEngineBeforeItReturns) {
  orvel_store::testing::TempDir dir;
  auto rt = std::move(task::Runtime::build({.worker_threads = 1, .thread_name = "hub-test"})).value();
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "after a stop too short" : "without a stop");
    std::optional<Hub> hub(std::move(Hub::start(demo(dir.path(), false), rt->executor())).value());
    auto c = hub->attach(local());
    until(c, "ready");
    if (stop_first) {
      EXPECT_FALSE(rt->block_on(hub->stop(std::chrono::nanoseconds(0))));
    }
    hub.reset();
    // The client learns the end and its frames stop.
    const auto frames = until(c, "stopped");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(next(c), "");
    EXPECT_EQ(c.submit(message(5, R"({"Directory":null})"), 0), Connection::Submitted::Closed);

    auto again = Hub::start(demo(dir.path(), false), rt->executor());
    ASSERT_TRUE(again);
    auto d = again->attach(local());
    EXPECT_EQ(until(d, "ready").back(), R"({"type":"ready"})");
    EXPECT_TRUE(rt->block_on(again->stop(20s)));
  }
}

TEST(HubEngine, AProfileHeldByAnotherWriterIsAStartupFailure) {
  orvel_store::testing::TempDir dir;
  auto rt = std::move(task::Runtime::build({.worker_threads = 1, .thread_name = "hub-test"})).value();
  auto first = Hub::start(demo(dir.path(), false), rt->executor());
  ASSERT_TRUE(first);
  auto watcher = first->attach(local());
  until(watcher, "ready");

  auto second = Hub::start(demo(dir.path(), false), rt->executor());
  ASSERT_TRUE(second);
  auto c = second->attach(local());
  auto frames = until(c, "startup_failed");
  EXPECT_EQ(frames.back(), R"({"type":"startup_failed","fault":"Busy"})");
  rt->block_on(second->stopped());
  EXPECT_EQ(second->failure(), Fault(Fault::Busy{}));
  auto late = second->attach(local());
  EXPECT_EQ(next(late).rfind(R"({"type":"hello")", 0), 0u);
  EXPECT_EQ(next(late), R"({"type":"startup_failed","fault":"Busy"})");
  EXPECT_EQ(next(late), R"({"type":"stopped"})");

  EXPECT_TRUE(rt->block_on(first->stop(20s)));
}

}  // namespace
}  // namespace orvel_server::hub
