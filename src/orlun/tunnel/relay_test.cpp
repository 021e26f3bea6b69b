#include "orlun/tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orlun/protocol/proxy.hpp"
#include "orlun/provision.hpp"
#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/identity_testing.hpp"
#include "orlun/tunnel/visitor_testing.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/servers.hpp"

namespace orlun::tunnel {
namespace relay_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using protocol::bridge::ClientMessage;
using Local = asio::local::stream_protocol;

constexpr const char* kHost = "t1.tunnel.test";

// The local target reads each connection to its end before it answers.
class Target : public testing::Target {
 public:
  explicit Target(std::string reply) : testing::Target(std::move(reply), Reads::ToEnd) {}
};

// A loopback port with nothing listening on it.
std::string refusing_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// ---------------------------------------------------------------------------
// The visitor: OpenSSL's client on a plain thread, over one end of a socket
// pair whose other end the test's stand-in of the tunnel service holds.

struct Plan {
  std::string request;        // plain text sent once the handshake is over
  bool closing_alert = true;  // then the closing alert (else the stream just ends)
  bool trust = true;          // trusts the test authority
  bool plain = false;         // sends `request` without any TLS
  int max_version = 0;        // 0: the library's newest
};

struct Saw {
  bool handshake = false;
  std::string response;
  bool clean_end = false;  // the server's closing alert came
  std::string alpn;
  int chain = 0;    // certificates the server sent
  long serial = 0;  // of the server's certificate
};

class Visitor {
 public:
  Visitor(const orvel_testing::TestAuthority& ca, Plan plan, int fd)
      : plan_(std::move(plan)), fd_(fd) {
    thread_ = std::thread([this, ca_pem = ca.ca_pem().string()] { run(ca_pem); });
  }
  ~Visitor() {
    if (thread_.joinable()) thread_.join();
  }
  const Saw& saw() {
    if (thread_.joinable()) thread_.join();
    return saw_;
  }

 private:
  void run(const std::string& ca_pem) {
    if (plan_.plain) {
      (void)!::write(fd_, plan_.request.data(), plan_.request.size());
      ::shutdown(fd_, SHUT_WR);
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
      ::close(fd_);
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (plan_.trust) SSL_CTX_load_verify_locations(ctx, ca_pem.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (plan_.max_version) SSL_CTX_set_max_proto_version(ctx, plan_.max_version);
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, kHost);
    SSL_set1_host(ssl, kHost);
    SSL_set_fd(ssl, fd_);
    if (SSL_connect(ssl) == 1) {
      saw_.handshake = true;
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      saw_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) saw_.chain = sk_X509_num(chain);
      if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
        saw_.serial = ASN1_INTEGER_get(X509_get0_serialNumber(leaf));
        X509_free(leaf);
      }
      if (!plan_.request.empty())
        SSL_write(ssl, plan_.request.data(), static_cast<int>(plan_.request.size()));
      if (plan_.closing_alert) SSL_shutdown(ssl);
      ::shutdown(fd_, SHUT_WR);
      char buf[16384];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          saw_.response.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        saw_.clean_end = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    ::close(fd_);
  }

  Plan plan_;
  int fd_;
  Saw saw_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The tunnel service's side, played by the test: the visitor's bytes pushed
// into the channel's inbound queue, what the channel queues toward the
// bridge read back and written to the visitor.

struct Service {
  std::uint32_t conn = 0;
  bool empty_frame_first = false;     // a frame of the connection number alone
  std::chrono::milliseconds pace{0};  // a slow bridge: a pause before each message is taken
};

struct Heard {
  std::vector<Message> messages;  // everything the channel queued, in order
  std::size_t most_queued = 0;    // the data queue's longest wait seen
  std::string to_visitor;         // the payloads of the connection's data frames
};

asio::awaitable<void> feed(Local::socket& visitor, InboundSender inbound, bool empty_first) {
  if (empty_first) {
    Inbound empty{Inbound::Data{}};
    co_await deliver(inbound, std::move(empty));
  }
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] =
        co_await visitor.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    Inbound item{Inbound::Data{
        std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))}};
    co_await deliver(inbound, std::move(item));
  }
  Inbound end{Inbound::End{}};
  co_await deliver(inbound, std::move(end));
}

