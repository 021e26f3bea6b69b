// The mesh turns: looking at the peers, serving a request, the roles, and
// leaving at quit. Of the roles so far only reading through the lead is
// here: the election, following and serving peers are not part of this
// engine yet.

#include "orvel_engine/worker/mesh/link.hpp"

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

std::optional<Instant> Worker::roles_due() const {
  if (!mesh_link.joined()) return std::nullopt;
  return mesh_link.roles.next_opening();
}

void Worker::mesh_look() {}

void Worker::mesh_turn(std::optional<mesh::Ask> ask) {
  if (!ask) {
    roles_tick();
    return;
  }
  // Serving peers belongs to the role code; a request dropped here shows
  // its caller a closed reply.
}

void Worker::leave_now() {}

void Worker::roles_tick() { drive_opening(); }

Result<void, Fault> Worker::track_copied() {
  // Accounts copied from peers come with replication; none is held yet.
  return {};
}

}  // namespace orvel_engine::worker
