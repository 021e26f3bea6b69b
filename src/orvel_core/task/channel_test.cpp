#include "orvel_core/task/channel.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/watch.hpp"

namespace orvel_core::task {
namespace {

std::unique_ptr<Runtime> make_rt() {
  auto rt = Runtime::build(RuntimeOptions{});
  EXPECT_TRUE(rt.has_value());
  return std::move(rt).value();
}

TEST(TaskChannel, TrySendAndReceiveOutcomes) {
  struct Case {
    std::string name;
    std::size_t capacity;
    int sends;
    bool drop_senders;
    bool close_rx;
    std::vector<int> want_received;
    TryRecvError want_end;
  };
  std::vector<Case> cases = {
      {"within capacity", 2, 2, false, false, {0, 1}, TryRecvError::Empty},
      {"over capacity is refused", 2, 3, false, false, {0, 1}, TryRecvError::Empty},
      {"senders gone: drained then end", 3, 2, true, false, {0, 1}, TryRecvError::Disconnected},
      {"closed keeps what is queued", 3, 2, false, true, {0, 1}, TryRecvError::Disconnected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(c.capacity);
    for (int i = 0; i < c.sends; ++i) {
      auto r = tx.try_send(i);
      if (static_cast<std::size_t>(i) < c.capacity) {
        EXPECT_TRUE(r.has_value());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, TrySendKind::Full);
        EXPECT_EQ(r.error().value, i);
      }
    }
    if (c.close_rx) {
      rx.close();
      auto r = tx.try_send(99);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, TrySendKind::Closed);
      EXPECT_TRUE(tx.is_closed());
    }
    if (c.drop_senders) { auto gone = std::move(tx); }
    std::vector<int> got;
    for (;;) {
      auto r = rx.try_recv();
      if (!r) {
        EXPECT_EQ(r.error(), c.want_end);
        break;
      }
      got.push_back(*r);
    }
    EXPECT_EQ(got, c.want_received);
  }
}

TEST(TaskChannel, ReceiverDroppedClosesSenders) {
  auto [tx, rx] = channel<std::string>(4);
  ASSERT_TRUE(tx.try_send("a").has_value());
  { auto gone = std::move(rx); }
  auto r = tx.try_send("b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrySendKind::Closed);
  EXPECT_EQ(r.error().value, "b");
  EXPECT_TRUE(tx.is_closed());
}

TEST(TaskChannel, AsyncSendWaitsForRoomAndManyProducersLoseNothing) {
  auto rt = make_rt();
  constexpr int kThreads = 8, kEach = 500;
  auto [tx, rx] = channel<int>(16);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(t * kEach + i).has_value());
    });
  }
  { auto gone = std::move(tx); }
  // One more producer on the runtime, waiting for room asynchronously.
  auto [tx2, rx2] = channel<int>(1);
  auto job = rt->spawn([](Sender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE((co_await s.async_send(i)).has_value());
  }(std::move(tx2)));
  std::set<int> seen;
  std::size_t total = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto v = co_await rx.async_recv()) {
      seen.insert(*v);
      ++n;
    }
    int expect = 0;
    while (auto v = co_await rx2.async_recv()) EXPECT_EQ(*v, expect++);
    EXPECT_EQ(expect, 100);
    co_return n;
  }());
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(job.blocking_join().has_value());
}

TEST(TaskChannel, UnboundedBlockingReceiveWithTimeLimit) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.len(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.blocking_recv_for(std::chrono::seconds(1)).value(), i);
  auto r = rx.blocking_recv_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecvTimeoutError::Timeout);
  std::thread later([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(7).has_value()); });
  EXPECT_EQ(rx.blocking_recv().value_or(-1), 7);
  later.join();
  auto end = rx.blocking_recv_for(std::chrono::seconds(5));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), RecvTimeoutError::Disconnected);
}

TEST(TaskOneshot, Outcomes) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_take().error(), TryRecvError::Empty);
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rx.blocking_wait().value(), 5);
    EXPECT_EQ(rx.try_take().error(), TryRecvError::Disconnected);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.blocking_wait().has_value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto rt = make_rt();
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("done"); });
    auto r = rt->block_on(rx.async_wait());
    t.join();
    EXPECT_EQ(r.value(), "done");
  }
}

