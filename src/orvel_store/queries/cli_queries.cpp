// The command line's store queries (counts, a scope's conversations, a
// conversation's messages) and the archive journal its offline archive, undo
// and synthetic sync use.

#include "orvel_store/queries/queries.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "orvel_core/time.hpp"
#include "orvel_source/writes.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace query {

Result<Row> row(const Statement& st) {
  ORVEL_TRY_ASSIGN(auto r, (st.row<std::string, std::string, std::int64_t, std::string>()));
  auto& [a, id, last_ms, title] = r;
  return Row{std::move(a), std::move(id), last_ms, std::move(title)};
}

}  // namespace query

namespace {

constexpr std::size_t kListLimit = 100;
constexpr std::size_t kReaderLimit = 32;

Error invalid(std::string_view lasting) { return Error(Error::Invalid{Kept(lasting)}); }

// The read model's slots, for profiles with real accounts.
constexpr std::string_view kListSlots =
    "SELECT c.a,c.id,c.last_ms,c.title FROM scope_slot x JOIN conversations c ON "
    "(c.a,c.id)=(x.a,x.id) WHERE x.scope=?1 AND x.date>=?6 AND c.last_ms>=?6 AND c.a "
    "IN(SELECT id FROM accounts WHERE kind!='synthetic') AND (?2 IS NULL OR c.last_ms<?2 OR "
    "(c.last_ms=?2 AND (c.a,c.id)>(?3,?4))) ORDER BY c.last_ms DESC,c.a,c.id LIMIT ?5";

// The base tables, with the scope read as a mailbox id.
constexpr std::string_view kListBase =
    "SELECT DISTINCT c.a,c.id,c.last_ms,c.title FROM collections b "
    "JOIN entries e ON e.a=b.a JOIN conversations c ON (c.a,c.id)=(e.a,e.conversation) "
    "WHERE b.id=?1 AND c.last_ms>=?6 AND (c.a IN (SELECT id FROM accounts WHERE "
    "kind!='synthetic') OR NOT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')) AND ("
    "(b.role='all' AND (SELECT filing FROM accounts WHERE id=b.a)='labels' AND NOT EXISTS("
    "SELECT 1 FROM effective m JOIN collections t ON (t.a,t.id)=(m.a,m.box) "
    "WHERE (m.a,m.entry)=(e.a,e.id) AND t.role='trash')) "
    "OR EXISTS(SELECT 1 FROM effective m WHERE (m.a,m.entry,m.box)=(e.a,e.id,b.id))) "
    "AND (?2 IS NULL OR c.last_ms<?2 OR (c.last_ms=?2 AND (c.a,c.id)>(?3,?4))) "
    "ORDER BY c.last_ms DESC,c.a,c.id LIMIT ?5";

// The operation's distinct patched messages, ascending.
Result<std::vector<std::string>> patched_entries(Connection& conn, std::string_view account,
                                                 std::int64_t op) {
  ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(
                                  "SELECT DISTINCT entry FROM patches WHERE a=?1 AND op=?2 "
                                  "ORDER BY entry",
                                  account, op));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [e] : rows) out.push_back(std::move(e));
  return out;
}

}  // namespace

queries::Queries Store::queries() { return queries::Queries(*this, conn_, facts_); }

Result<bool> queries::Queries::holds_real_accounts() {
  return conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')");
}

Result<std::pair<std::uint64_t, std::uint64_t>> queries::Queries::stats() {
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(
                                "WITH visible AS (SELECT id FROM accounts WHERE kind!='synthetic' "
                                "OR NOT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')) "
                                "SELECT (SELECT count(*) FROM visible),(SELECT count(*) FROM "
                                "conversations WHERE a IN visible)"));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Err(no_row_error());
  ORVEL_TRY_ASSIGN(auto counts, (st.row<std::uint64_t, std::uint64_t>()));
  return std::pair{std::get<0>(counts), std::get<1>(counts)};
}

Result<std::vector<query::Row>> queries::Queries::list(std::string_view scope,
                                                      const std::optional<query::Row>& after,
                                                      std::size_t limit) {
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  bool modelled = false;
  if (schema->scope_slot) {
    ORVEL_TRY_ASSIGN(modelled, conn_.query_one<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM accounts WHERE kind!='synthetic')"));
  }
  ORVEL_TRY_ASSIGN(auto resolved, store_.read_model().list_scope(scope, orvel_core::time::LocalClock::now().now_ms));
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(modelled ? kListSlots : kListBase));
  std::optional<std::int64_t> after_ms;
  std::optional<std::string_view> after_a, after_id;
  if (after) {
    after_ms = after->last_ms;
    after_a = after->a;
    after_id = after->id;
  }
  ORVEL_TRY(st.bind_all(scope, after_ms, after_a, after_id,
                        static_cast<std::int64_t>(std::min(limit, kListLimit)), resolved.since));
  std::vector<query::Row> out;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto has, st.step());
    if (!has) return out;
    ORVEL_TRY_ASSIGN(auto r, query::row(st));
    out.push_back(std::move(r));
  }
}

