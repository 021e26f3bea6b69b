#include "source_gmail/http/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "source_gmail/http/api.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;
using orvel_source::SourceError;
using orvel_source::download::WaitReason;

const Instant kNow = Instant{} + 5000s;

// --- the queue's choice, at a fixed instant

struct Waiter {
  std::uint8_t rank;
  std::uint32_t units;
  std::chrono::nanoseconds waited = 0ns;
};

struct ChoiceCase {
  std::string name;
  std::vector<Waiter> waiters;       // ticket ids 1, 2, ... in this order
  std::uint32_t live = 0;            // units already in the window (made 200 ms ago)
  std::uint8_t streak = 0;
  std::uint64_t want;                // the winner's ticket id
};

void fill(Queue& q, Budget& b, const ChoiceCase& c) {
  for (const Waiter& w : c.waiters) {
    ++q.next_seq;
    q.queue.emplace(q.next_seq, QueueEntry{Lane::make(w.rank), w.units, kNow - w.waited});
  }
  if (c.live) b.window.push_back(Budget::Entry{kNow - 200ms, c.live});
  q.foreground_streak = c.streak;
}

TEST(AdmissionChoice, ClassesAndOrder) {
  const auto w = kWindow;
  const std::vector<ChoiceCase> cases = {
      {"a lone call", {{0, 5}}, 0, 0, 1},
      {"rank 2 calls in ticket order", {{2, 5}, {2, 5}}, 0, 0, 1},
      {"foreground before sync", {{1, 5}, {0, 5}}, 0, 3, 2},
      {"four foreground in a row let sync go", {{0, 5}, {1, 5}}, 0, 4, 2},
      {"the streak needs a sync call waiting", {{2, 5}, {0, 5}}, 0, 4, 2},
      {"a fitting sync call passes a foreground call that does not fit", {{0, 20}, {1, 5}}, 90, 0, 2},
      // Past the spare of 5, so not class 0.
      {"until the foreground call has waited a window", {{0, 20, w}, {1, 6}}, 90, 0, 1},
      {"aged and fitting foreground calls by ticket id", {{0, 5}, {0, 20, w}}, 90, 0, 1},
      {"aged and fitting foreground calls by ticket id, aged first", {{0, 20, w}, {0, 5}}, 90, 0, 1},
      // 97 live of 100: the foreground call of 20 waits for them to go, and
      // 3 units spent now change nothing about that: the spare is 3.
      {"sync within the spare beats an aged foreground call", {{0, 20, w}, {1, 3}}, 97, 0, 2},
      {"one unit over the spare does not", {{0, 20}, {1, 4}}, 97, 0, 1},
      {"small sync calls before large ones", {{1, 8}, {1, 2}}, 0, 0, 2},
      {"a sync call of 0 units is class 0", {{0, 0}, {1, 0}}, 0, 0, 2},
      {"a foreground call of 0 units always fits", {{1, 5}, {0, 0}}, 100, 0, 2},
      {"bulk after background", {{3, 1}, {2, 1}}, 0, 0, 2},
      {"an unknown rank after bulk", {{9, 1}, {3, 1}}, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    Budget b(kNow - 10s);
    fill(q, b, c);
    EXPECT_EQ(admission_winner(q, b, kNow), c.want);
  }
}

TEST(AdmissionChoice, PromotedLaneCompetesAsForeground) {
  Queue q;
  Budget b(kNow - 10s);
  const Lane bulk = Lane::make(3);
  q.queue.emplace(1, QueueEntry{Lane::make(1), 5, kNow});
  q.queue.emplace(2, QueueEntry{bulk, 5, kNow});
  q.next_seq = 2;
  EXPECT_EQ(admission_winner(q, b, kNow), 1u);
  bulk.set_rank(0);
  EXPECT_EQ(admission_winner(q, b, kNow), 2u);
}

TEST(AdmissionChoice, EmptyQueueHasNoWinner) {
  Queue q;
  Budget b(kNow);
  EXPECT_EQ(admission_winner(q, b, kNow), 0u);
}

// --- one pass

struct PassCase {
  std::string name;
  std::uint8_t rank;
  std::size_t in_flight;
  bool admitted;
};

TEST(AdmissionPass, InFlightLimitsByRank) {
  const std::vector<PassCase> cases = {
      {"rank 0 below 6", 0, 5, true},  {"rank 0 at 6", 0, 6, false},  {"rank 1 below 6", 1, 5, true},
      {"rank 1 at 6", 1, 6, false},    {"rank 2 below 4", 2, 3, true}, {"rank 2 at 4", 2, 4, false},
      {"rank 3 alone", 3, 0, true},    {"rank 3 beside one", 3, 1, false}, {"rank 7 at 4", 7, 4, false},
      {"rank 7 below 4", 7, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q;
    orvel_core::task::Guarded<Budget> budget(std::in_place, kNow - 10s);
    q.queue.emplace(1, QueueEntry{Lane::make(c.rank), 5, kNow});
    q.next_seq = 1;
    q.in_flight = c.in_flight;
    Pass p = admission_pass(q, budget, 1, kNow, std::nullopt, nullptr);
    EXPECT_EQ(p.outcome == Pass::Outcome::Admitted, c.admitted);
    EXPECT_EQ(q.queue.empty(), c.admitted);
    EXPECT_EQ(q.in_flight, c.in_flight + (c.admitted ? 1 : 0));
    if (!c.admitted) {
      EXPECT_FALSE(p.deadline);  // held by the limit: wait for a wake-up
      EXPECT_EQ(p.reason, WaitReason::Budget);
    }
  }
}

TEST(AdmissionPass, StreakCountsForegroundAdmissions) {
  Queue q;
  orvel_core::task::Guarded<Budget> budget(std::in_place, kNow - 10s);
  const Lane urgent = Lane::make(0);
  auto admit_one = [&](const Lane& lane) {
    const std::uint64_t seq = ++q.next_seq;
    q.queue.emplace(seq, QueueEntry{lane, 0, kNow});
    Pass p = admission_pass(q, budget, seq, kNow, std::nullopt, nullptr);
    ASSERT_EQ(p.outcome, Pass::Outcome::Admitted);
    --q.in_flight;
  };
  for (int i = 0; i < 3; ++i) admit_one(urgent);
  EXPECT_EQ(q.foreground_streak, 3);
  admit_one(Lane::make(1));
  EXPECT_EQ(q.foreground_streak, 0);
  q.foreground_streak = 254;
  admit_one(urgent);
  admit_one(urgent);
  EXPECT_EQ(q.foreground_streak, 255);
}

TEST(AdmissionPass, WaitReasons) {
  Queue q;
  orvel_core::task::Guarded<Budget> budget(std::in_place, kNow - 10s);
  q.queue.emplace(1, QueueEntry{Lane::make(0), 5, kNow});
  q.queue.emplace(2, QueueEntry{Lane::make(2), 5, kNow});
  q.queue.emplace(3, QueueEntry{Lane::make(0), 5, kNow});
  q.next_seq = 3;
  Pass behind_foreground = admission_pass(q, budget, 2, kNow, std::nullopt, nullptr);
  EXPECT_EQ(behind_foreground.outcome, Pass::Outcome::Wait);
  EXPECT_EQ(behind_foreground.reason, WaitReason::ForegroundWork);
  EXPECT_EQ(behind_foreground.winner, 1u);
  Pass same_rank = admission_pass(q, budget, 3, kNow, std::nullopt, nullptr);
  EXPECT_EQ(same_rank.reason, WaitReason::Budget);
  EXPECT_FALSE(same_rank.deadline);
  EXPECT_EQ(q.queue.size(), 3u);
}

TEST(AdmissionPass, BudgetWaitAndRefusal) {
  Queue q;
  orvel_core::task::Guarded<Budget> budget(std::in_place, kNow - 10s);
  q.queue.emplace(1, QueueEntry{Lane::make(2), 5, kNow});
  q.next_seq = 1;
  budget.lock()->window.push_back(Budget::Entry{kNow - 200ms, 100});
  Pass full = admission_pass(q, budget, 1, kNow, std::nullopt, nullptr);
  EXPECT_EQ(full.outcome, Pass::Outcome::Wait);
  EXPECT_EQ(full.deadline, kNow - 200ms + kWindow);
  EXPECT_EQ(full.reason, WaitReason::Budget);

  budget.lock()->cooldown_until = kNow + 31s;
  Pass refused = admission_pass(q, budget, 1, kNow, std::nullopt, nullptr);
  EXPECT_EQ(refused.outcome, Pass::Outcome::Failed);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(*refused.failure, SourceError(SourceError::RetryAfter{32}));
  EXPECT_EQ(q.in_flight, 0u);
}

// --- admission on a client, across tasks

class NoHttp : public HttpClient {
 public:
  boost::asio::awaitable<orvel_core::Result<HttpAnswer, TransportFailure>> send(HttpRequest) override {
    co_return orvel_core::Err(TransportFailure{TransportFailure::Kind::Other, false, "no transport in this test"});
  }
};

std::shared_ptr<Api> test_api() {
  auto endpoints = oauth::Endpoints::make(std::nullopt);
  EXPECT_TRUE(endpoints.has_value());
  return Api::assemble(std::move(*endpoints), std::make_shared<NoHttp>(), oauth::ClientConfig{}, std::nullopt,
                       nullptr);
}

// Waits (without any time limit that a slow machine could break) until
// `done` holds; gives up after very long to keep a broken build from hanging.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    api_ = test_api();
  }
  void TearDown() override {
    rt_.reset();
    api_.reset();
  }
  std::size_t waiting() { return api_->admission.lock()->queue.size(); }
  std::size_t in_flight() { return api_->admission.lock()->in_flight; }

  // An admission on the runtime whose ticket is kept until `release` is
  // notified; `admitted` is set once it holds its ticket.
  struct Held {
    orvel_core::task::JoinHandle<Result<std::uint64_t>> task;
    std::shared_ptr<std::atomic<bool>> admitted;
  };
  Held hold(orvel_core::task::Notify release, std::optional<Lane> lane = std::nullopt) {
    auto admitted = std::make_shared<std::atomic<bool>>(false);
    auto body = [](std::shared_ptr<Api> api, orvel_core::task::Notify release,
                   std::shared_ptr<std::atomic<bool>> admitted) -> boost::asio::awaitable<Result<std::uint64_t>> {
      auto ticket = co_await api->admit(1);
      if (!ticket) co_return orvel_core::Err(ticket.error());
      admitted->store(true);
      co_await release.notified();
      co_return ticket->seq();
    }(api_, release, admitted);
    if (lane) return Held{rt_->spawn(lane->run(std::move(body))), admitted};
    return Held{rt_->spawn(std::move(body)), admitted};
  }
  // One admission of `units` under `values`, its ticket dropped at once.
  orvel_core::task::JoinHandle<Result<std::uint64_t>> admit_with(Locals values, std::uint32_t units) {
    auto body = [](std::shared_ptr<Api> api, std::uint32_t units) -> boost::asio::awaitable<Result<std::uint64_t>> {
      auto ticket = co_await api->admit(units);
      if (!ticket) co_return orvel_core::Err(ticket.error());
      co_return ticket->seq();
    };
    return rt_->spawn(with_locals(std::move(values), body(api_, units)));
  }
  static void expect_ticket(Held& h) {
    auto r = h.task.blocking_join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value()) << r->error();
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::shared_ptr<Api> api_;
};

