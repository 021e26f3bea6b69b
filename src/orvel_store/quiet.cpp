// Mutes and blocks: who and what the person silenced, and the cursor over
// the message rows from which new mail is judged against them.

#include "orvel_api/quiet.hpp"
#include "orvel_store/sender_address.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

constexpr std::int64_t kUndoWindowMs = 15'000;

}  // namespace

Result<void> Store::start_cursor() {
  ORVEL_TRY_ASSIGN(const bool any, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM muted_conversation) OR "
                                                         "EXISTS(SELECT 1 FROM blocked_sender)"));
  // Only mail that arrives after the first mute or block is judged.
  if (any) return {};
  ORVEL_TRY(conn_.execute(
      "INSERT OR REPLACE INTO quiet_seen(id,row_id) VALUES(1,(SELECT coalesce(max(row_id),0) FROM entries))"));
  return {};
}

Result<bool> Store::mute_set(std::string_view account, std::string_view conversation, bool on, std::int64_t at_ms) {
  if (!on) {
    ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM muted_conversation WHERE a=?1 AND conversation=?2", account,
                                           conversation));
    return n > 0;
  }
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(start_cursor());
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO muted_conversation(a,conversation,at_ms) VALUES(?1,?2,?3)",
                          account, conversation, at_ms));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<bool> Store::block_set(std::string_view address, std::string_view name, bool on,
                              const std::optional<std::pair<std::string, std::string>>& from, std::int64_t at_ms) {
  const std::string normal = sender_address(address);
  if (normal.find('@') == std::string::npos) return Err(Error(Error::Invalid{"not an address"}));
  if (!on) {
    ORVEL_TRY_ASSIGN(auto n, conn_.execute("DELETE FROM blocked_sender WHERE address=?1", normal));
    return n > 0;
  }
  std::optional<std::string_view> from_a;
  std::optional<std::string_view> from_conversation;
  if (from) {
    from_a = from->first;
    from_conversation = from->second;
  }
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(start_cursor());
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO blocked_sender(address,name,at_ms,from_a,from_conversation) "
                          "VALUES(?1,?2,?3,?4,?5)",
                          normal, orvel_core::unicode::trim(name), at_ms, from_a, from_conversation));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<bool> Store::quiet_undone(std::int64_t group) {
  ORVEL_TRY_ASSIGN(auto made, (conn_.query_rows<std::optional<std::string>, std::int64_t>(
                                  "SELECT a,created FROM write_group WHERE id=?1", group)));
  if (made.empty() || !std::get<0>(made.front())) return false;
  const std::string account = *std::get<0>(made.front());
  const std::int64_t created = std::get<1>(made.front());
  ORVEL_TRY_ASSIGN(auto threads,
                   conn_.query_rows<std::string>("SELECT DISTINCT thread FROM write_job WHERE op=?1", group));
  std::int64_t removed = 0;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  for (const auto& [thread] : threads) {
    ORVEL_TRY_ASSIGN(auto m, conn_.execute("DELETE FROM muted_conversation WHERE a=?1 AND conversation=?2 AND "
                                           "abs(at_ms-?3)<=?4",
                                           account, thread, created, kUndoWindowMs));
    ORVEL_TRY_ASSIGN(auto b, conn_.execute("DELETE FROM blocked_sender WHERE from_a=?1 AND from_conversation=?2 "
                                           "AND abs(at_ms-?3)<=?4",
                                           account, thread, created, kUndoWindowMs));
    removed += m + b;
  }
  ORVEL_TRY(tx.commit());
  return removed > 0;
}

}  // namespace orvel_store
