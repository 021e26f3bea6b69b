// The mesh turns: looking at the peers, serving a request, the roles, and
// leaving at quit. Of the roles so far only reading through the lead, and
// stopping the background reads of accounts this computer does not fetch,
// are here: the election, following and serving peers are not part of this
// engine yet.

#include "orvel_engine/worker/mesh/link.hpp"

#include <set>
#include <string>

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

void Worker::roles_tick() {
  // An account another computer fetches reads nothing ahead here and
  // repairs nothing: what was started while this computer fetched it stops.
  std::set<std::string, std::less<>> elsewhere;
  for (const auto& [account, watch] : sync_runs.watches)
    if (!fetches(account)) elsewhere.insert(account);
  for (const auto& [account, running] : repairs)
    if (!fetches(account)) elsewhere.insert(account);
  for (const auto& [account, running] : body_fetches.warm_tasks)
    if (!fetches(account)) elsewhere.insert(account);
  for (const auto& account : elsewhere) {
    cancel_spec(account);
    cancel_repair(account);
  }
  drive_opening();
}

Result<void, Fault> Worker::track_copied() {
  // Accounts copied from peers come with replication; none is held yet.
  return {};
}

}  // namespace orvel_engine::worker