TEST_F(Admission, LoneCallIsAdmittedAtOnce) {
  auto api = api_;
  auto got = rt_->block_on([](std::shared_ptr<Api> api) -> boost::asio::awaitable<Result<void>> {
    auto ticket = co_await api->admit(5);
    if (!ticket) co_return orvel_core::Err(ticket.error());
    EXPECT_TRUE(ticket->admitted());
    EXPECT_EQ(ticket->seq(), 1u);
    {
      auto q = api->admission.lock();
      EXPECT_EQ(q->in_flight, 1u);
      EXPECT_TRUE(q->queue.empty());
      EXPECT_EQ(q->foreground_streak, 1);  // outside a lane: rank 0
    }
    co_return Result<void>{};
  }(api));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(in_flight(), 0u);  // the ticket was dropped
  EXPECT_EQ(api_->budget.lock()->window.size(), 1u);
}

TEST_F(Admission, SeventhForegroundCallWaitsForADroppedTicket) {
  std::vector<orvel_core::task::Notify> releases(7);
  std::vector<Held> calls;
  for (auto& r : releases) calls.push_back(hold(r));
  ASSERT_TRUE(eventually([&] { return in_flight() == 6 && waiting() == 1; }));
  std::size_t admitted = 0;
  std::size_t first = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].admitted->load()) continue;
    ++admitted;
    if (first == calls.size()) first = i;
  }
  ASSERT_EQ(admitted, 6u);
  releases[first].notify_one();
  expect_ticket(calls[first]);
  ASSERT_TRUE(eventually([&] { return in_flight() == 6 && waiting() == 0; }));
  for (auto& r : releases) r.notify_one();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (i != first) expect_ticket(calls[i]);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Admission, BulkCallWaitsWhileAnythingIsInFlight) {
  orvel_core::task::Notify first, second;
  auto urgent = hold(first);
  ASSERT_TRUE(eventually([&] { return in_flight() == 1; }));
  auto bulk = hold(second, Lane::make(3));
  ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
  EXPECT_FALSE(bulk.admitted->load());
  first.notify_one();
  expect_ticket(urgent);
  ASSERT_TRUE(eventually([&] { return in_flight() == 1 && waiting() == 0; }));
  EXPECT_EQ(api_->admission.lock()->foreground_streak, 0);  // a bulk admission ends the streak
  second.notify_one();
  expect_ticket(bulk);
}

