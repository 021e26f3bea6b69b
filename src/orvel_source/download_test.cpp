#include "orvel_source/download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <thread>
#include <vector>

#include "orvel_source/download_pacer.hpp"

namespace orvel_source::download {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const Instant t0 = Instant{} + 1000h;

TEST(Progress, StageClock) {
  struct Step {
    Kept name;
    std::optional<Counts> counts;
    std::chrono::seconds at;
  };
  struct Want {
    Kept stage;
    std::optional<Counts> counts;
    Kept clock_stage;
    uint64_t total, base, last;
    std::optional<std::chrono::seconds> started;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Want want;
  };
  const std::vector<Case> cases = {
      {"first counted report starts the clock",
       {{"catalog", Counts{5, 100}, 3s}},
       {"catalog", Counts{5, 100}, "catalog", 100, 5, 5, 3s}},
      {"no counts: no clock",
       {{"connect", std::nullopt, 1s}},
       {"connect", std::nullopt, "", 0, 0, 0, std::nullopt}},
      {"same stage and total continues",
       {{"catalog", Counts{5, 100}, 3s}, {"catalog", Counts{50, 100}, 9s}},
       {"catalog", Counts{50, 100}, "catalog", 100, 5, 50, 3s}},
      {"a stage without counts keeps the clock, which then continues",
       {{"catalog", Counts{5, 100}, 3s},
        {"commit", std::nullopt, 5s},
        {"catalog", Counts{20, 100}, 8s}},
       {"catalog", Counts{20, 100}, "catalog", 100, 5, 20, 3s}},
      {"uncounted report clears the counts only",
       {{"catalog", Counts{5, 100}, 3s}, {"commit", std::nullopt, 5s}},
       {"commit", std::nullopt, "catalog", 100, 5, 5, 3s}},
      {"smaller done restarts",
       {{"catalog", Counts{50, 100}, 3s}, {"catalog", Counts{10, 100}, 7s}},
       {"catalog", Counts{10, 100}, "catalog", 100, 10, 10, 7s}},
      {"equal done continues",
       {{"catalog", Counts{50, 100}, 3s}, {"catalog", Counts{50, 100}, 7s}},
       {"catalog", Counts{50, 100}, "catalog", 100, 50, 50, 3s}},
      {"other total restarts",
       {{"catalog", Counts{50, 100}, 3s}, {"catalog", Counts{60, 200}, 7s}},
       {"catalog", Counts{60, 200}, "catalog", 200, 60, 60, 7s}},
      {"other stage restarts",
       {{"catalog", Counts{50, 100}, 3s}, {"IMAP connect", Counts{60, 100}, 7s}},
       {"IMAP connect", Counts{60, 100}, "IMAP connect", 100, 60, 60, 7s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    for (const auto& s : c.steps) p.stage(s.name, s.counts, t0 + s.at);
    const Observation o = p.snapshot();
    EXPECT_EQ(o.stage, c.want.stage.view());
    EXPECT_EQ(o.counts, c.want.counts);
    EXPECT_EQ(o.clock_stage, c.want.clock_stage.view());
    EXPECT_EQ(o.clock_total, c.want.total);
    EXPECT_EQ(o.clock_base, c.want.base);
    EXPECT_EQ(o.clock_last, c.want.last);
    EXPECT_EQ(o.clock_started.has_value(), c.want.started.has_value());
    if (o.clock_started && c.want.started) {
      EXPECT_EQ(*o.clock_started, t0 + *c.want.started);
    }
  }
}

TEST(Progress, StageComparesNamesByContent) {
  Progress p;
  std::string a = "catalog", b = "catalog";
  p.stage(Kept(std::string_view(a)), Counts{1, 10}, t0);
  p.stage(Kept(std::string_view(b)), Counts{2, 10}, t0 + 5s);
  EXPECT_EQ(p.snapshot().clock_started, t0);
}

TEST(Observation, StageSecondsLeft) {
  struct Case {
    const char* name;
    std::optional<Counts> counts;
    uint64_t base;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"no counts", std::nullopt, 0, 10s, std::nullopt},
      {"no clock", Counts{100, 1000}, 0, std::nullopt, std::nullopt},
      {"first second", Counts{100, 1000}, 0, 999ms, std::nullopt},
      {"nothing done since the clock started", Counts{100, 1000}, 100, 10s, std::nullopt},
      {"complete", Counts{1000, 1000}, 0, 10s, std::nullopt},
      {"done beyond total", Counts{1001, 1000}, 0, 10s, std::nullopt},
      {"ten seconds, a tenth done", Counts{100, 1000}, 0, 10s, 90},
      {"counted from the base", Counts{150, 1000}, 50, 10s, 85},
      {"exactly one second", Counts{1, 3}, 0, 1s, 2},
      {"rounded up", Counts{3, 4}, 0, 1s, 1},
      {"sub-second precision", Counts{1, 2}, 0, 1500ms, 2},
      {"saturated", Counts{1, std::numeric_limits<uint64_t>::max()}, 0, 10s,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observation o;
    o.counts = c.counts;
    o.clock_base = c.base;
    if (c.elapsed) o.clock_started = t0;
    EXPECT_EQ(o.stage_seconds_left(t0 + c.elapsed.value_or(0s)), c.want);
  }
}

TEST(Progress, SecondsLeftFromReports) {
  Progress p;
  p.stage("catalog", Counts{0, 1000}, t0);
  p.stage("catalog", Counts{100, 1000}, t0 + 5s);
  EXPECT_EQ(p.snapshot().stage_seconds_left(t0 + 10s), 90u);
}

TEST(Observation, Waiting) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> slowdown;  // relative to now
    uint64_t budget, foreground;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, 0, 0, std::nullopt},
      {"slowdown ahead", 5s, 1, 1, "serverSlowdown"},
      {"slowdown now is over", 0s, 0, 0, std::nullopt},
      {"slowdown past, budget waiter", -5s, 1, 0, "budget"},
      {"both reasons", std::nullopt, 2, 1, "foregroundWork"},
      {"foreground only", std::nullopt, 0, 3, "foregroundWork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Observation o;
    if (c.slowdown) o.slowdown = t0 + *c.slowdown;
    o.waiters = {c.budget, c.foreground};
    const auto got = o.waiting(t0);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->view(), *c.want);
    }
  }
}

