#pragma once

// Whether the main database has a table (or view) so named, from the schema
// SQLite holds in memory: the same answer as looking the name up in
// sqlite_master, without reading that table's rows on paths that run for
// every stored message.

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
