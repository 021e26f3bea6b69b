#include "orlun/tunnel/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orlun/protocol/proxy.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orlun/tunnel/identity_testing.hpp"
#include "orlun/tunnel/visitor_testing.hpp"
#include "orvel_core/task/runtime.hpp"

namespace orlun::tunnel {
namespace session_test {

namespace task = orvel_core::task;
using protocol::routes::ProxyVersion;
using protocol::routes::Route;
using protocol::routes::RouteMap;
using testing::Target;
using testing::TunnelStandIn;
using testing::Visited;
using namespace std::chrono_literals;

constexpr const char* kHost = "t1.tunnel.test";

// A session's end in a form a test can compare.
std::string describe(const SessionEnd& end) {
  struct {
    std::string operator()(const SessionEnd::Stopped&) const { return "stopped"; }
    std::string operator()(const SessionEnd::RoutesChanged&) const { return "routes changed"; }
    std::string operator()(const SessionEnd::Fatal& f) const { return "fatal: " + f.error.text(); }
    std::string operator()(const SessionEnd::Lost& l) const {
      return std::string(l.attached ? "lost attached: " : "lost: ") + l.reason;
    }
  } text;
  return std::visit(text, end.v);
}

class Session : public testing::SignedTunnelTest {
 protected:
  static void SetUpTestSuite() { make_signed(kHost); }

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.log();
    auto rt = task::Runtime::build(
        task::RuntimeOptions{2, 2, std::chrono::milliseconds(500), "orlun-session"});
    ASSERT_TRUE(rt);
    rt_ = std::move(rt).value();
  }

  // A supervisor for `routes`, its watches held here.
  void start(RouteMap routes) {
    auto made = acceptor(*identity_);
    ASSERT_TRUE(made) << made.error().text();
    auto [routes_tx, routes_rx] = task::watch<RouteMap>(routes);
    auto [stop_tx, stop_rx] = task::watch<bool>(false);
    auto [status_tx, status_rx] = status_watch(Status::initial(kHost, routes));
    auto [outcome_tx, outcome_rx] = outcome_watch();
    EventSender events = event_broadcast();
    events_.emplace(events.subscribe());
    routes_.emplace(std::move(routes_tx));
    stop_.emplace(std::move(stop_tx));
    status_.emplace(std::move(status_rx));
    outcome_.emplace(std::move(outcome_rx));
    auto api = api::Api::with_trust(service_.base(), tls::Trust(tls::roots(std::nullopt)));
    supervisor_.reset(new Supervisor{
        std::move(api), std::make_shared<const identity::Identity>(*identity_),
        std::make_shared<AcceptorSlot>(*made), std::move(routes_rx), std::move(stop_rx),
        std::move(events), std::move(status_tx), std::move(outcome_tx)});
    auto body = supervisor_->session();
    session_.emplace(rt_->spawn(std::move(body)));
  }

  std::string ended() {
    auto r = session_->blocking_join();
    if (!r) return "the session task failed";
    return describe(*r);
  }

