#pragma once

// The peer listener: the TLS listener through which the person's other
// computers reach this one, run as one of the mesh's tasks for as long as the
// service runs.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/watch.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::connections {
class Places;
}
namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::listener {

// Serves the peer routes until the mesh's closed flag is set (or its sender
// is gone), listening where the core's state asks for it and telling the
// core where it is bound.
boost::asio::awaitable<void> run(std::shared_ptr<const http::Served> served, std::shared_ptr<Core> core,
                                 std::shared_ptr<connections::Places> places,
                                 orvel_core::task::WatchReceiver<bool> closed);

}  // namespace orvel_server::mesh::listener
