// The change marks of a lead: switching marking on, its back-fill, and the
// triggers that mark every change of a replicated row in the writer's own
// transaction.

#include <array>
#include <string>
#include <string_view>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/table_exists.hpp"

namespace orvel_store {

namespace {

// Every mark insert ends so: marking a thing already marked moves its row
// to the end of the log.
constexpr std::string_view kMoveToEnd = " ON CONFLICT(a,kind,id) DO UPDATE SET seq=excluded.seq";

// What a change of a table's row marks.
enum class MarkClass {
  Conversation,  // the conversation the row names
  Catalog,       // the account's catalog
  Message,       // the conversation of the message the row belongs to
};

struct MarkedTable {
  std::string_view table;
  std::string_view column;  // the conversation or message the row names
  MarkClass mark;
};

// In trigger order. projection_dirty is marked on insert only, and only
// where the read model made it.
constexpr std::array<MarkedTable, 33> kMarkedTables{{
    {"conversations", "id", MarkClass::Conversation},
    {"entries", "conversation", MarkClass::Conversation},
    {"thread_alias", "cid", MarkClass::Conversation},
    {"projection_dirty", "id", MarkClass::Conversation},
    {"collections", "a", MarkClass::Catalog},
    {"label_color", "a", MarkClass::Catalog},
    {"accounts", "id", MarkClass::Catalog},
    {"imap_accounts", "a", MarkClass::Catalog},
    {"send_as", "a", MarkClass::Catalog},
    {"send_as_signature", "a", MarkClass::Catalog},
    {"modify_grant", "a", MarkClass::Catalog},
    {"write_policy", "a", MarkClass::Catalog},
    {"write_folder", "a", MarkClass::Catalog},
    {"provider_count", "a", MarkClass::Catalog},
    {"inventory_estimate", "a", MarkClass::Catalog},
    {"retired_google_label", "a", MarkClass::Catalog},
    {"checkpoints", "a", MarkClass::Catalog},
    {"parts", "entry", MarkClass::Message},
    {"mime_descriptor", "entry", MarkClass::Message},
    {"part_cut", "entry", MarkClass::Message},
    {"part_size_estimate", "entry", MarkClass::Message},
    {"memberships", "entry", MarkClass::Message},
    {"recipients", "entry", MarkClass::Message},
    {"invites", "entry", MarkClass::Message},
    {"mail_signals", "entry", MarkClass::Message},
    {"mail_auth", "entry", MarkClass::Message},
    {"compose_headers", "entry", MarkClass::Message},
    {"entry_problem", "entry", MarkClass::Message},
    {"google_seen", "entry", MarkClass::Message},
    {"label_due", "entry", MarkClass::Message},
    {"label_seen", "entry", MarkClass::Message},
    {"server_attachment", "entry", MarkClass::Message},
    {"mail_verdict", "entry", MarkClass::Message},
}};

constexpr std::string_view kOptionalTable = "projection_dirty";

// One generated trigger: `event` is INSERT, UPDATE or DELETE.
void add_marking_trigger(std::string& out, const MarkedTable& t, std::string_view event) {
  const std::string_view row = event == "DELETE" ? "old" : "new";
  const std::string account = std::string(row) + (t.table == "accounts" ? ".id" : ".a");
  const std::string key = std::string(row) + "." + std::string(t.column);
  out += "CREATE TRIGGER IF NOT EXISTS mesh_";
  out += t.table;
  out += "_";
  out += event;
  out += " AFTER ";
  out += event;
  out += " ON ";
  out += t.table;
  out += " BEGIN INSERT INTO repl_mark(a,kind,id) ";
  switch (t.mark) {
    case MarkClass::Conversation:
      out += "SELECT " + account + ",'c'," + key + " WHERE true";
      break;
    case MarkClass::Catalog:
      out += "SELECT " + account + ",'k','' WHERE true";
      break;
    case MarkClass::Message:
      out += "SELECT a,'c',conversation FROM entries WHERE a=" + account + " AND id=" + key;
      break;
  }
  out += kMoveToEnd;
  out += "; END;\n";
}

// The message's per-message rows that must go before the message itself, so
// that their own delete triggers still find the message's conversation.
constexpr std::string_view kEntryRemoved =
    "CREATE TRIGGER IF NOT EXISTS mesh_entry_removed BEFORE DELETE ON entries BEGIN "
    "DELETE FROM mail_verdict WHERE a=old.a AND entry=old.id;"
    "DELETE FROM server_attachment WHERE a=old.a AND entry=old.id;"
    "DELETE FROM label_seen WHERE a=old.a AND entry=old.id;"
    "DELETE FROM label_due WHERE a=old.a AND entry=old.id; END;\n";

// The body marks and the id and conversation changes of messages.
std::string fixed_marking_triggers() {
  const std::string suffix(kMoveToEnd);
  std::string out;
  for (auto [letter, event] : {std::pair<std::string_view, std::string_view>{"i", "INSERT"},
                               {"u", "UPDATE OF original,readable"}}) {
    out += "CREATE TRIGGER IF NOT EXISTS mesh_body_";
    out += letter;
    out += " AFTER ";
    out += event;
    out += " ON parts WHEN new.original IS NOT NULL BEGIN INSERT INTO repl_mark(a,kind,id) "
           "SELECT new.a,'b',json_array(new.entry,new.id) WHERE true" +
           suffix + "; END;\n";
  }
  out += "CREATE TRIGGER IF NOT EXISTS mesh_rebind AFTER UPDATE OF id ON entries WHEN old.id!=new.id BEGIN "
         "INSERT INTO repl_mark(a,kind,id) SELECT new.a,'r',json_array(old.id,new.id) WHERE true" +
         suffix + "; END;\n";
  out += "CREATE TRIGGER IF NOT EXISTS mesh_merge AFTER UPDATE OF conversation ON entries "
         "WHEN old.conversation!=new.conversation BEGIN "
         "INSERT INTO repl_mark(a,kind,id) SELECT new.a,'m',json_array(old.conversation,new.conversation) WHERE true" +
         suffix + ";INSERT INTO repl_mark(a,kind,id) SELECT old.a,'c',old.conversation WHERE true" + suffix +
         ";INSERT INTO repl_mark(a,kind,id) SELECT new.a,'c',new.conversation WHERE true" + suffix + "; END;\n";
  // A write job handed here records its final outcome once on its origin
  // row, which marks it for the server that handed it.
  out += "CREATE TRIGGER IF NOT EXISTS mesh_job_finished AFTER UPDATE OF state ON write_job "
         "WHEN new.state IN('applied','satisfied','conflict','rejected','gone','canceled') "
         "BEGIN UPDATE write_origin SET state=new.state WHERE local_j=new.j AND state IS NULL; END;\n";
  for (auto [name, event] : {std::pair<std::string_view, std::string_view>{"mesh_outcome", "UPDATE OF state"},
                             {"mesh_outcome_i", "INSERT"}}) {
    out += "CREATE TRIGGER IF NOT EXISTS ";
    out += name;
    out += " AFTER ";
    out += event;
    out += " ON write_origin WHEN new.state IS NOT NULL BEGIN "
           "INSERT INTO repl_mark(a,kind,id) SELECT new.a,'j',cast(new.local_j AS text) WHERE true" +
           suffix + "; END;\n";
  }
  return out;
}

// Created at every switch-on, so that a profile switched on by an older
// build gains them.
std::string late_marking_triggers() {
  const std::string suffix(kMoveToEnd);
  return "CREATE TRIGGER IF NOT EXISTS mesh_body_resorted AFTER UPDATE OF date_ms ON entries "
         "WHEN old.date_ms!=new.date_ms BEGIN "
         "INSERT INTO repl_mark(a,kind,id) SELECT a,'b',json_array(entry,id) FROM parts "
         "WHERE a=new.a AND entry=new.id AND original IS NOT NULL" +
         suffix + "; END;\n";
}

std::string relay_triggers() {
  const std::string suffix(kMoveToEnd);
  return "CREATE TRIGGER IF NOT EXISTS mesh_relay_state AFTER UPDATE OF state ON submission "
         "WHEN new.state IN('accepted','unconfirmed','rejected') BEGIN "
         "UPDATE relay_origin SET state=new.state,failure=new.failure WHERE mid=new.mid AND a=new.a "
         "AND state IS NOT 'accepted' AND state IS NOT 'rejected'; END;\n"
         "CREATE TRIGGER IF NOT EXISTS mesh_relay_outcome AFTER UPDATE OF state ON relay_origin "
         "WHEN new.state IS NOT NULL BEGIN "
         "INSERT INTO repl_mark(a,kind,id) SELECT new.a,'s',new.mid WHERE true" +
         suffix + "; END;\n";
}

constexpr std::string_view kMarkingIndexes = R"sql(
CREATE INDEX IF NOT EXISTS repl_seed_date ON conversations(a,last_ms);
CREATE INDEX IF NOT EXISTS repl_rebind_target ON repl_mark(a,id->>1,seq) WHERE kind='r';
CREATE TABLE IF NOT EXISTS inventory_estimate(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,messages INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS label_color(a TEXT NOT NULL,id TEXT NOT NULL,bg TEXT NOT NULL,fg TEXT NOT NULL,PRIMARY KEY(a,id)) WITHOUT ROWID;
)sql";

constexpr std::string_view kBackFill = R"sql(
INSERT INTO repl_mark(a,kind,id) SELECT id,'k','' FROM accounts;
INSERT INTO repl_mark(a,kind,id) SELECT a,'c',id FROM conversations ORDER BY last_ms DESC,id;
INSERT INTO repl_mark(a,kind,id) SELECT a,'b',json_array(entry,id) FROM parts WHERE original IS NOT NULL;
)sql";

constexpr std::string_view kImapMarker =
    "INSERT INTO repl_mark(a,kind,id) SELECT a,'k','imap-mailbox-v1' FROM imap_accounts "
    "WHERE NOT EXISTS(SELECT 1 FROM repl_mark m WHERE m.a=imap_accounts.a AND m.kind='k' "
    "AND m.id='imap-mailbox-v1')";

}  // namespace

