#include "orvel_core/task/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/task/watch.hpp"

namespace orvel_core::task {
namespace {

std::unique_ptr<Runtime> make_rt(RuntimeOptions o = {}) {
  auto rt = Runtime::build(std::move(o));
  EXPECT_TRUE(rt.has_value());
  return std::move(rt).value();
}

TEST(TaskRuntime, ThreadsAreNamedAndNamesCut) {
  auto rt = make_rt(RuntimeOptions{1, 2, std::chrono::milliseconds(50), "orvel-io"});
  auto h = rt->spawn([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(h.blocking_join().value(), "orvel-io");
  auto blocking = rt->block_on(spawn_blocking([] { return thread_name(); }));
  EXPECT_EQ(blocking, "orvel-io");
  std::thread t([] {
    set_thread_name("a-very-long-thread-name");
    EXPECT_EQ(thread_name(), "a-very-long-thr");
  });
  t.join();
}

TEST(TaskRuntime, BlockOnRunsOnCallingThread) {
  auto rt = make_rt();
  const auto me = std::this_thread::get_id();
  auto id = rt->block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(id, me);
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("body failed");
    co_return;
  }()),
               std::runtime_error);
}

TEST(TaskSpawn, JoinAbortAndPanic) {
  auto rt = make_rt();
  auto ok = rt->spawn([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(ok.blocking_join().value(), 42);

  auto [tx, rx] = channel<int>(1);
  auto stuck = rt->spawn([](Receiver<int> r) -> asio::awaitable<int> {
    auto v = co_await r.async_recv();  // never comes
    co_return v.value_or(-1);
  }(std::move(rx)));
  stuck.abort();
  auto r = stuck.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinErrorKind::Cancelled);
  // The aborted task dropped its receiver.
  for (int i = 0; i < 100 && !tx.is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(tx.is_closed());

  auto sleeper = rt->spawn([]() -> asio::awaitable<void> { co_await sleep(std::chrono::hours(1)); }());
  sleeper.abort();
  EXPECT_EQ(sleeper.blocking_join().error().kind, JoinErrorKind::Cancelled);

  auto bad = rt->spawn([]() -> asio::awaitable<void> {
    throw std::logic_error("boom");
    co_return;
  }());
  auto b = bad.blocking_join();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, JoinErrorKind::Panicked);
  EXPECT_EQ(b.error().detail, "boom");
}

TEST(TaskSpawn, ShutdownCancelsPendingTasks) {
  auto rt = make_rt();
  auto [tx, rx] = oneshot<int>();
  auto h = rt->spawn([](OneshotReceiver<int> r) -> asio::awaitable<void> { (void)co_await r.async_wait(); }(std::move(rx)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt.reset();
  EXPECT_EQ(h.blocking_join().error().kind, JoinErrorKind::Cancelled);
  EXPECT_TRUE(tx.is_closed());
}

// Handles may outlive their runtime. Whatever each task was doing when the
// runtime stopped, its handle reports how it ended, and abort is harmless.
TEST(TaskSpawn, HandlesOutliveTheirRuntime) {
  struct Case {
    std::string name;
    std::size_t workers;
    bool explicit_shutdown;  // Runtime::shutdown() while the object still exists
  };
  std::vector<Case> cases = {
      {"one worker, runtime dropped", 1, false},
      {"four workers, runtime dropped", 4, false},
      {"one worker, shut down first", 1, true},
      {"four workers, shut down first", 4, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make_rt(RuntimeOptions{c.workers, 2, std::chrono::milliseconds(50), "orvel-test"});
    auto [started_tx, started_rx] = unbounded_channel<int>();
    auto [never_tx, never_rx] = oneshot<int>();

    auto pending = rt->spawn([](OneshotReceiver<int> r, UnboundedSender<int> s) -> asio::awaitable<int> {
      (void)s.send(1);
      co_return (co_await r.async_wait()).value_or(-1);
    }(std::move(never_rx), started_tx));
    auto sleeper = rt->spawn([](UnboundedSender<int> s) -> asio::awaitable<void> {
      (void)s.send(2);
      co_await sleep(std::chrono::hours(1));
    }(started_tx));
    // Waits on another task's end, which only the shutdown brings.
    auto joiner = rt->spawn([](JoinHandle<int> h, UnboundedSender<int> s) -> asio::awaitable<int> {
      (void)s.send(3);
      auto r = co_await h.async_join();
      co_return r.has_value() ? r.value() : -2;
    }(pending, started_tx));
    auto done = rt->spawn([]() -> asio::awaitable<int> { co_return 7; }());
    JoinSet<int> set;
    set.spawn(rt->executor(), [](UnboundedSender<int> s) -> asio::awaitable<int> {
      (void)s.send(4);
      co_await sleep(std::chrono::hours(1));
      co_return 0;
    }(started_tx));
    { auto gone = std::move(started_tx); }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(started_rx.blocking_recv().has_value());
    while (!done.is_finished()) std::this_thread::yield();

    std::optional<Result<void, JoinError>> waited;
    std::thread waiter([&, h = sleeper] () mutable { waited = h.blocking_join(); });
    if (c.explicit_shutdown) {
      rt->shutdown();
      waiter.join();
      EXPECT_EQ(pending.blocking_join().error().kind, JoinErrorKind::Cancelled);
      rt.reset();
    } else {
      rt.reset();
      waiter.join();
      EXPECT_EQ(pending.blocking_join().error().kind, JoinErrorKind::Cancelled);
    }
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->error().kind, JoinErrorKind::Cancelled);
    // The joiner was either destroyed first or saw the pending task's end.
    auto j = joiner.blocking_join();
    if (j.has_value()) {
      EXPECT_EQ(j.value(), -2);
    } else {
      EXPECT_EQ(j.error().kind, JoinErrorKind::Cancelled);
    }
    EXPECT_EQ(done.blocking_join().value(), 7);
    auto from_set = set.try_join_next();
    ASSERT_TRUE(from_set.has_value());
    EXPECT_EQ(from_set->error().kind, JoinErrorKind::Cancelled);
    EXPECT_TRUE(set.is_empty());
    EXPECT_TRUE(never_tx.is_closed());
    for (auto* h : {&pending, &joiner, &done}) {
      EXPECT_TRUE(h->is_finished());
      h->abort();
    }
    sleeper.abort_handle().abort();
    set.abort_all();
  }
}

// Aborts that race with tasks ending, on several worker threads: every task
// is reported exactly once, as its value or as Cancelled, and a task that
// could only end by the abort is Cancelled.
TEST(TaskSpawn, AbortsRaceWithTasksEnding) {
  auto rt = make_rt(RuntimeOptions{4, 2, std::chrono::milliseconds(50), "orvel-test"});
  constexpr int kTasks = 400;
  JoinSet<int> set;
  std::vector<JoinHandle<int>> handles;
  std::vector<std::thread> aborters;
  auto ex = rt->executor();
  for (int i = 0; i < kTasks; ++i) {
    auto abort = set.spawn(ex, [](int v) -> asio::awaitable<int> {
      if (v % 2 == 1) co_await sleep(std::chrono::hours(1));
      co_return v;
    }(i));
    if (i % 4 == 0) {
      aborters.emplace_back([abort] { abort.abort(); });
    } else {
      abort.abort();
    }
    handles.push_back(rt->spawn([](int v) -> asio::awaitable<int> { co_return v; }(i)));
    handles.back().abort();
  }
  for (auto& t : aborters) t.join();
  int values = 0, cancelled = 0;
  rt->block_on([&]() -> asio::awaitable<void> {
    while (auto r = co_await set.async_join_next()) {
      if (r->has_value()) {
        EXPECT_EQ(r->value() % 2, 0);
        ++values;
      } else {
        EXPECT_EQ(r->error().kind, JoinErrorKind::Cancelled);
        ++cancelled;
      }
    }
  }());
  EXPECT_EQ(values + cancelled, kTasks);
  EXPECT_GE(cancelled, kTasks / 2);
  for (int i = 0; i < kTasks; ++i) {
    auto r = handles[static_cast<std::size_t>(i)].blocking_join();
    if (r.has_value()) {
      EXPECT_EQ(r.value(), i);
    } else {
      EXPECT_EQ(r.error().kind, JoinErrorKind::Cancelled);
    }
  }
}

TEST(TaskSpawn, JoinSetGivesResultsAsTasksEnd) {
  auto rt = make_rt();
  rt->block_on([&]() -> asio::awaitable<void> {
    JoinSet<int> set;
    auto ex = rt->executor();
    for (int i = 0; i < 10; ++i) set.spawn(ex, [](int v) -> asio::awaitable<int> { co_return v; }(i));
    auto never = set.spawn(ex, []() -> asio::awaitable<int> {
      co_await sleep(std::chrono::hours(1));
      co_return -1;
    }());
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += (co_await set.async_join_next()).value().value();
    EXPECT_EQ(sum, 45);
    never.abort();
    auto last = co_await set.async_join_next();
    EXPECT_TRUE(last.has_value());
    if (last) {
      EXPECT_EQ(last->error().kind, JoinErrorKind::Cancelled);
    }
    EXPECT_FALSE((co_await set.async_join_next()).has_value());
    EXPECT_TRUE(set.is_empty());
  }());
}

TEST(TaskBlocking, PoolBoundsThreadsAndEndsIdleOnes) {
  BlockingPool pool(BlockingOptions{2, std::chrono::milliseconds(30), "orvel-test"});
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.submit(BlockingPool::Job([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      ++done;
    })));
  }
  while (done.load() < 8) std::this_thread::yield();
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.threads(), 2u);
  while (pool.threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.shutdown();
  EXPECT_FALSE(pool.submit(BlockingPool::Job([] {})));
}

// What a job leaves in its thread's thread-local storage, as a library's
// per-thread state, torn down slowly when the thread ends.
std::atomic<int> torn_down{0};
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++torn_down;
  }
};

