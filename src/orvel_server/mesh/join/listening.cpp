#include "orvel_server/mesh/join/listening.hpp"

#include <variant>

#include "orvel_core/task/select.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::join {

namespace task = orvel_core::task;

boost::asio::awaitable<std::optional<Refusal>> listening(std::shared_ptr<Core> core) {
  auto bound = core->bound_changes();
  core->listener_check().notify_one();
  const auto deadline = task::Clock::now() + kListenerWait;
  while (core->own_addresses().empty()) {
    auto woke = co_await task::select(task::changed(bound), task::sleep_until(deadline));
    if (woke.index() == 1) break;                  // the time is up
    if (!std::get<0>(woke)) break;                 // the counter can no longer change
  }
  if (core->own_addresses().empty()) co_return Refusal{"not_reachable", 409};
  co_return std::nullopt;
}

}  // namespace orvel_server::mesh::join
