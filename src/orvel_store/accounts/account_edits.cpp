// Changes to a whole account the person asks for: renaming it, changing the
// identity an IMAP account sends as, recording identity checks, removing
// an IMAP or Google account with its mail, and forgetting a credential
// reservation once its secret is gone.

#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace {

Error refused(std::string_view lasting) { return Error(Error::Invalid{Kept(lasting)}); }

// A name shown beside the account's mail: trimmed, 1 to 256 bytes, and no
// control character anywhere.
bool usable_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (orvel_text::trim_white_space(name).size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = orvel_text::decode(name, i);
    if (orvel_text::is_control(d.c)) return false;
    i += d.len;
  }
  return true;
}

// The account's mail, mailboxes and checkpoints; conversations first, as
// memberships refer to the mailboxes.
Result<void> forget_mail(Connection& conn, std::string_view account) {
  for (std::string_view sql : {"DELETE FROM conversations WHERE a=?1", "DELETE FROM collections WHERE a=?1",
                               "DELETE FROM checkpoints WHERE a=?1"})
    ORVEL_TRY(conn.execute(sql, account));
  return {};
}

}  // namespace

Result<void> accounts::AccountBook::rename_account(std::string_view account, std::string_view name) {
  if (!usable_name(name)) return Err(refused("account name unavailable"));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto taken, conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE id!=?1 AND "
                                                     "(name=?2 COLLATE NOCASE OR id=?2 COLLATE NOCASE))",
                                                     account, name));
  if (taken) return Err(refused("account name unavailable"));
  ORVEL_TRY_ASSIGN(auto renamed,
                   conn_.execute("UPDATE accounts SET name=?2 WHERE id=?1 AND kind IN ('google','imap')", account, name));
  if (renamed == 0) return Err(refused("unknown account"));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::set_imap_identity(std::string_view account, std::string_view name, std::string_view address) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Held sends were frozen with the old identity: they stop before it changes.
  ORVEL_TRY(store_.outbox().stop_held(account));
  ORVEL_TRY_ASSIGN(auto changed,
                   conn_.execute("UPDATE accounts SET identity_name=?2,endpoint=?3 WHERE id=?1 AND kind='imap'",
                                 account, name, address));
  if (changed == 0) return Err(refused("unknown IMAP account"));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::note_identity_check(std::string_view account, std::string_view address, std::int64_t at_ms,
                                                        bool passed, const std::optional<std::string>& why) {
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO identity_check VALUES(?1,?2,?3,?4,?5)", account, address, at_ms,
                          passed, why));
  return {};
}

Result<void> accounts::AccountBook::remove_imap(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto smtp, conn_.has_object("smtp_settings"));
  if (smtp) {
    // The outgoing secret outlives the row that names it: queued, deleted
    // later by the credential upkeep.
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO pending_credential SELECT credential,host,(SELECT fixture FROM "
                            "profile) FROM smtp_settings WHERE a=?1 AND credential IS NOT NULL",
                            account));
  }
  ORVEL_TRY_ASSIGN(auto gone, conn_.execute("DELETE FROM imap_accounts WHERE a=?1", account));
  if (gone == 0) return Err(refused("not an IMAP account"));
  ORVEL_TRY(forget_mail(conn_, account));
  ORVEL_TRY(conn_.execute("DELETE FROM accounts WHERE id=?1", account));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::remove_google(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // The grant the account left at its previous client goes with it: its
  // credential item is queued for deletion before the offer row cascades away.
  ORVEL_TRY_ASSIGN(auto offers, conn_.has_object("google_revoke_offer"));
  if (offers)
    ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO pending_credential SELECT credential,host,(SELECT fixture FROM "
                            "profile) FROM google_revoke_offer WHERE a=?1",
                            account));
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("google_accounts"));
  std::int64_t gone = 0;
  if (table) {
    ORVEL_TRY_ASSIGN(gone, conn_.execute("DELETE FROM google_accounts WHERE a=?1", account));
  }
  if (gone != 1) return Err(refused("unknown Google account"));
  for (std::string_view sql : {"DELETE FROM patches WHERE a=?1", "DELETE FROM ops WHERE a=?1"})
    ORVEL_TRY(conn_.execute(sql, account));
  ORVEL_TRY(forget_mail(conn_, account));
  ORVEL_TRY(conn_.execute("DELETE FROM accounts WHERE id=?1", account));
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> accounts::AccountBook::forget_reservation(std::string_view handle) {
  ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", handle));
  return {};
}

Result<std::optional<std::pair<std::string, std::string>>> accounts::AccountBook::smtp_credential(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto table, conn_.has_object("smtp_settings"));
  if (!table) return std::optional<std::pair<std::string, std::string>>();
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare("SELECT credential,host FROM smtp_settings WHERE a=?1 AND credential IS "
                                          "NOT NULL"));
  ORVEL_TRY(st.bind_all(account));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<std::pair<std::string, std::string>>();
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string>()));
  return std::optional<std::pair<std::string, std::string>>(std::pair(std::move(std::get<0>(row)),
                                                                      std::move(std::get<1>(row))));
}

}  // namespace orvel_store