asio::awaitable<void> drain(Local::socket& visitor, DataReceiver& outbound, Service service,
                            Heard& heard) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (service.pace.count() > 0) {
      timer.expires_after(service.pace);
      co_await timer.async_wait(asio::use_awaitable);
    }
    heard.most_queued = std::max(heard.most_queued, outbound.len());
    auto m = co_await outbound.async_recv();
    if (!m) break;
    heard.messages.push_back(*m);
    boost::system::error_code ec;
    if (m->kind == Message::Kind::Binary) {
      EXPECT_GE(m->bytes.size(), 4u);
      const std::uint32_t conn = (std::uint32_t{m->bytes[0]} << 24) |
                                 (std::uint32_t{m->bytes[1]} << 16) |
                                 (std::uint32_t{m->bytes[2]} << 8) | m->bytes[3];
      EXPECT_EQ(conn, service.conn);
      heard.to_visitor.append(m->bytes.begin() + 4, m->bytes.end());
      co_await asio::async_write(visitor, asio::buffer(m->bytes.data() + 4, m->bytes.size() - 4),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (*m == control(ClientMessage(ClientMessage::End{service.conn}))) {
      visitor.shutdown(Local::socket::shutdown_send, ec);
    } else {
      visitor.close(ec);  // a reset
    }
  }
  boost::system::error_code ignored;
  visitor.close(ignored);
}

// Plays the service for one channel until the channel has ended and its
// queue toward the bridge is empty.
asio::awaitable<Heard> play(int fd, InboundSender inbound, DataReceiver outbound, Service service) {
  using namespace asio::experimental::awaitable_operators;
  Local::socket visitor(co_await asio::this_coro::executor);
  visitor.assign(Local(), fd);
  Heard heard;
  auto fed = feed(visitor, std::move(inbound), service.empty_frame_first);
  auto drained = drain(visitor, outbound, service, heard);
  co_await (std::move(fed) && std::move(drained));
  co_return heard;
}

std::string as_text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

class Relay : public testing::SignedTunnelTest {
 protected:
  static void SetUpTestSuite() { make_signed(kHost); }

  void SetUp() override {
    auto rt = task::Runtime::build(
        task::RuntimeOptions{2, 2, std::chrono::milliseconds(500), "orlun-relay"});
    ASSERT_TRUE(rt);
    rt_ = std::move(rt).value();
    auto made = acceptor(*identity_);
    ASSERT_TRUE(made) << made.error().text();
    acceptor_ = *made;
  }

  struct Run {
    ChannelEnd end;
    Heard heard;
    Saw saw;
  };

  // One connection from `plan`'s visitor through a channel to `target`,
  // the service's side played by the test.
  Run relay(Plan plan, const std::string& target, std::optional<std::string> header = std::nullopt,
            Service service = {7}, std::size_t data_queue = kDataQueue, Acceptor with = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Visitor visitor(*ca_, std::move(plan), fds[0]);
    auto data = task::channel<Message>(data_queue);
    auto inbound = task::channel<Inbound>(kInboundQueue);
    std::string to = target;
    Acceptor config = with ? with : acceptor_;
    DataSender outbound = data.first;
    auto body = run_channel(std::move(to), std::move(header), std::move(config),
                            std::move(inbound.second), std::move(outbound), service.conn);
    auto channel = rt_->spawn(std::move(body));
    { auto gone = std::move(data.first); }  // the channel holds the only sender now
    auto played = play(fds[1], std::move(inbound.first), std::move(data.second), service);
    Heard heard = rt_->block_on(std::move(played));
    auto ended = channel.blocking_join();
    EXPECT_TRUE(ended);
    return Run{ended ? std::move(*ended) : ChannelEnd{}, std::move(heard), visitor.saw()};
  }

  std::unique_ptr<task::Runtime> rt_;
  Acceptor acceptor_;
};