TEST(TaskBlocking, ShutdownReturnsOnceItsThreadsHaveEnded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
  };
  // A thread still waiting for work at shutdown, and one that ended alone
  // after its idle time.
  for (const Case& c : {Case{"waiting", std::chrono::milliseconds(2000)},
                        Case{"ended alone", std::chrono::milliseconds(1)}}) {
    SCOPED_TRACE(c.name);
    torn_down = 0;
    BlockingPool pool(BlockingOptions{1, c.keep_alive, "orvel-test"});
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit(BlockingPool::Job([&] {
      static thread_local SlowThreadState state;
      (void)&state;
      ran = true;
    })));
    while (!ran.load()) std::this_thread::yield();
    pool.shutdown();
    // The process may go on to its end now: nothing of the pool still runs.
    EXPECT_EQ(torn_down.load(), 1);
  }
  // Threads that ended alone are not kept: a later submit takes them back.
  BlockingPool pool(BlockingOptions{1, std::chrono::milliseconds(1), "orvel-test"});
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit(BlockingPool::Job([&] { ran = true; })));
    while (!ran.load()) std::this_thread::yield();
    while (pool.threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pool.shutdown();
}

TEST(TaskBlocking, SettleWaitsForRunningWorkDropsQueuedWorkAndStaysOpen) {
  BlockingPool pool(BlockingOptions{1, std::chrono::milliseconds(2000), "orvel-test"});
  std::atomic<bool> started{false}, release{false}, first_done{false}, second_ran{false};
  ASSERT_TRUE(pool.submit(BlockingPool::Job([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
    first_done = true;
  })));
  ASSERT_TRUE(pool.submit(BlockingPool::Job([&] { second_ran = true; })));
  while (!started.load()) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  pool.settle();
  EXPECT_TRUE(first_done.load()) << "settle returned while a job still ran";
  releaser.join();
  EXPECT_FALSE(second_ran.load()) << "work not yet started is dropped";
  std::atomic<bool> later{false};
  ASSERT_TRUE(pool.submit(BlockingPool::Job([&] { later = true; })));
  while (!later.load()) std::this_thread::yield();
  pool.shutdown();
}

