#include "orvel_engine/worker/sync/records.hpp"

namespace orvel_engine::worker::sync_records {

using orvel_store::Result;

Result<void> mark_check(orvel_store::Store& store, std::string_view account, std::int64_t now_ms) {
  auto r = store.connection().execute(
      "INSERT INTO account_check_time VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET "
      "at_ms=max(at_ms,excluded.at_ms)",
      account, now_ms);
  if (!r) return orvel_core::Err(r.error());
  return {};
}

Result<void> record_sync_time(orvel_store::Store& store, std::string_view account, std::int64_t now_ms) {
  return store.record_sync_time(account, now_ms);
}

Result<std::optional<std::int64_t>> last_sync_ms(orvel_store::Store& store, std::string_view account) {
  return store.connection().query_optional<std::int64_t>("SELECT at_ms FROM account_sync_time WHERE a=?1", account);
}

Result<void> set_imap_signin_needed(orvel_store::Store& store, std::string_view account) {
  auto r = store.connection().execute("INSERT OR IGNORE INTO imap_signin_needed(a) VALUES(?1)", account);
  if (!r) return orvel_core::Err(r.error());
  return {};
}

bool backfilling(orvel_store::Store& store, std::string_view account) {
  auto open = store.connection().query_one<std::int64_t>(
      "SELECT count(*)=0 OR sum(checkpoint IS NULL OR continuation IS NOT NULL)>0 FROM checkpoints WHERE a=?1",
      account);
  return !open || *open != 0;
}

}  // namespace orvel_engine::worker::sync_records
