#include "orvel_server/mesh/listener.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_server/connections/ending.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/connections/secure.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/mesh/addresses.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/peer_door.hpp"
#include "orvel_server/mesh/tls.hpp"

namespace orvel_server::mesh::listener {

namespace {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using Address = asio::ip::address_v4;
using connections::Ending;

constexpr std::size_t kDoor = static_cast<std::size_t>(guard::Door::Mesh);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Whether the mesh has closed: its flag set, or its sender gone.
bool is_closed(const task::WatchReceiver<bool>& closed) {
  auto changed = closed.has_changed();
  return !changed || closed.borrow();
}

asio::awaitable<void> until_closed(task::WatchReceiver<bool> closed) {
  while (!is_closed(closed)) {
    auto changed = co_await closed.async_changed();
    (void)changed;
  }
}

// One connection: its TLS handshake, then its requests, each handed to the
// router with what the handshake proved.
asio::awaitable<void> connection(tcp::socket stream, tls::ServerConfig config,
                                 std::shared_ptr<connections::Place> place,
                                 std::shared_ptr<const routes::PeerRouter> router, std::shared_ptr<Ending> ending,
                                 asio::ip::address peer) {
  connections::Secured secured = [router, peer](const SSL* session) -> http::Handler {
    const Proved proved{tls::proven_key(session), peer};
    return [router, proved](http::Request request) { return (*router)(std::move(request), proved); };
  };
  const std::chrono::steady_clock::duration handshake = kHandshake;
  co_await connections::serve_secure(std::move(stream), config.context(), std::move(place), std::move(secured),
                                     std::move(ending), handshake);
}

// The accept task of one socket: until the mesh closes (then it stops
// accepting, lets its connections end gracefully and waits for them) or it
// is aborted (which aborts its connections).
asio::awaitable<void> accept(tcp::acceptor socket, tls::ServerConfig config,
                             std::shared_ptr<connections::Places> places,
                             std::shared_ptr<const routes::PeerRouter> router, task::WatchReceiver<bool> closed) {
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(socket));
  const asio::any_io_executor ex = acceptor->get_executor();
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  task::JoinSet<void> tasks;
  std::vector<std::weak_ptr<Ending>> endings;

  // The closed flag cancels the waiting accept, on this task's strand.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<tcp::acceptor> weak_acceptor = acceptor;
  auto watcher = task::spawn(
      ex, [](task::WatchReceiver<bool> closed, std::shared_ptr<std::atomic<bool>> stopping,
             std::weak_ptr<tcp::acceptor> acceptor, asio::any_io_executor here) -> asio::awaitable<void> {
        co_await until_closed(std::move(closed));
        stopping->store(true);
        asio::post(here, [acceptor] {
          if (auto a = acceptor.lock()) {
            boost::system::error_code ignored;
            a->cancel(ignored);
          }
        });
      }(std::move(closed), stopping, weak_acceptor, here));
  struct StopWatching {
    task::JoinHandle<void>& watcher;
    ~StopWatching() { watcher.abort(); }
  } stop_watching{watcher};

  while (!stopping->load()) {
    auto [ec, stream] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    // What a connection task came to is of no interest, a failure included.
    while (tasks.try_join_next()) {
    }
    std::erase_if(endings, [](const auto& w) { return w.expired(); });
    if (stopping->load()) break;
    if (ec == asio::error::operation_aborted) co_return;  // aborted: the connections go with the set
    if (ec) {
      places->pool(kDoor)->give_up_one();
      co_await task::sleep(kAcceptPause);
      continue;
    }
    boost::system::error_code local_ec, remote_ec;
    const auto local = stream.local_endpoint(local_ec);
    const auto remote = stream.remote_endpoint(remote_ec);
    const Kind kind = local_ec || remote_ec ? Kind::None : kind_of(local.address());
    // A tailnet socket serves tailnet peers only, a LAN socket LAN peers.
    if (kind == Kind::None || kind != kind_of(remote.address())) {
      boost::system::error_code ignored;
      stream.close(ignored);
      continue;
    }
    const asio::ip::address from = remote.address();
    auto ending = std::make_shared<Ending>();
    auto place = places->admit(kDoor, [ending] { ending->end(); }, from);
    if (!place) {
      boost::system::error_code ignored;
      stream.close(ignored);
      continue;
    }
    endings.push_back(ending);
    tasks.spawn(ex, connection(std::move(stream), config, std::move(place), router, ending, from));
  }

