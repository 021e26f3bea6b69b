#include "orlun/tunnel/tunnel.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "orlun/diag.hpp"
#include "orlun/tunnel/acceptor.hpp"
#include "orlun/tunnel/session.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/watch.hpp"

namespace orlun::tunnel {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using error::Error;
using orvel_core::Err;
using protocol::routes::Route;
using protocol::routes::RouteMap;
using Ended = orvel_core::Result<void, Error>;

namespace {

constexpr std::uint64_t kBackoffBaseMs = 250;
constexpr std::uint64_t kBackoffCapMs = 30'000;
constexpr std::uint32_t kBackoffDoublings = 16;

std::mt19937_64& generator() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// A stop was asked for, or nobody is left to ask.
bool stop_asked(const StopReceiver& stop) {
  auto changed = stop.has_changed();
  return !changed || stop.borrow();
}

// The text of a supervisor task that did not end by itself.
std::string abnormal(const task::JoinError& e) {
  if (e.is_cancelled()) return "the tunnel supervisor was cancelled";
  return "the tunnel supervisor failed: " + e.detail;
}

asio::awaitable<Ended> ended_by(std::optional<task::JoinHandle<Ended>> supervisor) {
  if (!supervisor) co_return Ended{};
  auto joined = co_await supervisor->async_join();
  if (!joined) co_return Err(Error(Error::Bridge{abnormal(joined.error())}));
  co_return std::move(*joined);
}

}  // namespace

std::chrono::milliseconds backoff(std::uint32_t attempt) {
  const std::uint32_t n = std::min(attempt, kBackoffDoublings);
  const std::uint64_t cap = std::min(kBackoffBaseMs << n, kBackoffCapMs);
  std::uniform_int_distribution<std::uint64_t> draw(cap / 2, cap);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(draw(generator())));
}

asio::awaitable<Ended> Supervisor::run(Supervisor self) {
  // A task spawned from a thread of its runtime starts at once; the first
  // step goes behind the caller's current turn, so that a caller that
  // listens in that same turn hears the first event.
  {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  std::uint32_t attempt = 0;
  for (;;) {
    if (stop_asked(self.stop)) break;

    // Nothing to attach with: wait for a table or a stop.
    if (self.routes.borrow_and_update().empty()) {
      self.status.update([](Status& s) {
        s.phase = Phase::NoRoutes;
        s.routes.clear();
      });
      auto woke = co_await task::select(task::changed(self.stop), task::changed(self.routes));
      // A route table that can no longer change leaves only the stop.
      if (woke.index() == 1 && !std::get<1>(woke)) (void)co_await self.stop.async_changed();
      continue;
    }

    self.status.update([](Status& s) { s.phase = Phase::Connecting; });
    self.emit(Event::Connecting{attempt});
    SessionEnd end = co_await self.session();
    self.status.update([](Status& s) {
      s.session.reset();
      s.connections = 0;
    });

    if (std::holds_alternative<SessionEnd::Stopped>(end.v)) break;
    if (std::holds_alternative<SessionEnd::RoutesChanged>(end.v)) {
      self.emit(Event::Disconnected{"routes changed"});
      attempt = 0;
      continue;
    }
    if (auto* fatal = std::get_if<SessionEnd::Fatal>(&end.v)) {
      (void)self.outcome.settle(failed(fatal->error));
      std::string text = fatal->error.text();
      self.status.update([&](Status& s) {
        s.phase = Phase::Stopped;
        s.last_error = text;
      });
      self.emit(Event::Stopped{std::move(text)});
      co_return Err(std::move(fatal->error));
    }

    auto& lost = std::get<SessionEnd::Lost>(end.v);
    if (lost.attached) attempt = 0;
    diag::event(diag::Level::Debug, "bridge session ended", {{"reason", lost.reason}});
    self.emit(Event::Disconnected{lost.reason});
    const std::chrono::milliseconds delay = backoff(attempt);
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    self.status.update([&](Status& s) {
      s.phase = Phase::Reconnecting;
      s.last_error = lost.reason;
    });
    self.emit(Event::Retrying{attempt, static_cast<std::uint64_t>(delay.count())});
    const task::Clock::duration wait = delay;
    (void)co_await task::select(task::sleep_for(wait), task::changed(self.stop));
  }

  self.status.update([](Status& s) { s.phase = Phase::Stopped; });
  self.emit(Event::Stopped{});
  co_return Ended{};
}

struct Tunnel::State {
  task::WatchSender<RouteMap> routes;
  task::WatchSender<bool> stop;
  EventSender events;
  StatusReceiver status;
  OutcomeReceiver outcome;
  std::optional<task::JoinHandle<Ended>> supervisor;

  // The stop goes out before any sender is released, so a receiver that
  // sees a closed watch has already been told to stop.
  ~State() { (void)stop.send(true); }
};

Tunnel::Tunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tunnel::Tunnel(Tunnel&&) noexcept = default;
Tunnel& Tunnel::operator=(Tunnel&&) noexcept = default;
Tunnel::~Tunnel() = default;

orvel_core::Result<Tunnel, Error> Tunnel::start(asio::any_io_executor runtime, api::Api api,
                                                identity::Identity identity, RouteMap routes,
                                                RenewalStorage storage) {
  for (const auto& [name, route] : routes)
    if (auto checked = Route::validate(route, name); !checked)
      return Err(Error(Error::Other{std::move(checked).error()}));
  auto built = acceptor(identity);
  if (!built) return Err(std::move(built).error());
  auto slot = std::make_shared<AcceptorSlot>(std::move(*built));

  auto [routes_tx, routes_rx] = task::watch<RouteMap>(routes);
  auto [stop_tx, stop_rx] = task::watch<bool>(false);
  EventSender events = event_broadcast();
  auto [outcome_tx, outcome_rx] = outcome_watch();
  auto [status_tx, status_rx] = status_watch(Status::initial(identity.hostname, routes));

  api::Api renewal_api = api;
  identity::Identity renewal_identity = identity;
  task::WatchReceiver<bool> renewal_stop = stop_rx;
  EventSender renewal_events = events;
  auto renewal =
      refresh_certificate(std::move(renewal_api), std::move(renewal_identity), std::move(storage),
                          slot, std::move(renewal_stop), std::move(renewal_events));
  (void)task::spawn(runtime, std::move(renewal));

  Supervisor supervisor{
      std::move(api),       std::make_shared<const identity::Identity>(std::move(identity)),
      std::move(slot),      std::move(routes_rx),
      std::move(stop_rx),   events,
      std::move(status_tx), std::move(outcome_tx)};
  auto body = Supervisor::run(std::move(supervisor));
  auto running = task::spawn(runtime, std::move(body));

  auto state = std::unique_ptr<State>(new State{std::move(routes_tx), std::move(stop_tx),
                                                std::move(events), std::move(status_rx),
                                                std::move(outcome_rx), std::move(running)});
  return Tunnel(std::move(state));
}

StatusReceiver Tunnel::status() const {
  return state_->status;
}

OutcomeReceiver Tunnel::outcome() const {
  return state_->outcome;
}

EventReceiver Tunnel::events() const {
  return state_->events.subscribe();
}

asio::awaitable<Ended> Tunnel::wait() {
  std::optional<task::JoinHandle<Ended>> supervisor;
  if (state_) supervisor = std::exchange(state_->supervisor, std::nullopt);
  return ended_by(std::move(supervisor));
}

}  // namespace orlun::tunnel
