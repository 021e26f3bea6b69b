// Table set-up of the full-text search index and its queue; run at the
// engine's start.
//
// The index keeps the texts it was given in mail_fts_text, its external
// content: removing one message's words needs exactly the texts it was fed,
// and the contentless form can drop single rows only on SQLite 3.43 and later.
// Whoever changes mail_fts_text changes mail_fts with it, in the same
// transaction: the indexer writes both directly (see index_dirty), and the
// removal of a message does it in its trigger.

#include <string>

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

// The version of the index's form; any other recorded version rebuilds the
// index and queues every message again.
constexpr std::int64_t kSearchVersion = 4;

constexpr std::string_view kIndexTables = R"(
CREATE TABLE IF NOT EXISTS mail_fts_text(row INTEGER PRIMARY KEY,sender TEXT NOT NULL,recipients TEXT NOT NULL,subject TEXT NOT NULL,body TEXT NOT NULL);
DROP TRIGGER IF EXISTS mail_fts_text_i;
DROP TRIGGER IF EXISTS mail_fts_text_d;
DROP TRIGGER IF EXISTS mail_fts_text_u;
CREATE VIRTUAL TABLE IF NOT EXISTS mail_fts USING fts5(sender,recipients,subject,body,content='mail_fts_text',content_rowid='row',tokenize='unicode61 remove_diacritics 2',prefix='1 2 3');
)";

// A message is queued when it arrives and whenever a text the index takes
// from it may have changed; a deleted message leaves the index and the queue.
// ON CONFLICT DO NOTHING, not OR IGNORE: a writer's own conflict handling (an
// upsert's update) replaces the OR clause of the statements its triggers run.
constexpr std::string_view kQueueTriggers = R"(
CREATE TABLE IF NOT EXISTS search_index(v INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS search_dirty(row INTEGER PRIMARY KEY);
CREATE TRIGGER IF NOT EXISTS search_entry_i AFTER INSERT ON entries BEGIN INSERT INTO search_dirty(row) VALUES(new.row_id) ON CONFLICT DO NOTHING; END;
CREATE TRIGGER IF NOT EXISTS search_entry_u AFTER UPDATE OF conversation,preview,author,endpoint ON entries BEGIN INSERT INTO search_dirty(row) VALUES(new.row_id) ON CONFLICT DO NOTHING; END;
CREATE TRIGGER IF NOT EXISTS search_part_u AFTER UPDATE OF readable ON parts BEGIN INSERT INTO search_dirty(row) SELECT row_id FROM entries WHERE a=new.a AND id=new.entry ON CONFLICT DO NOTHING; END;
)";

// The removal of a message from the index, as SQLite keeps its text in the
// schema. Its body changed between builds, so a stored text that differs is
// made again; one that matches is left alone, which writes nothing at start
// and keeps every other connection's copy of the schema valid.
constexpr std::string_view kEntryGone =
    "CREATE TRIGGER search_entry_d AFTER DELETE ON entries BEGIN INSERT INTO "
    "mail_fts(mail_fts,rowid,sender,recipients,subject,body) SELECT 'delete',row,sender,recipients,subject,body "
    "FROM mail_fts_text WHERE row=old.row_id; DELETE FROM mail_fts_text WHERE row=old.row_id; DELETE FROM "
    "search_dirty WHERE row=old.row_id; END";

Result<void> make_entry_gone(Connection& conn) {
  ORVEL_TRY_ASSIGN(auto current,
                   conn.query_one<bool>(
                       "SELECT (SELECT sql FROM sqlite_master WHERE type='trigger' AND name='search_entry_d') IS ?1",
                       kEntryGone));
  if (current) return {};
  ORVEL_TRY(conn.batch("DROP TRIGGER IF EXISTS search_entry_d;"));
  return done(conn.execute(kEntryGone));
}

constexpr std::string_view kComposedTriggers = R"(
CREATE TRIGGER IF NOT EXISTS search_composed_i AFTER INSERT ON compose_headers BEGIN INSERT INTO search_dirty(row) SELECT row_id FROM entries WHERE a=new.a AND id=new.entry ON CONFLICT DO NOTHING; END;
CREATE TRIGGER IF NOT EXISTS search_composed_u AFTER UPDATE OF subject ON compose_headers BEGIN INSERT INTO search_dirty(row) SELECT row_id FROM entries WHERE a=new.a AND id=new.entry ON CONFLICT DO NOTHING; END;
)";

}  // namespace

Result<void> schema::Steps::init_search() {
  ORVEL_TRY(conn_.batch("DROP TABLE IF EXISTS entry_fts;"));
  ORVEL_TRY_ASSIGN(auto recorded, conn_.has_object("search_index"));
  bool current = false;
  if (recorded) {
    ORVEL_TRY_ASSIGN(current, conn_.query_one<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM search_index WHERE v=?1)",
                                  kSearchVersion));
  }
  // An index without its stored texts (the contentless form of earlier
  // builds) cannot drop single rows: it is made anew.
  ORVEL_TRY_ASSIGN(auto has_texts, conn_.has_object("mail_fts_text"));
  const bool remake = !current || !has_texts;
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  if (remake) {
    ORVEL_TRY(conn_.batch("DROP TABLE IF EXISTS mail_fts;DROP TABLE IF EXISTS mail_fts_text;"));
  }
  ORVEL_TRY(conn_.batch(kIndexTables));
  ORVEL_TRY(conn_.batch(kQueueTriggers));
  ORVEL_TRY(make_entry_gone(conn_));
  ORVEL_TRY_ASSIGN(auto composed, conn_.has_object("compose_headers"));
  if (composed) ORVEL_TRY(conn_.batch(kComposedTriggers));
  if (remake) {
    ORVEL_TRY(conn_.batch("INSERT OR IGNORE INTO search_dirty(row) SELECT row_id FROM entries;"));
  }
  if (!current) {
    ORVEL_TRY(conn_.batch("DELETE FROM search_index;"));
    ORVEL_TRY(conn_.execute("INSERT INTO search_index(v) VALUES(?1)", kSearchVersion));
  }
  return tx.commit();
}

}  // namespace orvel_store
