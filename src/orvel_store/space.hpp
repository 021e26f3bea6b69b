#pragma once

// Read-only questions about a profile's database (its schema facts, the
// schema report, the account count), the table catalogue that says what kind
// of data each known table holds, and the disk-space probe. The questions open
// orvel.sqlite with open_quiet, so they take no lock and may run while another
// process owns the profile. The space upkeep of an open store (free_space,
// compact, checkpoint) is the health role's (health/checkup.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

// What a damaged table costs: Derived is rebuilt from other tables, Mail comes
// back with a resync, State is learnt again, Precious is the person's own.
enum class TableKind { Derived, Mail, State, Precious };
BOOST_DESCRIBE_ENUM(TableKind, Derived, Mail, State, Precious)

}  // namespace orvel_store

template <>
inline constexpr std::array<std::string_view, 4>
    orvel_core::json::enum_texts<orvel_store::TableKind> = {"derived", "mail", "state",
                                                            "precious"};

namespace orvel_store {

// The word a kind is printed as; "unknown" for a table without a kind.
std::string_view kind_word(std::optional<TableKind> kind) noexcept;

// Every known table with its kind; no name twice.
std::span<const std::pair<std::string_view, TableKind>> table_catalogue() noexcept;

// The kind of `name`: from the catalogue, else Derived for the companion
// tables of full-text indexes (mail_fts_*, entry_fts, entry_fts_*).
std::optional<TableKind> table_kind(std::string_view name) noexcept;

// A profile's schema version and the oldest version that may read it.
struct SchemaInfo {
  std::int32_t user_version = 0;
  std::optional<std::int32_t> min_reader;
  bool operator==(const SchemaInfo&) const = default;
};
ORVEL_RECORD(SchemaInfo, user_version, min_reader)

// One table of the schema report; rows is -1 when it was not counted.
struct TableRow {
  std::string name;
  std::optional<TableKind> kind;
  std::int64_t rows = -1;
  bool operator==(const TableRow&) const = default;
};
ORVEL_RECORD(TableRow, name, kind, rows)

struct SchemaReport {
  std::int32_t user_version = 0;
  std::optional<std::int32_t> min_reader;
  std::vector<TableRow> tables;  // ascending by name
  bool operator==(const SchemaReport&) const = default;
};
ORVEL_RECORD(SchemaReport, user_version, min_reader, tables)

// Bytes on the free list and bytes of all pages of the main database file.
struct FreeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const FreeSpace&) const = default;
};
ORVEL_RECORD(FreeSpace, free_bytes, total_bytes)

// The three numbers of PRAGMA wal_checkpoint: busy is 1 when other
// connections kept the checkpoint from finishing.
struct Checkpointed {
  std::int64_t busy = 0;
  std::int64_t log = 0;
  std::int64_t checkpointed = 0;
  bool operator==(const Checkpointed&) const = default;
};
ORVEL_RECORD(Checkpointed, busy, log, checkpointed)

// The profile's schema facts; none when the folder has no database file.
Result<std::optional<SchemaInfo>> schema_info(const std::filesystem::path& profile);

// Every table with its kind and row count; none without a database file. A
// table that cannot be counted gets -1 and the report still succeeds.
Result<std::optional<SchemaReport>> schema_report(const std::filesystem::path& profile);

// Google plus IMAP accounts; 0 without a database file.
Result<std::int64_t> account_count(const std::filesystem::path& profile);

// Writes and flushes 1 MiB to `profile`/.space-probe and removes it again:
// false only when the disk is full. Never fails.
bool space_probe(const std::filesystem::path& profile);

}  // namespace orvel_store