TEST(TaskBlocking, ResultsAndExceptionsComeBack) {
  auto rt = make_rt();
  EXPECT_EQ(rt->block_on(spawn_blocking([] { return 6 * 7; })), 42);
  EXPECT_THROW(rt->block_on(spawn_blocking([]() -> int { throw std::runtime_error("io"); })), std::runtime_error);
}

TEST(TaskSync, NotifyStoresOnePermitAndPassesItOn) {
  auto rt = make_rt();
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  rt->block_on(n.notified());
  rt->block_on([&]() -> asio::awaitable<void> {
    auto r = co_await select(notified(n), sleep_for(std::chrono::milliseconds(10)));
    EXPECT_EQ(r.index(), 1u);
  }());
  // A waiter handed a notification that gives up passes it on.
  {
    auto w = Waker::make();
    auto b = notified(n);
    EXPECT_FALSE(b.poll(w).has_value());
    n.notify_one();
  }
  rt->block_on(n.notified());
  // notify_waiters wakes everyone waiting and stores nothing.
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<Waker>> ws;
  std::vector<Notify::Branch> bs;
  for (int i = 0; i < 4; ++i) {
    ws.push_back(Waker::make());
    bs.push_back(notified(n));
    EXPECT_FALSE(bs.back().poll(ws.back()).has_value());
  }
  n.notify_waiters();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bs[i].poll(ws[i]).has_value());
  auto w = Waker::make();
  auto b = notified(n);
  EXPECT_FALSE(b.poll(w).has_value());
}

