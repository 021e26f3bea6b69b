// The body cache entry points and the least of the body cache itself: filling
// the bodies of an entry's stored parts.

#include "orvel_store/intake/body_cache.hpp"

#include <limits>
#include <span>

#include "orvel_source/records.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

Result<bool> cache_room(Connection& conn, std::uint64_t bytes) {
  // The counter row kept by triggers on parts; summing the table per body
  // made warming a large profile quadratic.
  ORVEL_TRY_ASSIGN(auto total, conn.query_one<std::uint64_t>(
                                   "SELECT coalesce((SELECT bytes FROM body_cache_bytes WHERE singleton=1),0)"));
  return saturating_add(total, bytes) <= static_cast<std::uint64_t>(kMaxCacheBodies);
}

Result<void> body::descriptor(Connection& conn, std::string_view account, std::string_view entry,
                              const orvel_source::Part& part) {
  if (!part.charset && !part.cid && part.mime != "text/html") return {};
  // An upsert rather than a replace: a replace may delete a row of a table
  // with foreign keys, so SQLite keeps an undo copy of every page the
  // statement touches, for each part of every message taken in.
  ORVEL_TRY(conn.execute("INSERT INTO mime_descriptor VALUES(?1,?2,?3,?4,?5) ON CONFLICT(a,entry,part) DO UPDATE "
                         "SET charset=excluded.charset,cid=excluded.cid",
                         account, entry, part.id, part.charset, part.cid));
  return {};
}

namespace {

constexpr std::string_view kWarmParts =
    "WITH recent AS (SELECT DISTINCT e.id,e.date_ms FROM entries e JOIN effective m ON "
    "(m.a,m.entry)=(e.a,e.id)\n"
    "            JOIN collections b ON (b.a,b.id)=(m.a,m.box) WHERE e.a=?1 AND b.role='inbox' AND "
    "e.date_ms>=?2 ORDER BY e.date_ms DESC,e.id LIMIT 200)\n"
    "            SELECT p.entry,p.id FROM recent r JOIN parts p ON p.a=?1 AND p.entry=r.id WHERE "
    "p.original IS NULL AND p.filename IS NULL\n"
    "            AND p.downloadable AND p.size<=8388608 ORDER BY r.date_ms DESC,r.id,p.id LIMIT "
    "200";

// The bytes of `fetched`; Invalid when one part is over the part limit.
Result<std::int64_t> fetched_bytes(std::span<const FetchedPart> fetched) {
  std::int64_t bytes = 0;
  for (const auto& f : fetched) {
    const auto n = static_cast<std::int64_t>(f.original.size());
    if (n > kMaxPartBody) return Err(Error(Error::Invalid{"body too large"}));
    bytes += n;
  }
  return bytes;
}

// Writes the bodies of `fetched` (`bytes` in all) inside the caller's
// transaction; false, writing nothing, when they would pass the cache budget.
Result<bool> fill_parts(Connection& conn, std::string_view account, std::string_view entry,
                        std::span<const FetchedPart> fetched, std::int64_t bytes) {
  ORVEL_TRY_ASSIGN(auto room, cache_room(conn, static_cast<std::uint64_t>(bytes)));
  if (!room) return false;
  for (const auto& f : fetched) {
    ORVEL_TRY_ASSIGN(
        auto changed,
        conn.execute("UPDATE parts SET original=?4,readable=?5 WHERE a=?1 AND entry=?2 AND id=?3",
                     account, entry, f.id, Blob{f.original}, f.readable));
    // A body whose part the entry no longer lists was read for another
    // shape of the message (or the message is gone): keeping none of it is
    // not the same as having stored it.
    if (changed == 0) return Err(Error(Error::Invalid{"body binding changed"}));
  }
  return true;
}

// Puts `structure` in place of the entry's stored part list, inside the
// caller's transaction. The old rows go with their bodies, descriptors, cut
// and estimate marks.
Result<void> replace_parts(Connection& conn, std::string_view account, std::string_view entry,
                           const std::vector<orvel_source::Part>& structure) {
  ORVEL_TRY(conn.execute("DELETE FROM parts WHERE a=?1 AND entry=?2", account, entry));
  for (const auto& part : structure) ORVEL_TRY(write_part(conn, account, entry, part));
  return {};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> intake::Intake::warm_parts(
    std::string_view account, std::int64_t since_ms) {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(kWarmParts));
  ORVEL_TRY(st.bind_all(account, since_ms));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& [entry, part] : rows) out.emplace_back(std::move(entry), std::move(part));
  return out;
}

Result<bool> intake::Intake::cache_body(std::string_view account, std::string_view entry,
                                        std::string_view part, std::string_view original,
                                        std::optional<std::string_view> readable) {
  std::vector<FetchedPart> fetched;
  fetched.push_back(FetchedPart{std::string(part), std::string(original),
                                readable ? std::optional<std::string>(*readable) : std::nullopt});
  return cache_message_parts(account, entry, std::nullopt, fetched);
}

Result<bool> intake::Intake::cache_message_parts(
    std::string_view account, std::string_view entry,
    const std::optional<std::vector<orvel_source::Part>>& structure,
    const std::vector<FetchedPart>& fetched) {
  ORVEL_TRY_ASSIGN(auto bytes, fetched_bytes(fetched));
  if (bytes > kMaxMessageBodies) return false;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  if (structure) ORVEL_TRY(replace_parts(conn_, account, entry, *structure));
  ORVEL_TRY_ASSIGN(auto kept, fill_parts(conn_, account, entry, fetched, bytes));
  if (!kept) return false;
  // The stored text is searchable, and the readers see the new body, as soon
  // as this commits.
  if (store_.projection()) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return true;
}

Result<std::uint64_t> intake::Intake::cache_bodies(
    std::string_view account, const std::vector<std::pair<std::string, FetchedPart>>& bodies) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  std::uint64_t kept = 0;
  for (const auto& [entry, part] : bodies) {
    const std::span<const FetchedPart> one(&part, 1);
    auto bytes = fetched_bytes(one);
    if (!bytes) {
      // The parts before it stay stored, as one call each would have left them.
      ORVEL_TRY(tx.commit());
      return Err(std::move(bytes).error());
    }
    if (*bytes > kMaxMessageBodies) continue;
    auto stored = fill_parts(conn_, account, entry, one, *bytes);
    if (!stored) {
      ORVEL_TRY(tx.commit());
      return Err(std::move(stored).error());
    }
    kept += *stored ? 1 : 0;
  }
  ORVEL_TRY(tx.commit());
  return kept;
}

}  // namespace orvel_store
