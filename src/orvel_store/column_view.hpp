#pragma once

// A text column of the current row as a view of SQLite's own bytes, for the
// hot reads that would otherwise copy every value into a string.

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store {

// Column `i` of the row `st` stands on as text (a number as SQLite writes it,
// NULL as empty); valid until the statement steps, resets or is dropped.
inline std::string_view column_view(sqlite3_stmt* st, int i) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, i))};
}

// Column `i` of the row `st` stands on as a view of its text; a value of
// another storage class fails as Statement::column<std::string> does.
inline Result<std::string_view> text_view(const Statement& st, int i) {
  if (sqlite3_column_type(st.get(), i) != SQLITE_TEXT) {
    ORVEL_TRY(st.column<std::string>(i));
  }
  return column_view(st.get(), i);
}

// As text_view, with NULL as none.
inline Result<std::optional<std::string_view>> optional_text_view(const Statement& st, int i) {
  if (sqlite3_column_type(st.get(), i) == SQLITE_NULL) return std::optional<std::string_view>{};
  ORVEL_TRY_ASSIGN(auto v, text_view(st, i));
  return std::optional<std::string_view>{v};
}

}  // namespace orvel_store
