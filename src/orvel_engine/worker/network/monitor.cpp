// The network and sleep watches of the platform layer, feeding the owner.

#include "orvel_engine/worker/network/monitor.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "orvel_engine/worker/worker.hpp"
#include "orvel_platform/linux_sys.hpp"

namespace orvel_engine::worker::network {

namespace {

std::atomic<std::uint64_t> g_started{0};

orvel_api::accounts::NetworkPath path_of(orvel_platform::NetworkCondition c) {
  using orvel_api::accounts::NetworkPath;
  using orvel_platform::NetworkCondition;
  switch (c) {
    case NetworkCondition::Offline:
      return NetworkPath::Offline;
    case NetworkCondition::Unmetered:
      return NetworkPath::Unmetered;
    case NetworkCondition::Metered:
      return NetworkPath::Metered;
    case NetworkCondition::Unknown:
      break;
  }
  return NetworkPath::Unknown;
}

}  // namespace

namespace monitor_threads {

// What a platform watch hands to its forwarding thread. The platform's
// callback only stores and wakes, never blocks; `open` goes false once the
// platform has dropped the callback (its watch ended).
template <class Held>
struct HandOff {
  std::mutex m;
  std::condition_variable cv;
  Held held{};
  bool open = true;
};

// Keeps a hand-off open while the platform holds the callback that owns it.
template <class Held>
std::shared_ptr<void> open_while_held(const std::shared_ptr<HandOff<Held>>& hand) {
  return std::shared_ptr<void>(nullptr, [hand](void*) {
    std::lock_guard lock(hand->m);
    hand->open = false;
    hand->cv.notify_all();
  });
}

// The newest path, and whether it is news to the forwarding thread.
struct Latest {
  orvel_api::accounts::NetworkPath path = orvel_api::accounts::NetworkPath::Unknown;
  bool fresh = false;
};

// Forwards the latest path: changes that come faster than the owner takes
// them collapse into one push of the newest.
void forward_paths(std::shared_ptr<HandOff<Latest>> hand, orvel_core::task::Sender<Push> push) {
  ::pthread_setname_np(::pthread_self(), "orvel-path");
  for (;;) {
    auto path = orvel_api::accounts::NetworkPath::Unknown;
    {
      std::unique_lock lock(hand->m);
      hand->cv.wait(lock, [&] { return hand->held.fresh || !hand->open; });
      if (!hand->held.fresh) return;
      hand->held.fresh = false;
      path = hand->held.path;
    }
    if (!push.blocking_send(Push(Push::Network{path}))) return;
  }
}

// Forwards every sleep announcement, in order.
void forward_power(std::shared_ptr<HandOff<std::deque<bool>>> hand,
                   orvel_core::task::Sender<Push> push) {
  ::pthread_setname_np(::pthread_self(), "orvel-power");
  for (;;) {
    bool sleeping = false;
    {
      std::unique_lock lock(hand->m);
      hand->cv.wait(lock, [&] { return !hand->held.empty() || !hand->open; });
      if (hand->held.empty()) return;
      sleeping = hand->held.front();
      hand->held.pop_front();
    }
    if (!push.blocking_send(Push(Push::Power{sleeping ? kSleeping : kAwake}))) return;
  }
}

// Starts a detached forwarding thread; false when none can be made.
template <class F>
bool spawn_forwarder(F f) {
  try {
    std::thread(std::move(f)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace monitor_threads

struct Monitor::State {
  orvel_core::task::Sender<Push> push;
  orvel_platform::NetworkGuard network;
  std::optional<std::pair<orvel_platform::SleepGuard, orvel_platform::SleepHandle>> sleep;
};

Monitor::Monitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;
Monitor::~Monitor() = default;

std::optional<Monitor> Monitor::start(orvel_core::task::Sender<Push> push) {
  auto hand = std::make_shared<monitor_threads::HandOff<monitor_threads::Latest>>();
  auto guard = orvel_platform::linux_sys::start_network_monitor(
      [hand, held = monitor_threads::open_while_held(hand)](orvel_platform::NetworkCondition c) {
        std::lock_guard lock(hand->m);
        hand->held = monitor_threads::Latest{path_of(c), true};
        hand->cv.notify_all();
      });
  if (!guard) return std::nullopt;
  // The thread ends once the platform watch has stopped, or the owner is gone.
  if (!monitor_threads::spawn_forwarder([hand, push]() mutable {
        monitor_threads::forward_paths(std::move(hand), std::move(push));
      }))
    return std::nullopt;
  auto state = std::make_unique<State>(State{std::move(push), std::move(*guard), std::nullopt});
  g_started.fetch_add(1);
  return Monitor(std::move(state));
}

bool Monitor::say(std::string_view word) {
  if (!state_) return false;
  if (word == "go") {
    if (!state_->sleep) return false;
    state_->sleep->second.allow_sleep();
    return true;
  }
  if (word != "power") return false;
  if (state_->sleep) return true;
  auto hand = std::make_shared<monitor_threads::HandOff<std::deque<bool>>>();
  auto watch = orvel_platform::linux_sys::start_sleep_monitor(
      [hand, held = monitor_threads::open_while_held(hand)](bool sleeping) {
        std::lock_guard lock(hand->m);
        hand->held.push_back(sleeping);
        hand->cv.notify_all();
      });
  if (!watch) return false;
  if (!monitor_threads::spawn_forwarder([hand, push = state_->push]() mutable {
        monitor_threads::forward_power(std::move(hand), std::move(push));
      }))
    return false;
  state_->sleep = std::move(*watch);
  return true;
}

void Monitor::allow_sleep() const {
  if (state_ && state_->sleep) state_->sleep->second.allow_sleep();
}

std::uint64_t Monitor::started() {
  return g_started.load();
}

}  // namespace orvel_engine::worker::network