Message end_of(std::uint32_t conn) {
  return control(ClientMessage(ClientMessage::End{conn}));
}
Message reset_of(std::uint32_t conn, std::string_view code) {
  return control(ClientMessage(ClientMessage::Reset{conn, std::string(code)}));
}
std::size_t count_text(const Heard& h) {
  std::size_t n = 0;
  for (const Message& m : h.messages) n += m.kind == Message::Kind::Text;
  return n;
}

TEST_F(Relay, CarriesAVisitorThroughTlsToTheTargetAfterItsProxyHeader) {
  std::string reply(70000, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  Target target(reply);
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: t1.tunnel.test\r\n\r\n";
  const std::string header =
      protocol::proxy::header(protocol::routes::ProxyVersion::V1, "198.51.100.7:5000", kHost);

  Service service{258};
  service.empty_frame_first = true;
  const Run run = relay(Plan{request}, target.address(), header, service);

  EXPECT_EQ(run.end.conn, 258u);
  EXPECT_EQ(run.end.failure, std::nullopt);
  // The header first, then the visitor's plain text; the empty frame added nothing.
  EXPECT_EQ(target.received(), header + request);
  EXPECT_TRUE(run.saw.handshake);
  EXPECT_EQ(run.saw.response, reply);
  EXPECT_TRUE(run.saw.clean_end);
  EXPECT_EQ(run.saw.alpn, "");  // whatever the visitor offers
  EXPECT_EQ(run.saw.chain, 2);  // the certificate and its chain
  EXPECT_EQ(run.saw.serial, 1001);

  // Data frames of at most 4 + 32768 bytes, each behind 00 00 01 02, then
  // one "end" as the very last message.
  ASSERT_FALSE(run.heard.messages.empty());
  EXPECT_EQ(run.heard.messages.back(), end_of(258));
  EXPECT_EQ(count_text(run.heard), 1u);
  for (std::size_t i = 0; i + 1 < run.heard.messages.size(); ++i) {
    const Message& m = run.heard.messages[i];
    ASSERT_EQ(m.kind, Message::Kind::Binary);
    ASSERT_GT(m.bytes.size(), 4u);
    EXPECT_LE(m.bytes.size(), 4 + kFrameBytes);
    EXPECT_EQ(std::vector<std::uint8_t>(m.bytes.begin(), m.bytes.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 1, 2}));
  }
  EXPECT_GT(run.heard.to_visitor.size(), reply.size());  // enciphered, so more than the plain text
}

