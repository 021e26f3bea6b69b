// Where a follower's copies stand, who leads each account, the take-over of
// a complete copy, and the lookups of copied accounts.

#include <tuple>
#include <utility>

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/peer_catalog.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/table_exists.hpp"

namespace orvel_store {

repl::Replication Store::repl() { return repl::Replication(*this, conn_); }

Result<std::optional<repl::Position>> repl::Replication::position(std::string_view account) {
  // The seed cursors live in repl_import, which only a profile that has held
  // a copy has.
  ORVEL_TRY_ASSIGN(auto copies, table_exists(conn_, "repl_import"));
  const std::string_view sql =
      copies ? "SELECT server,term,seq,at_ms,(SELECT seed FROM repl_import WHERE a=?1) FROM repl_state WHERE a=?1"
             : "SELECT server,term,seq,at_ms,NULL FROM repl_state WHERE a=?1";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::uint64_t, std::uint64_t, std::int64_t,
                                                std::optional<std::string>>(sql, account)));
  if (rows.empty()) return std::optional<Position>{};
  auto& [server, term, seq, at_ms, seed] = rows.front();
  return std::optional<Position>(Position{std::move(server), term, seq, at_ms, std::move(seed)});
}

Result<void> repl::Replication::forget_position(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto copies, table_exists(conn_, "repl_import"));
  if (copies) ORVEL_TRY(conn_.execute("DELETE FROM repl_import WHERE a=?1", account));
  ORVEL_TRY(conn_.execute("DELETE FROM repl_state WHERE a=?1", account));
  return tx.commit();
}

Result<std::optional<repl::Led>> repl::Replication::led(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::uint64_t, std::string>(
                                  "SELECT term,server FROM mesh_account WHERE a=?1", account)));
  if (rows.empty()) return std::optional<Led>{};
  auto& [term, server] = rows.front();
  return std::optional<Led>(Led{term, std::move(server)});
}

Result<void> repl::Replication::set_led(std::string_view account, const Led& led) {
  ORVEL_TRY_ASSIGN(auto changed,
                   conn_.execute("INSERT INTO mesh_account VALUES(?1,?2,?3) ON CONFLICT(a) DO UPDATE "
                                 "SET term=excluded.term,server=excluded.server WHERE excluded.term>=term",
                                 account, led.server, led.term));
  if (changed == 0) return Err(Error(Error::Invalid{"older term"}));
  return {};
}

Result<void> repl::Replication::adopt_peer_checkpoints(std::string_view account, std::int64_t now_ms) {
  // Dropped on any failure, which rolls back: the account's own rows are
  // then as they were.
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto complete, conn_.query_optional<std::int64_t>(
                                      "SELECT 1 FROM repl_state WHERE a=?1 AND seq=head", account));
  if (!complete) return Err(Error(Error::Invalid{"incomplete copy"}));
  // The label echo rows count their age from the take-over, not from when
  // the previous lead wrote them.
  ORVEL_TRY(conn_.execute("DELETE FROM checkpoints WHERE a=?1", account));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO checkpoints SELECT a,stream,checkpoint,continuation FROM peer_checkpoint WHERE a=?1", account));
  ORVEL_TRY(conn_.execute("DELETE FROM label_due WHERE a=?1", account));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO label_due SELECT a,entry,box,j,desired,?2,said FROM peer_label_due WHERE a=?1", account, now_ms));
  ORVEL_TRY(conn_.execute("DELETE FROM label_seen WHERE a=?1", account));
  ORVEL_TRY(conn_.execute("INSERT INTO label_seen SELECT a,entry,h,?2 FROM peer_label_seen WHERE a=?1", account,
                          now_ms));
  return tx.commit();
}

Result<std::optional<std::string>> repl::Replication::peer_account_id(std::string_view key) {
  return store_.account_book().peer_account_id(key);
}

Result<std::optional<std::string>> repl::Replication::unsigned_catalog(std::string_view account) {
  return unsigned_catalog_text(conn_, account);
}

}  // namespace orvel_store
