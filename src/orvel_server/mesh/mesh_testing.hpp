#pragma once

// A service state around a mesh core that is on, for the mesh's own tests:
// the front door's rig (a real password file, a guard, pairing codes) with
// the core in its profile, a hub over a scripted engine that gives the hub a
// mesh handle whose queue the test holds the other end of, and a runtime for
// the mesh's tasks.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_server/http/served_testing.hpp"
#include "orvel_server/hub/hub_testing.hpp"
#include "orvel_server/mesh/core.hpp"

namespace orvel_server::mesh::testing {

inline constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// The facts of a desktop computer of that name with a machine identifier.
reach::Computer computer(std::string name);

struct MeshRig {
  explicit MeshRig(std::string name = "desk");

  // The engine's side: what it publishes, and its end of the mesh queue.
  std::shared_ptr<orvel_engine::mesh::Told> told = std::make_shared<orvel_engine::mesh::Told>();
  std::optional<orvel_core::task::Receiver<orvel_engine::mesh::Ask>> asks;
  std::optional<hub::testing::Rig> hub_rig;
  // Ends before the hub: its state holds a copy of the hub.
  http::testing::ServedRig door;
  // Ends before the state, which the mesh's tasks hold.
  std::unique_ptr<orvel_core::task::Runtime> rt;
  std::shared_ptr<Core> core;

  std::shared_ptr<const http::Served> served() const { return door.served; }
  // The core learns the service state, as the running mesh tells it.
  void serve() { core->set_served(door.served); }
  // Runs a coroutine on the rig's runtime.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt->block_on(std::move(body));
  }
};

}  // namespace orvel_server::mesh::testing