TEST_F(Admission, RetireFailsEveryWaiter) {
  std::vector<orvel_core::task::Notify> releases(3);
  orvel_core::task::Notify keep;
  auto holder = hold(keep);
  ASSERT_TRUE(eventually([&] { return in_flight() == 1; }));
  std::vector<Held> bulk;
  for (auto& r : releases) bulk.push_back(hold(r, Lane::make(3)));
  ASSERT_TRUE(eventually([&] { return waiting() == 3; }));
  api_->retire();
  for (auto& b : bulk) {
    auto r = b.task.blocking_join();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), SourceError(SourceError::InvalidCheckpoint{}));
  }
  EXPECT_EQ(waiting(), 0u);
  keep.notify_one();
  expect_ticket(holder);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Admission, AbandonedWaiterLeavesTheQueueAndItsWaitCount) {
  orvel_core::task::Notify keep;
  auto holder = hold(keep);
  ASSERT_TRUE(eventually([&] { return in_flight() == 1; }));
  auto history = std::make_shared<orvel_source::download::Progress>();
  Locals values;
  values.lane = Lane::make(3);
  values.history = history;
  auto waiter = admit_with(values, 1);
  ASSERT_TRUE(eventually([&] { return waiting() == 1 && history->snapshot().waiters[0] == 1; }));
  const std::uint64_t before = api_->wakeup->borrow();
  waiter.abort();
  auto r = waiter.blocking_join();
  EXPECT_FALSE(r.has_value());  // cancelled
  EXPECT_EQ(waiting(), 0u);
  EXPECT_GT(api_->wakeup->borrow(), before);
  EXPECT_EQ(history->snapshot().waiters[0], 0u);
  keep.notify_one();
  expect_ticket(holder);
}

