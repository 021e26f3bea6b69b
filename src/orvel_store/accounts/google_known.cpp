// What the profile holds of a Gmail account's messages, as the Gmail source's
// replica entries: read when its source is built and when the head of the
// account is checked.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <sqlite3.h>

#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_book.hpp"

namespace orvel_store {

namespace google_known_rows {

constexpr std::string_view kKnown =
    "SELECT e.id,e.unread,e.starred,s.generation,e.size_estimate,e.date_ms,l.h,e.row_id FROM entries e "
    "LEFT JOIN google_seen s ON (s.a,s.entry)=(e.a,e.id) LEFT JOIN label_seen l ON (l.a,l.entry)=(e.a,e.id) "
    "WHERE e.a=?1 AND e.id NOT LIKE '%:out:%'";
// Entries copied from another computer come in that computer's order.
constexpr std::string_view kRowOrder = "l.h,e.row_id";
constexpr std::string_view kCopyOrder =
    "l.h,coalesce((SELECT ordinal FROM peer_entry_order WHERE (a,entry)=(e.a,e.id)),e.row_id)";

constexpr std::string_view kSubset =
    "SELECT e.unread,e.starred,g.generation,e.size_estimate,e.date_ms,l.h,e.row_id FROM entries e "
    "LEFT JOIN google_seen g ON g.a=e.a AND g.entry=e.id LEFT JOIN label_seen l ON l.a=e.a AND l.entry=e.id "
    "WHERE e.a=?1 AND e.id=?2";
constexpr std::string_view kSubsetLabels = "SELECT box FROM memberships WHERE a=?1 AND entry=?2 ORDER BY box";

using Columns = std::tuple<std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::int64_t>,
                           std::int64_t, std::optional<std::int64_t>, std::int64_t>;

Result<orvel_source::ReplicaEntry> replica(std::string id, Columns columns) {
  auto& [unread, starred, generation, size, date_ms, h, order] = columns;
  orvel_source::ReplicaEntry e;
  e.id = std::move(id);
  e.unread = unread != 0;
  e.starred = starred != 0;
  e.generation = std::move(generation);
  if (size) {
    if (*size < 0 || *size > std::numeric_limits<std::uint32_t>::max())
      return Err(Error::sql(SQLITE_MISMATCH, "size estimate out of range in entries.size_estimate"));
    e.size_estimate = static_cast<std::uint32_t>(*size);
  }
  e.date_ms = date_ms;
  e.history = h && *h > 0 ? static_cast<std::uint64_t>(*h) : 0;
  e.order = order;
  return e;
}

}  // namespace google_known_rows

using namespace google_known_rows;

Result<std::vector<orvel_source::ReplicaEntry>> accounts::AccountBook::google_known(std::string_view account) {
  Connection& conn = conn_;
  std::string sql(kKnown);
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  if (copies) sql.replace(sql.find(kRowOrder), kRowOrder.size(), kCopyOrder);
  ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::string, std::int64_t, std::int64_t, std::optional<std::string>,
                                               std::optional<std::int64_t>, std::int64_t,
                                               std::optional<std::int64_t>, std::int64_t>(sql, account)));
  std::map<std::string, orvel_source::ReplicaEntry> held;
  for (auto& [id, unread, starred, generation, size, date_ms, h, order] : rows) {
    ORVEL_TRY_ASSIGN(auto e, replica(id, Columns{unread, starred, std::move(generation), size, date_ms, h, order}));
    held.insert_or_assign(std::move(id), std::move(e));
  }
  ORVEL_TRY_ASSIGN(auto members, (conn.query_rows<std::string, std::string>(
                                     "SELECT entry,box FROM memberships WHERE a=?1 ORDER BY entry,box", account)));
  for (auto& [entry, box] : members)
    if (auto it = held.find(entry); it != held.end()) it->second.labels.push_back(std::move(box));
  std::vector<orvel_source::ReplicaEntry> out;
  out.reserve(held.size());
  for (auto& [id, e] : held) out.push_back(std::move(e));
  return out;
}

Result<std::vector<orvel_source::ReplicaEntry>> accounts::AccountBook::google_subset(std::string_view account,
                                                                                     const std::vector<std::string>& entries) {
  Connection& conn = conn_;
  std::vector<orvel_source::ReplicaEntry> out;
  for (const auto& id : entries) {
    ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::int64_t, std::int64_t, std::optional<std::string>,
                                                 std::optional<std::int64_t>, std::int64_t,
                                                 std::optional<std::int64_t>, std::int64_t>(kSubset, account, id)));
    if (rows.empty()) continue;
    ORVEL_TRY_ASSIGN(auto e, replica(id, std::move(rows.front())));
    ORVEL_TRY_ASSIGN(auto boxes, conn.query_rows<std::string>(kSubsetLabels, account, id));
    for (auto& [box] : boxes) e.labels.push_back(std::move(box));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvel_store
