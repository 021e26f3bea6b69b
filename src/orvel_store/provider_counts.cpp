// The provider's mailbox counts kept until a pass settles them, the local
// counts they are compared with, and the recorded step check. The tables are
// made with the identity facts (identity.cpp).

#include "orvel_store/provider_counts.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_store/account_reads.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::vector<ProviderCount>> Store::provider_counts(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::uint64_t, std::uint64_t, bool>(
                                  "SELECT box,total,unread,conversations FROM provider_count WHERE a=?1", account)));
  std::vector<ProviderCount> out;
  out.reserve(rows.size());
  for (auto& [box, total, unread, conversations] : rows)
    out.push_back(ProviderCount{std::move(box), total, unread, conversations});
  return out;
}

Result<void> Store::forget_provider_count(std::string_view account, std::string_view place) {
  ORVEL_TRY(conn_.execute("DELETE FROM provider_count WHERE a=?1 AND box=?2", account, place));
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> Store::local_count(std::string_view account, std::string_view place,
                                                                   bool conversations) {
  std::string_view sql =
      conversations
          ? "SELECT count(DISTINCT e.conversation),count(DISTINCT CASE WHEN e.unread THEN e.conversation END) "
            "FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) WHERE m.a=?1 AND m.box=?2"
          : "SELECT count(*),coalesce(sum(e.unread),0) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) "
            "WHERE m.a=?1 AND m.box=?2";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::uint64_t, std::uint64_t>(sql, account, place)));
  if (rows.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair{std::get<0>(rows.front()), std::get<1>(rows.front())};
}

Result<void> Store::set_step_check(std::string_view account, std::int64_t at_ms, bool ok,
                                   const std::vector<StepRow>& rows) {
  const std::string detail = orvel_core::json::to_text(rows);
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO step_check VALUES(?1,?2,?3,?4)", account, at_ms, ok ? 1 : 0, detail));
  return {};
}

}  // namespace orvel_store