  // Every event sent so far, in order.
  std::vector<Event> events() {
    std::vector<Event> out;
    for (auto e = events_->try_recv(); e; e = events_->try_recv()) out.push_back(std::move(*e));
    seen_.insert(seen_.end(), out.begin(), out.end());
    return seen_;
  }
  bool await_event(const Event& wanted) {
    for (int i = 0; i < 400; ++i) {
      for (const Event& e : events())
        if (e == wanted) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  bool await_connections(std::uint64_t n) {
    for (int i = 0; i < 800; ++i) {
      if (status_->borrow().connections == n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TunnelStandIn service_{ca_};
  std::unique_ptr<task::Runtime> rt_;
  std::optional<task::WatchSender<RouteMap>> routes_;
  std::optional<task::WatchSender<bool>> stop_;
  std::optional<StatusReceiver> status_;
  std::optional<OutcomeReceiver> outcome_;
  std::optional<EventReceiver> events_;
  std::vector<Event> seen_;
  std::unique_ptr<Supervisor> supervisor_;
  std::optional<task::JoinHandle<SessionEnd>> session_;
};

const std::string kAttached = R"({"event":"message","message":{"type":"attach",)";

TEST_F(Session, CarriesATlsVisitorToItsTargetAfterThePeersProxyHeader) {
  const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
  Target target(reply);
  const std::string request = "GET / HTTP/1.1\r\nHost: t1.tunnel.test\r\n\r\n";
  start(RouteMap{{"@", Route{target.address(), ProxyVersion::V1}},
                 {"api", Route{"127.0.0.1:9", std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"@", "api"}})) << service_.log();
  EXPECT_TRUE(service_.await_bridge(
      R"({"event":"message","message":{"type":"attach","token":"","transport":"ws","routes":["@","api"],)"
      R"("client":{"version":"0.7.0","max_conns":256}}})"))
      << service_.bridge_log()[1];
  const Status attached = status_->borrow();
  EXPECT_EQ(attached.phase, Phase::Attached);
  EXPECT_EQ(attached.session, "session-1");
  EXPECT_TRUE(attached.connected_at_ms.has_value());
  EXPECT_FALSE(outcome_->borrow().pending());

  service_.bridge_command(
      R"({"do":"open","conn":7,"sni":"t1.tunnel.test","peer":"198.51.100.7:5000"})");
  ASSERT_TRUE(await_event(Event::Opened{7, "@", "198.51.100.7:5000"}));
  EXPECT_EQ(status_->borrow().connections, 1u);
  const Visited visited = testing::visit(service_, ca_->ca_pem(), kHost, 7, request);
  EXPECT_TRUE(visited.handshake);
  EXPECT_EQ(visited.response, reply);
  EXPECT_TRUE(visited.clean_end);
  EXPECT_EQ(target.received(),
            protocol::proxy::header(ProxyVersion::V1, "198.51.100.7:5000", kHost) + request);
  EXPECT_TRUE(service_.await_bridge(R"({"event":"message","message":{"type":"end","conn":7}})"));
  service_.bridge_command(R"({"do":"end","conn":7})");
  EXPECT_TRUE(await_event(Event::Closed{7, std::nullopt, "@"}));
  EXPECT_TRUE(await_connections(0));

  stop_->send(true);
  EXPECT_EQ(ended(), "stopped");
  // The bridge's connection goes with the session.
  EXPECT_TRUE(service_.await_bridge(R"({"event":"closed"})"));
}

// A local target that takes nothing: the connection's queue fills, and after
// the delivery wait it is ended with a reset while the session goes on.
TEST_F(Session, EndsAConnectionWhoseTargetStopsTakingBytes) {
  service_.script(R"({"bridge":{"ping_ms":0}})");
  Target target("", Target::Reads::Nothing);
  start(RouteMap{{"@", Route{target.address(), std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"@"}})) << service_.log();
  service_.bridge_command(R"({"do":"open","conn":5,"sni":"t1.tunnel.test"})");
  ASSERT_TRUE(await_event(Event::Opened{5, "@", "203.0.113.9:50000"}));
  const std::string bulk(6 * 1024 * 1024, 'x');
  const std::string reset = R"({"type":"reset","conn":5,"code":"upstream_io_error"})";
  testing::visit(service_, ca_->ca_pem(), kHost, 5, bulk, reset);
  EXPECT_TRUE(service_.await_bridge(reset));
  EXPECT_TRUE(await_event(Event::Closed{5, std::string("local connection stalled"), "@"}));
  EXPECT_TRUE(await_connections(0));
  // The session itself goes on.
  service_.bridge_command(R"({"do":"open","conn":6,"sni":"nope.t1.tunnel.test"})");
  EXPECT_TRUE(service_.await_bridge(R"({"type":"reset","conn":6,"code":"unknown_route"})"));
  stop_->send(true);
  EXPECT_EQ(ended(), "stopped");
}

TEST_F(Session, AnswersPingsAndPingsOnItsHeartbeat) {
  service_.script(R"({"bridge":{"ping_ms":300,"heartbeat_ms":0,"idle_timeout_ms":0}})");
  start(RouteMap{{"@", Route{"127.0.0.1:9", std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"@"}})) << service_.log();
  EXPECT_TRUE(service_.await_bridge(R"({"event":"message","message":{"type":"pong","time_sent":)"));
  // The heartbeat of 0 counts as one second: the first ping a second after the attach.
  EXPECT_TRUE(service_.await_bridge(R"({"event":"message","message":{"type":"ping","time_sent":)"));
  stop_->send(true);
  EXPECT_EQ(ended(), "stopped");
}

// Refused connections: no record, no event, a reset naming why.
TEST_F(Session, RefusesUnknownRoutesAndConnectionsPastTheLimit) {
  service_.script(R"({"bridge":{"ping_ms":0}})");
  start(RouteMap{{"web", Route{"127.0.0.1:9", std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"web"}})) << service_.log();
  service_.bridge_command(R"({"do":"open","conn":1,"sni":"other.example"})");
  EXPECT_TRUE(service_.await_bridge(R"({"type":"reset","conn":1,"code":"unknown_route"})"));
  // Frames for connections without a record answer nothing.
  service_.bridge_command(R"({"do":"data","conn":1,"data":"aGVsbG8="})");
  for (std::uint32_t conn = 10; conn < 10 + 256; ++conn)
    service_.bridge_command(R"({"do":"open","conn":)" + std::to_string(conn) +
                            R"(,"sni":"web.t1.tunnel.test"})");
  ASSERT_TRUE(await_connections(256));
  service_.bridge_command(R"({"do":"open","conn":900,"sni":"web.t1.tunnel.test"})");
  service_.bridge_command(R"({"do":"open","conn":901,"sni":"nope.t1.tunnel.test"})");
  EXPECT_TRUE(
      service_.await_bridge(R"({"type":"reset","conn":900,"code":"too_many_connections"})"));
  EXPECT_TRUE(service_.await_bridge(R"({"type":"reset","conn":901,"code":"unknown_route"})"));
  EXPECT_EQ(status_->borrow().connections, 256u);
  std::size_t opened = 0;
  for (const Event& e : events()) {
    if (const auto* o = std::get_if<Event::Opened>(&e.v)) {
      ++opened;
      EXPECT_TRUE(o->conn >= 10 && o->conn < 266) << o->conn;
    }
  }
  EXPECT_EQ(opened, 256u);
  // The service's reset of one ends it with its code; nothing goes back.
  service_.bridge_command(R"({"do":"reset","conn":10,"code":"peer_reset"})");
  EXPECT_TRUE(await_event(Event::Closed{10, std::string("peer_reset"), "web"}));
  EXPECT_TRUE(await_connections(255));

  // The bridge dropped: the session ends and every connection with it.
  service_.bridge_command(R"({"do":"drop"})");
  const std::string end = ended();
  EXPECT_TRUE(end.starts_with("lost attached: ")) << end;
  for (std::uint32_t conn : {11u, 150u, 265u})
    EXPECT_TRUE(await_event(Event::Closed{conn, std::string("bridge disconnected"), "web"}))
        << conn;
  for (const auto& line : service_.bridge_log()) {
    EXPECT_EQ(line.find(R"("type":"reset","conn":10,)"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("type":"reset","conn":1,"code":"too)"), std::string::npos) << line;
  }
}

// How a session ends, by what the bridge does.
TEST_F(Session, EndsWithTheReasonOfItsEnd) {
  struct Case {
    std::string script;
    std::vector<std::string> commands;
    std::string end;
  };
  const std::vector<Case> cases = {
      {R"({"bridge":{"attach_error":"bad_token"}})", {}, "fatal: bridge attach failed: bad_token"},
      {R"({"bridge":{"attach_error":"cert_not_ready"}})",
       {},
       "fatal: bridge attach failed: cert_not_ready"},
      {R"({"bridge":{"attach_error":"overloaded"}})", {}, "lost: bridge attach failed: overloaded"},
      {R"({"bridge":{"end_after_upgrade":true}})",
       {},
       "lost: bridge error: bridge closed before attach"},
      {R"({"bridge":{"ping_ms":0}})",
       {R"({"do":"drain","reason":"maintenance"})"},
       "lost attached: server draining: maintenance"},
      {R"({"bridge":{"ping_ms":0}})",
       {R"({"do":"close","code":1001,"reason":"going away"})"},
       "lost attached: 1001 going away"},
      {R"({"bridge":{"ping_ms":0,"pong":false,"heartbeat_ms":1000,"idle_timeout_ms":0}})",
       {},
       "lost attached: bridge idle timeout"},
  };
  for (const Case& c : cases) {
    service_.script(c.script);
    start(RouteMap{{"@", Route{"127.0.0.1:9", std::nullopt}}});
    for (const auto& command : c.commands) service_.bridge_command(command);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ended(), c.end) << c.script << service_.log();
    if (c.end.ends_with("idle timeout")) {
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_GE(took, 5s);
      EXPECT_LT(took, 8s);
    }
    supervisor_.reset();
  }
}

TEST_F(Session, GivesUpAnAttachThatIsNotAnsweredInTime) {
  service_.script(R"({"bridge":{"attach_delay_ms":12000}})");
  start(RouteMap{{"@", Route{"127.0.0.1:9", std::nullopt}}});
  EXPECT_EQ(ended(), "lost: bridge attach timed out");
}

TEST_F(Session, StopsDuringTheAttach) {
  service_.script(R"({"bridge":{"attach_delay_ms":5000}})");
  start(RouteMap{{"@", Route{"127.0.0.1:9", std::nullopt}}});
  ASSERT_TRUE(service_.await_bridge(kAttached));
  stop_->send(true);
  EXPECT_EQ(ended(), "stopped");
}

TEST_F(Session, FollowsANewTableWithTheSameNamesAndEndsForOtherNames) {
  service_.script(R"({"bridge":{"ping_ms":0}})");
  start(RouteMap{{"@", Route{"127.0.0.1:9", std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"@"}})) << service_.log();
  const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
  Target target(reply);
  const RouteMap moved{{"@", Route{target.address(), std::nullopt}}};
  routes_->send(moved);
  bool followed = false;
  for (int i = 0; i < 200 && !followed; ++i) {
    followed = status_->borrow().routes == moved;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(followed);
  // A connection opened after the change goes to the new target.
  service_.bridge_command(R"({"do":"open","conn":3,"sni":"t1.tunnel.test"})");
  ASSERT_TRUE(await_event(Event::Opened{3, "@", "203.0.113.9:50000"}));
  const std::string request = "GET / HTTP/1.1\r\nHost: t1.tunnel.test\r\n\r\n";
  EXPECT_EQ(testing::visit(service_, ca_->ca_pem(), kHost, 3, request).response, reply);
  EXPECT_EQ(target.received(), request);
  routes_->send(RouteMap{{"@", Route{"127.0.0.1:10", std::nullopt}},
                         {"web", Route{"127.0.0.1:11", std::nullopt}}});
  EXPECT_EQ(ended(), "routes changed");
}

}  // namespace session_test
}  // namespace orlun::tunnel
