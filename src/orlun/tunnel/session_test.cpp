#include "orlun/tunnel/session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "orvel_core/task/runtime.hpp"

namespace orlun::tunnel {
namespace session_test {

namespace task = orvel_core::task;
using protocol::routes::ProxyVersion;
using protocol::routes::Route;
using protocol::routes::RouteMap;
using testing::TunnelStandIn;
using namespace std::chrono_literals;

constexpr const char* kHost = "t1.tunnel.test";

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The local target: a plain TCP server on loopback, on a thread of its own.
// It takes one connection, reads up to the end of a request's head, answers
// `reply` and closes; or, when it `reads` nothing, holds the connection
// unread, with a small receive buffer, until it goes.
class Target {
 public:
  explicit Target(std::string reply, bool reads = true) : reply_(std::move(reply)), reads_(reads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!reads_) {
      const int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    gone_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    while (!reads_ && !gone_) std::this_thread::sleep_for(10ms);
    char buf[4096];
    while (received_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::string reply_;
  bool reads_;
  std::atomic<bool> gone_{false};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A visitor: OpenSSL's client verifying the test authority, its records
// carried through the stand-in's visitor side (its "data" commands one way,
// the client's data frames in the bridge log the other).
// The most visitor bytes one "data" command carries.
constexpr long kChunk = 16384;

struct Visited {
  bool handshake = false;
  std::string response;
  bool clean_end = false;
};

Visited visit(TunnelStandIn& service, const orvel_testing::TestAuthority& ca, std::uint32_t conn,
              const std::string& request, std::string_view stop_at = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca.ca_pem().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // Freed however the visit ends.
  struct Freed {
    SSL* ssl;
    SSL_CTX* ctx;
    ~Freed() {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    }
  } freed{ssl, ctx};
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, kHost);
  SSL_set1_host(ssl, kHost);
  SSL_set_connect_state(ssl);
  Visited v;
  bool sent = false;
  std::size_t read_lines = 0;
  const std::string mark = R"({"event":"data","conn":)" + std::to_string(conn) + R"(,"data":")";
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (!v.handshake) {
      v.handshake = SSL_do_handshake(ssl) == 1;
    }
    if (v.handshake && !sent) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      SSL_shutdown(ssl);  // the closing alert follows the request
      sent = true;
    }
    if (v.handshake) {
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          v.response.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) v.clean_end = true;
        break;
      }
      if (v.clean_end) break;
    }
    char* pending = nullptr;
    const long size = BIO_get_mem_data(out, &pending);
    for (long done = 0; done < size; done += kChunk) {
      const std::string chunk(pending + done,
                              static_cast<std::size_t>(std::min(kChunk, size - done)));
      service.bridge_command(R"({"do":"data","conn":)" + std::to_string(conn) + R"(,"data":")" +
                             base64(chunk) + R"("})");
    }
    if (size > 0) (void)BIO_reset(out);
    const auto lines = service.bridge_log();
    for (; read_lines < lines.size(); ++read_lines) {
      const std::string& line = lines[read_lines];
      if (!stop_at.empty() && line.find(stop_at) != std::string::npos) return v;
      if (!line.starts_with(mark)) continue;
      const std::string bytes = unbase64(line.substr(mark.size(), line.size() - mark.size() - 2));
      BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::this_thread::sleep_for(10ms);
  }
  return v;
}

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
  const Visited visited = visit(service_, *ca_, 7, request);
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
  Target target("", false);
  start(RouteMap{{"@", Route{target.address(), std::nullopt}}});
  ASSERT_TRUE(await_event(Event::Attached{"session-1", {"@"}})) << service_.log();
  service_.bridge_command(R"({"do":"open","conn":5,"sni":"t1.tunnel.test"})");
  ASSERT_TRUE(await_event(Event::Opened{5, "@", "203.0.113.9:50000"}));
  const std::string bulk(6 * 1024 * 1024, 'x');
  const std::string reset = R"({"type":"reset","conn":5,"code":"upstream_io_error"})";
  visit(service_, *ca_, 5, bulk, reset);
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
  EXPECT_EQ(visit(service_, *ca_, 3, request).response, reply);
  EXPECT_EQ(target.received(), request);
  routes_->send(RouteMap{{"@", Route{"127.0.0.1:10", std::nullopt}},
                         {"web", Route{"127.0.0.1:11", std::nullopt}}});
  EXPECT_EQ(ended(), "routes changed");
}

}  // namespace session_test
}  // namespace orlun::tunnel
