#include "orvel_server/mesh/mesh_testing.hpp"

#include <gtest/gtest.h>

namespace orvel_server::mesh::testing {

reach::Computer computer(std::string name) {
  return reach::Computer{.name = std::move(name), .machine = kMachine, .kind = orvel_mesh::list::Kind::Desktop};
}

MeshRig::MeshRig(std::string name) {
  auto [tx, rx] = orvel_core::task::channel<orvel_engine::mesh::Ask>(orvel_engine::mesh::kMeshQueue);
  asks.emplace(std::move(rx));
  hub_rig.emplace(orvel_engine::mesh::MeshHandle(told, std::move(tx)));
  rt = std::move(orvel_core::task::Runtime::build({.worker_threads = 2, .thread_name = "mesh-test"})).value();
  core = Core::make(rt->executor(), door.dir.path(), "2.0.0", computer(std::move(name)), false, false);
  EXPECT_TRUE(core->id());
  door.served->core = core;
  door.served->hub = std::make_shared<orvel_server::hub::Hub>(*hub_rig->hub);
}

}  // namespace orvel_server::mesh::testing
