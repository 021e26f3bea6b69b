// An account read to its end, and what the rest of the engine asks of the
// role state: what a sync request does for an account fetched elsewhere.
// Owner thread.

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
}

Result<void, Fault> MeshMember::follow(const std::string& account, std::optional<std::uint64_t> asked) {
  // The lead reports the account's news; this server looks again later.
  if (auto w = needs_.sync_runs().watches.find(account); w != needs_.sync_runs().watches.end())
    w->second.next_sync = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Handing queued writes to the lead is not part of this engine yet.
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(account);
  if (!asked) return {};
  if (found == m.sides.end()) return Err(Fault(Fault::Offline{}));
  roles::Side& side = found->second;
  // A copy that keeps up with its lead answers at once.
  if (std::holds_alternative<roles::LeadState::Known>(side.lead.v) && side.asking && side.current &&
      side.fails == 0) {
    orvel_api::answer::Delta delta;
    delta.complete = true;
    owner_.reply(*asked, Outcome(orvel_api::answer::Answer(orvel_api::answer::Answer::Synced{delta})));
    return {};
  }
  side.asked.push_back(*asked);
  return {};
}

}  // namespace orvel_engine::worker