Result<std::vector<query::ReaderEntry>> queries::Queries::reader(
    std::string_view account, std::string_view conversation,
    const std::optional<std::pair<std::int64_t, std::string>>& after, std::size_t limit) {
  std::optional<std::int64_t> after_ms;
  std::optional<std::string_view> after_id;
  if (after) {
    after_ms = after->first;
    after_id = after->second;
  }
  ORVEL_TRY_ASSIGN(auto messages,
                   (conn_.query_rows<std::string, std::int64_t, std::string, std::string>(
                       "SELECT id,date_ms,author,preview FROM entries WHERE a=?1 AND "
                       "conversation=?2 AND (?3 IS NULL OR (date_ms,id)>(?3,?4)) ORDER BY "
                       "date_ms,id LIMIT ?5",
                       account, conversation, after_ms, after_id,
                       static_cast<std::int64_t>(std::min(limit, kReaderLimit)))));
  std::vector<query::ReaderEntry> out;
  out.reserve(messages.size());
  for (auto& [id, date_ms, author, preview] : messages) {
    ORVEL_TRY_ASSIGN(
        auto parts,
        (conn_.query_rows<std::string, std::string, std::optional<std::string>, std::uint64_t,
                          std::optional<std::vector<std::uint8_t>>, std::optional<std::string>>(
            "SELECT id,mime,filename,size,original,readable FROM parts WHERE a=?1 AND entry=?2 "
            "ORDER BY id LIMIT 512",
            account, id)));
    query::ReaderEntry entry{std::move(id), date_ms, std::move(author), std::move(preview), {}};
    entry.parts.reserve(parts.size());
    for (auto& [pid, mime, filename, size, original, readable] : parts)
      entry.parts.push_back({std::move(pid), std::move(mime), std::move(filename),
                             static_cast<std::size_t>(size), std::move(original),
                             std::move(readable)});
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::int64_t> queries::Queries::archive(std::string_view conversation) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto found,
                   (conn_.query_rows<std::string, std::string, bool>(
                       "SELECT c.a,a.filing,a.archivable FROM conversations c JOIN accounts a ON "
                       "a.id=c.a WHERE c.id=?1 LIMIT 2",
                       conversation)));
  if (found.size() != 1 || !std::get<2>(found[0]))
    return Err(invalid("missing, ambiguous or unarchivable conversation"));
  const auto& [account, filing, archivable] = found[0];
  ORVEL_TRY(conn_.execute(
      "INSERT INTO ops(a,conversation,verb,state) VALUES(?1,?2,'archive','queued')", account,
      conversation));
  const std::int64_t op = sqlite3_last_insert_rowid(conn_.get());
  ORVEL_TRY_ASSIGN(auto taken,
                   conn_.execute("INSERT INTO patches(a,op,entry,box,prior,desired) "
                                 "SELECT m.a,?2,m.entry,m.box,1,0 FROM effective m "
                                 "JOIN entries e ON (e.a,e.id)=(m.a,m.entry) "
                                 "JOIN collections b ON (b.a,b.id)=(m.a,m.box) "
                                 "WHERE m.a=?1 AND e.conversation=?3 AND b.role='inbox'",
                                 account, op, conversation));
  if (taken == 0) return Err(invalid("conversation has no eligible Inbox members"));
  if (filing == "folders") {
    ORVEL_TRY_ASSIGN(auto dest, conn_.query_optional<std::string>(
                                    "SELECT min(id) FROM collections WHERE a=?1 AND "
                                    "role='archive' HAVING count(*)=1",
                                    account));
    if (!dest) return Err(invalid("no unique archive mapping"));
    ORVEL_TRY(conn_.execute("INSERT INTO patches(a,op,entry,box,prior,desired) "
                            "SELECT DISTINCT p.a,p.op,p.entry,?3,0,1 FROM patches p "
                            "WHERE p.a=?1 AND p.op=?2 AND NOT EXISTS(SELECT 1 FROM effective m "
                            "WHERE (m.a,m.entry,m.box)=(p.a,p.entry,?3))",
                            account, op, *dest));
  } else if (filing != "labels") {
    return Err(invalid("unsupported archive policy"));
  }
  ORVEL_TRY(tx.commit());
  return op;
}

