// The read model's tables, indexes and triggers, their upgrade steps, and
// switching the read model on.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_store/imap.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// Statements the writable store keeps prepared once the read model is on.
constexpr std::size_t kPublishStatements = 64;

constexpr std::string_view kImapSnippet =
    "CREATE TABLE IF NOT EXISTS imap_snippet(a TEXT NOT NULL,entry TEXT NOT NULL,text TEXT NOT "
    "NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE)";

// The slot table. Keyed by conversation first, so that publishing reads the
// old slots of a set of conversations as one range each, out of the table
// itself; the lists read it through slot_kind and slot_date.
constexpr std::string_view kSlotTable = R"sql(
CREATE TABLE scope_slot(scope TEXT,a TEXT,id TEXT,kind TEXT,team INTEGER,invite INTEGER,u INTEGER,f INTEGER,date INTEGER,PRIMARY KEY(a,id,scope)) WITHOUT ROWID;
CREATE INDEX slot_kind ON scope_slot(scope,kind,date DESC,a,id);
CREATE INDEX slot_date ON scope_slot(scope,date DESC,a,id);
)sql";

// The tallies follow every slot written or deleted.
constexpr std::string_view kSlotTriggers = R"sql(
CREATE TRIGGER tally_add AFTER INSERT ON scope_slot BEGIN
INSERT INTO scope_tally VALUES(new.scope,new.a,new.kind,new.team,new.invite,new.u,new.date-(((new.date+(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000),1) ON CONFLICT DO UPDATE SET n=n+1;
END;
CREATE TRIGGER tally_sub AFTER DELETE ON scope_slot BEGIN
UPDATE scope_tally SET n=n-1 WHERE (scope,a,kind,team,invite,u,day)=(old.scope,old.a,old.kind,old.team,old.invite,old.u,old.date-(((old.date+(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000));
DELETE FROM scope_tally WHERE (scope,a,kind,team,invite,u,day)=(old.scope,old.a,old.kind,old.team,old.invite,old.u,old.date-(((old.date+(SELECT offset_ms FROM projection_zone))%86400000+86400000)%86400000)) AND n=0;
END;
)sql";

// The first enable only: it runs while scope_slot is missing, so nothing here
// may exist yet. It makes the dirty set, the slot table and its triggers
// (above), and the rest, in that order.
constexpr std::string_view kDirtySet =
    "CREATE TABLE projection_dirty(a TEXT,id TEXT,PRIMARY KEY(a,id)) WITHOUT ROWID;";

constexpr std::string_view kReadModel = R"sql(
CREATE TABLE projection_zone(offset_ms INTEGER NOT NULL);
INSERT INTO projection_zone VALUES(0);
CREATE TABLE scope_tally(scope TEXT,a TEXT,kind TEXT,team INTEGER,invite INTEGER,u INTEGER,day INTEGER,n INTEGER NOT NULL,PRIMARY KEY(scope,a,kind,team,invite,u,day)) WITHOUT ROWID;
)sql";

constexpr std::string_view kDirtyTriggers = R"sql(
CREATE TRIGGER dirty_conv_i AFTER INSERT ON conversations BEGIN
INSERT INTO projection_dirty VALUES(new.a,new.id) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_conv_d AFTER DELETE ON conversations BEGIN
INSERT INTO projection_dirty VALUES(old.a,old.id) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_conv_u AFTER UPDATE ON conversations BEGIN
INSERT INTO projection_dirty VALUES(new.a,new.id) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_entry_u AFTER UPDATE OF unread,starred,conversation ON entries BEGIN
INSERT INTO projection_dirty VALUES(old.a,old.conversation) ON CONFLICT DO NOTHING;
INSERT INTO projection_dirty VALUES(new.a,new.conversation) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_mem_i AFTER INSERT ON memberships BEGIN
INSERT INTO projection_dirty SELECT a,conversation FROM entries WHERE a=new.a AND id=new.entry ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_mem_d AFTER DELETE ON memberships BEGIN
INSERT INTO projection_dirty SELECT a,conversation FROM entries WHERE a=old.a AND id=old.entry ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_patch AFTER INSERT ON patches BEGIN
INSERT INTO projection_dirty SELECT a,conversation FROM entries WHERE a=new.a AND id=new.entry ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_op AFTER UPDATE OF state ON ops BEGIN
INSERT INTO projection_dirty VALUES(new.a,new.conversation) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER dirty_role AFTER UPDATE OF role ON collections WHEN new.role IS NOT old.role BEGIN
INSERT INTO projection_dirty SELECT a,id FROM conversations WHERE a=new.a ON CONFLICT DO NOTHING;
END;
INSERT INTO projection_dirty SELECT a,id FROM conversations;
)sql";

constexpr std::string_view kRetally[] = {
    "UPDATE projection_zone SET offset_ms=?1",
    "DELETE FROM scope_tally",
    "INSERT INTO scope_tally SELECT scope,a,kind,team,invite,u,date-(((date+?1)%86400000+86400000)"
    "%86400000) day,count(*) FROM scope_slot GROUP BY scope,a,kind,team,invite,u,day",
};

constexpr std::string_view kRevisionAndFresh = R"sql(
CREATE TABLE IF NOT EXISTS projection_rev(value INTEGER NOT NULL);
INSERT INTO projection_rev SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM projection_rev);
CREATE TABLE IF NOT EXISTS current_scope(scope TEXT);
CREATE TABLE IF NOT EXISTS fresh_old(a TEXT,id TEXT,u INTEGER,PRIMARY KEY(a,id)) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS remember_fresh BEFORE DELETE ON main.scope_slot WHEN old.scope IN (SELECT scope FROM current_scope) BEGIN
INSERT INTO fresh_old VALUES(old.a,old.id,old.u) ON CONFLICT DO NOTHING;
END;
)sql";

constexpr std::string_view kVersionAndFiling = R"sql(
CREATE TABLE IF NOT EXISTS projection_schema(v INTEGER NOT NULL);
INSERT INTO projection_schema SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM projection_schema);
CREATE TABLE IF NOT EXISTS filing(a TEXT,id TEXT,bundle TEXT NOT NULL,basis TEXT NOT NULL,PRIMARY KEY(a,id),FOREIGN KEY(a,id) REFERENCES conversations(a,id) ON DELETE CASCADE) WITHOUT ROWID;
)sql";

