// The health role over a store, the upkeep of the database file, the tables
// the background scrub walks and the stored repair reports.

#include "orvel_store/health/checkup.hpp"

#include "orvel_core/json/json.hpp"
#include "orvel_store/salvage.hpp"

namespace orvel_store {

health::Checkup Store::checkup() { return health::Checkup(*this, conn_); }

namespace health {

Result<FreeSpace> Checkup::free_space() {
  ORVEL_TRY_ASSIGN(auto page_size, conn_.query_one<std::int64_t>("PRAGMA page_size"));
  ORVEL_TRY_ASSIGN(auto page_count, conn_.query_one<std::int64_t>("PRAGMA page_count"));
  ORVEL_TRY_ASSIGN(auto free_count, conn_.query_one<std::int64_t>("PRAGMA freelist_count"));
  auto bytes = [](std::int64_t a, std::int64_t b) -> std::uint64_t {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product) || product <= 0) return 0;
    return static_cast<std::uint64_t>(product);
  };
  return FreeSpace{bytes(page_size, free_count), bytes(page_size, page_count)};
}

Result<void> Checkup::compact() {
  return conn_.batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

Result<Checkpointed> Checkup::checkpoint() {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare_once("PRAGMA wal_checkpoint(TRUNCATE)"));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto row, (st.row<std::int64_t, std::int64_t, std::int64_t>()));
  auto [busy, log, moved] = row;
  return Checkpointed{busy, log, moved};
}

Result<std::vector<std::string>> Checkup::scrub_tables() {
  ORVEL_TRY_ASSIGN(auto list, salvage::tables(conn_));
  std::vector<std::string> names;
  for (auto& [name, sql] : list) names.push_back(std::move(name));
  return names;
}

Result<std::optional<orvel_api::mail::Repair>> Checkup::last_repair() {
  using Out = std::optional<orvel_api::mail::Repair>;
  ORVEL_TRY_ASSIGN(auto has,
                   conn_.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='profile_repair')"));
  if (!has) return Out{};
  ORVEL_TRY_ASSIGN(
      auto text, conn_.query_optional<std::string>(
                     "SELECT report FROM profile_repair WHERE seen=0 ORDER BY at_ms DESC LIMIT 1"));
  if (!text) return Out{};
  auto report = orvel_core::json::from_text<orvel_api::mail::Repair>(*text);
  if (!report) return Out{};
  return Out{std::move(*report)};
}

Result<void> Checkup::repair_seen() {
  ORVEL_TRY(conn_.execute("UPDATE profile_repair SET seen=1"));
  return {};
}

}  // namespace health

}  // namespace orvel_store
