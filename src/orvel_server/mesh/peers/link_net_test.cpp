// Two computers of one mesh, each with its real peer listener on the test
// computer's tailnet address (tests/servers/mesh_net.sh), reaching each
// other through their peer tables: claims and lists both ways, a removed
// server refused, where a call goes and what its answer does to the peer,
// and letting go while a follower is behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_server/mesh/listener.hpp"
#include "orvel_server/mesh/peer_testing.hpp"
#include "orvel_server/mesh/peers/ask.hpp"
#include "orvel_server/mesh/peers/claims.hpp"
#include "orvel_server/mesh/peers/keep.hpp"
#include "orvel_server/mesh/peers/peers_testing.hpp"

namespace orvel_server::mesh::peers {
namespace link_net_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using testing::claim;
using testing::released;
using testing::Role;

template <class T>
std::optional<PeerError> error_of(const orvel_core::Result<T, PeerError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Whether `ready` holds within 10 s, looking every 50 ms.
template <class F>
asio::awaitable<bool> eventually(F ready) {
  const auto until = task::Clock::now() + 10s;
  while (!ready()) {
    if (task::Clock::now() > until) co_return false;
    co_await task::sleep(50ms);
  }
  co_return true;
}

// This computer and the laptop, members of one mesh, each serving the
// peer routes; the laptop knows where this computer listens.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : here(ex), there(ex) {
    mesh::testing::admit(here.computer, there.computer);
    auto [tx, rx] = task::watch(false);
    closed_tx.emplace(std::move(tx));
    std::shared_ptr<const http::Served> a = here.served;
    std::shared_ptr<const http::Served> b = there.served;
    listening.push_back(task::spawn(ex, listener::run(a, here.computer.core, here.places, rx)));
    listening.push_back(task::spawn(ex, listener::run(b, there.computer.core, there.places, rx)));
  }

  asio::awaitable<bool> up() {
    const bool bound = co_await eventually([&] { return !a().listening().empty() && !b().listening().empty(); });
    if (!bound) co_return false;
    auto bytes = a().list_bytes();
    co_return bytes && b().merge(*bytes);
  }

  asio::awaitable<void> down() {
    a().peers().clear();
    b().peers().clear();
    closed_tx->send(true);
    for (auto& l : listening) (void)co_await l.async_join();
  }

  Core& a() { return here.core(); }
  Core& b() { return there.core(); }
  std::string a_id() { return *a().id(); }
  std::string b_id() { return *b().id(); }

  mesh::testing::Serving here;
  mesh::testing::Serving there;
  std::optional<task::WatchSender<bool>> closed_tx;
  std::vector<task::JoinHandle<void>> listening;
};

void run_on_the_mesh_computer(asio::awaitable<void> (*body)(asio::any_io_executor)) {
  if (!std::getenv("ORVEL_MESH_NET")) GTEST_SKIP() << "runs on a computer of tests/servers/mesh_net.sh";
  auto built = task::Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(built);
  auto& rt = **built;
  rt.block_on(body(rt.executor()));
}

