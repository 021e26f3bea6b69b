// The mutes and blocks that came with a mail action, taken back with it.

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// A mute or block this close to the group's creation came with it.
constexpr std::int64_t kQuietWindowMs = 15'000;

}  // namespace

Result<bool> Store::quiet_undone(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto found, (conn_.query_rows<std::string, std::int64_t>(
                                   "SELECT a,created FROM write_group WHERE id=?1", group)));
  if (found.empty()) return false;
  const auto& [account, created] = found.front();
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto mutes,
                   conn_.execute("DELETE FROM muted_conversation WHERE a=?1 AND conversation IN (SELECT "
                                 "thread FROM write_job WHERE op=?2) AND at_ms BETWEEN ?3 AND ?4",
                                 account, group, created - kQuietWindowMs, created + kQuietWindowMs));
  ORVEL_TRY_ASSIGN(auto blocks,
                   conn_.execute("DELETE FROM blocked_sender WHERE from_a=?1 AND from_conversation IN "
                                 "(SELECT thread FROM write_job WHERE op=?2) AND at_ms BETWEEN ?3 AND ?4",
                                 account, group, created - kQuietWindowMs, created + kQuietWindowMs));
  ORVEL_TRY(tx.commit());
  return mutes + blocks > 0;
}

}  // namespace orvel_store
