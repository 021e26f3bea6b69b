// A follower takes over the lead's conversation snapshots: the rows of every
// conversation of a chunk are made to say what its snapshot says, set-wise
// through four connection-local tables, with a fixed sequence of statements
// however many rows the chunk holds. A large conversation is first compared
// with the local copy, entry by entry, so that the entries that did not
// change keep every row they have, cached bodies included.

#include <string>
#include <string_view>
#include <utility>

#include "orvel_store/repl/snapshot_sql.hpp"
#include "orvel_store/repl/steps.hpp"

namespace orvel_store::repl {

namespace {

// Conversations of fewer entries are rewritten without reading the local
// copy first.
constexpr std::size_t kCompareFrom = 33;

constexpr std::string_view kIncoming =
    "CREATE TEMP TABLE IF NOT EXISTS incoming_thread(id TEXT PRIMARY KEY,data BLOB) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS incoming_entry(id TEXT PRIMARY KEY,thread TEXT,data BLOB NOT NULL) WITHOUT "
    "ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS incoming_kept(id TEXT PRIMARY KEY,thread TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS incoming_part(entry TEXT,id TEXT,data BLOB NOT NULL,PRIMARY KEY(entry,id)) "
    "WITHOUT ROWID;"
    "DELETE FROM incoming_kept; DELETE FROM incoming_thread; DELETE FROM incoming_entry; DELETE FROM incoming_part;";

// The incoming rows hold JSON text, which SQLite's JSON functions and
// operators read as they are.
constexpr std::string_view kPutThread = "INSERT OR REPLACE INTO incoming_thread VALUES(?1,json(?2))";
constexpr std::string_view kPutKept = "INSERT OR REPLACE INTO incoming_kept VALUES(?1,?2)";

constexpr std::string_view kSpread =
    "INSERT INTO incoming_entry SELECT v.value->>'id',t.id,json(v.value) FROM incoming_thread t,"
    "json_each(t.data,'$.entries') v WHERE v.value->>'id' NOT IN (SELECT id FROM incoming_kept);"
    "INSERT INTO incoming_part SELECT m.id,p.value->>'id',json(p.value) FROM incoming_entry m,"
    "json_each(m.data,'$.parts') p;";

constexpr std::string_view kThreads =
    "INSERT INTO conversations(a,id,title,last_ms,category,team) SELECT ?1,id,data->>'title',data->>'last_ms',"
    "data->>'category',data->>'team' FROM incoming_thread WHERE data IS NOT NULL\n"
    "ON CONFLICT(a,id) DO UPDATE SET title=excluded.title,last_ms=excluded.last_ms,category=excluded.category,"
    "team=excluded.team";

constexpr std::string_view kKeptMoved =
    "UPDATE entries AS e SET conversation=k.thread FROM incoming_kept k\n"
    "WHERE e.a=?1 AND e.id IN (SELECT id FROM incoming_kept) AND e.id=k.id AND e.conversation!=k.thread";

constexpr std::string_view kRewrite =
    "UPDATE entries AS e SET conversation=m.thread,author=m.data->>'author',endpoint=m.data->>'endpoint',"
    "date_ms=m.data->>'date_ms',preview=m.data->>'preview',\n"
    "unread=m.data->>'unread',starred=m.data->>'starred',quote_by=m.data->>'quote_by',"
    "quote_text=m.data->>'quote_text',size_estimate=m.data->>'size_estimate'\n"
    "FROM incoming_entry m WHERE e.a=?1 AND e.id=m.id AND e.id IN (SELECT id FROM incoming_entry)";

constexpr std::string_view kNewEntries =
    "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred,quote_by,quote_text,"
    "size_estimate)\n"
    "SELECT ?1,id,thread,data->>'author',data->>'endpoint',data->>'date_ms',data->>'preview',data->>'unread',"
    "data->>'starred',data->>'quote_by',data->>'quote_text',data->>'size_estimate'\n"
    "FROM incoming_entry m WHERE NOT EXISTS(SELECT 1 FROM entries e WHERE e.a=?1 AND e.id=m.id) ORDER BY "
    "data->>'order'";

// The rows no foreign key removes with their entry.
constexpr std::string_view kLoose[] = {"peer_label_due", "peer_label_seen", "mail_verdict", "server_attachment"};

constexpr std::string_view kGoneEntries =
    "DELETE FROM entries WHERE a=?1 AND conversation IN (SELECT id FROM incoming_thread) AND id NOT IN (SELECT id "
    "FROM incoming_entry) AND id NOT IN (SELECT id FROM incoming_kept)";
constexpr std::string_view kGoneThreads =
    "DELETE FROM conversations WHERE a=?1 AND id IN (SELECT id FROM incoming_thread WHERE data IS NULL)";
constexpr std::string_view kAliases[] = {
    "DELETE FROM thread_alias WHERE a=?1 AND cid IN (SELECT id FROM incoming_thread)",
    "INSERT INTO thread_alias SELECT ?1,v.value,t.id FROM incoming_thread t,json_each(t.data,'$.aliases') v WHERE "
    "true ON CONFLICT(a,alias) DO UPDATE SET cid=excluded.cid",
};

// The side rows of a rewritten entry, written again from its snapshot.
constexpr std::string_view kSides[] = {
    "peer_entry_order", "recipients",    "invites",     "compose_headers",  "memberships",     "google_seen",
    "mail_signals",     "mail_auth",     "entry_problem", "mime_descriptor", "part_cut",       "part_size_estimate",
};

// A part keeps its cached body only while its type and size stay the same.
constexpr std::string_view kParts[] = {
    "DELETE FROM parts WHERE a=?1 AND entry IN (SELECT id FROM incoming_entry) AND (entry,id) NOT IN(SELECT "
    "entry,id FROM incoming_part)",
    "UPDATE parts AS p SET mime=x.data->>'mime',filename=x.data->>'filename',size=x.data->>'size',"
    "downloadable=x.data->>'downloadable',\n"
    "original=CASE WHEN p.mime=x.data->>'mime' AND p.size=x.data->>'size' THEN p.original END,"
    "readable=CASE WHEN p.mime=x.data->>'mime' AND p.size=x.data->>'size' THEN p.readable END\n"
    "FROM incoming_part x WHERE p.a=?1 AND (p.entry,p.id)=(x.entry,x.id) AND (p.entry,p.id) IN (SELECT entry,id "
    "FROM incoming_part) AND (p.mime,p.filename,p.size,p.downloadable) IS NOT (x.data->>'mime',"
    "x.data->>'filename',x.data->>'size',x.data->>'downloadable')",
    "INSERT INTO parts(a,entry,id,mime,filename,size,downloadable) SELECT ?1,entry,id,data->>'mime',"
    "data->>'filename',data->>'size',data->>'downloadable' FROM incoming_part x WHERE NOT EXISTS(SELECT 1 FROM "
    "parts p WHERE p.a=?1 AND (p.entry,p.id)=(x.entry,x.id))",
};

constexpr std::string_view kInserts[] = {
    "INSERT INTO peer_entry_order SELECT ?1,id,data->>'order' FROM incoming_entry",
    "INSERT INTO memberships SELECT ?1,m.id,x.value FROM incoming_entry m,json_each(m.data,'$.boxes') x",
    "INSERT INTO recipients SELECT ?1,m.id,x.value->>'role',x.value->>'ordinal',x.value->>'name',"
    "x.value->>'endpoint' FROM incoming_entry m,json_each(m.data,'$.recipients') x",
    "INSERT INTO invites SELECT ?1,id,data->>'$.invite.title',data->>'$.invite.start_ms',data->>'$.invite.end_ms',"
    "data->>'$.invite.location' FROM incoming_entry WHERE data->>'invite' IS NOT NULL",
    "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject,delivery_addresses,delivered_to,unsub,"
    "unsub_post,bcc) SELECT ?1,id,data->>'$.headers.mid',data->>'$.headers.refs',data->>'$.headers.reply_to',"
    "data->>'$.headers.subject',data->>'$.headers.delivery_addresses',data->>'$.headers.delivered_to',"
    "data->>'$.headers.unsub',data->>'$.headers.unsub_post',data->>'$.headers.bcc' FROM incoming_entry WHERE "
    "data->>'headers' IS NOT NULL",
    "INSERT INTO google_seen SELECT ?1,id,data->>'generation' FROM incoming_entry WHERE data->>'generation' IS NOT "
    "NULL",
    "INSERT INTO mail_signals SELECT ?1,id,data->>'signals' FROM incoming_entry WHERE data->>'signals' IS NOT NULL",
    "INSERT INTO mail_auth SELECT ?1,id,data->>'auth' FROM incoming_entry WHERE data->>'auth' IS NOT NULL",
    "INSERT INTO server_attachment SELECT ?1,id FROM incoming_entry WHERE data->>'server_attachment'",
    "INSERT INTO entry_problem(a,entry,reason) SELECT ?1,id,data->>'$.problem.reason' FROM incoming_entry WHERE "
    "data->>'problem' IS NOT NULL",
    "INSERT INTO mail_verdict SELECT ?1,id,data->>'$.verdict.important',data->>'$.verdict.kind',"
    "data->>'$.verdict.confidence',data->>'$.verdict.model',data->>'$.verdict.at_ms' FROM incoming_entry WHERE "
    "data->>'verdict' IS NOT NULL",
    "INSERT INTO peer_label_seen SELECT ?1,id,data->>'$.label_seen.h',data->>'$.label_seen.at_ms' FROM "
    "incoming_entry WHERE data->>'label_seen' IS NOT NULL",
    "INSERT INTO peer_label_due SELECT ?1,m.id,x.value->>'label',x.value->>'j',x.value->>'desired',"
    "x.value->>'at_ms',x.value->>'said' FROM incoming_entry m,json_each(m.data,'$.label_due') x",
    "INSERT INTO mime_descriptor SELECT ?1,entry,id,data->>'$.descriptor.charset',data->>'$.descriptor.cid' FROM "
    "incoming_part WHERE data->>'descriptor' IS NOT NULL",
    "INSERT INTO part_cut SELECT ?1,entry,id FROM incoming_part WHERE data->>'cut'",
    "INSERT INTO part_size_estimate SELECT ?1,entry,id FROM incoming_part WHERE data->>'size_estimated'",
};

// `sql` reading the follower's copies of the lead's label echo rows in
// place of its own.
std::string local_form(std::string sql) {
  constexpr std::pair<std::string_view, std::string_view> kSwaps[] = {
      {"FROM label_seen ", "FROM peer_label_seen "},
      {"FROM label_due ", "FROM peer_label_due "},
  };
  for (const auto& [from, to] : kSwaps) {
    for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
      sql.replace(at, from.size(), to);
  }
  return sql;
}

// Runs `sql` with ?1 bound to the account.
Result<void> run(Connection& conn, std::string_view sql, std::string_view account) {
  return done(conn.execute(sql, account));
}

// Whether the large snapshot `state` differs from the local copy;
// when it does, its entries equal to the local ones are put into
// incoming_kept with the conversation the snapshot gives them.
Result<bool> changed(Connection& conn, Statement& local_thread, std::string_view account, std::string_view id,
                     const Conversation& state) {
  ORVEL_TRY_ASSIGN(auto local, conversation(local_thread, account, id));
  const auto& copy = std::get<Item::Conversation>(local.v).state;
  if (copy && *copy == state) return false;
  ORVEL_TRY_ASSIGN(auto local_entry, conn.prepare(local_entry_sql()));
  ORVEL_TRY_ASSIGN(auto keep, conn.prepare(kPutKept));
  for (const auto& entry : state.entries) {
    sqlite3_reset(local_entry.get());
    ORVEL_TRY(local_entry.bind_all(account, entry.id));
    ORVEL_TRY_ASSIGN(auto has, local_entry.step());
    if (!has) continue;
    ORVEL_TRY_ASSIGN(auto text, local_entry.column<std::string>(0));
    ORVEL_TRY_ASSIGN(auto mine, parse<Entry>(text));
    if (!(mine == entry)) continue;
    sqlite3_reset(keep.get());
    ORVEL_TRY(keep.bind_all(entry.id, id));
    ORVEL_TRY(keep.run());
  }
  sqlite3_reset(local_entry.get());
  return true;
}

}  // namespace

const std::string& local_conversation_sql() {
  static const std::string sql = local_form(conversation_sql());
  return sql;
}

const std::string& local_entry_sql() {
  static const std::string sql =
      local_form("SELECT json_object(" + std::string(entry_object_sql()) + ") FROM entries e WHERE e.a=?1 AND e.id=?2");
  return sql;
}

Result<void> put_conversations(Connection& conn, std::string_view account,
                               const std::vector<Item::Conversation>& items) {
  ORVEL_TRY(conn.batch(kIncoming));
  ORVEL_TRY_ASSIGN(auto local_thread, conn.prepare(local_conversation_sql()));
  ORVEL_TRY_ASSIGN(auto put, conn.prepare(kPutThread));
  bool any = false;
  for (const auto& item : items) {
    std::optional<std::string> text;
    if (item.state) {
      if (item.state->entries.size() >= kCompareFrom) {
        ORVEL_TRY_ASSIGN(auto differs, changed(conn, local_thread, account, item.id, *item.state));
        if (!differs) continue;
      }
      ORVEL_TRY_ASSIGN(text, json(*item.state));
    }
    sqlite3_reset(put.get());
    ORVEL_TRY(put.bind_all(item.id, text));
    ORVEL_TRY(put.run());
    any = true;
  }
  if (!any) return {};

  ORVEL_TRY(conn.batch(kSpread));
  ORVEL_TRY(run(conn, kThreads, account));
  ORVEL_TRY(run(conn, kKeptMoved, account));
  ORVEL_TRY(run(conn, kRewrite, account));
  ORVEL_TRY(run(conn, kNewEntries, account));
  for (const auto table : kLoose) {
    ORVEL_TRY(run(conn,
                  "DELETE FROM " + std::string(table) +
                      " WHERE a=?1 AND entry IN(SELECT id FROM entries WHERE a=?1 AND conversation IN (SELECT id "
                      "FROM incoming_thread) AND id NOT IN (SELECT id FROM incoming_kept))",
                  account));
  }
  ORVEL_TRY(run(conn, kGoneEntries, account));
  ORVEL_TRY(run(conn, kGoneThreads, account));
  for (const auto sql : kAliases) ORVEL_TRY(run(conn, sql, account));
  for (const auto table : kSides) {
    ORVEL_TRY(run(conn, "DELETE FROM " + std::string(table) + " WHERE a=?1 AND entry IN (SELECT id FROM incoming_entry)",
                  account));
  }
  for (const auto sql : kParts) ORVEL_TRY(run(conn, sql, account));
  for (const auto sql : kInserts) ORVEL_TRY(run(conn, sql, account));
  return {};
}

}  // namespace orvel_store::repl