TEST_F(Admission, WindowWaitHoldsNoLockAndEndsWhenTheWindowMoves) {
  // A full window for background work whose entry leaves 300 ms from now.
  api_->budget.lock()->window.push_back(
      Budget::Entry{std::chrono::steady_clock::now() - kWindow + 300ms, 100});
  auto history = std::make_shared<orvel_source::download::Progress>();
  Locals values;
  values.lane = Lane::make(2);
  values.history = history;
  auto call = admit_with(values, 5);
  // Either it is still waiting for the window (and holds no lock, or these
  // reads could not be made), or the window has moved already.
  (void)waiting();
  (void)api_->budget.lock()->window.size();
  auto r = call.blocking_join();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error();
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(history->snapshot().waiters[0], 0u);
  auto budget = api_->budget.lock();
  ASSERT_EQ(budget->window.size(), 1u);  // the old entry expired on admission
  EXPECT_EQ(budget->window.front().units, 5u);
}

TEST_F(Admission, CooldownBeyondHalfAMinuteRefusesAndLeavesTheQueue) {
  api_->budget.lock()->cooldown_until = std::chrono::steady_clock::now() + 40s;
  auto api = api_;
  auto got = rt_->block_on([](std::shared_ptr<Api> api) -> boost::asio::awaitable<Result<Ticket>> {
    co_return co_await api->admit(5);
  }(api));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<SourceError::RetryAfter>(got.error().v));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(Admission, PromoteWakesEvenAtRankZero) {
  const Lane lane = Lane::make(0);
  const std::uint64_t before = api_->wakeup->borrow();
  api_->promote(lane);
  EXPECT_EQ(lane.rank(), 0);
  EXPECT_EQ(api_->wakeup->borrow(), before + 1);
  const Lane sync = Lane::make(1);
  api_->promote(sync);
  EXPECT_EQ(sync.rank(), 0);
}

