// The reservations of credential handles that no row names any more: the
// secrets of sign-ins and saves that never finished, swept at the engine's
// start.

#include "orvel_store/health/checkup.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store::health {

namespace {

// The tables whose `credential` column names a handle, in the order they
// are read.
constexpr std::string_view kCredentialTables[] = {"google_accounts", "imap_accounts", "smtp_settings",
                                                  "google_clients", "google_revoke_offer"};

}  // namespace

Result<std::vector<std::string>> Checkup::referenced_handles() {
  std::vector<std::string> out;
  for (std::string_view table : kCredentialTables) {
    ORVEL_TRY_ASSIGN(auto exists,
                     conn_.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)", table));
    if (!exists) continue;
    // The table name is one of the fixed names above, never outside text.
    const std::string sql =
        "SELECT credential FROM " + std::string(table) + " WHERE credential IS NOT NULL";
    ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::string>(sql));
    for (auto& [handle] : rows) out.push_back(std::move(handle));
  }
  return out;
}

Result<bool> Checkup::handle_referenced(std::string_view handle) {
  ORVEL_TRY_ASSIGN(auto handles, referenced_handles());
  for (const auto& h : handles)
    if (h == handle) return true;
  return false;
}

Result<std::vector<schema::PendingCredential>> Checkup::pending_credentials_unreferenced() {
  ORVEL_TRY_ASSIGN(auto all, store_.schema_steps().pending_credentials());
  std::vector<schema::PendingCredential> out;
  for (auto& p : all) {
    ORVEL_TRY_ASSIGN(const bool used, handle_referenced(p.handle));
    if (used) {
      // Its row was written after all: the reservation is stale.
      ORVEL_TRY(conn_.execute("DELETE FROM pending_credential WHERE handle=?1", p.handle));
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace orvel_store::health
