// What became of queued mail actions: job and conversation counts of write
// groups and bundles, the parts of a bundle, and the addresses an account
// sends from. Reads only.

#include <map>
#include <tuple>

#include "orvel_api/list_outcome.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_store {

using orvel_api::list::ActionSummary;
using orvel_api::list::ConversationCounts;

namespace {

// Outcome classes by rank: a conversation takes its highest job's.
enum Rank : int { kUncounted = 0, kGone = 1, kDone = 2, kElsewhere = 3, kRefused = 4, kPending = 5 };

Rank rank_of(std::string_view state, std::string_view reason) {
  if (state == "canceled") return kUncounted;
  if (state == "gone") return kGone;
  if (state == "applied" || state == "satisfied") return kDone;
  if (state == "rejected" || (state == "conflict" && reason == "rejected")) return kRefused;
  if (state == "conflict") return kElsewhere;
  return kPending;
}

template <class Counts>
void add(Counts& c, Rank rank, std::uint64_t n) {
  switch (rank) {
    case kGone: c.gone += n; break;
    case kDone: c.done += n; break;
    case kElsewhere: c.changed_elsewhere += n; break;
    case kRefused: c.refused += n; break;
    case kPending: c.pending += n; break;
    case kUncounted: break;
  }
}

Result<void> add_group(Connection& conn, std::int64_t group, ActionSummary& out) {
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::string, std::int64_t>(
                                  "SELECT state,coalesce(reason,''),count(*) FROM write_job WHERE "
                                  "op=?1 GROUP BY 1,2",
                                  group)));
  for (const auto& [state, reason, n] : rows) add(out, rank_of(state, reason), static_cast<std::uint64_t>(n));
  return {};
}

}  // namespace

Result<std::vector<std::int64_t>> writeback::WriteBack::bundled_or_self(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto members, bundled(group));
  if (members.empty()) members.push_back(group);
  return members;
}

Result<ActionSummary> writeback::WriteBack::op_summary(std::int64_t group) {
  ActionSummary out;
  ORVEL_TRY(add_group(conn_, group, out));
  return out;
}

Result<ActionSummary> writeback::WriteBack::action_summary(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto members, bundled_or_self(group));
  ActionSummary out;
  for (const auto g : members) ORVEL_TRY(add_group(conn_, g, out));
  return out;
}

Result<ConversationCounts> writeback::WriteBack::conversation_summary(const std::vector<std::int64_t>& groups) {
  std::map<std::pair<std::string, std::string>, Rank> ranks;
  for (const auto group : groups) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::string>(
                                    "SELECT g.a,j.thread,j.state,coalesce(j.reason,'') FROM write_job j "
                                    "JOIN write_group g ON g.id=j.op WHERE j.op=?1",
                                    group)));
    for (auto& [a, thread, state, reason] : rows) {
      auto [at, fresh] = ranks.try_emplace({std::move(a), std::move(thread)}, kUncounted);
      at->second = std::max(at->second, rank_of(state, reason));
    }
  }
  ConversationCounts out;
  for (const auto& [key, rank] : ranks) add(out, rank, 1);
  return out;
}

Result<std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>>> writeback::WriteBack::bulk_parts(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto members, bundled_or_self(group));
  std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>> out;
  for (const auto g : members) {
    ORVEL_TRY_ASSIGN(auto account, conn_.query_optional<std::string>("SELECT a FROM write_group WHERE id=?1", g));
    if (!account) continue;
    ORVEL_TRY_ASSIGN(auto n, conn_.query_one<std::int64_t>(
                                 "SELECT count(DISTINCT thread) FROM write_job WHERE op=?1", g));
    out.emplace_back(std::move(*account), g, static_cast<std::uint64_t>(n));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> writeback::WriteBack::sent_counts(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::int64_t>(
                                  "SELECT lower(e.endpoint) AS address,count(*) AS n FROM collections c "
                                  "JOIN memberships m ON (m.a,m.box)=(c.a,c.id) JOIN entries e ON "
                                  "(e.a,e.id)=(m.a,m.entry) WHERE c.a=?1 AND c.role='sent' AND "
                                  "e.endpoint IS NOT NULL GROUP BY 1 ORDER BY n DESC,address",
                                  account)));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(rows.size());
  for (auto& [address, n] : rows) out.emplace_back(std::move(address), static_cast<std::uint64_t>(n));
  return out;
}

}  // namespace orvel_store
