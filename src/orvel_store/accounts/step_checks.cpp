// The step check of an account: the local counts of a mailbox as a
// provider counts them, and the stored outcome of the last check.

#include "orvel_core/json/json.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"

namespace orvel_store {

Result<std::pair<std::uint64_t, std::uint64_t>> accounts::AccountBook::local_count(std::string_view account, std::string_view box,
                                                                                   bool conversations) {
  const std::string_view sql =
      conversations ? "SELECT count(DISTINCT e.conversation),count(DISTINCT CASE WHEN e.unread THEN e.conversation "
                      "END) FROM memberships m JOIN entries e ON (e.a,e.id)=(m.a,m.entry) WHERE m.a=?1 AND m.box=?2"
                    : "SELECT count(*),coalesce(sum(e.unread),0) FROM memberships m JOIN entries e ON "
                      "(e.a,e.id)=(m.a,m.entry) WHERE m.a=?1 AND m.box=?2";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::int64_t>(sql, account, box)));
  if (rows.empty()) return std::pair<std::uint64_t, std::uint64_t>(0, 0);
  const auto [total, unread] = rows.front();
  return std::pair(static_cast<std::uint64_t>(total), static_cast<std::uint64_t>(unread));
}

Result<void> accounts::AccountBook::set_step_check(std::string_view account, std::int64_t at_ms, bool ok,
                                                   const std::vector<StepRow>& rows) {
  const std::string detail = orvel_core::json::to_text(rows);
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO step_check VALUES(?1,?2,?3,?4)", account, at_ms, ok, detail));
  return {};
}

Result<std::string> accounts::AccountBook::collection_role(std::string_view account, std::string_view role) {
  ORVEL_TRY_ASSIGN(auto ids, (conn_.query_rows<std::string>(
                                 "SELECT id FROM collections WHERE a=?1 AND role=?2 LIMIT 2", account, role)));
  if (ids.size() != 1) return Err(Error(Error::Invalid{Kept("unique mailbox role required")}));
  return std::move(std::get<0>(ids.front()));
}

}  // namespace orvel_store
