// Reads that the query threads' read-only commands ask of the store.

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/unicode.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/text.hpp"

namespace orvel_store {

Result<const SchemaFacts*> queries::Queries::facts() { return projection::current_facts(conn_, facts_); }

Result<std::string> queries::Queries::thread_owner(std::string_view conversation) {
  return conn_.query_one<std::string>("SELECT a FROM conversations WHERE id=?1", conversation);
}

Result<WatchPage> queries::Queries::watch_events(std::int64_t after, std::uint64_t limit,
                                                 std::optional<std::string_view> account,
                                                 const std::vector<std::string>& kinds) {
  // The page reads up to the counter taken now, so that events committed
  // meanwhile come with the next page.
  ORVEL_TRY_ASSIGN(auto mark, conn_.query_optional<std::int64_t>(
                                  "SELECT seq FROM sqlite_sequence WHERE name='watcher_event'"));
  const std::int64_t high = mark.value_or(0);
  const std::string kinds_text = orvel_core::json::to_text(kinds);
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX - 1));
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::int64_t, std::string, std::string, std::int64_t,
                                     std::optional<std::string>, std::optional<std::string>,
                                     std::optional<std::int64_t>, std::optional<std::string>>(
                       "SELECT seq,kind,a,at_ms,entry,conversation,operation,detail FROM watcher_event "
                       "WHERE seq>?1 AND seq<=?2 AND (?3 IS NULL OR a=?3) "
                       "AND (?4='[]' OR kind IN (SELECT value FROM json_each(?4))) ORDER BY seq LIMIT ?5",
                       after, high, account, kinds_text, capped + 1)));
  WatchPage page;
  page.more = rows.size() > static_cast<std::uint64_t>(capped);
  if (page.more) rows.resize(static_cast<std::size_t>(capped));
  for (auto& [seq, kind, a, at_ms, entry, conversation, operation, detail] : rows) {
    page.events.push_back({seq, std::move(kind), std::move(a), at_ms, std::move(entry), std::move(conversation),
                           operation, std::move(detail)});
  }
  page.next = page.more && !page.events.empty() ? page.events.back().seq : std::max(high, after);
  return page;
}

namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    const std::hash<std::string> h;
    return h(p.first) ^ (h(p.second) + 0x9e3779b97f4a7c15ULL + (h(p.first) << 6));
  }
};

}  // namespace

Result<std::vector<orvel_api::list::ConversationTriage>> queries::Queries::conversation_triage(
    const std::vector<orvel_api::list::Key>& keys, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto own, store_.searcher().every_own_address());
  ORVEL_TRY_ASSIGN(auto waits, store_.knowledge().waiting(false, now_ms));
  std::unordered_set<std::pair<std::string, std::string>, PairHash> waiting_set;
  for (auto& [a, id, at] : waits) waiting_set.emplace(std::move(a), std::move(id));

  const std::string sql =
      "SELECT e.id,e.author,e.endpoint,coalesce(trim(h.unsub),'')!=''\n"
      "             FROM entries e LEFT JOIN compose_headers h ON (h.a,h.entry)=(e.a,e.id)\n"
      "             WHERE e.row_id=" +
      projection::newest("?1,?2", "e.row_id");
  std::vector<orvel_api::list::ConversationTriage> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    ORVEL_TRY(st.bind_all(key.account, key.id));
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return Err(no_row_error());
    ORVEL_TRY_ASSIGN(auto row, (st.row<std::string, std::string, std::optional<std::string>, bool>()));
    const auto& [id, author, endpoint, unsubscribe] = row;
    orvel_api::list::ConversationTriage t;
    t.key = key;
    t.has_unsubscribe = unsubscribe;
    if (endpoint && !text::relayed(author))
      t.last_sender_is_me = own.contains(search::lowercase(orvel_core::unicode::trim(*endpoint)));
    t.is_automated = unsubscribe;
    if (!t.is_automated) {
      ORVEL_TRY_ASSIGN(auto reason, projection::automated(store_, key.account, id, endpoint));
      t.is_automated = reason.has_value();
    }
    t.awaiting_my_reply =
        !t.is_automated && !t.last_sender_is_me && waiting_set.contains(std::pair(key.account, key.id));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::optional<SlotChanges>> queries::Queries::slot_changes(std::string_view scope,
                                                                 std::uint64_t after,
                                                                 std::uint64_t limit) {
  using Out = std::optional<SlotChanges>;
  ORVEL_TRY_ASSIGN(const std::uint64_t revision, store_.read_model().version());
  ORVEL_TRY_ASSIGN(const auto list, store_.read_model().list_scope(scope, orvel_core::time::LocalClock::now().now_ms));
  const bool windowed = list.since != projection::kNoWindow;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->slot_change) return Out{};
  // A client at or past the current revision has nothing to patch (and a
  // revision past the signed range must not reach the query as negative).
  if (after >= revision) return Out(SlotChanges{revision, {}, true});
  ORVEL_TRY_ASSIGN(const auto oldest, conn_.query_one<std::optional<std::int64_t>>("SELECT min(rev) FROM slot_change"));
  // The log keeps at least the last 2000 revisions; further back it must
  // reach the revision right after `after`.
  if (after < revision && after + 2000 < revision &&
      (!oldest || static_cast<std::uint64_t>(*oldest) > after + 1))
    return Out{};
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::optional<std::int64_t>,
                                                std::optional<std::int64_t>, std::int64_t>(
                                  "SELECT a,id,kind,date,old_date,rev FROM slot_change WHERE scope=?1 AND rev>?2 "
                                  "ORDER BY rev,a,id",
                                  scope, static_cast<std::int64_t>(after))));
  SlotChanges out{revision, {}, true};
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (auto& [a, id, kind, date, old_date, rev] : rows) {
    if (windowed) {
      if (kind == "window") return Out{};
      const bool early_date = date && *date < list.since;
      if (kind == "appeared" && early_date) continue;
      if (early_date || (old_date && *old_date < list.since)) return Out{};
      ORVEL_TRY_ASSIGN(const bool returned,
                       conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM snoozes WHERE a=?1 AND conversation=?2 "
                                             "AND returned_ms>=?3)",
                                             a, id, list.since));
      if (returned) return Out{};
    }
    auto key = std::pair(a, id);
    auto found = at.find(key);
    if (found == at.end()) {
      at.emplace(std::move(key), out.changes.size());
      out.changes.push_back({std::move(a), std::move(id), std::move(kind), date, old_date});
      continue;
    }
    SlotChange& earlier = out.changes[found->second];
    const bool fresh = earlier.kind == "appeared" || earlier.kind == "none";
    if (fresh && kind == "left") {
      earlier = {std::move(earlier.account), std::move(earlier.conversation), "none", std::nullopt, std::nullopt};
    } else if (fresh) {
      earlier.kind = "appeared";
      earlier.date = date;
      earlier.old_date = std::nullopt;
    } else if (kind == "left") {
      earlier.kind = "left";
      earlier.date = std::nullopt;
    } else {
      earlier.kind = date == earlier.old_date ? "changed" : "moved";
      earlier.date = date;
    }
  }
  std::erase_if(out.changes, [](const SlotChange& c) { return c.kind == "none"; });
  if (out.changes.size() > limit) {
    out.complete = false;
    out.changes.resize(static_cast<std::size_t>(limit));
  }
  return Out(std::move(out));
}

}  // namespace orvel_store