TEST_F(Relay, TheTargetStillAnswersAfterTheVisitorsClosingAlertAndTheEndOfItsStream) {
  struct Case {
    const char* name;
    int version;
  };
  for (const Case c : {Case{"TLS 1.3", 0}, Case{"TLS 1.2", TLS1_2_VERSION}}) {
    SCOPED_TRACE(c.name);
    Target target("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    Plan plan{"POST /x HTTP/1.1\r\n\r\nbody"};
    plan.max_version = c.version;
    const Run run = relay(plan, target.address());
    EXPECT_EQ(run.end.failure, std::nullopt);
    EXPECT_EQ(target.received(), "POST /x HTTP/1.1\r\n\r\nbody");  // read to its end
    EXPECT_EQ(run.saw.response, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    EXPECT_TRUE(run.saw.clean_end);
    ASSERT_FALSE(run.heard.messages.empty());
    EXPECT_EQ(run.heard.messages.back(), end_of(7));
  }
}

TEST_F(Relay, AVisitorThatStopsWithoutItsClosingAlertIsReset) {
  Target target("never read");
  Plan plan{"GET /half"};
  plan.closing_alert = false;
  const Run run = relay(plan, target.address());
  ASSERT_TRUE(run.end.failure);
  EXPECT_NE(run.end.failure->find("unexpected eof"), std::string::npos) << *run.end.failure;
  EXPECT_EQ(target.received(), "GET /half");  // what came before the break went on
  ASSERT_FALSE(run.heard.messages.empty());
  EXPECT_EQ(run.heard.messages.back(), reset_of(7, "upstream_io_error"));
  EXPECT_EQ(count_text(run.heard), 1u);  // no "end" before it
  EXPECT_FALSE(run.saw.clean_end);
}

TEST_F(Relay, ATargetThatRefusesIsResetAfterTheHandshake) {
  const Run run = relay(Plan{"GET / HTTP/1.1\r\n\r\n"}, refusing_address());
  EXPECT_TRUE(run.saw.handshake);  // its records went through as data frames first
  EXPECT_EQ(run.end.failure,
            std::optional<std::string>("upstream connect failed: Connection refused"));
  ASSERT_GE(run.heard.messages.size(), 2u);
  EXPECT_EQ(run.heard.messages.front().kind, Message::Kind::Binary);
  EXPECT_EQ(run.heard.messages.back(), reset_of(7, "upstream_connect_failed"));
  EXPECT_EQ(count_text(run.heard), 1u);
  EXPECT_EQ(run.saw.response, "");
}

TEST_F(Relay, AFailedHandshakeIsResetWithoutReachingTheTarget) {
  struct Case {
    const char* name;
    Plan plan;
    const char* says;
  };
  Plan plain{"GET / HTTP/1.1\r\nHost: t1.tunnel.test\r\n\r\n"};
  plain.plain = true;
  Plan distrusting{"GET / HTTP/1.1\r\n\r\n"};
  distrusting.trust = false;
  for (const Case& c : {Case{"plain HTTP", plain, "http request"},
                        Case{"unknown authority", distrusting, "unknown ca"}}) {
    SCOPED_TRACE(c.name);
    Target target("unused");
    const Run run = relay(c.plan, target.address());
    ASSERT_TRUE(run.end.failure);
    EXPECT_NE(run.end.failure->find(c.says), std::string::npos) << *run.end.failure;
    ASSERT_FALSE(run.heard.messages.empty());
    EXPECT_EQ(run.heard.messages.back(), reset_of(7, "upstream_io_error"));
    EXPECT_EQ(count_text(run.heard), 1u);
    EXPECT_FALSE(run.saw.handshake);
    EXPECT_EQ(target.accepted(), 0);
  }
}

TEST_F(Relay, ASlowBridgeHoldsTheChannelBackWithinTheQueuesBound) {
  const std::string reply(1 << 20, 'z');
  Target target(reply);
  Service slow{9};
  slow.pace = std::chrono::milliseconds(5);
  const Run run = relay(Plan{"GET /big"}, target.address(), std::nullopt, slow, /*data_queue=*/2);
  EXPECT_EQ(run.end.failure, std::nullopt);
  EXPECT_EQ(run.saw.response, reply);  // all of it, in order
  EXPECT_EQ(run.heard.most_queued, 2u);
}

TEST_F(Relay, ABridgeThatIsGoneFailsTheChannelQuietly) {
  Target target("unused");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Visitor visitor(*ca_, Plan{"GET /"}, fds[0]);
  auto data = task::channel<Message>(kDataQueue);
  auto inbound = task::channel<Inbound>(kInboundQueue);
  { auto gone = std::move(data.second); }  // nothing reads toward the bridge any more
  std::string to = target.address();
  Acceptor config = acceptor_;
  DataSender outbound = data.first;
  auto body = run_channel(std::move(to), std::nullopt, std::move(config), std::move(inbound.second),
                          std::move(outbound), 3);
  auto channel = rt_->spawn(std::move(body));
  // The visitor's hello goes in; the server's answer has nowhere to go.
  auto feeding = [](int fd, InboundSender tx) -> asio::awaitable<void> {
    Local::socket s(co_await asio::this_coro::executor);
    s.assign(Local(), fd);
    co_await feed(s, std::move(tx), false);
  }(fds[1], std::move(inbound.first));
  auto fed = rt_->spawn(std::move(feeding));
  auto ended = channel.blocking_join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->failure, std::optional<std::string>("bridge closed"));
  ::shutdown(fds[1], SHUT_RDWR);  // lets the visitor and the feed end
  (void)fed.blocking_join();
}

TEST_F(Relay, CancellingAChannelTellsTheBridgeNothing) {
  Target target("unused");
  auto data = task::channel<Message>(kDataQueue);
  auto inbound = task::channel<Inbound>(kInboundQueue);
  // No visitor yet: the channel waits in its handshake.
  std::string to = target.address();
  Acceptor config = acceptor_;
  DataSender outbound = data.first;
  auto body = run_channel(std::move(to), std::nullopt, std::move(config), std::move(inbound.second),
                          std::move(outbound), 4);
  auto channel = rt_->spawn(std::move(body));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel.abort();
  auto ended = channel.blocking_join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  EXPECT_EQ(data.second.len(), 0u);
  // Its inbound writer went with it: the queue takes nothing more.
  Inbound end{Inbound::End{}};
  EXPECT_TRUE(rt_->block_on(deliver(inbound.first, std::move(end))));
  for (int i = 0; i < 100 && !inbound.first.is_closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(inbound.first.is_closed());
}

TEST_F(Relay, ARenewedCertificateServesOnlyConnectionsOpenedAfterIt) {
  auto renewed = acceptor(testing::signed_identity(*ca_, 2002, kHost));
  ASSERT_TRUE(renewed);
  AcceptorSlot slot(acceptor_);
  const Acceptor running = slot.current();
  slot.replace(*renewed);
  EXPECT_EQ(slot.current(), *renewed);

  Target first("one");
  const Run before =
      relay(Plan{"a"}, first.address(), std::nullopt, Service{1}, kDataQueue, running);
  EXPECT_EQ(before.saw.serial, 1001);
  EXPECT_EQ(before.saw.response, "one");
  Target second("two");
  const Run after =
      relay(Plan{"b"}, second.address(), std::nullopt, Service{2}, kDataQueue, slot.current());
  EXPECT_EQ(after.saw.serial, 2002);
  EXPECT_EQ(after.saw.response, "two");
}

TEST_F(Relay, TheAcceptorRefusesKeyMaterialThatDoesNotFit) {
  const identity::Identity other = testing::signed_identity(*ca_, 3003, kHost);
  struct Case {
    const char* name;
    identity::Identity identity;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    identity::Identity id = *identity_;
    change(id);
    cases.push_back(Case{name, std::move(id)});
  };
  with("a key that is not PEM",
       [](identity::Identity& id) { id.private_key = "MHcCAQEEIB just base64"; });
  with("another certificate's key",
       [&](identity::Identity& id) { id.private_key = other.private_key; });
  with("a malformed certificate block", [](identity::Identity& id) {
    id.certificate = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  });
  with("no certificate at all", [](identity::Identity& id) {
    id.certificate.clear();
    id.chain.clear();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = acceptor(c.identity);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is<error::Error::KeyMaterial>());
    const std::string text = made.error().text();
    EXPECT_EQ(text.rfind("crypto error: ", 0), 0u);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find(identity_->private_key.substr(30, 40)), std::string::npos);
  }
}

// ---------------------------------------------------------------------------

TEST(RelayDeliver, AFullQueueHoldsItsBoundAndStallsAfterTheWait) {
  auto built = task::Runtime::build(
      task::RuntimeOptions{1, 1, std::chrono::milliseconds(200), "orlun-deliver"});
  ASSERT_TRUE(built);
  task::Runtime& rt = **built;
  auto queue = task::channel<Inbound>(kInboundQueue);
  const auto hand = [&](Inbound item) {
    return rt.block_on(deliver(queue.first, std::move(item)));
  };
  for (std::size_t i = 0; i < kInboundQueue; ++i) EXPECT_TRUE(hand(Inbound{Inbound::Data{{1}}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hand(Inbound{Inbound::Data{{2}}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDeliverWait);
  EXPECT_EQ(queue.second.len(), kInboundQueue);

  // Room made while it waits: queued.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)queue.second.try_recv();
  });
  EXPECT_TRUE(hand(Inbound{Inbound::End{}}));
  reader.join();
  EXPECT_EQ(queue.second.len(), kInboundQueue);

  // The channel went away while it waited, or before: dropped, not stalled.
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto gone = std::move(queue.second);
  });
  EXPECT_TRUE(hand(Inbound{Inbound::Data{{3}}}));
  dropper.join();
  EXPECT_TRUE(hand(Inbound{Inbound::Data{{4}}}));
}

}  // namespace relay_test
}  // namespace orlun::tunnel
