// What the election is given about the other servers and the terms on
// record: the term cap, the Other records, and the claims above the cap.

#include <algorithm>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/mesh/elect.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/mesh_records.hpp"

namespace orvel_engine::worker {

std::uint64_t MeshMember::term_cap(const std::string& account) {
  const roles::Mesh& m = link_.roles;
  std::uint64_t cap = 0;
  if (auto led = orvel_store::led(owner_.store(), account); led && *led) cap = (*led)->term;
  if (const roles::Side* side = m.side(account)) cap = std::max(cap, roles::term_of(side->lead).value_or(0));
  if (auto raised = m.raised.find(account); raised != m.raised.end()) cap = std::max(cap, raised->second.first);
  return cap;
}

std::vector<roles::Other> MeshMember::others(const std::string& account, const std::vector<mesh::PeerSeen>& roster,
                                             const std::map<mesh::Told::HeardKey, mesh::Heard>& heard) {
  const roles::Mesh& m = link_.roles;
  const roles::OthersInput in{account, m.side(account), term_cap(account), std::chrono::steady_clock::now(),
                              orvel_core::time::now_ms(), m.started};
  return roles::build_others(in, roster, heard);
}

std::vector<roles::HigherTerm> MeshMember::admit_terms(const std::string& account,
                                                       const std::vector<mesh::PeerSeen>& roster,
                                                       const std::map<mesh::Told::HeardKey, mesh::Heard>& heard) {
  return roles::higher_terms(account, roster, heard, term_cap(account));
}

}  // namespace orvel_engine::worker
