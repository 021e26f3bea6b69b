#pragma once

// Questions about a profile folder that never write to its database: what the
// next start will change in the schema, which accounts, Google OAuth clients
// and credential handles the profile refers to, which build opened the folder
// last and from where, whether the folder is a copy of another profile, and
// whether it is a test profile. The database is read through open_quiet, so
// no lock is taken and the answers may be asked while another process owns
// the profile. The only files written are the last-opened note and a
// throwaway profile in the system's temporary directory during `plan`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::plan {

// An account's row of google_adoption.
struct Adoption {
  std::string state;
  std::optional<std::string> reason;
  std::int64_t tries = 0;
  bool operator==(const Adoption&) const = default;
};
ORVEL_RECORD(Adoption, state, reason, tries)

// One Google account.
struct PlanGoogle {
  std::string account;  // the account id
  std::string name;
  std::string config_path;
  std::string credential;  // the handle of its stored grant
  std::optional<std::string> api_base;
  bool needs_auth = false;
  std::optional<Adoption> adoption;
  bool operator==(const PlanGoogle&) const = default;
};
ORVEL_RECORD(PlanGoogle, account, name, config_path, credential, api_base, needs_auth, adoption)

// One registered Google OAuth client.
struct PlanClient {
  std::string id;
  std::string name;
  std::string project;
  std::optional<std::string> client_id;  // none on profiles without the column
  std::string credential;
  bool operator==(const PlanClient&) const = default;
};
ORVEL_RECORD(PlanClient, id, name, project, client_id, credential)

// The inventory of a profile folder.
struct Plan {
  // Tables the next start creates, ascending by bytes, no duplicates.
  std::vector<std::string> tables_added;
  // (table, column) the next start adds to tables the profile has.
  std::vector<std::pair<std::string, std::string>> columns_added;
  // Retired full-text tables still present, in the profile's table order.
  std::vector<std::string> tables_dropped;
  std::vector<PlanGoogle> google;   // by account name
  std::vector<PlanClient> clients;  // by name
  // (account name, credential handle) of the IMAP accounts, by account name.
  std::vector<std::pair<std::string, std::string>> imap;
  // Handles of unfinished sign-ins, ascending.
  std::vector<std::string> unfinished;
  // The last-opened note, trimmed and cut to 400 characters.
  std::optional<std::string> last_opened_by;
  // None when the folder has no database file.
  std::optional<SchemaInfo> schema;
  bool test_profile = false;
  bool operator==(const Plan&) const = default;
};
ORVEL_RECORD(Plan, tables_added, columns_added, tables_dropped, google, clients, imap, unfinished,
             last_opened_by, schema, test_profile)

// The credential handles a profile refers to.
struct Handles {
  std::vector<std::string> referenced;  // named by the account and client tables
  std::vector<std::string> unfinished;  // reserved by sign-ins not yet finished
  bool operator==(const Handles&) const = default;
};
ORVEL_RECORD(Handles, referenced, unfinished)

// The whole inventory. Builds a fresh profile in the temporary directory to
// learn the current schema and removes it again, whatever happens.
Result<Plan> plan(const std::filesystem::path& profile);

// Replaces `profile`/last-opened with one line naming `identification`, this
// build's schema version, the time and the folder's canonical path.
orvel_core::Result<void, std::error_code> note_opened(const std::filesystem::path& profile,
                                                      std::string_view identification);

// The path the last-opened note records, decoded; none when the note cannot
// be read or names no path.
std::optional<std::filesystem::path> recorded_path(const std::filesystem::path& profile);

// The recorded path when the folder is a copy of the profile opened there
// (and not a test profile); none otherwise. Never fails.
std::optional<std::filesystem::path> copy_of(const std::filesystem::path& profile);

// Whether the profile is marked as a fixture profile; an error only when the
// database cannot be opened (a folder without one included).
Result<bool> is_test_profile(const std::filesystem::path& profile);

// The handles the credential tables name and those of unfinished sign-ins.
Result<Handles> credential_handles(const std::filesystem::path& profile);

// Whether `conn` has a table (virtual tables included) so named; false on failure.
bool has(Connection& conn, std::string_view table);
// Whether `table` has such a column; false on failure.
bool has_col(Connection& conn, std::string_view table, std::string_view column);
// Every table but SQLite's own, ascending.
Result<std::vector<std::string>> tables(Connection& conn);
// The table's columns in declaration order; empty for a missing table.
Result<std::vector<std::string>> columns(Connection& conn, std::string_view table);

}  // namespace orvel_store::plan
