#include "orvel_store/health/problems.hpp"

#include "orvel_store/health/checkup.hpp"

namespace orvel_store {

using orvel_core::Err;

Result<std::vector<orvel_api::mail::Problem>> health::Checkup::problems_due(std::int64_t now_ms,
                                                                            std::size_t limit) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::int64_t,
                                                std::optional<std::int64_t>>(
                                  "SELECT a,entry,reason,tries,next_ms FROM entry_problem "
                                  "WHERE next_ms<=?1 ORDER BY next_ms,a,entry LIMIT ?2",
                                  now_ms, static_cast<std::int64_t>(limit))));
  std::vector<orvel_api::mail::Problem> out;
  out.reserve(rows.size());
  for (auto& [a, entry, reason, tries, next] : rows)
    out.push_back({std::move(a), std::move(entry), std::move(reason), tries, next});
  return out;
}

Result<void> health::Checkup::problem_postpone(std::string_view account, std::string_view entry,
                                               std::int64_t now_ms) {
  ORVEL_TRY(conn_.execute(
      "UPDATE entry_problem SET next_ms=?3+300000 WHERE a=?1 AND entry=?2 AND next_ms IS NOT NULL",
      account, entry, now_ms));
  return {};
}

Result<void> problems::retry_failed(Connection& conn, std::string_view account, std::string_view entry,
                                    std::string_view reason, std::int64_t now_ms) {
  ORVEL_TRY(conn.execute(
      "UPDATE entry_problem SET reason=?3,next_ms=?4+CASE WHEN tries<=0 THEN 600000 WHEN tries=1 THEN 3600000 "
      "WHEN tries=2 THEN 21600000 ELSE 86400000 END,tries=tries+1 "
      "WHERE a=?1 AND entry=?2 AND next_ms IS NOT NULL",
      account, entry, reason, now_ms));
  return {};
}

Result<std::vector<orvel_api::mail::Problem>> health::Checkup::problems(const std::optional<std::string>& account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::int64_t,
                                                std::optional<std::int64_t>>(
                                  "SELECT a,entry,reason,tries,next_ms FROM entry_problem "
                                  "WHERE (?1 IS NULL OR a=?1) ORDER BY a,entry",
                                  account)));
  std::vector<orvel_api::mail::Problem> out;
  out.reserve(rows.size());
  for (auto& [a, entry, reason, tries, next] : rows)
    out.push_back({std::move(a), std::move(entry), std::move(reason), tries, next});
  return out;
}

Result<void> health::Checkup::problems_due_now(const std::optional<std::string>& account, std::int64_t now_ms) {
  ORVEL_TRY(conn_.execute(
      "UPDATE entry_problem SET next_ms=?2 WHERE next_ms IS NOT NULL AND next_ms>?2 AND (?1 IS NULL OR a=?1)",
      account, now_ms));
  return {};
}

}  // namespace orvel_store
