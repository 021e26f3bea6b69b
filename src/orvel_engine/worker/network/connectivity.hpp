#pragma once

// Network and power: the network path the engine acts on, the one last
// reported, and the platform watch over the path and over sleep. The
// handlers (the monitor's start, a new path, a power notice) are in this
// folder. Owner thread only; the monitor hands its news over as pushes.

#include <optional>

#include "orvel_api/accounts.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_engine/worker/network/monitor.hpp"

namespace orvel_engine::worker {

class Connectivity {
 public:
  // `watch`: whether the engine follows the platform's path itself.
  Connectivity(orvel_api::accounts::NetworkPath start, bool watch)
      : network(start), watch_network(watch), reported_network_(start) {}

  orvel_api::accounts::NetworkPath network;  // what the engine acts on
  bool watch_network;                        // off once the host reports the path itself
  bool network_changed = false;

  // Takes a reported path; whether the path the engine acts on changed.
  bool report(orvel_api::accounts::NetworkPath path) {
    reported_network_ = path;
    if (network == path) return false;
    network = path;
    network_changed = true;
    return true;
  }
  orvel_api::accounts::NetworkPath reported_network() const { return reported_network_; }

  // Starts the platform watch once while the path is watched, and the sleep
  // watch with it when `sleep` is asked for.
  void start_monitor(const orvel_core::task::Sender<Push>& push, bool sleep);
  void stop_monitor() { monitor_.reset(); }
  const std::optional<network::Monitor>& monitor() const { return monitor_; }
  bool sleep_watch() const { return sleep_watch_; }

 private:
  orvel_api::accounts::NetworkPath reported_network_;
  std::optional<network::Monitor> monitor_;
  bool sleep_watch_ = false;
};

}  // namespace orvel_engine::worker
