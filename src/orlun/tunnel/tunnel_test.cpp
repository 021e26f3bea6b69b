#include "orlun/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orlun/diag.hpp"
#include "orlun/provision.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orlun/tunnel/identity_testing.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orlun::tunnel {
namespace tunnel_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using error::Error;
using protocol::routes::Route;
using protocol::routes::RouteMap;
using testing::TunnelStandIn;
using Ended = orvel_core::Result<void, Error>;
using namespace std::chrono_literals;

constexpr const char* kHost = "t2.tunnel.test";
const std::string kAttach = R"({"event":"message","message":{"type":"attach",)";
const std::string kClosed = R"({"event":"closed"})";
const RouteMap kOneRoute{{"@", Route{"127.0.0.1:9", std::nullopt}}};

// An event as a line a test compares; a retry's delay is left out.
std::string line(const Event& e) {
  struct {
    std::string operator()(const Event::Connecting& c) const {
      return "connecting " + std::to_string(c.attempt);
    }
    std::string operator()(const Event::Attached& a) const { return "attached " + a.session; }
    std::string operator()(const Event::Disconnected& d) const {
      return "disconnected: " + d.reason;
    }
    std::string operator()(const Event::Retrying& r) const {
      return "retrying " + std::to_string(r.attempt);
    }
    std::string operator()(const Event::Opened& o) const {
      return "opened " + std::to_string(o.conn);
    }
    std::string operator()(const Event::Closed& c) const {
      return "closed " + std::to_string(c.conn);
    }
    std::string operator()(const Event::CertificateRenewed&) const { return "renewed"; }
    std::string operator()(const Event::Stopped& s) const {
      return s.error ? "stopped: " + *s.error : "stopped";
    }
  } text;
  return std::visit(text, e.v);
}

std::vector<std::string> lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(line(e));
  return out;
}

// The delays of the retries among `events`, in order.
std::vector<std::uint64_t> delays(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const Event& e : events)
    if (const auto* r = std::get_if<Event::Retrying>(&e.v)) out.push_back(r->delay_ms);
  return out;
}

TEST(TunnelBackoff, DrawsFromTheRangeOfEachAttempt) {
  struct Case {
    std::uint32_t attempt;
    std::int64_t least;
    std::int64_t most;
  };
  std::vector<Case> cases = {
      {0, 125, 250},   {1, 250, 500},    {2, 500, 1000},    {3, 1000, 2000},    {4, 2000, 4000},
      {5, 4000, 8000}, {6, 8000, 16000}, {7, 15000, 30000}, {16, 15000, 30000}, {17, 15000, 30000}};
  for (std::uint32_t attempt = 8; attempt <= 20; ++attempt)
    cases.push_back({attempt, 15000, 30000});
  cases.push_back({std::numeric_limits<std::uint32_t>::max(), 15000, 30000});
  for (const Case& c : cases) {
    std::int64_t low = c.most;
    std::int64_t high = c.least;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t d = backoff(c.attempt).count();
      ASSERT_GE(d, c.least) << c.attempt;
      ASSERT_LE(d, c.most) << c.attempt;
      low = std::min(low, d);
      high = std::max(high, d);
    }
    // Spread over the range, not stuck at one value.
    EXPECT_LT(low, c.least + (c.most - c.least) / 4) << c.attempt;
    EXPECT_GT(high, c.most - (c.most - c.least) / 4) << c.attempt;
  }
  // Both ends of the smallest range are drawn.
  bool least = false;
  bool most = false;
  for (int i = 0; i < 20000 && !(least && most); ++i) {
    const auto d = backoff(0).count();
    least = least || d == 125;
    most = most || d == 250;
  }
  EXPECT_TRUE(least && most);
}

// What a start on the runtime's one thread gives: the tunnel, or why not,
// with an event subscription made before the supervisor's first step.
struct Begun {
  orvel_core::Result<Tunnel, Error> tunnel;
  std::optional<EventReceiver> events;
};

asio::awaitable<Begun> begin(asio::any_io_executor runtime, api::Api api,
                             identity::Identity identity, RouteMap routes) {
  auto started = Tunnel::start(std::move(runtime), std::move(api), std::move(identity),
                               std::move(routes), std::nullopt);
  std::optional<EventReceiver> events;
  if (started) events.emplace(started->events());
  co_return Begun{std::move(started), std::move(events)};
}

