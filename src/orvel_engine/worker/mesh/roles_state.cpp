// The small transitions of the role state: stopping the provider work of an
// account, stopping to follow a lead, waking, the sync requests that waited
// for the lead, an account read to its end; and what the rest of the engine
// asks of it (whether held sends wait). Owner thread.

#include "orvel_engine/worker/mesh/member.hpp"

#include <vector>

#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

void MeshMember::stop_fetching(const std::string& account) {
  needs_.drop_head(account);
  needs_.cancel_spec(account);
  needs_.cancel_repair(account);
}

void MeshMember::stop_following(const std::string& account) {
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(account);
  if (found != m.sides.end()) {
    if (auto& asking = found->second.asking; asking && asking->task) asking->task->abort();
    found->second.asking.reset();
    found->second.handing = false;
  }
  // What waited for the lead's copy is read from the provider now.
  std::vector<follow::OpeningKey> waiting;
  for (const auto& [at, opening] : m.openings)
    if (at.first.account == account) waiting.push_back(at);
  for (const auto& at : waiting) read_direct(at);
}

void MeshMember::awoke(bool full) {
  roles::Mesh& m = link_.roles;
  const Instant now = std::chrono::steady_clock::now();
  m.settle_from = now;
  m.rejoined = false;
  m.leaving.reset();
  m.due = now;
  // Each other server is asked about each account once per wake.
  m.probed.clear();
  if (full) {
    m.reachable.clear();
    m.reach.clear();
    m.read_to_end.clear();
  }
  // Giving handed jobs back is not part of this engine yet: followers hand
  // none to it.
  std::vector<std::string> accounts;
  for (auto& [account, side] : m.sides) {
    side.next_ask = now;
    side.fails = 0;
    if (!std::holds_alternative<roles::LeadState::Known>(side.lead.v)) {
      side.lead = roles::LeadState::Unknown{};
      side.caught_up = false;
    }
    // Nothing is fetched here until the roles take the account again; one
    // led elsewhere was not fetched here either.
    accounts.push_back(account);
  }
  for (const auto& account : accounts) stop_fetching(account);
}

void MeshMember::answer_asked(const std::string& account, const std::vector<std::uint64_t>& asked) {
  for (const std::uint64_t id : asked)
    if (auto r = needs_.start_sync(account, id, std::nullopt); !r) owner_.reply(id, Outcome(Err(std::move(r).error())));
}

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