TEST(Progress, WaitingGuards) {
  Progress p;
  {
    auto budget = p.waiting(WaitReason::Budget);
    EXPECT_EQ(p.snapshot().waiting(), Kept("budget"));
    {
      auto foreground = p.waiting(WaitReason::ForegroundWork);
      auto moved = std::move(foreground);
      EXPECT_EQ(p.snapshot().waiters, (std::array<uint64_t, 2>{1, 1}));
      EXPECT_EQ(p.snapshot().waiting(), Kept("foregroundWork"));
    }
    EXPECT_EQ(p.snapshot().waiters, (std::array<uint64_t, 2>{1, 0}));
  }
  EXPECT_EQ(p.snapshot().waiting(), std::nullopt);
}

TEST(Progress, WaitingGuardsAcrossThreads) {
  Progress p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 1000; ++i) {
        auto w = p.waiting(t % 2 ? WaitReason::Budget : WaitReason::ForegroundWork);
        p.stage("catalog", Counts{static_cast<uint64_t>(i), 1000});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.snapshot().waiters, (std::array<uint64_t, 2>{0, 0}));
}

TEST(Progress, EstimateAndSlowdown) {
  Progress p;
  EXPECT_EQ(p.snapshot().estimate, std::nullopt);
  p.estimate(500);
  p.estimate(20);
  EXPECT_EQ(p.snapshot().estimate, 20u);

  for (bool later_first : {false, true}) {
    SCOPED_TRACE(later_first);
    Progress q;
    q.slowdown(later_first ? t0 + 60s : t0 + 10s);
    q.slowdown(later_first ? t0 + 10s : t0 + 60s);
    EXPECT_EQ(q.snapshot().slowdown, t0 + 60s);
  }
}

TEST(RetryDelay, Ranges) {
  struct Case {
    uint32_t retry;
    milliseconds low, high;
  };
  const std::vector<Case> cases = {
      {0, 1000ms, 2000ms},      {1, 2000ms, 4000ms},     {2, 4000ms, 8000ms},
      {6, 64000ms, 128000ms},   {7, 128000ms, 256000ms}, {8, 150000ms, 300000ms},
      {9, 150000ms, 300000ms},
      {std::numeric_limits<uint32_t>::max(), 150000ms, 300000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    const auto d = retry_delay(c.retry);
    EXPECT_GE(d, c.low);
    EXPECT_LE(d, c.high);
  }
}

TEST(RetryDelay, JitterFromSubSecondNanoseconds) {
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    uint32_t retry;
    system_clock::time_point wall;
    milliseconds want;
  };
  const auto at = [](std::chrono::nanoseconds since) { return system_clock::time_point(since); };
  const std::vector<Case> cases = {
      {"whole second", 0, at(1'700'000'000s), 1000ms},
      {"within the span", 0, at(1'700'000'000s + 700ns), 1700ms},
      {"modulo span + 1", 0, at(1'700'000'000s + 1001ns), 1000ms},
      {"largest jitter", 0, at(1'700'000'000s + 1000ns), 2000ms},
      {"before the epoch", 0, at(-5s + 500ns), 1000ms},
      {"capped span", 20, at(1'700'000'000s + 999'999'999ns),
       150000ms + milliseconds(999'999'999 % 150001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay(c.retry, c.wall), c.want);
  }
}

// A pacer that lets every request through and records what it was told.
class Recording : public Download {
 public:
  boost::asio::awaitable<void> wait(uint64_t units) override {
    units_.push_back(units);
    co_return;
  }
  void response(std::chrono::nanoseconds took) override { took_.push_back(took); }
  void throttled() override { ++throttled_; }

  std::vector<uint64_t> units_;
  std::vector<std::chrono::nanoseconds> took_;
  int throttled_ = 0;
};

TEST(Download, AwaitedByProviderCode) {
  boost::asio::io_context io;
  auto pacer = std::make_shared<Recording>();
  std::shared_ptr<Download> shared = pacer;
  bool sent = false;
  boost::asio::co_spawn(
      io,
      [shared, &sent]() -> boost::asio::awaitable<void> {
        co_await shared->wait(0);
        co_await shared->wait(5);
        sent = true;
        shared->response(250ms);
        shared->throttled();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(pacer->units_, (std::vector<uint64_t>{0, 5}));
  EXPECT_EQ(pacer->took_, (std::vector<std::chrono::nanoseconds>{250ms}));
  EXPECT_EQ(pacer->throttled_, 1);
}

}  // namespace
}  // namespace orvel_source::download