// Public: the cases of a table reach into it.
class TunnelTest : public testing::SignedTunnelTest {
 public:
  static void SetUpTestSuite() { make_signed(kHost); }

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.log();
    // One worker: nothing a start spawns runs before the start's task yields.
    auto rt = task::Runtime::build(
        task::RuntimeOptions{1, 1, std::chrono::milliseconds(500), "orlun-tunnel"});
    ASSERT_TRUE(rt);
    rt_ = std::move(rt).value();
  }

  api::Api api() const {
    return api::Api::with_trust(service_.base(), tls::Trust(tls::roots(std::nullopt)));
  }

  // Starts a tunnel; empty with the start's error text when it fails.
  std::string start(RouteMap routes, std::optional<identity::Identity> identity = std::nullopt) {
    identity::Identity id = identity ? std::move(*identity) : *identity_;
    asio::any_io_executor runtime = rt_->executor();
    api::Api client = api();
    auto body = begin(std::move(runtime), std::move(client), std::move(id), std::move(routes));
    auto handle = rt_->spawn(std::move(body));
    auto joined = handle.blocking_join();
    if (!joined) return "the start's task failed";
    if (!joined->tunnel) return joined->tunnel.error().text();
    tunnel_.emplace(std::move(*joined->tunnel));
    events_.emplace(std::move(*joined->events));
    status_.emplace(tunnel_->status());
    outcome_.emplace(tunnel_->outcome());
    return {};
  }

  // Every event sent so far, in order.
  std::vector<Event> events() {
    for (auto e = events_->try_recv(); e; e = events_->try_recv()) seen_.push_back(std::move(*e));
    return seen_;
  }
  bool await_event(const std::string& wanted) {
    for (int i = 0; i < 600; ++i) {
      for (const Event& e : events())
        if (line(e) == wanted) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  bool await_phase(Phase phase) {
    for (int i = 0; i < 600; ++i) {
      if (status_->borrow().phase == phase) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // The end of the tunnel's supervisor, waited for at most `limit`.
  std::optional<Ended> wait(std::chrono::milliseconds limit = 10s) {
    auto body = tunnel_->wait();
    return within(std::move(body), limit);
  }
  std::optional<Ended> within(asio::awaitable<Ended> body, std::chrono::milliseconds limit) {
    auto handle = rt_->spawn(std::move(body));
    const task::Clock::duration budget = limit;
    auto joined = task::block_on_branch_until(task::join(handle), task::Clock::now() + budget);
    if (!joined || !*joined) return std::nullopt;
    return std::move(**joined);
  }

  // Drops the handle and gives the supervisor's end, waited for at most `limit`.
  std::optional<Ended> drop(std::chrono::milliseconds limit = 10s) {
    auto body = tunnel_->wait();
    tunnel_.reset();
    return within(std::move(body), limit);
  }

  // Lines of the bridge log that begin with `part`.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : service_.bridge_log()) n += l.starts_with(part) ? 1 : 0;
    return n;
  }
  std::size_t attaches() const { return count(kAttach); }
  bool await_count(const std::string& part, std::size_t n) const {
    for (int i = 0; i < 400; ++i) {
      if (count(part) >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TunnelStandIn service_{ca_};
  std::unique_ptr<task::Runtime> rt_;
  std::optional<Tunnel> tunnel_;
  std::optional<EventReceiver> events_;
  std::optional<StatusReceiver> status_;
  std::optional<OutcomeReceiver> outcome_;
  std::vector<Event> seen_;
};

TEST_F(TunnelTest, RetriesARefusedAttachAfterTheShortestBackOff) {
  service_.script(R"({"bridge":{"attach_error":"overloaded"}})");
  ASSERT_EQ(start(kOneRoute), "");
  EXPECT_EQ(status_->borrow().hostname, kHost);
  ASSERT_TRUE(await_event("connecting 1")) << service_.log();
  const std::vector<Event> seen = events();
  const std::vector<std::string> expected = {"connecting 0",
                                             "disconnected: bridge attach failed: overloaded",
                                             "retrying 1", "connecting 1"};
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(lines(std::vector<Event>(seen.begin(), seen.begin() + 4)), expected);
  const std::uint64_t first = delays(seen).at(0);
  EXPECT_GE(first, 125u);
  EXPECT_LE(first, 250u);
  EXPECT_EQ(status_->borrow().last_error, "bridge attach failed: overloaded");
  EXPECT_TRUE(outcome_->borrow().pending());
}

TEST_F(TunnelTest, EndsWithoutRetryOnAFatalRefusal) {
  for (const std::string code : {"bad_token", "cert_not_ready"}) {
    service_.script(R"({"bridge":{"attach_error":")" + code + R"("}})");
    const std::size_t before = attaches();
    seen_.clear();
    ASSERT_EQ(start(kOneRoute), "");
    const std::string text = "bridge attach failed: " + code;
    auto ended = wait();
    ASSERT_TRUE(ended) << code;
    ASSERT_FALSE(*ended) << code;
    const auto* refusal = std::get_if<Error::Attach>(&ended->error().v());
    ASSERT_NE(refusal, nullptr) << ended->error().text();
    EXPECT_EQ(refusal->reason, code);

    const Status status = status_->borrow();
    EXPECT_EQ(status.phase, Phase::Stopped);
    EXPECT_EQ(status.last_error, text);
    EXPECT_EQ(lines(events()), (std::vector<std::string>{"connecting 0", "stopped: " + text}));
    const Outcome outcome = outcome_->borrow();
    const auto* failed = std::get_if<Outcome::Failed>(&outcome.v);
    ASSERT_NE(failed, nullptr);
    const auto* held = std::get_if<Error::Attach>(&failed->error->v());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->reason, code);
    EXPECT_EQ(attaches(), before + 1);

    // The task is taken: a second wait succeeds at once.
    auto again = wait(1s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    tunnel_.reset();
  }
}

TEST_F(TunnelTest, WaitsWithoutAttachingWhileTheTableIsEmpty) {
  ASSERT_EQ(start(RouteMap{}), "");
  ASSERT_TRUE(await_phase(Phase::NoRoutes));
  EXPECT_TRUE(status_->borrow().routes.empty());
  auto ended = drop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(status_->borrow().phase, Phase::Stopped);
  EXPECT_EQ(lines(events()), (std::vector<std::string>{"stopped"}));
  EXPECT_TRUE(service_.bridge_log().empty());
  EXPECT_TRUE(outcome_->borrow().pending());
}

// Dropping the handle ends the supervisor at the wait it is in, with no
// further attach. The cases share the stand-in: each counts what it saw from
// its own start on.
TEST_F(TunnelTest, StopsAtOnceWhereverItWaits) {
  struct Case {
    std::string where;
    std::string script;
    std::function<bool(TunnelTest&, std::size_t attaches)> reached;
    std::optional<std::string> last_error;
  };
  const std::vector<Case> cases = {
      {"back-off", R"({"bridge":{"attach_error":"overloaded"}})",
       [](TunnelTest& t, std::size_t) {
         // A wait of a second or more: the drop comes well inside it.
         for (int i = 0; i < 600; ++i) {
           for (std::uint64_t d : delays(t.events()))
             if (d >= 1000) return true;
           std::this_thread::sleep_for(25ms);
         }
         return false;
       },
       "bridge attach failed: overloaded"},
      {"serving", R"({"bridge":{"ping_ms":0}})",
       [](TunnelTest& t, std::size_t) { return t.await_event("attached session-1"); },
       std::nullopt},
      // Last: the stand-in answers this attach long after the case.
      {"attach", R"({"bridge":{"attach_delay_ms":20000}})",
       [](TunnelTest& t, std::size_t before) { return t.await_count(kAttach, before + 1); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    service_.script(c.script);
    seen_.clear();
    const std::size_t attached_before = count(kAttach);
    ASSERT_EQ(start(kOneRoute), "");
    ASSERT_TRUE(c.reached(*this, attached_before)) << c.where << service_.log();
    const std::size_t closed_before = count(kClosed);
    const std::size_t before = events().size();
    auto ended = drop(8s);
    ASSERT_TRUE(ended) << c.where;
    EXPECT_TRUE(*ended) << c.where;
    const std::vector<Event> all = events();
    EXPECT_EQ(
        lines(std::vector<Event>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())),
        (std::vector<std::string>{"stopped"}))
        << c.where;
    const Status status = status_->borrow();
    EXPECT_EQ(status.phase, Phase::Stopped) << c.where;
    EXPECT_EQ(status.last_error, c.last_error) << c.where;
    // The bridge's connection goes with the session.
    if (c.where == "serving") {
      EXPECT_TRUE(await_count(kClosed, closed_before + 1));
    }
  }
}

// Nothing runs after a refused start: the loop it was given has no work.
TEST_F(TunnelTest, RefusesToStartWithABadRouteOrKeyAndStartsNothing) {
  asio::io_context io;
  auto refused = [&](RouteMap routes, identity::Identity identity) {
    auto started = Tunnel::start(io.get_executor(), api(), std::move(identity), std::move(routes),
                                 std::nullopt);
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
    return started ? std::string("started") : started.error().text();
  };
  // Checked in name order: the upper-case name before the bad target.
  EXPECT_EQ(refused(RouteMap{{"Web", Route{"127.0.0.1:80", std::nullopt}},
                             {"a", Route{"nowhere", std::nullopt}}},
                    *identity_),
            "invalid route name 'Web'");
  EXPECT_EQ(refused(RouteMap{{"a", Route{"nowhere", std::nullopt}}}, *identity_),
            "invalid target 'nowhere' for route 'a': use host:port");
  identity::Identity other_key = *identity_;
  auto made = provision::generate(kHost);
  ASSERT_TRUE(made);
  other_key.private_key = made->private_key;
  {
    auto started =
        Tunnel::start(io.get_executor(), api(), std::move(other_key), kOneRoute, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is<Error::KeyMaterial>()) << started.error().text();
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
  }
  // A start that succeeds gives it work at once.
  auto started = Tunnel::start(io.get_executor(), api(), *identity_, kOneRoute, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  io.restart();
  EXPECT_GT(io.poll(), 0u);
}

// On a loop of the test's own thread, where its diagnostic events are
// collected: a session that had attached and is lost is followed by a new
// one after the shortest back-off, by itself.
TEST_F(TunnelTest, AttachesAgainAfterAnAttachedSessionIsLost) {
  diag::Collect diagnostics;
  asio::io_context io;
  // The first attach is refused once the test has switched the script for
  // the next one.
  service_.script(R"({"bridge":{"attach_error":"overloaded","attach_delay_ms":500}})");
  auto started = Tunnel::start(io.get_executor(), api(), *identity_, kOneRoute, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  Tunnel tunnel = std::move(*started);
  EventReceiver events = tunnel.events();
  StatusReceiver status = tunnel.status();
  std::vector<Event> seen;
  auto pump_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(20ms);
      for (auto e = events.try_recv(); e; e = events.try_recv()) seen.push_back(std::move(*e));
      if (done()) return true;
    }
    return false;
  };
  auto has = [&](const std::string& wanted) {
    return [&, wanted] {
      for (const Event& e : seen)
        if (line(e) == wanted) return true;
      return false;
    };
  };
  ASSERT_TRUE(pump_until([&] { return attaches() == 1; })) << service_.log();
  service_.script(R"({"bridge":{"ping_ms":0}})");
  ASSERT_TRUE(pump_until(has("attached session-1"))) << service_.log();
  service_.bridge_command(R"({"do":"drop"})");
  ASSERT_TRUE(pump_until(has("attached session-2"))) << service_.log();

  ASSERT_EQ(seen.size(), 9u) << ::testing::PrintToString(lines(seen));
  const std::string lost = line(seen[5]);
  EXPECT_TRUE(lost.starts_with("disconnected: ")) << lost;
  EXPECT_EQ(lines(seen), (std::vector<std::string>{
                             "connecting 0", "disconnected: bridge attach failed: overloaded",
                             "retrying 1", "connecting 1", "attached session-1", lost, "retrying 1",
                             "connecting 1", "attached session-2"}));
  for (std::uint64_t d : delays(seen)) {
    EXPECT_GE(d, 125u);
    EXPECT_LE(d, 250u);
  }
  const Status now = status.borrow();
  EXPECT_EQ(now.phase, Phase::Attached);
  EXPECT_EQ(now.session, "session-2");
  EXPECT_FALSE(now.last_error);
  EXPECT_FALSE(tunnel.outcome().borrow().pending());

  // Each lost session is reported with its reason.
  const auto ended = diagnostics.named("bridge session ended");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].field("reason"), "bridge attach failed: overloaded");
  EXPECT_EQ("disconnected: " + ended[1].field("reason"), lost);

  auto waiting = tunnel.wait();
  { Tunnel gone = std::move(tunnel); }
  std::optional<Ended> result;
  asio::co_spawn(io, testing::into(result, std::move(waiting)), asio::detached);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_EQ(line(seen.back()), "stopped");
  EXPECT_EQ(status.borrow().phase, Phase::Stopped);
}

TEST_F(TunnelTest, GivesABridgeErrorForASupervisorThatDidNotEndByItself) {
  service_.script(R"({"bridge":{"ping_ms":0}})");
  ASSERT_EQ(start(kOneRoute), "");
  ASSERT_TRUE(await_event("attached session-1")) << service_.log();
  auto waiting = tunnel_->wait();
  // The runtime goes while the supervisor serves: its task is cancelled.
  rt_->shutdown();
  auto ended = testing::run(std::move(waiting));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is<Error::Bridge>()) << ended.error().text();
  EXPECT_EQ(ended.error().text(), "bridge error: the tunnel supervisor was cancelled");
}

// The run loop on watches the test holds, as the handle would hold them: a
// table with other names ends the session and attaches again at once, the
// attempt count back at 0.
TEST_F(TunnelTest, AttachesAgainAtOnceWithANewSetOfNames) {
  service_.script(R"({"bridge":{"attach_error":"overloaded","attach_delay_ms":500}})");
  auto made = acceptor(*identity_);
  ASSERT_TRUE(made) << made.error().text();
  auto [routes_tx, routes_rx] = task::watch<RouteMap>(kOneRoute);
  auto [stop_tx, stop_rx] = task::watch<bool>(false);
  auto [status_tx, status_rx] = status_watch(Status::initial(kHost, kOneRoute));
  auto [outcome_tx, outcome_rx] = outcome_watch();
  EventSender sender = event_broadcast();
  events_.emplace(sender.subscribe());
  status_.emplace(std::move(status_rx));
  Supervisor supervisor{api(),
                        std::make_shared<const identity::Identity>(*identity_),
                        std::make_shared<AcceptorSlot>(*made),
                        std::move(routes_rx),
                        std::move(stop_rx),
                        std::move(sender),
                        std::move(status_tx),
                        std::move(outcome_tx)};
  auto body = Supervisor::run(std::move(supervisor));
  auto running = rt_->spawn(std::move(body));
  ASSERT_TRUE(await_count(kAttach, 1)) << service_.log();
  service_.script(R"({"bridge":{"ping_ms":0}})");
  ASSERT_TRUE(await_event("attached session-1")) << service_.log();

  const RouteMap renamed{{"@", Route{"127.0.0.1:9", std::nullopt}},
                         {"web", Route{"127.0.0.1:10", std::nullopt}}};
  routes_tx.send(renamed);
  ASSERT_TRUE(await_event("attached session-2")) << service_.log();
  EXPECT_EQ(lines(events()),
            (std::vector<std::string>{
                "connecting 0", "disconnected: bridge attach failed: overloaded", "retrying 1",
                "connecting 1", "attached session-1", "disconnected: routes changed",
                "connecting 0", "attached session-2"}));
  const std::vector<Event> seen = events();
  const auto* second = std::get_if<Event::Attached>(&seen.back().v);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->routes, (std::vector<std::string>{"@", "web"}));
  EXPECT_EQ(status_->borrow().routes, renamed);

  stop_tx.send(true);
  const task::Clock::duration budget = 10s;
  auto joined = task::block_on_branch_until(task::join(running), task::Clock::now() + budget);
  ASSERT_TRUE(joined && *joined);
  EXPECT_TRUE(**joined);
  EXPECT_EQ(line(events().back()), "stopped");
}

}  // namespace tunnel_test
}  // namespace orlun::tunnel