asio::awaitable<void> claims_and_lists(asio::any_io_executor ex) {
  Link link(ex);
  // Announced before the two can reach each other: every contact tells them.
  const std::string a = link.a_id(), b = link.b_id();
  const Claim leads = claim("a1", a, Role::Lead, 3);
  const Claim follows = claim("a2", b);
  (void)link.a().peers().announce(leads);
  (void)link.b().peers().announce(follows);
  EXPECT_TRUE(co_await link.up());

  // The laptop's first contact: the claims cross both ways, and its list,
  // which differs, is merged here and the merged one there.
  auto to_here = link.b().peers().get(a);
  EXPECT_TRUE(to_here);
  if (!to_here) {
    co_await link.down();
    co_return;
  }
  auto outcome = co_await exchange(link.there.computer.core, to_here);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(to_here->heard().claims, std::vector<Claim>{leads});
  EXPECT_TRUE(to_here->reachable());
  EXPECT_TRUE(to_here->heard().addr);
  auto to_there = link.a().peers().get(b);
  EXPECT_TRUE(to_there);
  if (!to_there) {
    co_await link.down();
    co_return;
  }
  EXPECT_EQ(to_there->heard().claims, std::vector<Claim>{follows});
  EXPECT_EQ(link.a().digest(), link.b().digest());

  // Now this computer knows where the laptop listens; with equal lists one
  // contact is the claims alone, and the lists count as compared.
  const auto before = now_ms();
  auto back = co_await exchange(link.here.computer.core, to_there);
  EXPECT_TRUE(back);
  EXPECT_TRUE(to_there->reachable());
  const auto compared = *link.a().with([](const Own& own) { return own.compared_ms; });
  EXPECT_TRUE(compared && *compared >= before);

  // A newer list on the laptop reaches this computer at the next contact.
  EXPECT_TRUE(link.b().rename("Work laptop"));
  EXPECT_NE(link.a().digest(), link.b().digest());
  auto again = co_await exchange(link.here.computer.core, to_there);
  EXPECT_TRUE(again);
  EXPECT_EQ(link.a().digest(), link.b().digest());
  co_await link.down();
}

TEST(PeerLinkNet, ClaimsAndListsTravelBothWays) { run_on_the_mesh_computer(claims_and_lists); }

asio::awaitable<void> removed_refused(asio::any_io_executor ex) {
  Link link(ex);
  EXPECT_TRUE(co_await link.up());
  const std::string a = link.a_id(), b = link.b_id();
  auto to_here = link.b().peers().get(a);
  EXPECT_TRUE(to_here);
  if (!to_here) {
    co_await link.down();
    co_return;
  }
  EXPECT_TRUE(co_await exchange(link.there.computer.core, to_here));

  // This computer removes the laptop, and still has a tower to listen for:
  // the laptop's next word is refused, and it learns it was removed.
  const orvel_mesh::identity::testing::Signer tower;
  (void)testing::admit(link.a(), tower.public_key(), "tower");
  EXPECT_EQ(link.a().remove_server(b, std::nullopt).outcome, RemoveOutcome::Done);
  EXPECT_FALSE(link.a().peers().get(b));
  // Its open connection here is ended first; a call on it at that moment
  // would fail as unanswered.
  EXPECT_TRUE(co_await eventually([&] { return link.here.places->open() == 0; }));
  auto refused = co_await exchange(link.there.computer.core, to_here);
  EXPECT_EQ(error_of(refused), PeerError(PeerError::Refused{}));
  EXPECT_TRUE(co_await eventually(
      [&] { return link.b().with([](const Own& own) { return own.removed; }).value_or(false); }));
  EXPECT_TRUE(link.b().peers().all().empty());
  co_await link.down();
}

TEST(PeerLinkNet, ARemovedServerIsRefused) { run_on_the_mesh_computer(removed_refused); }

