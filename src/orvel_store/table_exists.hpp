#pragma once

// Whether the main database has a table (a virtual one too, but not a view
// or an index) so named, from the schema SQLite holds in memory: the same
// answer as looking a table's name up in sqlite_master, without reading that
// table's rows on paths that run for every stored message. SQLite checks its
// copy against the file when a statement reads the database, so a table
// another connection made or dropped is seen only after such a statement.

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store {

inline Result<bool> table_exists(Connection& conn, std::string_view name) {
  const std::string table(name);
  const int rc = sqlite3_table_column_metadata(conn.get(), "main", table.c_str(), nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;  // no such table
  return Err(Error::sql(conn.get(), rc));
}

}  // namespace orvel_store
