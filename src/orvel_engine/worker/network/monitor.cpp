// The network and sleep watches of the platform layer, feeding the owner.

#include "orvel_engine/worker/network/monitor.hpp"

#include <atomic>
#include <mutex>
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

struct Monitor::State {
  orvel_core::task::Sender<Push> push;
  orvel_platform::NetworkGuard network;
  bool asked_power = false;
  std::optional<orvel_platform::SleepGuard> sleep;
  orvel_platform::SleepHandle allow;
};

Monitor::Monitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;
Monitor::~Monitor() = default;

std::optional<Monitor> Monitor::start(orvel_core::task::Sender<Push> push) {
  // The watch threads are detached and may block on a full push queue; they
  // end on their own once their guard is dropped or the owner is gone.
  auto sender = push;
  auto guard = orvel_platform::linux_sys::start_network_monitor(
      [sender](orvel_platform::NetworkCondition c) mutable {
        (void)sender.blocking_send(Push(Push::Network{path_of(c)}));
      });
  if (!guard) return std::nullopt;
  auto state = std::make_unique<State>(State{std::move(push), std::move(*guard)});
  g_started.fetch_add(1);
  return Monitor(std::move(state));
}

bool Monitor::say(std::string_view word) {
  if (word != "power" || !state_) return false;
  if (state_->asked_power) return state_->sleep.has_value();
  state_->asked_power = true;
  auto sender = state_->push;
  auto watch = orvel_platform::linux_sys::start_sleep_monitor([sender](bool sleeping) mutable {
    (void)sender.blocking_send(Push(Push::Power{sleeping ? kSleeping : kAwake}));
  });
  if (!watch) return false;
  state_->sleep.emplace(std::move(watch->first));
  state_->allow = std::move(watch->second);
  return true;
}

void Monitor::allow_sleep() const {
  if (state_) state_->allow.allow_sleep();
}

std::uint64_t Monitor::started() { return g_started.load(); }

}  // namespace orvel_engine::worker::network
