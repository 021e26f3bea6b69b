// The messages a Gmail account's server says carry attachments, whether or
// not their bodies were ever fetched, and whether the one scan is still due.

#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<bool> intake::Intake::attachment_scan_due(std::string_view account) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind='google') AND NOT EXISTS(SELECT 1 FROM server_scan "
      "WHERE a=?1)",
      account);
}

Result<void> intake::Intake::save_server_attachments(std::string_view account,
                                                     const std::vector<std::string>& entries,
                                                     std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM server_attachment WHERE a=?1", account));
  for (const auto& entry : entries)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO server_attachment VALUES(?1,?2)", account, entry));
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO server_scan VALUES(?1,?2)", account, now_ms));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.index = true}));
  return tx.commit();
}

}  // namespace orvel_store
