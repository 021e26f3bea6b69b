// The peer client against another server standing in for a mesh member
// (tests/servers/mesh_peer.py, its own process, with its own key): pinning,
// learning a key, what a call sends, reused connections, and bodies read
// within their limits.

#include "orvel_server/mesh/peers/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_server/mesh/peers/stand_in_testing.hpp"

namespace orvel_server::mesh::peers::client_testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = SendFailure::Kind;

Client client_for(tls::Expect expect) {
  auto config = tls::caller(std::nullopt, std::move(expect));
  EXPECT_TRUE(config);
  return builder(*config).build();
}

// The status and body of one call, or how it failed.
using Outcome = std::variant<std::pair<std::uint16_t, std::string>, SendFailure::Kind, ReadFailure>;

asio::awaitable<Outcome> call_and_read(Client client, Call call, std::uint64_t limit) {
  auto sent = co_await client.send(std::move(call));
  if (!sent) co_return sent.error().kind;
  const auto status = sent->status();
  auto body = co_await read(std::move(*sent), limit);
  if (!body) co_return body.error();
  co_return std::pair(status, std::move(*body));
}

// Every call of a test runs on one runtime, which outlives the clients and
// the connections they keep.
class PeerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-cryptography is not installed for /usr/bin/python3";
    ASSERT_TRUE(peer_.ok());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    io_.restart();
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.run();
    return done.get();
  }
  Outcome outcome(const Client& client, Call call, std::uint64_t limit = 65536) {
    return run(call_and_read(client, std::move(call), limit));
  }

  asio::io_context io_;
  PeerStandIn peer_;
};

TEST_F(PeerClient, ReachesOnlyTheExpectedKey) {
  auto other = orvel_mesh::identity::Identity::generate();
  ASSERT_TRUE(other);
  const tls::Slot slot;
  const Outcome ok = std::pair<std::uint16_t, std::string>(200, "");
  struct Case {
    std::string name;
    tls::Expect expect;
    std::string url;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"its pinned key", peer_.key(), peer_.url("/status?c=200"), ok},
      {"another key", other->identity.public_key(), peer_.url("/status?c=200"), Kind::Connect},
      {"any key, learned", slot, peer_.url("/status?c=200"), ok},
      {"plain http", peer_.key(), "http://127.0.0.1:" + std::to_string(peer_.port()) + "/status", Kind::Invalid},
      {"a host name", peer_.key(), "https://localhost:" + std::to_string(peer_.port()) + "/status", Kind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(client_for(c.expect), Call{.url = c.url}), c.expected);
  }
  EXPECT_EQ(slot.get(), peer_.key());

  // A port where nothing listens.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(outcome(client_for(peer_.key()), Call{.url = "https://127.0.0.1:" + std::to_string(port) + "/"}),
            Outcome(Kind::Connect));
}

TEST_F(PeerClient, SendsTheCallAsGiven) {
  const Client client = client_for(peer_.key());
  const auto said = outcome(client, Call{.method = Method::Post,
                                         .url = peer_.url("/echo?a=1&b=%20"),
                                         .headers = {{"x-orvel-server", "s_0123456789abcdef"}},
                                         .body = Body::json(R"({"name":"mac"})")});
  ASSERT_EQ(said.index(), 0u);
  const auto& [status, body] = std::get<0>(said);
  EXPECT_EQ(status, 200);
  auto echo = orvel_core::json::parse(body);
  ASSERT_TRUE(echo) << body;
  EXPECT_EQ(echo->find("method")->as_string(), "POST");
  EXPECT_EQ(echo->find("target")->as_string(), "/echo?a=1&b=%20");
  EXPECT_EQ(echo->find("host")->as_string(), "127.0.0.1:" + std::to_string(peer_.port()));
  EXPECT_EQ(echo->find("content_type")->as_string(), "application/json");
  EXPECT_EQ(echo->find("body")->as_string(), R"({"name":"mac"})");
  EXPECT_FALSE(echo->find("referer")->as_bool());
  EXPECT_FALSE(echo->find("user_agent")->as_bool());

  const auto deleted = outcome(client, Call{.method = Method::Delete, .url = peer_.url("/echo")});
  ASSERT_EQ(deleted.index(), 0u);
  EXPECT_EQ(orvel_core::json::parse(std::get<0>(deleted).second)->find("method")->as_string(), "DELETE");

  const auto refused = outcome(client, Call{.url = peer_.url("/echo"), .headers = {{"x-a", "b\r\nx-c: d"}}});
  EXPECT_EQ(refused, Outcome(Kind::Invalid));
}

// A connection whose answer was read to its end serves the next call; one
// whose answer was left unread does not.
TEST_F(PeerClient, ReusesConnectionsReadToTheirEnd) {
  const Client client = client_for(peer_.key());
  const auto port_of = [&](const Outcome& o) -> std::uint64_t {
    if (o.index() != 0) return 0;
    auto echo = orvel_core::json::parse(std::get<0>(o).second);
    return echo ? echo->find("port")->as_unsigned() : 0;
  };
  const auto first = port_of(outcome(client, Call{.url = peer_.url("/echo")}));
  const auto second = port_of(outcome(client, Call{.url = peer_.url("/echo")}));
  ASSERT_NE(first, 0u);
  EXPECT_EQ(second, first);

  const auto unread = run([&]() -> asio::awaitable<bool> {
    Call call{.url = peer_.url("/sized?n=10")};
    auto sent = co_await client.send(std::move(call));
    co_return sent.has_value();
  }());
  EXPECT_TRUE(unread);
  const auto third = port_of(outcome(client, Call{.url = peer_.url("/echo")}));
  ASSERT_NE(third, 0u);
  EXPECT_NE(third, first);
}

TEST_F(PeerClient, ReadsBodiesWithinTheirLimits) {
  const Client client = client_for(peer_.key());
  const auto body = [](std::size_t n, char c = 'x') {
    return Outcome(std::pair<std::uint16_t, std::string>(200, std::string(n, c)));
  };
  struct Case {
    std::string name;
    std::string target;
    std::uint64_t limit;
    Outcome expected;
    std::chrono::milliseconds time_limit = 10s;
  };
  const std::vector<Case> cases = {
      {"declared, exactly the limit", "/sized?n=100", 100, body(100)},
      {"declared, a byte over", "/sized?n=101", 100, ReadFailure::TooLong},
      {"chunked, exactly the limit", "/chunked?n=3000", 3000, body(3000)},
      {"chunked, a byte over", "/chunked?n=3001", 3000, ReadFailure::TooLong},
      // The body never comes: only the declared length can refuse it.
      {"declared over the limit, nothing sent", "/declared?n=1000", 999, ReadFailure::TooLong},
      {"cut off", "/cut", 1000, ReadFailure::Broken},
      {"too slow for the time limit", "/slow", 1000, ReadFailure::Timeout, 1500ms},
      {"no body", "/status?c=204", 0, Outcome(std::pair<std::uint16_t, std::string>(204, ""))},
      {"an empty body, limit 0", "/sized?n=0", 0, body(0)},
      {"a head later than the time limit", "/late", 1000, Kind::Timeout, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(client, Call{.url = peer_.url(c.target), .time_limit = c.time_limit}, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace orvel_server::mesh::peers::client_testing
