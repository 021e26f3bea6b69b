// The network path and sleep: the platform watch's start, a reported path,
// a power notice.

#include "orvel_engine/worker/network/connectivity.hpp"

#include <utility>

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_core::Result;

void Connectivity::start_monitor(const orvel_core::task::Sender<Push>& push, bool sleep) {
  if (!watch_network || monitor_) return;
  monitor_ = network::Monitor::start(push);
  sleep_watch_ = false;
  if (sleep && monitor_) sleep_watch_ = monitor_->say("power");
}

void Worker::start_network_monitor() { connectivity.start_monitor(push_sender, settings.background); }

Result<void, Fault> Worker::set_network(NetworkPath path) {
  read->network_path.store(path);
  // Background downloads go by the path, unless the person lets them run on
  // a costly one.
  const bool costly = path == NetworkPath::Metered || path == NetworkPath::Constrained;
  const NetworkPath download = costly && read->download_anyway.load() ? NetworkPath::Unmetered : path;
  if (read->download_path.exchange(download) != download && download == NetworkPath::Unmetered)
    read->paused_downloads.lock()->clear();
  const bool was_offline = connectivity.network() == NetworkPath::Offline;
  connectivity.report(path);
  const bool offline = connectivity.network() == NetworkPath::Offline;
  if (was_offline != offline) {
    // A waiting IDLE connection does not outlive going offline or coming back.
    for (const auto& [account, task] : std::exchange(idle_tasks, {})) task.abort();
  }
  if (was_offline && !offline) freshen("network");
  return {};
}

void Worker::power_notice(std::uint8_t notice) {
  // Sleep matters to the mesh roles, which hold no leads yet.
  (void)notice;
}

}  // namespace orvel_engine::worker