constexpr std::string_view kDraftConversations =
    "SELECT DISTINCT e.a,e.conversation FROM collections b CROSS JOIN memberships m ON "
    "(m.a,m.box)=(b.a,b.id) CROSS JOIN entries e ON (e.a,e.id)=(m.a,m.entry) WHERE "
    "b.role='drafts'";

constexpr std::string_view kGoneAndInbox =
    "INSERT INTO projection_dirty SELECT e.a,e.conversation FROM collections b CROSS JOIN "
    "memberships m ON (m.a,m.box)=(b.a,b.id) CROSS JOIN entries e ON (e.a,e.id)=(m.a,m.entry) "
    "WHERE b.role IN ('junk','trash') AND EXISTS(SELECT 1 FROM memberships n CROSS JOIN "
    "collections i ON (i.a,i.id)=(n.a,n.box) WHERE (n.a,n.entry)=(m.a,m.entry) AND "
    "i.role='inbox') ON CONFLICT DO NOTHING";

constexpr std::string_view kGoneAndElsewhere =
    "INSERT INTO projection_dirty SELECT e.a,e.conversation FROM collections b CROSS JOIN "
    "memberships m ON (m.a,m.box)=(b.a,b.id) CROSS JOIN entries e ON (e.a,e.id)=(m.a,m.entry) "
    "WHERE b.role IN ('junk','trash') AND EXISTS(SELECT 1 FROM memberships n CROSS JOIN "
    "collections i ON (i.a,i.id)=(n.a,n.box) WHERE (n.a,n.entry)=(m.a,m.entry) AND i.role NOT "
    "IN ('junk','trash')) ON CONFLICT DO NOTHING";

