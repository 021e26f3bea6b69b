// An account read to its end. Owner thread.

#include "orvel_engine/worker/mesh/member.hpp"

#include <vector>

#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

void MeshMember::read_to_its_end(const std::string& account) {
  roles::Mesh& m = link_.roles;
  m.read_to_end.insert(account);
  m.reachable.insert(account);
  auto found = m.sides.find(account);
  if (found == m.sides.end()) return;
  roles::Side& side = found->second;
  if (!std::holds_alternative<roles::LeadState::Leading>(side.lead.v) || side.caught_up) return;
  side.caught_up = true;
  m.due = std::chrono::steady_clock::now();
  // Held followers get their pages now, marked caught up.
  m.held_version = -1;
  feed_held();
}

}  // namespace orvel_engine::worker