Result<void> repl::install_marks(Connection& conn) {
  std::string text(kEntryRemoved);
  text.reserve(40'000);
  for (const MarkedTable& t : kMarkedTables) {
    if (t.table == kOptionalTable) {
      ORVEL_TRY_ASSIGN(auto present, table_exists(conn, t.table));
      if (present) add_marking_trigger(text, t, "INSERT");
      continue;
    }
    for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) add_marking_trigger(text, t, event);
  }
  text += fixed_marking_triggers();
  return conn.batch(text);
}

Result<std::uint64_t> repl::Replication::enable() {
  // Dropped on any failure, which rolls back everything of the call.
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A profile switched on before the seeding index existed marks the stored
  // bodies it had not marked yet, leaving the marks it has where they are.
  ORVEL_TRY_ASSIGN(auto log, table_exists(conn_, "repl_mark"));
  if (log) {
    ORVEL_TRY_ASSIGN(auto unmarked_bodies,
                     conn_.query_optional<std::int64_t>(
                         "SELECT 1 FROM sqlite_master WHERE name='mesh_rebind' AND "
                         "NOT EXISTS(SELECT 1 FROM sqlite_master WHERE name='repl_seed_date')"));
    if (unmarked_bodies) {
      ORVEL_TRY(conn_.batch("INSERT OR IGNORE INTO repl_mark(a,kind,id) "
                            "SELECT a,'b',json_array(entry,id) FROM parts WHERE original IS NOT NULL"));
    }
  }
  ORVEL_TRY(conn_.batch(kMarkingIndexes));
  ORVEL_TRY_ASSIGN(auto on, conn_.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name='mesh_rebind'"));
  if (!on) {
    ORVEL_TRY(conn_.batch(kBackFill));
    ORVEL_TRY(install_marks(conn_));
  }
  ORVEL_TRY(conn_.batch(late_marking_triggers()));
  ORVEL_TRY(conn_.batch(relay_triggers()));
  ORVEL_TRY(conn_.batch(kImapMarker));
  ORVEL_TRY_ASSIGN(auto end, conn_.query_one<std::uint64_t>("SELECT coalesce(max(seq),0) FROM repl_mark"));
  ORVEL_TRY(tx.commit());
  return end;
}

}  // namespace orvel_store
