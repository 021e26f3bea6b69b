#include "orvel_server/service/service.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_server/agents/agents.hpp"
#include "orvel_server/auth/auth.hpp"
#include "orvel_server/connections/places.hpp"
#include "orvel_server/connections/serve.hpp"
#include "orvel_server/guard/guard.hpp"
#include "orvel_server/http/router.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/http/streams.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/image/proxy.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/join/challenges.hpp"
#include "orvel_server/mesh/lifecycle.hpp"
#include "orvel_server/mesh/peers/handle.hpp"
#include "orvel_server/mesh/routes.hpp"
#include "orvel_server/pairing.hpp"
#include "orvel_server/service/process.hpp"
#include "orvel_store/inventory.hpp"
#include "orvel_store/store.hpp"

namespace orvel_server::service {

namespace task = orvel_core::task;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kHubStop = 10s;
inline constexpr auto kTunnelStop = 2s;
inline constexpr auto kDrain = 2s;
inline constexpr auto kMeshGrace = 2s;

void say(std::string_view text) {
  std::string line = "orvel: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run(Config config) { return run_at(std::move(config), kFirstPort); }

int run_at(Config config, std::uint16_t first_port) {
  const auto profile = config.options.profile;
  if (auto made = orvel_store::private_folder(profile); !made) {
    say("the profile folder could not be made: " + made.error().message());
    return 1;
  }
  auto lock = ServiceLock::take(profile, 10s, 20ms);
  if (!lock) {
    if (lock.error().refusal == ServiceLock::Refusal::Held) {
      say("another service has this profile");
      return kExitLocked;
    }
    say("the service lock could not be taken: " + lock.error().code.message());
    return 1;
  }
  if (auto removed = registration::remove_left(profile); !removed)
    say("the last registration could not be removed: " + removed.error().message());
  auto files = raise_open_files();
  if (files.error) say("the open files limit could not be raised: " + files.error->message());

  auto runtime = task::Runtime::build({.worker_threads = 2});
  if (!runtime) {
    say("the runtime could not start: " + runtime.error().detail);
    return 1;
  }
  auto handle = (*runtime)->executor();
  int code = (*runtime)->block_on(start(handle, std::move(config), profile, files.limit, first_port));
  (*runtime)->shutdown();
  return code;
}

void unregister(const std::filesystem::path& profile, const registration::Registration& registration) {
  if (auto removed = registration::remove_if_ours(profile, registration.id); !removed)
    say("the registration could not be removed: " + removed.error().message());
}

namespace {

// The first signal of SIGTERM and SIGINT, by name, into `to`.
asio::awaitable<void> watch_signals(task::Sender<std::string> to) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  signals.add(SIGINT, ec);
  auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited) co_return;
  std::string name = number == SIGTERM ? "SIGTERM" : "SIGINT";
  (void)co_await to.async_send(std::move(name));
}

asio::awaitable<void> watch_hub(hub::Hub hub, task::Sender<bool> to) {
  co_await hub.stopped();
  (void)co_await to.async_send(true);
}

// This computer leaves the mesh before the service stops; the leave bounds
// its own waits.
asio::awaitable<void> leave_mesh(std::shared_ptr<mesh::Core> core) {
  co_await core->leave(orvel_engine::mesh::Why::Stop);
}

}  // namespace

asio::awaitable<Cause> wait_for_reason(task::WatchReceiver<bool> stop, std::shared_ptr<const http::Served> served,
                                       std::filesystem::path profile, registration::Registration registration,
                                       Waits waits) {
  auto handle = co_await asio::this_coro::executor;
  auto runtime = task::Runtime::current();
  auto [signal_tx, signal_rx] = task::channel<std::string>(2);
  auto [stopped_tx, stopped_rx] = task::channel<bool>(1);
  auto spawn = [&](asio::awaitable<void> body) {
    return runtime ? runtime->spawn(std::move(body)) : task::spawn(handle, std::move(body));
  };
  auto signals = spawn(watch_signals(std::move(signal_tx)));
  auto hub_end = spawn(watch_hub(*served->hub, std::move(stopped_tx)));

  auto next_check = Clock::now();
  std::optional<Clock::time_point> deadline;
  std::optional<orvel_api::fault::Fault> fault;
  auto next_grace_look = Clock::now();

  std::optional<Cause> cause;
  while (!cause) {
    if (stop.borrow()) {
      cause = Cause{Cause::Requested{}};
      break;
    }
    // The hub's end is watched until a fault starts the grace; then the grace.
    const task::DisarmMask mask = deadline ? (1u << 2) : (1u << 3);
    auto got = co_await task::select(mask, task::changed(stop), task::recv(signal_rx), task::recv(stopped_rx),
                                     task::sleep_until(next_grace_look), task::sleep_until(next_check));
    switch (got.index()) {
      case 0:
        break;  // the flag is read at the top
      case 1:
        if (auto& name = std::get<1>(got)) cause = Cause{Cause::Signal{*name}};
        break;
      case 2: {
        auto failure = served->hub->failure();
        if (!failure) {
          cause = Cause{Cause::Stopped{}};
        } else if (std::holds_alternative<orvel_api::fault::Fault::Busy>(failure->v)) {
          cause = Cause{Cause::Busy{}};
        } else {
          fault = *failure;
          deadline = Clock::now() + waits.grace;
          next_grace_look = Clock::now();
        }
        break;
      }
      case 3:
        if (served->hub->connections_made() > 0 || Clock::now() >= *deadline) {
          co_await task::sleep(waits.last);
          cause = Cause{Cause::Failed{*fault}};
        } else {
          next_grace_look = Clock::now() + waits.look;
        }
        break;
      case 4:
        next_check = Clock::now() + waits.check;
        served->auth->save_again();
        if (!registration::still_ours(profile, registration.id)) cause = Cause{Cause::Lost{}};
        break;
    }
  }
  signals.abort();
  hub_end.abort();
  co_return *cause;
}