TEST(TaskSync, SemaphoreIsFairAndReleasesOnDrop) {
  auto rt = make_rt();
  Semaphore s(2);
  auto p2 = s.try_acquire(2).value();
  EXPECT_EQ(s.try_acquire().error(), TryAcquireError::NoPermits);
  auto wbig = Waker::make(), wsmall = Waker::make();
  auto big = acquire(s, 2);
  auto small = acquire(s, 1);
  EXPECT_FALSE(big.poll(wbig).has_value());
  EXPECT_FALSE(small.poll(wsmall).has_value());
  { auto gone = std::move(p2); }
  EXPECT_FALSE(small.poll(wsmall).has_value());  // the earlier, bigger ask goes first
  auto got = big.poll(wbig);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value().count(), 2u);
  got.reset();
  EXPECT_TRUE(small.poll(wsmall).has_value());
  s.close();
  EXPECT_FALSE(rt->block_on(s.acquire()).has_value());

  // Many threads never exceed the permits.
  Semaphore limit(3);
  std::atomic<int> in{0}, peak{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto p = block_on_branch(acquire(limit));
        int now = ++in;
        int pk = peak.load();
        while (now > pk && !peak.compare_exchange_weak(pk, now)) {
        }
        --in;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(limit.available_permits(), 3u);
}

TEST(TaskSync, OnceCellInitialisesOnce) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> calls{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { EXPECT_EQ(cell.get_or_init([&] { return ++calls, 7; }), 7); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cell.set(8).error(), 8);
  auto rt = make_rt();
  OnceCell<std::string> lazy;
  auto p = rt->block_on(lazy.async_get_or_init([]() -> asio::awaitable<std::string> { co_return "x"; }));
  EXPECT_EQ(*p, "x");
}

