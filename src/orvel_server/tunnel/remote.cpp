#include "orvel_server/tunnel/remote.hpp"

namespace orvel_server::tunnel {

struct Remote::State {
  State() : pair(orvel_core::task::watch<Status>(Off{})) {}
  std::pair<orvel_core::task::WatchSender<Status>, orvel_core::task::WatchReceiver<Status>> pair;
};

// The port and the profile are where the tunnel client will forward to and
// keep its files; nothing uses them until it is built.
Remote Remote::make(asio::any_io_executor, std::uint16_t, std::filesystem::path) {
  return Remote(std::make_shared<State>());
}

void Remote::enable() { state_->pair.first.send(Failed{std::string(kUnavailable)}); }

void Remote::disable() { state_->pair.first.send(Off{}); }

asio::awaitable<void> Remote::stop(std::chrono::milliseconds) {
  disable();  // nothing runs that must be waited for
  co_return;
}

orvel_core::task::WatchReceiver<Status> Remote::status() const { return state_->pair.first.subscribe(); }

}  // namespace orvel_server::tunnel
