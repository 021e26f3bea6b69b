// Bodies held warm (warm_bodies.hpp).

#include "orvel_store/warm_bodies.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "orvel_core/json/json.hpp"

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

namespace {

std::int64_t clamp64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// A body part still to fetch: what a body read asks for. Attachments are
// fetched on their own, so a message whose files alone are not stored is
// not missing its body (warming it again could never complete it).
constexpr std::string_view kMissingPart =
    "EXISTS(SELECT 1 FROM parts p WHERE p.a=e.a AND p.entry=e.id AND p.filename IS NULL AND p.downloadable AND "
    "p.original IS NULL)";

}  // namespace

Result<std::vector<std::string>> warm_threads(Store& store, std::string_view account, std::string_view scope) {
  // The newest 20 by scope priority, then answered unread first within it.
  ORVEL_TRY_ASSIGN(auto rows,
                   (store.connection().query_rows<std::string>(
                       "SELECT id FROM (SELECT id,min(CASE scope WHEN ?2 THEN 0 WHEN '@inboxes' THEN 1 ELSE 2 END) "
                       "pri,max(u) unread,max(date) newest FROM scope_slot WHERE a=?1 AND scope IN "
                       "(?2,'@inboxes','@starred') GROUP BY id ORDER BY pri,newest DESC,id LIMIT ?3) "
                       "ORDER BY pri,unread DESC,newest DESC,id",
                       account, scope, static_cast<std::int64_t>(kWarmThreads))));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> warm_usage(Store& store, std::string_view account) {
  // A negative stored count is a conversion error, not zero.
  ORVEL_TRY_ASSIGN(auto row, (store.connection().query_rows<std::uint64_t, std::uint64_t>(
                                 "SELECT count(*),coalesce(sum(bytes),0) FROM google_warm WHERE a=?1", account)));
  if (row.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return std::pair<std::uint64_t, std::uint64_t>{std::get<0>(row.front()), std::get<1>(row.front())};
}

Result<std::vector<std::string>> trim_google_warm(Store& store, std::string_view account,
                                                  const std::vector<std::string>& keep) {
  auto& conn = store.connection();
  const std::set<std::string_view> kept(keep.begin(), keep.end());
  ORVEL_TRY_ASSIGN(auto warm, (conn.query_rows<std::string, std::string, std::string>(
                                  "SELECT entry,thread,hint FROM google_warm WHERE a=?1", account)));
  ORVEL_TRY_ASSIGN(auto skipped, (conn.query_rows<std::string, std::string>(
                                     "SELECT entry,thread FROM google_warm_skip WHERE a=?1", account)));
  std::erase_if(warm, [&](const auto& row) { return kept.contains(std::get<1>(row)); });
  std::erase_if(skipped, [&](const auto& row) { return kept.contains(std::get<1>(row)); });
  // Nothing to give up: no transaction and no publish.
  if (warm.empty() && skipped.empty()) return std::vector<std::string>{};

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  for (const auto& [entry, thread] : skipped)
    ORVEL_TRY(conn.execute("DELETE FROM google_warm_skip WHERE a=?1 AND entry=?2", account, entry));
  std::set<std::string> dropped;
  for (auto& [entry, thread, hint] : warm) {
    // The message goes back to the placeholder it was fetched from, so the
    // next read stores it afresh; descriptors and cut marks go with the
    // parts.
    ORVEL_TRY(conn.execute("DELETE FROM parts WHERE a=?1 AND entry=?2", account, entry));
    ORVEL_TRY(conn.execute("INSERT INTO parts VALUES(?1,?2,?3,'message/rfc822',NULL,0,1,NULL,NULL)", account, entry,
                           hint));
    ORVEL_TRY(conn.execute("DELETE FROM google_warm WHERE a=?1 AND entry=?2", account, entry));
    if (store.projection())
      ORVEL_TRY(conn.execute("INSERT INTO projection_dirty VALUES(?1,?2) ON CONFLICT DO NOTHING", account, thread));
    dropped.insert(std::move(thread));
  }
  if (store.projection()) ORVEL_TRY(store.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return std::vector<std::string>(dropped.begin(), dropped.end());
}

Result<std::set<std::string, std::less<>>> size_deferred(Store& store, std::string_view account,
                                                         std::uint64_t cap) {
  ORVEL_TRY_ASSIGN(auto rows, (store.connection().query_rows<std::string>(
                                  "SELECT entry FROM google_warm_skip WHERE a=?1 AND cap>=?2", account,
                                  clamp64(cap))));
  std::set<std::string, std::less<>> out;
  for (auto& [entry] : rows) out.insert(std::move(entry));
  return out;
}

Result<std::vector<std::string>> missing_google_bodies(Store& store, std::string_view account,
                                                       std::string_view conversation, std::uint64_t limit) {
  const std::string sql = "SELECT e.id FROM entries e WHERE e.a=?1 AND e.conversation=?2 AND " +
                          std::string(kMissingPart) + " ORDER BY e.unread DESC,e.date_ms DESC,e.id DESC LIMIT ?3";
  ORVEL_TRY_ASSIGN(auto rows,
                   (store.connection().query_rows<std::string>(sql, account, conversation, clamp64(limit))));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(std::move(id));
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<std::string>>>> missing_google_bodies_in(
    Store& store, std::string_view account, const std::vector<std::string>& conversations, std::uint64_t limit) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(conversations.size());
  std::map<std::string_view, std::size_t> at;
  for (const auto& c : conversations)
    if (at.emplace(c, out.size()).second) out.emplace_back(c, std::vector<std::string>{});
  if (out.empty()) return out;
  const std::string ids = orvel_core::json::to_text(conversations);
  const std::string sql =
      "SELECT conversation,id FROM (SELECT e.conversation,e.id,row_number() OVER (PARTITION BY e.conversation "
      "ORDER BY e.unread DESC,e.date_ms DESC,e.id DESC) n FROM entries e WHERE e.a=?1 AND e.conversation IN "
      "(SELECT value FROM json_each(?2)) AND " +
      std::string(kMissingPart) + ") WHERE n<=?3 ORDER BY conversation,n";
  ORVEL_TRY_ASSIGN(auto rows,
                   (store.connection().query_rows<std::string, std::string>(sql, account, ids, clamp64(limit))));
  for (auto& [conversation, id] : rows) {
    auto found = at.find(conversation);
    if (found != at.end()) out[found->second].second.push_back(std::move(id));
  }
  return out;
}

Result<std::optional<std::string>> next_google_body(Store& store, std::string_view account,
                                                    std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto first, missing_google_bodies(store, account, conversation, 1));
  if (first.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(first.front())};
}

Result<std::uint64_t> pin_google_thread(Store& store, std::string_view account, std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto n, store.connection().execute("DELETE FROM google_warm WHERE a=?1 AND thread=?2", account,
                                                      conversation));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
}

}  // namespace orvel_store
