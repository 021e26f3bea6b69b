#include "orvel_server/mesh/listener.hpp"

#include "orvel_core/task/select.hpp"
#include "orvel_server/mesh/lifecycle.hpp"

namespace orvel_server::mesh::listener {

// The mesh starts the listener here. Until the peer link serves its routes,
// the listener binds nothing and only waits for the mesh to close.
boost::asio::awaitable<void> run(std::shared_ptr<const http::Served>, std::shared_ptr<Core>,
                                 std::shared_ptr<connections::Places>, orvel_core::task::WatchReceiver<bool> closed) {
  co_await orvel_core::task::wait_on(mesh::closed(closed));
}

}  // namespace orvel_server::mesh::listener
