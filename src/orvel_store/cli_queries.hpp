#pragma once

// The records of the command line's store queries (Store::stats, list) and
// the reader of a conversation row; the archive journal's operations are
// declared on Store.

#include <cstdint>
#include <string>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::query {

// One conversation of a list or search.
struct Row {
  std::string a;  // account id
  std::string id;
  std::int64_t last_ms = 0;
  std::string title;
  bool operator==(const Row&) const = default;
};
ORVEL_RECORD(Row, a, id, last_ms, title)

// A Row from the four columns (a, id, last_ms, title) of the current row.
Result<Row> row(const Statement& st);

}  // namespace orvel_store::query
