// Registering a new IMAP account and the policy bits set when it is saved.
// The secret is already in the credential store under the reserved handle;
// registering consumes the reservation in the same transaction, so a crash
// leaves either a registered account or a reservation to clean up.

#include "orvel_source/records.hpp"
#include "orvel_store/account_keys.hpp"
#include "orvel_store/accounts.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// Bits of imap_accounts.public_only.
constexpr std::int64_t kImapPublicOnly = 1;
constexpr std::int64_t kReceiveOnly = 4;

}  // namespace

Result<void> Store::reserve_credential(const imap::ImapAccount& account) {
  ORVEL_TRY(conn_.execute("INSERT INTO pending_credential VALUES(?1,?2,?3)", account.credential, account.host,
                          account.fixture_file));
  return {};
}

Result<void> Store::add_imap(const imap::ImapAccount& account, const orvel_source::Discovery& discovery) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // An existing row with this id fails the insert, and so the whole save.
  ORVEL_TRY(conn_.execute("INSERT INTO accounts VALUES(?1,?3,'imap',?2,?4,180,?5,0)", account.a,
                          discovery.identity.name, account.name, discovery.identity.address,
                          filing_text(discovery)));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      account.a, account.host, static_cast<std::int64_t>(account.port), account.tls, account.username,
      account.test_ca, account.credential, account.fixture_file, account.server_caps));
  if (account.oauth) ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET oauth=?2 WHERE a=?1", account.a, *account.oauth));
  if (account.imap_public_only)
    ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=?2 WHERE a=?1", account.a, kImapPublicOnly));
  ORVEL_TRY(register_collections(conn_, discovery));
  ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", account.credential));
  if (projection_) ORVEL_TRY(publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<void> Store::set_receive_only(std::string_view account) {
  ORVEL_TRY(conn_.execute("UPDATE imap_accounts SET public_only=coalesce(public_only,0)|?2 WHERE a=?1", account,
                          kReceiveOnly));
  return {};
}

}  // namespace orvel_store
