// Table set-up of the credential reservations, the IMAP sign-in marks and the
// account check and sync times; run at the engine's start.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_credentials() {
  return conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS imap_signin_needed(a TEXT PRIMARY KEY REFERENCES imap_accounts(a) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS account_check_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_sync_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_credential(handle TEXT PRIMARY KEY,host TEXT NOT NULL,fixture_file INTEGER NOT NULL);
)sql");
}

Result<std::vector<schema::PendingCredential>> schema::Steps::pending_credentials() {
  ORVEL_TRY_ASSIGN(auto st,
                   conn_.prepare("SELECT handle,host,fixture_file FROM pending_credential"));
  std::vector<PendingCredential> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return out;
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, bool>()));
    auto& [handle, host, fixture_file] = row;
    out.push_back(PendingCredential{std::move(handle), std::move(host), fixture_file});
  }
}

}  // namespace orvel_store
