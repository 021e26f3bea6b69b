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
  return conn_.query_one<bool>(
      "SELECT (SELECT count(*) FROM checkpoints c JOIN accounts a ON a.id=c.a WHERE "
      "a.kind='synthetic' AND c.stream='seed/v1' AND c.checkpoint='seed/v1' AND c.continuation IS "
      "NULL)=5 AND NOT EXISTS(SELECT 1 FROM ops WHERE state='queued')");
}

}  // namespace orvel_store
