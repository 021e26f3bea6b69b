// The messages the message repair reads again from their provider, and the
// mark that keeps a message the provider no longer has from being asked again.

#include <algorithm>
#include <cstdint>

#include "orvel_store/health/checkup.hpp"

namespace orvel_store::health {

Result<std::vector<std::string>> Checkup::repair_targets(std::string_view account, std::uint64_t limit) {
  // The local record of a sent message has nothing to read at the provider.
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string>(
                       "SELECT e.id FROM entries e WHERE e.a=?1 AND ("
                       "NOT EXISTS(SELECT 1 FROM mail_signals s WHERE (s.a,s.entry)=(e.a,e.id)) OR "
                       "(EXISTS(SELECT 1 FROM compose_headers h WHERE (h.a,h.entry)=(e.a,e.id) AND h.bcc IS NULL) AND "
                       "EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
                       "WHERE (m.a,m.entry)=(e.a,e.id) AND b.role='drafts'))) AND "
                       "NOT EXISTS(SELECT 1 FROM submission u WHERE u.a=e.a AND u.local_entry=e.id) "
                       "ORDER BY e.date_ms DESC,e.id ASC LIMIT ?2",
                       account, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)))));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<void> Checkup::signals_unavailable(std::string_view account, std::string_view message) {
  ORVEL_TRY(conn_.execute(
      "INSERT INTO mail_signals SELECT a,id,1 FROM entries WHERE a=?1 AND id=?2 ON CONFLICT(a,entry) DO NOTHING",
      account, message));
  return {};
}

}  // namespace orvel_store::health