Result<std::optional<std::pair<std::int64_t, orvel_source::BoundOperation>>>
queries::Queries::next_op(std::string_view account) {
  using Found = std::optional<std::pair<std::int64_t, orvel_source::BoundOperation>>;
  ORVEL_TRY_ASSIGN(auto head, (conn_.query_rows<std::int64_t, std::string>(
                                  "SELECT id,verb FROM ops WHERE a=?1 AND state='queued' ORDER BY "
                                  "id LIMIT 1",
                                  account)));
  if (head.empty()) return Found{};
  const auto& [op, verb] = head[0];
  orvel_source::BoundOperation bound;
  bound.id = std::to_string(op);
  if (verb == "archive") bound.action = orvel_source::Action::Archive{};
  else bound.action = orvel_source::Action::Restore{};
  ORVEL_TRY_ASSIGN(auto entries, patched_entries(conn_, account, op));
  for (auto& e : entries) bound.targets.push_back({std::move(e), std::nullopt});
  ORVEL_TRY_ASSIGN(auto patches, (conn_.query_rows<std::string, std::string, bool, bool>(
                                     "SELECT entry,box,prior,desired FROM patches WHERE a=?1 AND "
                                     "op=?2 ORDER BY entry,box",
                                     account, op)));
  for (auto& [entry, box, prior, desired] : patches)
    bound.changes.push_back({std::move(entry), std::move(box), prior, desired});
  return Found{std::pair{op, std::move(bound)}};
}

Result<void> queries::Queries::settle(std::string_view account, std::int64_t op,
                                      const std::vector<orvel_source::TargetResult>& results) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto queued, conn_.query_one<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM ops WHERE a=?1 AND id=?2 AND "
                                    "state='queued')",
                                    account, op));
  if (!queued) return Err(invalid("not a queued operation for this account"));
  ORVEL_TRY_ASSIGN(auto entries, patched_entries(conn_, account, op));
  std::vector<std::string> named;
  named.reserve(results.size());
  for (const auto& r : results) {
    using orvel_source::Outcome;
    if (r.replacement || (r.outcome != Outcome::Applied && r.outcome != Outcome::Satisfied))
      return Err(invalid("unsettled target"));
    named.push_back(r.id);
  }
  std::sort(named.begin(), named.end());
  if (named != entries) return Err(invalid("incomplete receipt"));
  ORVEL_TRY(conn_.execute("DELETE FROM memberships WHERE (a,entry,box) IN (SELECT a,entry,box "
                          "FROM patches WHERE a=?1 AND op=?2 AND desired=0)",
                          account, op));
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO memberships(a,entry,box) SELECT a,entry,box "
                          "FROM patches WHERE a=?1 AND op=?2 AND desired=1",
                          account, op));
  ORVEL_TRY(conn_.execute("UPDATE ops SET state='applied' WHERE a=?1 AND id=?2", account, op));
  return tx.commit();
}

Result<std::optional<std::int64_t>> queries::Queries::undo(std::int64_t op) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto state, conn_.query_optional<std::string>(
                                   "SELECT state FROM ops WHERE id=?1", op));
  if (!state) return Err(invalid("unknown operation"));
  if (*state == "queued") {
    ORVEL_TRY(conn_.execute("UPDATE ops SET state='canceled' WHERE id=?1", op));
    ORVEL_TRY(tx.commit());
    return std::optional<std::int64_t>{};
  }
  if (*state != "applied") return Err(invalid("operation is not undoable"));
  ORVEL_TRY_ASSIGN(
      auto blocked,
      conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM patches p JOIN ops o ON (o.a,o.id)=(p.a,p.op) WHERE "
          "p.op=?1 AND (NOT EXISTS(SELECT 1 FROM entries e WHERE (e.a,e.id)=(p.a,p.entry)) "
          "OR p.desired!=EXISTS(SELECT 1 FROM effective m WHERE (m.a,m.entry,m.box)="
          "(p.a,p.entry,p.box)) "
          "OR EXISTS(SELECT 1 FROM patches q JOIN ops l ON (l.a,l.id)=(q.a,q.op) WHERE "
          "(q.a,q.entry,q.box)=(p.a,p.entry,p.box) AND q.op>p.op AND l.state!='canceled')))",
          op));
  if (blocked) return Err(invalid("newer placement prevents undo"));
  ORVEL_TRY(conn_.execute("INSERT INTO ops(a,conversation,verb,state,inverse_of) SELECT a,"
                          "conversation,CASE verb WHEN 'archive' THEN 'restore' ELSE 'archive' "
                          "END,'queued',id FROM ops WHERE id=?1",
                          op));
  const std::int64_t inverse = sqlite3_last_insert_rowid(conn_.get());
  ORVEL_TRY(conn_.execute("INSERT INTO patches(a,op,entry,box,prior,desired) SELECT a,?2,entry,"
                          "box,desired,prior FROM patches WHERE op=?1",
                          op, inverse));
  ORVEL_TRY(tx.commit());
  return std::optional<std::int64_t>{inverse};
}

Result<std::string> queries::Queries::op_state(std::int64_t op) {
  ORVEL_TRY_ASSIGN(auto state,
                   conn_.query_optional<std::string>("SELECT state FROM ops WHERE id=?1", op));
  if (!state) return Err(invalid("unknown operation"));
  return std::move(*state);
}

}  // namespace orvel_store