TEST_F(Admission, PromotedWaiterIsAdmittedAheadOfBulk) {
  // Four calls in flight: the limit of rank 2, and above that of rank 3.
  std::vector<orvel_core::task::Notify> holds(4);
  std::vector<Held> held;
  for (auto& h : holds) held.push_back(hold(h));
  ASSERT_TRUE(eventually([&] { return in_flight() == 4; }));
  orvel_core::task::Notify a, b;
  auto bulk = hold(a, Lane::make(3));
  ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
  const Lane background_lane = Lane::make(2);
  auto background_call = hold(b, background_lane);
  ASSERT_TRUE(eventually([&] { return waiting() == 2; }));
  // As rank 0 it may go beside four others.
  api_->promote(background_lane);
  ASSERT_TRUE(eventually([&] { return in_flight() == 5 && waiting() == 1; }));
  // The call counts as in flight once admitted, a moment before its task
  // goes on to mark itself admitted.
  EXPECT_TRUE(eventually([&] { return background_call.admitted->load(); }));
  EXPECT_FALSE(bulk.admitted->load());
  b.notify_one();
  expect_ticket(background_call);
  for (auto& h : holds) h.notify_one();
  for (auto& h : held) expect_ticket(h);
  a.notify_one();
  expect_ticket(bulk);
}

// --- per-task values

boost::asio::awaitable<Locals> nested_read() {
  // Two coroutine levels down from the scope.
  auto deeper = []() -> boost::asio::awaitable<Locals> { co_return co_await locals(); };
  co_return co_await deeper();
}

TEST(Locals, SeenInsideNestedCoroutinesAndNotOutside) {
  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  auto history = std::make_shared<orvel_source::download::Progress>();
  const Lane lane = Lane::make(2);
  (*rt)->block_on([](Lane lane, std::shared_ptr<orvel_source::download::Progress> history)
                      -> boost::asio::awaitable<void> {
    Locals before = co_await locals();
    EXPECT_FALSE(before.lane);
    EXPECT_FALSE(before.demand_read);
    EXPECT_FALSE(co_await background());

    Locals values;
    values.lane = lane;
    values.history = history;
    Locals inside = co_await with_locals(values, nested_read());
    EXPECT_EQ(inside.lane, std::optional<Lane>(lane));
    EXPECT_EQ(inside.history, history);
    EXPECT_FALSE(inside.demand_read);

    // The flag is added to what the scope already holds; an inner lane hides
    // the outer one.
    auto flagged = with_locals(values, demand_read(true, nested_read()));
    Locals both = co_await std::move(flagged);
    EXPECT_EQ(both.demand_read, true);
    EXPECT_EQ(both.history, history);
    const Lane inner = Lane::make(0);
    Locals hidden = co_await with_locals(values, inner.run(demand_read(false, nested_read())));
    EXPECT_EQ(hidden.lane, std::optional<Lane>(inner));
    EXPECT_EQ(hidden.demand_read, false);
    EXPECT_EQ(hidden.history, history);

    EXPECT_TRUE(co_await lane.run(background()));
    EXPECT_FALSE(co_await inner.run(background()));

    Locals after = co_await locals();
    EXPECT_FALSE(after.lane);
    EXPECT_FALSE(after.history);
  }(lane, history));
}

TEST(Locals, OutcomesAndFailuresPassThrough) {
  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  const Lane lane = Lane::make(1);
  int got = (*rt)->block_on(lane.run([]() -> boost::asio::awaitable<int> { co_return 42; }()));
  EXPECT_EQ(got, 42);
  EXPECT_THROW((*rt)->block_on(lane.run([]() -> boost::asio::awaitable<void> {
                 throw std::runtime_error("inside");
                 co_return;
               }())),
               std::runtime_error);
  // A task spawned with values keeps them across its waits.
  auto handle = (*rt)->spawn(lane.run([]() -> boost::asio::awaitable<std::uint8_t> {
    co_await orvel_core::task::sleep(1ms);
    Locals values = co_await locals();
    co_return values.lane ? values.lane->rank() : 255;
  }()));
  auto rank = handle.blocking_join();
  ASSERT_TRUE(rank.has_value());
  EXPECT_EQ(*rank, 1);
}

}  // namespace
}  // namespace source_gmail::http