TEST(TaskWatch, ChangesAreSeenOnceAndEndAfterSender) {
  auto rt = make_rt();
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed().value());
  tx.send(1);
  tx.send(2);
  auto copy = rx;
  EXPECT_TRUE(rt->block_on(rx.async_changed()).has_value());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_TRUE(copy.has_changed().value());  // a copy keeps its own seen version
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v, true; }));
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed().value());
  EXPECT_EQ(late.borrow(), 3);
  std::thread t([tx = std::move(tx)]() mutable { tx.send(4); });
  t.join();
  EXPECT_TRUE(rt->block_on(rx.async_changed()).has_value());  // unseen change before the end
  EXPECT_EQ(rx.borrow(), 4);
  EXPECT_FALSE(rt->block_on(rx.async_changed()).has_value());
  EXPECT_FALSE(rx.has_changed().has_value());
}

TEST(TaskBroadcast, LaggedReceiverIsToldAndResumesAtOldest) {
  struct Case {
    std::string name;
    std::size_t capacity;
    int sent;
    std::uint64_t want_missed;
    int want_first;
  };
  std::vector<Case> cases = {
      {"within capacity", 4, 4, 0, 0},
      {"one over", 4, 5, 1, 1},
      {"far behind", 128, 328, 200, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    auto r = rx.try_recv();
    if (c.want_missed) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RecvError::lagged(c.want_missed));
      r = rx.try_recv();
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want_first);
    int last = *r;
    while ((r = rx.try_recv())) last = *r;
    EXPECT_EQ(r.error(), RecvError::empty());
    EXPECT_EQ(last, c.sent - 1);
  }
}

// A host that fell behind gives up what is still kept and goes on with the
// newest: the lag and the skipped values together count every value it lost.
TEST(TaskBroadcast, SkippingToTheNewestCountsWhatIsLeftOut) {
  auto [tx, rx] = broadcast<int>(128);
  for (int i = 0; i < 200; ++i) tx.send(i);
  auto r = rx.try_recv();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind, RecvErrorKind::Lagged);
  EXPECT_EQ(r.error().missed + rx.skip_to_newest(), 200u);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
  tx.send(200);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 200);
}

TEST(TaskBroadcast, SubscribersSeeLaterValuesAndEnd) {
  auto rt = make_rt();
  auto [tx, first] = broadcast<std::string>(8);
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto tx2 = tx;
  EXPECT_EQ(tx.send("x"), 2u);
  EXPECT_EQ(a.try_recv().value(), "x");
  { auto gone = std::move(tx); }
  EXPECT_EQ(tx2.send("y"), 2u);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt->block_on(b.async_recv()).value(), "x");
  EXPECT_EQ(rt->block_on(b.async_recv()).value(), "y");
  EXPECT_EQ(rt->block_on(b.async_recv()).error(), RecvError::closed());
  EXPECT_EQ(a.blocking_recv().value(), "y");
  EXPECT_EQ(a.try_recv().error(), RecvError::closed());
}

TEST(TaskBroadcast, ManySendersManyReceivers) {
  constexpr int kSenders = 6, kEach = 300;
  auto [tx, rx0] = broadcast<int>(kSenders * kEach);
  std::vector<BroadcastReceiver<int>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> ts;
  std::vector<std::size_t> counts(rxs.size());
  for (std::size_t i = 0; i < rxs.size(); ++i)
    ts.emplace_back([&, i] {
      while (rxs[i].blocking_recv()) ++counts[i];
    });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([tx = tx] () mutable {
      for (int i = 0; i < kEach; ++i) tx.send(i);
    });
  { auto gone = std::move(tx); }
  for (auto& t : senders) t.join();
  for (auto& t : ts) t.join();
  for (auto c : counts) EXPECT_EQ(c, static_cast<std::size_t>(kSenders * kEach));
}

}  // namespace
}  // namespace orvel_core::task
