// Table set-up of the full-text search index and its queue; run at the
// engine's start.

#include <string>

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

// The version of the index's form; any other recorded version re-indexes
// every message.
constexpr std::int64_t kSearchVersion = 4;

std::string full_text_table() {
  std::string sql =
      "CREATE VIRTUAL TABLE IF NOT EXISTS mail_fts USING fts5(sender,recipients,subject,body,"
      "content='',tokenize='unicode61 remove_diacritics 2',prefix='1 2 3'";
  // Deleting single rows from a contentless index needs SQLite 3.43; older
  // libraries build the same index without it.
  if (sqlite3_libversion_number() >= 3043000) sql += ",contentless_delete=1";
  sql += ");";
  return sql;
}

}  // namespace

Result<void> Store::init_search() {
  std::string sql = "DROP TABLE IF EXISTS entry_fts;" + full_text_table() +
                    "CREATE TABLE IF NOT EXISTS search_index(v INTEGER NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS search_dirty(row INTEGER PRIMARY KEY);";
  ORVEL_TRY(conn_.batch(sql));

  ORVEL_TRY_ASSIGN(auto current,
                   conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM search_index WHERE v=?1)",
                                         kSearchVersion));
  if (current) return {};
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(
      conn_.batch("INSERT OR IGNORE INTO search_dirty(row) SELECT row_id FROM entries;"
                  "DELETE FROM search_index;"));
  ORVEL_TRY(conn_.execute("INSERT INTO search_index(v) VALUES(?1)", kSearchVersion));
  return tx.commit();
}

}  // namespace orvel_store
