#pragma once

// Judging a profile database and bringing a damaged one back: SQLite's own
// checks (quick_check, integrity_check, foreign_key_check) and reading every
// stored value; the markers that carry checks and repairs across runs; the
// table copy that gets out every row still readable; and the repair, which
// first tries REINDEX and otherwise rebuilds the file beside the old one,
// keeps the damaged file aside and reports by table kind what was lost.
//
// Functions taking a Connection use it as given and must not run alongside
// other work on it; those taking a profile folder open their own connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::salvage {

using orvel_api::mail::Repair;

// The full report of health().
struct Health {
  // Rows of integrity_check(20); a sound database gives the one text "ok".
  std::vector<std::string> integrity;
  // Tables that cannot be read through, in table order, with their kinds.
  std::vector<std::pair<std::string, std::optional<TableKind>>> unreadable;
  // Rows of foreign_key_check; all bits set when the check cannot run.
  std::uint64_t foreign_key_violations = 0;

  bool ok() const;
  bool operator==(const Health&) const = default;
};
ORVEL_RECORD(Health, integrity, unreadable, foreign_key_violations)

// One table copied by copy(): rows put into the new table, and whether the
// old table was walked to its end without a row lost to a read failure.
struct Copied {
  std::uint64_t rows = 0;
  bool complete = false;
  bool operator==(const Copied&) const = default;
};
ORVEL_RECORD(Copied, rows, complete)

// ---- checks ----

// PRAGMA quick_check(1) answered "ok"; any failure is false.
bool quick_ok(Connection& conn);
// quick_ok on a fresh read-only connection; true when the file does not open.
bool whole_ok(const std::filesystem::path& dir);
// The quick check of one table; damage (corrupt, not a database) is false.
Result<bool> check_table(const std::filesystem::path& dir, std::string_view table);
// Integrity, unreadable tables and foreign-key violations.
Result<Health> health(const std::filesystem::path& dir);
// The tables the integrity check blames, once each, by first root page.
// Where the messages name no b-tree, or the whole check cannot run, each
// table's own quick check decides; problems only in its indexes blame nothing.
std::vector<std::string> damaged_tables(Connection& conn);

// ---- markers ----

// Whether the next writable open must check: a non-empty write-ahead log,
// or check-on-open present.
bool check_due(const std::filesystem::path& dir);
// Leaves repair-failed naming the failure: "check", "sqlite" or "io".
void mark_failed(const std::filesystem::path& dir, const Error& error);
// The word left by mark_failed, trimmed and at most 16 characters.
std::optional<std::string> failed(const std::filesystem::path& dir);

// ---- building blocks ----

// (name, CREATE statement) of every ordinary table, in schema order: no
// virtual table, none of the shadow tables their modules keep (an ordinary
// table named like one stays), none of SQLite's own.
Result<std::vector<std::pair<std::string, std::string>>> tables(Connection& conn);
// Reads every value of every row of `table`; the number of rows.
Result<std::uint64_t> scan(Connection& conn, std::string_view table);
// `name` as one SQL identifier.
std::string quote(std::string_view name);

// ---- copying tables (the rebuild's connection: new database main, old d) ----

// Copies `table` from d into main as far as it can be read. One bulk
// statement first; otherwise by row-id ranges, a failed one split at the row
// ids known to exist in it (from the indexes and from reading the table up
// to its unreadable pages), or, without row ids, by walking the key order
// from both ends and taking the keys in between from the table's indexes.
// Only rows d cannot give (or the new table refuses) are left out; a failure
// writing main, or a read that fails for a passing reason (memory, a lock),
// is the error, since the rows it would cost are still stored.
Result<Copied> copy(Connection& conn, std::string_view table);
// Deletes rows whose foreign-key parent is gone, up to six passes; the
// parent tables met, in order of first meeting.
Result<std::vector<std::string>> drop_orphans(Connection& conn);

// ---- the repair ----

// Repairs `dir`/orvel.sqlite. The caller holds the owner lock and has no
// connection of its own open on the file.
Result<Repair> repair(const std::filesystem::path& dir);

namespace detail {
// A small marker file as UTF-8 text, trimmed of white space at both ends and
// cut to `max_chars` characters; none when missing or not UTF-8.
std::optional<std::string> read_note(const std::filesystem::path& file, std::size_t max_chars);
// Column 0 of every row of `sql` as text; the first failure ends it.
Result<std::vector<std::string>> texts(Connection& conn, const std::string& sql);
// The root page numbers named after "Tree " in integrity messages.
std::set<std::int64_t> root_pages(const std::vector<std::string>& messages);
// The page numbers named after "page " or "Page " in integrity messages.
std::set<std::int64_t> page_numbers(const std::vector<std::string>& messages);
// Stage A of a writable open: checks a database in doubt and repairs it when
// needed; the report to record, if any. Removes repair-failed.
Result<std::optional<Repair>> check_before_open(const std::filesystem::path& dir,
                                                std::optional<Repair> given);
// Stage B: records `report` in profile_repair.
Result<void> record_repair(Connection& conn, const Repair& report);
}  // namespace detail

}  // namespace orvel_store::salvage
