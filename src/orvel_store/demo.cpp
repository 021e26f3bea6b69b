// The demonstration record: the seed and clock the synthetic mailbox of a
// demonstration profile is rebuilt from.

#include "orvel_store/store.hpp"

namespace orvel_store {

Result<Demo> Store::demo() {
  ORVEL_TRY_ASSIGN(
      auto st, conn_.prepare("SELECT seed,epoch_ms,offset_s,scale FROM demo WHERE singleton=1"));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::uint32_t, std::int64_t, std::int32_t, std::size_t>()));
  auto [seed, epoch_ms, offset_s, scale] = row;
  return Demo{seed, epoch_ms, offset_s, scale};
}

Result<void> Store::ensure_demo(std::uint32_t seed, std::int64_t epoch_ms, std::int32_t offset_s) {
  // A profile keeps the first record it got.
  ORVEL_TRY(
      conn_.execute("INSERT OR IGNORE INTO demo VALUES(1,?1,?2,?3,1)", seed, epoch_ms, offset_s));
  return {};
}

Result<bool> Store::demo_complete() {
  // An account counts once its sync time is there too: that is seeding's last
  // step, so a seeding stopped just before it is still unfinished.
  return conn_.query_one<bool>(
      "SELECT (SELECT count(*) FROM checkpoints c JOIN accounts a ON a.id=c.a JOIN "
      "account_sync_time t ON t.a=a.id WHERE a.kind='synthetic' AND c.stream='seed/v1' AND "
      "c.checkpoint='seed/v1' AND c.continuation IS NULL)=5 AND NOT EXISTS(SELECT 1 FROM ops "
      "WHERE state='queued')");
}

Result<void> Store::record_sync_time(std::string_view account, std::int64_t at_ms) {
  // Late or repeated reports never move the time back.
  ORVEL_TRY(conn_.execute(
      "INSERT INTO account_sync_time VALUES(?1,?2) ON CONFLICT(a) DO UPDATE SET "
      "at_ms=max(at_ms,excluded.at_ms)",
      account, at_ms));
  return {};
}

}  // namespace orvel_store