// The owner loop's shape: eighteen branches of every kind, a fixed order, a
// random start, some disarmed per turn.
TEST(TaskSelect, EighteenBranchLoop) {
  auto rt = make_rt();
  auto [cmd_tx, cmd_rx] = channel<int>(16);
  auto [push_tx, push_rx] = channel<int>(4);
  auto [mesh_tx, mesh_rx] = channel<int>(64);
  auto [stop_tx, stop_rx] = watch<bool>(false);
  auto [b_tx, b_rx] = broadcast<int>(8);
  Notify note;
  JoinSet<int> jobs;
  // The command queue holds exactly its 16 entries; the 17th is refused and
  // handed back.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(cmd_tx.try_send(i).has_value());
  auto refused = cmd_tx.try_send(16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TrySendKind::Full);
  EXPECT_EQ(refused.error().value, 16);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(push_tx.try_send(i).has_value());
  note.notify_one();

  std::thread stopper([&, stop = std::move(stop_tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.send(true);
  });
  std::array<int, 18> wins{};
  rt->block_on([&]() -> asio::awaitable<void> {
    jobs.spawn(rt->executor(), []() -> asio::awaitable<int> { co_return 5; }());
    const auto far = Clock::now() + std::chrono::hours(1);
    for (int turn = 0; turn < 1000; ++turn) {
      DisarmMask mask = 0;
      if (jobs.is_empty()) mask |= 1u << 16;
      mask |= 1u << 11;  // no peers
      const auto now = Clock::now();
      auto r = co_await select(mask, notified(note), sleep_until(far), sleep_until(far),
                               sleep_until(now + std::chrono::milliseconds(5)), sleep_until(far), sleep_until(far),
                               sleep_until(far), sleep_until(far), sleep_until(far), sleep_until(far),
                               sleep_until(far), recv(mesh_rx), changed(stop_rx),
                               sleep_until(now + std::chrono::seconds(60)), recv(cmd_rx), recv(push_rx),
                               join_next(jobs), recv(b_rx));
      ++wins[r.index()];
      if (r.index() == 12) break;
      if (r.index() == 16) {
        EXPECT_EQ(std::get<16>(r)->value(), 5);
      }
    }
  }());
  stopper.join();
  EXPECT_EQ(wins[0], 1);
  EXPECT_EQ(wins[11], 0);
  EXPECT_EQ(wins[12], 1);
  EXPECT_EQ(wins[14], 16);
  EXPECT_EQ(wins[15], 3);
  EXPECT_EQ(wins[16], 1);
  EXPECT_GE(wins[3], 1);  // the short sleep fires once everything else is drained
  EXPECT_EQ(wins[17], 0);
}

TEST(TaskSelect, FairAmongReadyBranches) {
  auto rt = make_rt();
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(a_tx.send(i).has_value());
    ASSERT_TRUE(b_tx.send(i).has_value());
  }
  int a = 0, b = 0;
  rt->block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400; ++i) {
      auto r = co_await select(recv(a_rx), recv(b_rx));
      (r.index() == 0 ? a : b)++;
    }
  }());
  EXPECT_GT(a, 100);
  EXPECT_GT(b, 100);
  EXPECT_EQ(a_rx.len() + b_rx.len(), 400u);  // the losers lost nothing
}

TEST(TaskSelect, OnlyIfSwitchesOffAClosedQueue) {
  auto rt = make_rt();
  auto [tx, rx] = channel<int>(1);
  { auto gone = std::move(tx); }
  auto r = rt->block_on(wait_on(race(0, only_if(recv(rx), [](const std::optional<int>& v) { return v.has_value(); }),
                                     sleep_for(std::chrono::milliseconds(10)))));
  EXPECT_EQ(r.index(), 1u);
}

TEST(TaskSelect, WakesFromOtherThreads) {
  auto rt = make_rt();
  auto [tx, rx] = unbounded_channel<int>();
  Notify n;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([tx = tx, &n]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
        if (i % 50 == 0) n.notify_one();
      }
    });
  { auto gone = std::move(tx); }
  int got = 0;
  rt->block_on([&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await select(recv(rx), notified(n));
      if (r.index() == 1) continue;
      if (!std::get<0>(r)) break;
      ++got;
    }
  }());
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, kThreads * kEach);
}

// Runs fn while its execution context shuts down: the services made after it
// are gone by then, those made before it are still there.
class AtShutdown : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  AtShutdown(asio::execution_context& ctx, std::function<void()> fn) : service(ctx), fn_(std::move(fn)) {}

 private:
  void shutdown() override { fn_(); }
  std::function<void()> fn_;
};

