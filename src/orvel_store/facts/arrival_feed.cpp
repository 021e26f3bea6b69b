// Reading the new-mail feed: arrivals whose message is still in an inbox once
// the queued write-backs are counted, and is not on its way to junk or trash.

#include <string>

#include "orvel_store/facts/arrival_rows.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_store {

namespace arrivals {

// The feed statement: ?1 after, ?2 limit, ?3 unread only.
std::string feed_sql() {
  const std::string pending = projection::write_latest_expr("e.a", "e.id", "'box:'||b.id");
  return "SELECT v.seq,v.a,v.entry,v.conversation,v.at_ms,e.date_ms,e.author,e.endpoint,c.title,"
         "e.preview FROM arrival v "
         "JOIN entries e ON (e.a,e.id)=(v.a,v.entry) JOIN conversations c ON "
         "(c.a,c.id)=(e.a,e.conversation) "
         "WHERE v.seq>?1 AND (NOT ?3 OR e.unread) "
         "AND EXISTS(SELECT 1 FROM memberships m JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
         "WHERE (m.a,m.entry)=(e.a,e.id) AND b.role='inbox') "
         "AND EXISTS(SELECT 1 FROM collections b WHERE b.a=e.a AND b.role='inbox' AND coalesce(" +
         pending +
         ",EXISTS(SELECT 1 FROM memberships m WHERE (m.a,m.entry,m.box)=(e.a,e.id,b.id)))) "
         "AND NOT EXISTS(SELECT 1 FROM collections b WHERE b.a=e.a AND b.role IN ('junk','trash') "
         "AND " +
         pending + ") ORDER BY v.seq LIMIT ?2";
}

}  // namespace arrivals

Result<arrivals::Feed> facts::MailFacts::inbox_arrivals(std::int64_t after, std::int64_t limit,
                                                        bool unread_only) {
  arrivals::Feed out;
  ORVEL_TRY_ASSIGN(out.newest, store_.owner_upkeep().newest_arrival());
  static const std::string sql = arrivals::feed_sql();
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
  ORVEL_TRY(st.bind_all(after, limit, unread_only));
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) break;
    arrivals::ArrivalRow row;
    ORVEL_TRY_ASSIGN(row.seq, st.column<std::int64_t>(0));
    ORVEL_TRY_ASSIGN(row.a, st.column<std::string>(1));
    ORVEL_TRY_ASSIGN(row.entry, st.column<std::string>(2));
    ORVEL_TRY_ASSIGN(row.conversation, st.column<std::string>(3));
    ORVEL_TRY_ASSIGN(row.at_ms, st.column<std::int64_t>(4));
    ORVEL_TRY_ASSIGN(row.date_ms, st.column<std::int64_t>(5));
    ORVEL_TRY_ASSIGN(row.author, st.column<std::string>(6));
    ORVEL_TRY_ASSIGN(row.endpoint, st.column<std::optional<std::string>>(7));
    ORVEL_TRY_ASSIGN(row.title, st.column<std::string>(8));
    ORVEL_TRY_ASSIGN(row.preview, st.column<std::string>(9));
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<arrivals::Feed> facts::MailFacts::arrivals(std::int64_t after, std::int64_t limit) {
  return inbox_arrivals(after, limit, true);
}

}  // namespace orvel_store
