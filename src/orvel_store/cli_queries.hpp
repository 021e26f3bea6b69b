#pragma once

// The records of the command line's store queries (queries::Queries::list,
// reader; queries/queries.hpp), which the searches' results share, and the
// reader of a conversation row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One part of a message as the reader of a conversation lists it.
struct BodyView {
  std::string id;
  std::string mime;
  std::optional<std::string> filename;
  std::size_t size = 0;
  std::optional<std::vector<std::uint8_t>> original;
  std::optional<std::string> readable;
  bool operator==(const BodyView&) const = default;
};

// One message of a conversation with its parts (at most 512, by part id).
struct ReaderEntry {
  std::string id;
  std::int64_t date_ms = 0;
  std::string author;
  std::string preview;
  std::vector<BodyView> parts;
  bool operator==(const ReaderEntry&) const = default;
};

// A Row from the four columns (a, id, last_ms, title) of the current row.
Result<Row> row(const Statement& st);

}  // namespace orvel_store::query