namespace {

asio::awaitable<int> serve_until_stopped(asio::any_io_executor handle, std::shared_ptr<const http::Served> served,
                                         task::WatchReceiver<bool> stop, std::filesystem::path profile,
                                         registration::Registration registration,
                                         std::shared_ptr<mesh::Mesh> running_mesh,
                                         task::WatchSender<bool> drain,
                                         std::vector<task::JoinHandle<void>> connection_tasks) {
  auto cause = co_await wait_for_reason(std::move(stop), served, profile, registration);
  const int code = cause.exit_code();
  say("stopping (" + cause.words() + ")");

  // The tunnel stops while this computer leaves the mesh.
  auto leaving = task::spawn(handle, leave_mesh(served->core));
  auto tunnel_stop = served->remote;
  co_await tunnel_stop.stop(kTunnelStop);
  (void)co_await leaving.async_join();
  unregister(profile, registration);
  drain.send(true);

  auto hub = *served->hub;
  auto hub_stop = task::spawn(handle, hub.stop(kHubStop));
  const auto drained_by = Clock::now() + kDrain;
  for (auto& t : connection_tasks) {
    auto waited = co_await task::select(task::join(t), task::sleep_until(drained_by));
    if (waited.index() == 1) break;
  }
  auto stopped = co_await hub_stop.async_join();
  const bool engine_stopped = stopped && *stopped;
  (void)co_await running_mesh->stop(engine_stopped, kMeshGrace);
  for (auto& t : connection_tasks) t.abort();
  co_return code;
}

}  // namespace

asio::awaitable<int> start(asio::any_io_executor handle, Config config, std::filesystem::path profile,
                           std::uint64_t open_files, std::uint16_t first_port) {
  auto auth = auth::Auth::open(profile);
  if (!auth) {
    say("the service's password file could not be opened: " + auth.error().message());
    co_return 1;
  }
  const bool copied = !config.options.this_is_the_profile && orvel_store::plan::copy_of(profile).has_value();
  auto core = co_await mesh::Core::open(handle, profile, config.version, copied, config.options.this_is_the_profile);
  // The engine leads and follows accounts through the mesh's peer table; a
  // computer outside a mesh has no server id there and the engine runs alone.
  config.options.peers = std::make_shared<mesh::peers::Handle>(core);
  auto hub = hub::Hub::start(std::move(config.options), handle);
  if (!hub) {
    say("the engine could not start: " + hub.error().message());
    co_return 1;
  }
  hub->set_version(config.version);
  auto [stop_tx, stop_rx] = task::watch<bool>(false);

  auto listeners = listen(handle, first_port);
  if (!listeners) {
    say("the service could not listen: " + listeners.error().message());
    co_await hub->stop(kHubStop);
    co_return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(listeners->local_port);
  auto registration = registration::register_(profile, config.version, url);
  if (!registration) {
    say("the registration could not be written: " + registration.error().message());
    listeners->local.close();
    listeners->tunnel.close();
    co_await hub->stop(kHubStop);
    co_return 1;
  }
  auto remote = tunnel::Remote::make(handle, listeners->tunnel_port, profile);
  auto guard = guard::Guard::make(*auth, registration->secret, listeners->local_port, remote.status());
  if (!guard) {
    say("the service's guard could not be made: " + guard.error().message());
    unregister(profile, *registration);
    co_await hub->stop(kHubStop);
    co_return 1;
  }
  auto shared_hub = std::make_shared<hub::Hub>(std::move(*hub));
  auto served = std::make_shared<http::Served>(http::Served{
      .hub = shared_hub,
      .auth = *auth,
      .pairing = std::make_shared<pairing::Pairing>(),
      .remote = remote,
      .guard = (*guard)->with_mesh(core),
      .core = core,
      .challenges = std::make_shared<mesh::join::Challenges>(),
      .streams = std::make_shared<http::Streams>(),
      .site = web::Site::find(),
      .image = image::client(),
      .version = config.version,
      .stop = std::move(stop_tx),
      .port = listeners->local_port,
  });
  if (served->auth->remote()) served->remote.enable();
  say("serving on 127.0.0.1:" + std::to_string(listeners->local_port) + ", version " + config.version);

  auto guard_for_places = served->guard;
  auto places = std::make_shared<connections::Places>(
      open_files, [guard_for_places](const guard::Standing& s) { return guard_for_places->stands(s); });
  auto running_mesh = mesh::Mesh::start(served, places);
  agents::start(served, profile);
  auto router = http::router(served, mesh::routes::service());
  auto [drain_tx, drain_rx] = task::watch<bool>(false);

  std::vector<task::JoinHandle<void>> connection_tasks;
  auto local_rx = drain_rx;
  auto tunnel_rx = drain_rx;
  connection_tasks.push_back(
      task::spawn(handle, connections::serve(std::move(listeners->local), router, places, std::move(local_rx), 0)));
  connection_tasks.push_back(
      task::spawn(handle, connections::serve(std::move(listeners->tunnel), router, places, std::move(tunnel_rx), 1)));

  // Named first: a converted pointer handed straight to a coroutine is not
  // copied safely by this compiler.
  std::shared_ptr<const http::Served> shared = std::move(served);
  co_return co_await serve_until_stopped(handle, shared, std::move(stop_rx), profile,
                                         std::move(*registration), std::move(running_mesh), std::move(drain_tx),
                                         std::move(connection_tasks));
}

}  // namespace orvel_server::service
