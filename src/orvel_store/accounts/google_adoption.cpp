// The record of moving a file-configured Google account onto a stored
// client: its attempts, its end, and whether a client is still wanted by
// anyone. Owner's writable store.

#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

Result<void> accounts::AccountBook::adoption_trying(std::string_view account, std::string_view file, std::string_view client,
                                                    std::int64_t now_ms) {
  ORVEL_TRY(conn_.execute(
      "INSERT INTO google_adoption(a,file,client,state,reason,tries,at_ms) VALUES(?1,?2,?3,'trying',NULL,1,?4) "
      "ON CONFLICT(a) DO UPDATE SET file=excluded.file,client=excluded.client,state='trying',reason=NULL,"
      "tries=tries+1,at_ms=excluded.at_ms",
      account, file, client, now_ms));
  return {};
}

Result<void> accounts::AccountBook::adoption_held(std::string_view account, std::string_view file, std::string_view reason,
                                                  std::int64_t now_ms) {
  // Holding the attempt that was trying is the same attempt, not another.
  ORVEL_TRY(conn_.execute(
      "INSERT INTO google_adoption(a,file,client,state,reason,tries,at_ms) VALUES(?1,?2,NULL,'held',?3,1,?4) "
      "ON CONFLICT(a) DO UPDATE SET file=excluded.file,client=NULL,reason=excluded.reason,"
      "tries=tries+(CASE WHEN state='trying' THEN 0 ELSE 1 END),state='held',at_ms=excluded.at_ms",
      account, file, reason, now_ms));
  return {};
}

Result<bool> accounts::AccountBook::adoption_done(std::string_view account, std::string_view file, std::string_view client,
                                                  std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE google_accounts SET config_path='client:'||?3 WHERE a=?1 AND "
                                             "config_path=?2",
                                             account, file, client));
  if (moved != 1) return false;
  ORVEL_TRY(conn_.execute("UPDATE google_adoption SET state='done',reason=NULL,at_ms=?2 WHERE a=?1", account, now_ms));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<bool> accounts::AccountBook::client_needed(std::string_view account, std::string_view client) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM google_adoption WHERE a!=?1 AND client=?2 AND state IN ('trying','done')) OR "
      "EXISTS(SELECT 1 FROM google_accounts WHERE config_path='client:'||?2)",
      account, client);
}

Result<void> accounts::AccountBook::forget_client_row(std::string_view id) {
  ORVEL_TRY(conn_.execute("DELETE FROM google_clients WHERE id=?1", id));
  return {};
}

}  // namespace orvel_store
