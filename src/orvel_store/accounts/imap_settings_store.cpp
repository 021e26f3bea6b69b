// What an IMAP account's settings commands write once the server said yes:
// the folders archive and trash go to, and the state a new password clears
// (the sign-in mark, outgoing settings that borrowed the old password, and
// writes in flight, whose fate is no longer known).

#include "orvel_source/account_records.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<void> accounts::AccountBook::set_write_folders(std::string_view account, const std::optional<std::string>& archive,
                                                      const std::optional<std::string>& trash,
                                                      const std::vector<orvel_source::WritableFolder>& folders) {
  if (archive && trash && *archive == *trash) return Err(Error(Error::Invalid{"destinations coincide"}));
  auto writable = [&](const std::string& id) {
    for (const auto& f : folders)
      if (f.id == id) return true;
    return false;
  };
  for (const auto* chosen : {&archive, &trash})
    if (*chosen && !writable(**chosen)) return Err(Error(Error::Invalid{"folder not writable"}));

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Replacing the policy row drops its earlier folders through the cascade.
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO write_policy(a,archive,trash) VALUES(?1,?2,?3)", account, archive,
                          trash));
  for (const auto& f : folders)
    ORVEL_TRY(conn_.execute("INSERT INTO write_folder(a,box,flags,star) VALUES(?1,?2,?3,?4)", account, f.id, f.read,
                            f.star));
  // The account's conversations show new write rights.
  if (store_.projection()) {
    ORVEL_TRY(
        conn_.execute("INSERT OR IGNORE INTO projection_dirty SELECT a,id FROM conversations WHERE a=?1", account));
    ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  }
  return tx.commit();
}

Result<void> accounts::AccountBook::interrupt_writes(std::string_view account) {
  ORVEL_TRY(conn_.execute("UPDATE write_job SET state='uncertain' WHERE state='sending' AND op IN "
                          "(SELECT id FROM write_group WHERE a=?1)",
                          account));
  // A send whose message never left goes out again.
  ORVEL_TRY(conn_.execute("UPDATE submission SET state=CASE handed WHEN 0 THEN 'held' ELSE 'uncertain' END WHERE a=?1 "
                          "AND state='submitting'",
                          account));
  ORVEL_TRY(conn_.execute("UPDATE submission SET filing='uncertain' WHERE a=?1 AND filing='filing'", account));
  return {};
}

Result<void> accounts::AccountBook::set_imap_signin_needed(std::string_view account, bool needed) {
  if (needed)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO imap_signin_needed VALUES(?1)", account));
  else
    ORVEL_TRY(conn_.execute("DELETE FROM imap_signin_needed WHERE a=?1", account));
  return {};
}

Result<void> accounts::AccountBook::reset_linked_submission(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto dropped, conn_.execute("DELETE FROM smtp_settings WHERE a=?1 AND credential IS NULL", account));
  // Held sends must not go out with the settings just dropped.
  if (dropped > 0) ORVEL_TRY(store_.outbox().stop_held(account));
  return tx.commit();
}

}  // namespace orvel_store
