#pragma once

// The follow-up rows as the triage role's files read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/followup.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::triage {

// The follow-ups of `sql`, which selects a,conversation,draft,after_ms,
// until_ms,at_ms,state,returned_ms from the followups table, bound to `args`.
template <class... A>
Result<std::vector<orvel_api::followup::FollowUp>> followup_rows(Connection& conn, std::string_view sql,
                                                                 const A&... args) {
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::optional<std::string>, std::optional<std::string>,
                                               std::int64_t, std::int64_t, std::int64_t, std::string,
                                               std::optional<std::int64_t>>(sql, args...)));
  std::vector<orvel_api::followup::FollowUp> out;
  out.reserve(rows.size());
  for (auto& [a, conversation, draft, after_ms, until_ms, at_ms, state, returned_ms] : rows)
    out.push_back({std::move(a), std::move(conversation), std::move(draft), after_ms, until_ms, at_ms,
                   std::move(state), returned_ms});
  return out;
}

}  // namespace orvel_store::triage
