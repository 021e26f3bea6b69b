#include "orlun/tunnel/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace orlun::tunnel {
namespace status_test {

using error::Error;

TEST(TunnelStatus, StartsConnectingWithTheStartedTable) {
  protocol::routes::RouteMap routes{{"@", protocol::routes::Route{"127.0.0.1:4000", std::nullopt}}};
  const Status s = Status::initial("t1.tunnel.test", routes);
  EXPECT_EQ(s.phase, Phase::Connecting);
  EXPECT_EQ(s.hostname, "t1.tunnel.test");
  EXPECT_EQ(s.routes, routes);
  EXPECT_FALSE(s.connected_at_ms || s.session || s.last_error);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(static_cast<int>(Phase::NoRoutes), 0);
  EXPECT_EQ(static_cast<int>(Phase::Stopped), 4);
}

TEST(TunnelStatus, EveryUpdateWakesItsReadersEvenWithoutAChange) {
  auto [tx, rx] = status_watch(Status::initial("h.test", {}));
  auto late = tx.subscribe();
  EXPECT_FALSE(*rx.has_changed());

  tx.update([](Status& s) { s.phase = Phase::Attached; });
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update().phase, Phase::Attached);

  // The same values again: still news to every reader.
  tx.update([](Status& s) { s.phase = Phase::Attached; });
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_TRUE(*late.has_changed());
  EXPECT_EQ(tx.current().phase, Phase::Attached);
}

TEST(TunnelOutcome, LeavesPendingOnceAndWakesOnlyWhenItChanges) {
  auto [tx, rx] = outcome_watch();
  EXPECT_TRUE(rx.borrow().pending());

  EXPECT_FALSE(tx.settle(Outcome{Outcome::Pending{}}));
  EXPECT_FALSE(*rx.has_changed());

  EXPECT_TRUE(tx.settle(Outcome{Outcome::Established{}}));
  EXPECT_TRUE(*rx.has_changed());
  rx.mark_seen();

  // Established again, or a failure after it: nothing changes, nobody wakes.
  EXPECT_FALSE(tx.settle(Outcome{Outcome::Established{}}));
  Error fatal = Error::Attach{"bad_token"};
  EXPECT_FALSE(tx.settle(failed(fatal)));
  EXPECT_FALSE(*rx.has_changed());
  EXPECT_TRUE(std::holds_alternative<Outcome::Established>(rx.borrow().v));
}

TEST(TunnelOutcome, AFailureHoldsTheCopyOfTheFatalError) {
  auto [tx, rx] = outcome_watch();
  Error fatal = Error::Api{"not_found", "no such tunnel", 404};
  ASSERT_TRUE(tx.settle(failed(fatal)));
  const Outcome now = rx.borrow();
  const auto* f = std::get_if<Outcome::Failed>(&now.v);
  ASSERT_TRUE(f && f->error);
  EXPECT_TRUE(f->error->is<Error::Bridge>());
  EXPECT_EQ(f->error->text(), "bridge error: not_found: no such tunnel (HTTP 404)");
}

TEST(TunnelFatalCopy, AttachAndOtherStayTheRestBecomeBridgeErrors) {
  struct Case {
    const char* name;
    Error original;
    bool same_kind;
  };
  Case cases[] = {
      {"attach", Error::Attach{"bad_token"}, true},
      {"other", Error::Other{"route \"x\": bad target"}, true},
      {"api", Error::Api{"conflict", "taken", 409}, false},
      {"http", error::HttpFailure{error::HttpFailure::Kind::Timeout, "timed out"}, false},
      {"io", Error::Io{"writing /t/token", std::make_error_code(std::errc::permission_denied)},
       false},
      {"bridge", Error::Bridge{"closed"}, false},
      {"key", Error::KeyMaterial{"no start line"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error copy = copy_fatal(c.original);
    if (c.same_kind) {
      EXPECT_EQ(copy.v().index(), c.original.v().index());
      EXPECT_EQ(copy.text(), c.original.text());
    } else {
      EXPECT_TRUE(copy.is<Error::Bridge>());
      EXPECT_EQ(copy.text(), "bridge error: " + c.original.text());
    }
  }
}

TEST(TunnelEvents, ListenersGetWhatCameAfterThemAndLoseTheOldestWhenBehind) {
  EventSender tx = event_broadcast();
  // Nobody listens yet: dropped without error.
  EXPECT_EQ(tx.send(Event::Connecting{1}), 0u);

  EventReceiver early = tx.subscribe();
  ASSERT_EQ(tx.send(Event::Attached{"s-1", {"@"}}), 1u);
  EventReceiver late = tx.subscribe();
  auto first = early.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Event(Event::Attached{"s-1", {"@"}}));
  EXPECT_EQ(late.try_recv().error(), orvel_core::task::RecvError::empty());

  // A second sender (the renewal task's) feeds the same listeners.
  EventSender renewal = tx;
  for (std::uint32_t i = 0; i < kEventCapacity + 6; ++i)
    renewal.send(Event::Opened{i, "@", "198.51.100.7:5000"});
  EXPECT_EQ(late.try_recv().error(), orvel_core::task::RecvError::lagged(6));
  auto oldest_kept = late.try_recv();
  ASSERT_TRUE(oldest_kept);
  EXPECT_EQ(*oldest_kept, Event(Event::Opened{6, "@", "198.51.100.7:5000"}));
}

}  // namespace status_test
}  // namespace orlun::tunnel
