// Table set-up of the credential reservations, the IMAP sign-in marks and the
// account check and sync times; run at the engine's start.

#include "orvel_store/store.hpp"

namespace orvel_store {

Result<void> Store::init_credentials() {
  return conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS imap_signin_needed(a TEXT PRIMARY KEY REFERENCES imap_accounts(a) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS account_check_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_sync_time(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pending_credential(handle TEXT PRIMARY KEY,host TEXT NOT NULL,fixture_file INTEGER NOT NULL);
)sql");
}

Result<std::vector<Store::PendingCredential>> Store::pending_credentials() {
  auto st = conn_.prepare("SELECT handle,host,fixture_file FROM pending_credential");
  if (!st) return Err(std::move(st).error());
  std::vector<PendingCredential> out;
  for (;;) {
    auto has = st->step();
    if (!has) return Err(std::move(has).error());
    if (!*has) return out;
    auto row = st->row<std::string, std::string, bool>();
    if (!row) return Err(std::move(row).error());
    auto& [handle, host, fixture_file] = *row;
    out.push_back(PendingCredential{std::move(handle), std::move(host), fixture_file});
  }
}

}  // namespace orvel_store