  boost::system::error_code ignored;
  acceptor->close(ignored);
  for (auto& w : endings)
    if (auto e = w.lock()) e->drain();
  for (;;) {
    auto done = co_await tasks.async_join_next();
    if (!done) break;
  }
}

// A listening socket kept while it serves; dropping it aborts its accept
// task, which closes the socket and its connections.
struct Open {
  Open(tcp::endpoint bound, orvel_mesh::identity::PublicKey key, task::JoinHandle<void> task)
      : bound(bound), key(key), task(std::move(task)) {}
  ~Open() { task.abort(); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

  tcp::endpoint bound;
  orvel_mesh::identity::PublicKey key;
  task::JoinHandle<void> task;
};

// Each time the mesh changes, the peer connections whose server is no
// longer a member are ended; until the change counter goes.
asio::awaitable<void> sweep(std::shared_ptr<connections::Places> places, task::WatchReceiver<std::uint64_t> changes) {
  for (;;) {
    auto changed = co_await changes.async_changed();
    if (!changed) co_return;
    places->end_fallen(kDoor);
  }
}

}  // namespace

Kind kind_of(const asio::ip::address& address) {
  if (!address.is_v4()) return Kind::None;
  const auto n = address.to_v4().to_uint();
  if ((n & 0xFFC00000u) == 0x64400000u) return Kind::Tailnet;
  if ((n & 0xFF000000u) == 0x0A000000u || (n & 0xFFF00000u) == 0xAC100000u || (n & 0xFFFF0000u) == 0xC0A80000u)
    return Kind::Lan;
  return Kind::None;
}

std::optional<tcp::acceptor> bind(const asio::any_io_executor& executor, const Address& address) {
  if (address.is_unspecified()) return std::nullopt;
  for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const tcp::endpoint at(address, static_cast<std::uint16_t>(port));
    acceptor.open(at.protocol(), ec);
    if (ec) return std::nullopt;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return std::nullopt;
}

asio::awaitable<void> listen(std::shared_ptr<const http::Served> served, std::shared_ptr<Core> core,
                             std::shared_ptr<connections::Places> places, task::WatchReceiver<bool> closed,
                             Addresses addresses) {
  auto router = std::make_shared<const routes::PeerRouter>(routes::listener(served));
  auto changes = core->changes();
  const asio::any_io_executor ex = core->runtime();
  // By address, in numeric order.
  std::map<Address, std::unique_ptr<Open>> open;

  while (!is_closed(closed)) {
    const bool wanted = core->wants_listener();
    const auto reach = core->reach();
    std::vector<Address> list;
    if (wanted && reach) {
      const orvel_api::mesh::Reach settings = *reach;
      list = co_await addresses(settings);
    }
    const auto key = core->with([](const Own& own) { return own.identity->public_key(); });

    std::erase_if(open, [&](const auto& entry) {
      const auto& [address, o] = entry;
      return std::find(list.begin(), list.end(), address) == list.end() || !key || !(*key == o->key) ||
             o->task.is_finished();
    });
    for (const auto& address : list) {
      if (open.contains(address)) continue;
      auto config = core->with([](const Own& own) -> std::optional<tls::ServerConfig> {
        if (!own.tls) return std::nullopt;
        auto made = tls::listener(*own.tls);
        if (!made) return std::nullopt;
        return std::move(*made);
      });
      if (!config || !*config || !key) continue;
      auto socket = listener::bind(ex, address);
      if (!socket) continue;
      boost::system::error_code ec;
      const auto local = socket->local_endpoint(ec);
      if (ec) continue;
      auto handle = task::spawn(ex, accept(std::move(*socket), std::move(**config), places, router, closed));
      open.emplace(address, std::make_unique<Open>(local, *key, std::move(handle)));
    }
    std::vector<tcp::endpoint> bound;
    for (const auto& [address, o] : open) bound.push_back(o->bound);
    core->set_bound(std::move(bound));

    // The look-again timer counts only while the listener is wanted.
    const task::DisarmMask timer_off = wanted ? 0 : task::DisarmMask{1} << 3;
    auto woke = co_await task::select(timer_off, task::changed(closed), task::notified(core->listener_check()),
                                      task::changed(changes), task::sleep_for(kLookAgain));
    // The core is gone with its counter: nothing is left to listen for.
    if (woke.index() == 2 && !std::get<2>(woke)) break;
  }
  core->set_bound({});
}

asio::awaitable<void> run(std::shared_ptr<const http::Served> served, std::shared_ptr<Core> core,
                          std::shared_ptr<connections::Places> places, task::WatchReceiver<bool> closed) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto changes = core->changes();
  auto sweeper = task::spawn(ex, sweep(places, std::move(changes)));
  const Addresses system = [](orvel_api::mesh::Reach reach) { return reach::system_addresses(reach); };
  auto listening = task::spawn(ex, listen(std::move(served), std::move(core), std::move(places), std::move(closed),
                                          system));
  struct StopBoth {
    task::JoinHandle<void>& a;
    task::JoinHandle<void>& b;
    ~StopBoth() {
      a.abort();
      b.abort();
    }
  } stop_both{sweeper, listening};
  (void)co_await task::select(task::join(sweeper), task::join(listening));
}

}  // namespace orvel_server::mesh::listener