// The conversations' integer keys, which the search's walks join on
// instead of the account and conversation texts. `thread_key` numbers each
// (account, conversation) when the conversation is made, which is before any
// of its messages (the foreign key holds that) or slots (published from the
// conversations): a number never given to another pair, kept when the
// conversation goes (its rows are never deleted), so that every row keyed by
// it stays right. `entry_thread` is each message's number by its row, and
// `slot_thread` the slots of the live scope, which the search lists, by
// number, and in the listing's order by their index. Triggers keep them with the rows they follow, whichever writer
// writes those.
constexpr std::string_view kThreadKeys = R"sql(
CREATE TABLE thread_key(n INTEGER PRIMARY KEY,a TEXT NOT NULL,id TEXT NOT NULL,UNIQUE(a,id));
CREATE TABLE entry_thread(row_id INTEGER PRIMARY KEY,n INTEGER NOT NULL);
CREATE TABLE slot_thread(n INTEGER NOT NULL,scope TEXT NOT NULL,a TEXT NOT NULL,id TEXT NOT NULL,date INTEGER,PRIMARY KEY(n,scope)) WITHOUT ROWID;
INSERT OR IGNORE INTO thread_key(a,id) SELECT a,id FROM conversations ORDER BY last_ms,a,id;
INSERT OR IGNORE INTO thread_key(a,id) SELECT a,conversation FROM entries;
INSERT OR IGNORE INTO thread_key(a,id) SELECT a,id FROM scope_slot;
INSERT INTO entry_thread SELECT e.row_id,k.n FROM entries e CROSS JOIN thread_key k ON (k.a,k.id)=(e.a,e.conversation);
INSERT INTO slot_thread SELECT k.n,s.scope,s.a,s.id,s.date FROM scope_slot s CROSS JOIN thread_key k ON (k.a,k.id)=(s.a,s.id) WHERE s.scope='@live';
CREATE INDEX entry_thread_n ON entry_thread(n);
CREATE INDEX slot_thread_date ON slot_thread(scope,date DESC,a,id,n);
CREATE TRIGGER thread_key_i AFTER INSERT ON conversations BEGIN
INSERT OR IGNORE INTO thread_key(a,id) VALUES(new.a,new.id);
END;
CREATE TRIGGER entry_thread_i AFTER INSERT ON entries BEGIN
INSERT OR REPLACE INTO entry_thread SELECT new.row_id,n FROM thread_key WHERE a=new.a AND id=new.conversation;
END;
CREATE TRIGGER entry_thread_u AFTER UPDATE OF row_id,a,conversation ON entries BEGIN
DELETE FROM entry_thread WHERE row_id=old.row_id;
INSERT OR IGNORE INTO thread_key(a,id) VALUES(new.a,new.conversation);
INSERT OR REPLACE INTO entry_thread SELECT new.row_id,n FROM thread_key WHERE a=new.a AND id=new.conversation;
END;
CREATE TRIGGER entry_thread_d AFTER DELETE ON entries BEGIN
DELETE FROM entry_thread WHERE row_id=old.row_id;
END;
CREATE TRIGGER slot_thread_i AFTER INSERT ON scope_slot WHEN new.scope='@live' BEGIN
INSERT OR REPLACE INTO slot_thread SELECT n,new.scope,new.a,new.id,new.date FROM thread_key WHERE a=new.a AND id=new.id;
END;
CREATE TRIGGER slot_thread_u AFTER UPDATE OF date ON scope_slot WHEN new.scope='@live' AND new.date IS NOT old.date BEGIN
UPDATE slot_thread SET date=new.date WHERE n=(SELECT n FROM thread_key WHERE a=new.a AND id=new.id) AND scope=new.scope;
END;
CREATE TRIGGER slot_thread_k AFTER UPDATE OF scope,a,id ON scope_slot WHEN old.scope='@live' OR new.scope='@live' BEGIN
DELETE FROM slot_thread WHERE n=(SELECT n FROM thread_key WHERE a=old.a AND id=old.id) AND scope=old.scope;
INSERT OR IGNORE INTO thread_key(a,id) VALUES(new.a,new.id);
INSERT OR REPLACE INTO slot_thread SELECT n,new.scope,new.a,new.id,new.date FROM thread_key WHERE a=new.a AND id=new.id AND new.scope='@live';
END;
CREATE TRIGGER slot_thread_d AFTER DELETE ON scope_slot WHEN old.scope='@live' BEGIN
DELETE FROM slot_thread WHERE n=(SELECT n FROM thread_key WHERE a=old.a AND id=old.id) AND scope=old.scope;
END;
)sql";

// Made over the rows a profile holds by then, in one transaction: once, and
// again whole when the slot table was made anew without its triggers.
Result<void> add_thread_keys(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto made, conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE "
                                                   "type='trigger' AND name='slot_thread_d')"));
  if (made) return {};
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY(conn.batch("DROP TRIGGER IF EXISTS thread_key_i;DROP TRIGGER IF EXISTS entry_thread_i;"
                       "DROP TRIGGER IF EXISTS entry_thread_u;DROP TRIGGER IF EXISTS entry_thread_d;"
                       "DROP TRIGGER IF EXISTS slot_thread_i;"
                       "DROP TRIGGER IF EXISTS slot_thread_u;DROP TRIGGER IF EXISTS slot_thread_k;"
                       "DROP TABLE IF EXISTS slot_thread;"
                       "DROP TABLE IF EXISTS entry_thread;DROP TABLE IF EXISTS thread_key;"));
  ORVEL_TRY(conn.batch(kThreadKeys));
  return tx.commit();
}

// Every conversation is projected again.
Result<void> upgrade_to_3(Connection& conn) {
  return done(conn.execute(
      "INSERT INTO projection_dirty SELECT a,id FROM conversations WHERE true ON CONFLICT DO "
      "NOTHING"));
}

// Conversations holding drafts get their dates recomputed (drafts no longer
// date a conversation that has mail), and messages both gone and in an inbox
// are projected again.
Result<void> upgrade_to_4(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto read, (conn.query_rows<std::string, std::string>(kDraftConversations)));
  std::vector<std::tuple<std::string, std::string>> groups = std::move(read);
  for (const auto& [a, id] : groups) {
    ORVEL_TRY(imap::refresh_group(conn, a, id));
    ORVEL_TRY(
        conn.execute("INSERT INTO projection_dirty VALUES(?1,?2) ON CONFLICT DO NOTHING", a, id));
  }
  return done(conn.execute(kGoneAndInbox));
}