asio::awaitable<void> calls(asio::any_io_executor ex) {
  Link link(ex);
  EXPECT_TRUE(co_await link.up());
  const std::string a = link.a_id();
  const std::string bound = link.a().listening().at(0);
  const auto tailnet = asio::ip::make_address("100.64.0.1");
  const Address real(tailnet, static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
  // A port of the same address where nothing listens.
  std::uint16_t free_port = 0;
  {
    asio::ip::tcp::acceptor probe(ex, {tailnet, 0});
    free_port = probe.local_endpoint().port();
  }
  const Address closed(tailnet, free_port);
  const std::string real_text = "wss://" + bound;
  const std::string closed_text = "wss://100.64.0.1:" + std::to_string(free_port);
  // A caller of its own, outside the laptop's table and without a client
  // certificate: what it meets is its own doing alone.
  auto caller = testing::apart(a, testing::key_of(link.a()));
  const Request nothing{.method = Method::Get, .path = "/mesh/v1/nothing", .query = {{"a b", "c&d"}},
                        .body = std::nullopt, .limit = 1024, .time_limit = 8s};
  auto laptop = link.there.computer.core;

  // The refused port is passed over and the answering address kept, to be
  // dialled first from now on. Any answer is a word: a 404 is Invalid, yet
  // the peer is reachable.
  testing::state_addresses(link.b(), a, {closed_text, real_text});
  auto missing = co_await ask(laptop, caller, nothing);
  EXPECT_EQ(error_of(missing), PeerError(PeerError::Invalid{}));
  EXPECT_TRUE(caller->reachable());
  EXPECT_EQ(caller->heard().addr, real);
  EXPECT_EQ(dial_addresses(link.b(), *caller), (std::vector<Address>{real, closed}));
  // Without a client certificate the member check refuses: Refused.
  auto request = Request::json("/mesh/v1/claim", Told{{}, "d"}, 1024, 8s);
  auto keyless = co_await ask(laptop, caller, *request);
  EXPECT_EQ(error_of(keyless), PeerError(PeerError::Refused{}));
  EXPECT_TRUE(caller->reachable());

  // Nowhere to connect: Unreachable, and silent until its next word.
  testing::state_addresses(link.b(), a, {closed_text});
  auto refused = co_await ask(laptop, caller, nothing);
  EXPECT_EQ(error_of(refused), PeerError(PeerError::Unreachable{}));
  EXPECT_TRUE(caller->heard().failed);
  EXPECT_FALSE(caller->reachable());
  testing::state_addresses(link.b(), a, {real_text});
  (void)co_await ask(laptop, caller, nothing);
  EXPECT_TRUE(caller->reachable());

  // A server that is no longer the list's is not called at all.
  auto stranger = testing::apart(a, testing::key_of(link.b()));
  auto unlisted = co_await ask(laptop, stranger, nothing);
  EXPECT_EQ(error_of(unlisted), PeerError(PeerError::Refused{}));
  EXPECT_FALSE(stranger->heard().at);
  co_await link.down();
}

TEST(PeerLinkNet, ACallTriesTheAddressesAndMarksThePeer) { run_on_the_mesh_computer(calls); }

asio::awaitable<void> letting_go(asio::any_io_executor ex) {
  Link link(ex);
  EXPECT_TRUE(co_await link.up());
  const std::string a = link.a_id(), b = link.b_id();
  auto to_here = link.b().peers().get(a);
  EXPECT_TRUE(to_here);
  if (!to_here) {
    co_await link.down();
    co_return;
  }
  EXPECT_TRUE(co_await exchange(link.there.computer.core, to_here));
  auto to_there = link.a().peers().get(b);
  EXPECT_TRUE(to_there);
  if (!to_there) {
    co_await link.down();
    co_return;
  }
  EXPECT_TRUE(co_await exchange(link.here.computer.core, to_there));

  // This computer gives up the account it leads while the laptop has
  // fetched its changes up to 5 of 10: it waits for it.
  const Claim lead = claim("a1", a, Role::Lead, 10);
  (void)link.a().peers().announce(lead);
  link.a().peers().asked_past(b, "a1", 5);
  auto core = link.here.computer.core;
  std::vector<Claim> given_up = {released(lead, 10)};
  auto letting = task::spawn(ex, link.a().peers().let_go(core, given_up));
  // The laptop hears of it at once.
  EXPECT_TRUE(co_await eventually([&] { return to_here->heard().claims == given_up; }));
  co_await task::sleep(300ms);
  EXPECT_FALSE(letting.is_finished());
  link.a().peers().asked_past(b, "a1", 10);
  EXPECT_TRUE(co_await eventually([&] { return letting.is_finished(); }));

  // A follower that leaves the list no longer holds it up.
  link.a().peers().asked_past(b, "a1", 5);
  auto again = task::spawn(ex, link.a().peers().let_go(core, given_up));
  co_await task::sleep(300ms);
  EXPECT_FALSE(again.is_finished());
  EXPECT_EQ(link.a().remove_server(b, std::nullopt).outcome, RemoveOutcome::Done);
  EXPECT_TRUE(co_await eventually([&] { return again.is_finished(); }));
  co_await link.down();
}

TEST(PeerLinkNet, LettingGoWaitsWhileAFollowerIsBehind) { run_on_the_mesh_computer(letting_go); }

}  // namespace link_net_test
}  // namespace orvel_server::mesh::peers
