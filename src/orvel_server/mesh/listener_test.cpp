#include "orvel_server/mesh/listener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/client.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::listener {
namespace listener_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using asio::ip::address_v4;
using asio::ip::make_address;
using asio::ip::tcp;

TEST(PeerListener, AddressKinds) {
  const std::pair<const char*, Kind> cases[] = {
      {"100.64.0.1", Kind::Tailnet},   {"100.127.255.254", Kind::Tailnet}, {"100.63.0.1", Kind::None},
      {"100.128.0.1", Kind::None},     {"10.0.0.5", Kind::Lan},            {"172.16.0.1", Kind::Lan},
      {"172.31.255.1", Kind::Lan},     {"172.32.0.1", Kind::None},         {"192.168.1.20", Kind::Lan},
      {"192.169.0.1", Kind::None},     {"127.0.0.1", Kind::None},          {"8.8.8.8", Kind::None},
      {"::ffff:10.0.0.5", Kind::None}, {"fd7a:115c:a1e0::1", Kind::None},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kind_of(make_address(text)), kind);
  }
}

// A loopback address of its own, so that other programs' ports do not
// matter.
address_v4 scratch_address() {
  std::random_device random;
  return address_v4((127u << 24) | ((random() % 250 + 2) << 16) | ((random() % 250 + 2) << 8) | 7u);
}

TEST(PeerListener, BindsTheFirstFreePortOfTheRange) {
  asio::io_context io;
  const auto at = scratch_address();
  std::vector<tcp::acceptor> taken;
  for (std::uint16_t port = kFirstPort; port < kLastPort; ++port) {
    auto& a = taken.emplace_back(io);
    a.open(tcp::v4());
    a.bind({at, port});
    a.listen();
  }
  auto last = listener::bind(io.get_executor(), at);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->local_endpoint().port(), kLastPort);
  EXPECT_FALSE(listener::bind(io.get_executor(), at));
  last.reset();
  taken.erase(taken.begin() + 3);
  auto freed = listener::bind(io.get_executor(), at);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->local_endpoint().port(), kFirstPort + 3);
  EXPECT_FALSE(listener::bind(io.get_executor(), address_v4::any()));
}

// Waits until the core's bound addresses are `want`, for at most 10 s.
asio::awaitable<bool> bound_at(Core& core, std::vector<std::string> want) {
  auto bound = core.bound_changes();
  const auto until = task::Clock::now() + std::chrono::seconds(10);
  while (core.listening() != want) {
    auto woke = co_await task::select(task::changed(bound), task::sleep_until(until));
    if (woke.index() == 1) co_return false;
  }
  co_return true;
}

// Whether a connection from `from` to `to` is closed by the other side
// before a byte comes.
asio::awaitable<bool> closed_unanswered(address_v4 from, tcp::endpoint to) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  s.bind({from, 0});
  auto [connect_ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return false;
  char byte = 0;
  auto [read_ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return n == 0 && (read_ec == asio::error::eof || read_ec == asio::error::connection_reset);
}

asio::awaitable<void> serving_peers(asio::any_io_executor ex) {
  testing::Serving here(ex);
  testing::Computer laptop(ex, "laptop");
  testing::admit(here.computer, laptop);
  auto [closed_tx, closed_rx] = task::watch(false);
  // Named: a converted pointer handed straight to a coroutine is not copied
  // safely by this compiler.
  std::shared_ptr<const http::Served> served = here.served;
  auto running = task::spawn(ex, run(served, here.computer.core, here.places, std::move(closed_rx)));

  // Another member makes the listener wanted; the computer's one tailnet
  // address is listened on.
  const std::string at = "100.64.0.1:" + std::to_string(kFirstPort);
  const std::vector<std::string> listening{at};
  EXPECT_TRUE(co_await bound_at(here.core(), listening));
  const std::string url = "https://" + at + "/mesh/v1/list";
  const auto pinned = here.computer.key();
  auto laptop_tls = *laptop.core->with([](const Own& own) { return *own.tls; });

  // The laptop, proving its key, swaps lists.
  auto as_laptop = peers::builder(*tls::caller(laptop_tls, tls::Expect(pinned))).build();
  peers::Call call{.method = peers::Method::Post,
                   .url = url,
                   .headers = {{"x-orvel-server", laptop.id()}},
                   .body = peers::Body{"application/octet-stream", *laptop.core->list_bytes()}};
  auto swapped = co_await as_laptop.send(call);
  EXPECT_TRUE(swapped);
  if (swapped) {
    EXPECT_EQ(swapped->status(), 200);
    auto body = co_await peers::read(std::move(*swapped), 1 << 20);
    EXPECT_TRUE(body && *body == *here.core().list_bytes());
  }

  // A client without a certificate is heard, and told it proved no key.
  auto anonymous = peers::builder(*tls::caller(std::nullopt, tls::Expect(pinned))).build();
  auto refused = co_await anonymous.send(call);
  EXPECT_TRUE(refused);
  if (refused) {
    EXPECT_EQ(refused->status(), 401);
    auto body = co_await peers::read(std::move(*refused), 1 << 20);
    EXPECT_TRUE(body && *body == "{\"error\":\"key\"}");
  }

  // A connection from a LAN address to the tailnet socket is closed unheard.
  EXPECT_EQ(std::system("ip addr add 10.9.0.1/32 dev lo"), 0);
  const auto lan = asio::ip::make_address_v4("10.9.0.1");
  const tcp::endpoint tailnet_socket{make_address("100.64.0.1"), kFirstPort};
  EXPECT_TRUE(co_await closed_unanswered(lan, tailnet_socket));

  // Alone again, the listener is no longer wanted: no address is listened on.
  EXPECT_EQ(here.core().remove_server(laptop.id(), std::nullopt).outcome, RemoveOutcome::Done);
  const std::vector<std::string> none;
  EXPECT_TRUE(co_await bound_at(here.core(), none));

  closed_tx.send(true);
  auto ended = co_await task::select(task::join(running), task::sleep_for(std::chrono::seconds(5)));
  EXPECT_EQ(ended.index(), 0u);
}

// On a computer of tests/servers/mesh_net.sh: its link tailscale0 holds
// 100.64.0.1, and the test may add addresses to its loopback.
TEST(PeerListenerNet, ServesPeersOnTheTailnetAddressWhileWanted) {
  if (!std::getenv("ORVEL_MESH_NET")) GTEST_SKIP() << "runs on a computer of tests/servers/mesh_net.sh";
  auto built = task::Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(built);
  auto& rt = **built;
  rt.block_on(serving_peers(rt.executor()));
}

}  // namespace listener_test
}  // namespace orvel_server::mesh::listener
