#pragma once

// A text column of the current row as a view of SQLite's own bytes, for the
// hot reads that would otherwise copy every value into a string.

#include <sqlite3.h>

#include <cstddef>
#include <string_view>

namespace orvel_store {

// Column `i` of the row `st` stands on as text (a number as SQLite writes it,
// NULL as empty); valid until the statement steps, resets or is dropped.
inline std::string_view column_view(sqlite3_stmt* st, int i) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, i))};
}

}  // namespace orvel_store