// Marks its coroutine's frame as gone.
struct FrameGone {
  bool* gone;
  explicit FrameGone(bool* g) : gone(g) {}
  FrameGone(FrameGone&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
  ~FrameGone() {
    if (gone) *gone = true;
  }
};

// A coroutine whose strand has shut down is destroyed by the post that would
// resume it, inside the wake; its wait then gives up its registration with
// the primitive that woke it, which must not still hold its own lock.
TEST(TaskWake, AWakeThatEndsItsCoroutineLeavesThePrimitiveFree) {
  struct Made {
    asio::awaitable<void> wait;
    std::function<void()> wake;
  };
  struct Case {
    std::string name;
    std::function<Made()> make;
  };
  const std::vector<Case> cases = {
      {"oneshot sent",
       [] {
         auto [tx, rx] = oneshot<int>();
         auto s = std::make_shared<OneshotSender<int>>(std::move(tx));
         return Made{[](OneshotReceiver<int> r) -> asio::awaitable<void> { co_await r.async_wait(); }(std::move(rx)),
                     [s] { s->send(1); }};
       }},
      {"oneshot sender dropped",
       [] {
         auto [tx, rx] = oneshot<int>();
         auto s = std::make_shared<std::optional<OneshotSender<int>>>(std::move(tx));
         return Made{[](OneshotReceiver<int> r) -> asio::awaitable<void> { co_await r.async_wait(); }(std::move(rx)),
                     [s] { s->reset(); }};
       }},
      {"queue item sent",
       [] {
         auto [tx, rx] = channel<int>(1);
         auto s = std::make_shared<Sender<int>>(std::move(tx));
         return Made{[](Receiver<int> r) -> asio::awaitable<void> { co_await r.async_recv(); }(std::move(rx)),
                     [s] { EXPECT_TRUE(s->try_send(1).has_value()); }};
       }},
      {"room made in a full queue",
       [] {
         auto [tx, rx] = channel<int>(1);
         EXPECT_TRUE(tx.try_send(1).has_value());
         auto r = std::make_shared<Receiver<int>>(std::move(rx));
         return Made{[](Sender<int> t) -> asio::awaitable<void> { co_await t.async_send(2); }(std::move(tx)),
                     [r] { EXPECT_TRUE(r->try_recv().has_value()); }};
       }},
      {"queue receiver closed",
       [] {
         auto [tx, rx] = channel<int>(1);
         EXPECT_TRUE(tx.try_send(1).has_value());
         auto r = std::make_shared<std::optional<Receiver<int>>>(std::move(rx));
         return Made{[](Sender<int> t) -> asio::awaitable<void> { co_await t.async_send(2); }(std::move(tx)),
                     [r] { r->reset(); }};
       }},
      {"notify one",
       [] {
         Notify n;
         return Made{[](Notify n) -> asio::awaitable<void> { co_await n.notified(); }(n),
                     [n]() mutable { n.notify_one(); }};
       }},
      {"notify waiters",
       [] {
         Notify n;
         return Made{[](Notify n) -> asio::awaitable<void> { co_await n.notified(); }(n),
                     [n]() mutable { n.notify_waiters(); }};
       }},
      {"permits added",
       [] {
         Semaphore s(0);
         return Made{[](Semaphore s) -> asio::awaitable<void> { co_await s.acquire(); }(s),
                     [s]() mutable { s.add_permits(1); }};
       }},
      {"semaphore closed",
       [] {
         Semaphore s(0);
         return Made{[](Semaphore s) -> asio::awaitable<void> { co_await s.acquire(); }(s),
                     [s]() mutable { s.close(); }};
       }},
      {"watched value changed",
       [] {
         auto [tx, rx] = watch<int>(0);
         auto s = std::make_shared<WatchSender<int>>(std::move(tx));
         return Made{[](WatchReceiver<int> r) -> asio::awaitable<void> { co_await r.async_changed(); }(std::move(rx)),
                     [s] { s->send(1); }};
       }},
      {"broadcast sent",
       [] {
         auto [tx, rx] = broadcast<int>(1);
         auto s = std::make_shared<BroadcastSender<int>>(std::move(tx));
         return Made{[](BroadcastReceiver<int> r) -> asio::awaitable<void> { co_await r.async_recv(); }(std::move(rx)),
                     [s] { EXPECT_EQ(s->send(1), 1u); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = c.make();
    bool gone = false;
    {
      asio::io_context ctx;
      // Something parked first, so the parked-handler registry is older than
      // the service below and the strand, and is shut down after them.
      asio::co_spawn(ctx, wait_on(Pending{}), asio::detached);
      ctx.poll();
      asio::make_service<AtShutdown>(ctx, m.wake);
      auto strand = asio::make_strand(ctx);
      asio::co_spawn(
          strand,
          [](asio::awaitable<void> w, FrameGone g) -> asio::awaitable<void> {
            co_await std::move(w);
            (void)g;
          }(std::move(m.wait), FrameGone(&gone)),
          asio::detached);
      ctx.poll();
      EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace orvel_core::task