// Messages in junk or trash and anywhere else are projected again.
Result<void> upgrade_to_5(Connection& conn) { return done(conn.execute(kGoneAndElsewhere)); }

// A profile made before the slot table was keyed by conversation still has
// the slots keyed by scope and an index by conversation beside them. The
// rows are moved over as they stand: the slots, tallies, change log and
// revision stay what they were, so nothing is published again. The triggers
// go with the old table; remember_fresh is made again by the enable.
Result<void> rekey_slots(Connection& conn) {
  ORVEL_TRY_ASSIGN(
      auto old_key,
      conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name='slot_entity')"));
  if (!old_key) return {};
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
  ORVEL_TRY(conn.batch(
      "DROP TABLE IF EXISTS temp.slot_move;"
      "CREATE TEMP TABLE slot_move AS SELECT scope,a,id,kind,team,invite,u,f,date FROM main.scope_slot;"
      "DROP TABLE main.scope_slot;"));
  ORVEL_TRY(conn.batch(kSlotTable));
  ORVEL_TRY(conn.batch("INSERT INTO main.scope_slot SELECT * FROM temp.slot_move ORDER BY a,id,scope;"
                       "DROP TABLE temp.slot_move;"));
  ORVEL_TRY(conn.batch(kSlotTriggers));
  return tx.commit();
}

}  // namespace

Result<void> Store::enable_projection(std::int32_t offset_s) {
  Connection& conn = conn_;
  ORVEL_TRY(conn.execute(kImapSnippet));

  ORVEL_TRY_ASSIGN(
      auto exists,
      conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='scope_slot')"));
  if (!exists) {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
    ORVEL_TRY(conn.batch(kDirtySet));
    ORVEL_TRY(conn.batch(kSlotTable));
    ORVEL_TRY(conn.batch(kReadModel));
    ORVEL_TRY(conn.batch(kSlotTriggers));
    ORVEL_TRY(conn.batch(kDirtyTriggers));
    ORVEL_TRY(tx.commit());
  } else {
    ORVEL_TRY(rekey_slots(conn));
    ORVEL_TRY(projection::rekey_change_log(conn));
  }
  ORVEL_TRY(add_thread_keys(conn));

  const std::int64_t offset_ms = static_cast<std::int64_t>(offset_s) * 1000;
  ORVEL_TRY_ASSIGN(auto stored,
                   conn.query_one<std::int64_t>("SELECT offset_ms FROM projection_zone"));
  if (stored != offset_ms) {
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
    ORVEL_TRY(conn.execute(kRetally[0], offset_ms));
    ORVEL_TRY(conn.execute(kRetally[1]));
    ORVEL_TRY(conn.execute(kRetally[2], offset_ms));
    ORVEL_TRY(tx.commit());
  }

  ORVEL_TRY(conn.batch(kRevisionAndFresh));
  ORVEL_TRY(conn.batch(kVersionAndFiling));

  struct Upgrade {
    std::int64_t bound;  // runs while v is at most this
    Result<void> (*step)(Connection&);
  };
  constexpr Upgrade upgrades[] = {{2, upgrade_to_3}, {3, upgrade_to_4}, {4, upgrade_to_5}};
  for (const auto& u : upgrades) {
    ORVEL_TRY_ASSIGN(auto v, conn.query_one<std::int64_t>("SELECT v FROM projection_schema"));
    if (v > u.bound) continue;
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn));
    ORVEL_TRY(u.step(conn));
    ORVEL_TRY(conn.execute("UPDATE projection_schema SET v=?1", u.bound + 1));
    ORVEL_TRY(tx.commit());
  }

  // A page of new mail writes its slots, their indexes, tallies and change
  // rows across many database pages; SQLite's default 2 MiB page cache then
  // spills them to the log in the middle of the transaction and reads them
  // back. A page of 32 messages dirties about 1 MiB (some 240 pages), one of
  // 64 about twice that: 3 MiB holds either whole. A larger cache only
  // keeps more of a growing profile resident (a first sync of a large
  // mailbox fills it whole) without writing any less.
  ORVEL_TRY(conn.batch("PRAGMA cache_size=-3072"));
  // A publish runs some twenty statements, besides those of the writer that
  // calls it; a smaller statement cache prepares them all again every time.
  conn.set_cache_capacity(std::max<std::size_t>(conn.cache_capacity(), kPublishStatements));
  projection_ = true;
  ORVEL_TRY(read_model().reset_fresh(std::nullopt));
  return read_model().refresh_projection();
}

}  // namespace orvel_store
