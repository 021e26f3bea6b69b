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
      : watch_network(watch), network_(start), reported_network_(start) {}

  bool watch_network;  // off once the host reports the path itself

  // What the engine acts on.
  orvel_api::accounts::NetworkPath network() const { return network_; }
  // Acts on `path` without a report of it (tests).
  void assume(orvel_api::accounts::NetworkPath path) { network_ = path; }
  // Whether a report has changed the path since start.
  bool network_changed() const { return network_changed_; }

  // Takes a reported path; whether the path the engine acts on changed.
  bool report(orvel_api::accounts::NetworkPath path) {
    reported_network_ = path;
    if (network_ == path) return false;
    network_ = path;
    network_changed_ = true;
    return true;
  }
  orvel_api::accounts::NetworkPath reported_network() const { return reported_network_; }

  // Starts the platform watch once while the path is watched, and the sleep
  // watch with it when `sleep` is asked for.
  void start_monitor(const orvel_core::task::Sender<Push>& push, bool sleep);
  void stop_monitor() { monitor_.reset(); }
  const std::optional<network::Monitor>& monitor() const { return monitor_; }
  // Tells the platform watch `word`; false without one.
  bool say(std::string_view word) { return monitor_ && monitor_->say(word); }
  bool sleep_watch() const { return sleep_watch_; }

 private:
  orvel_api::accounts::NetworkPath network_;
  bool network_changed_ = false;
  orvel_api::accounts::NetworkPath reported_network_;
  std::optional<network::Monitor> monitor_;
  bool sleep_watch_ = false;
};

}  // namespace orvel_engine::worker
