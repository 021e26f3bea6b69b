// The account of the scale fixture: a fixture-file IMAP account registered
// with its folders, labels and write policy, without a server.

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/intake/accounts.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {

Result<void> intake::Intake::add_scale_account(
    const imap::ImapAccount& account, const orvel_source::Discovery& discovery,
    std::string_view archive, std::string_view trash,
    const std::vector<orvel_source::WritableFolder>& folders) {
  ORVEL_TRY(register_discovery(discovery));
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute(
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,"
      "server_caps) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      account.a, account.host, static_cast<std::int64_t>(account.port), account.tls,
      account.username, account.test_ca, account.credential, account.fixture_file,
      account.server_caps));
  ORVEL_TRY(conn_.execute("INSERT INTO write_policy(a,archive,trash) VALUES(?1,?2,?3)", account.a,
                          archive, trash));
  for (const auto& f : folders)
    ORVEL_TRY(conn_.execute("INSERT INTO write_folder(a,box,flags,star) VALUES(?1,?2,?3,?4)",
                            account.a, f.id, f.read, f.star));
  return tx.commit();
}

}  // namespace orvel_store
