#pragma once

// Records of mailboxes, accounts' identities and write rights, repair reports,
// snoozes, unreadable entries, server write jobs and draft rows.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/kept_json.hpp"
#include "orvel_source/account_records.hpp"

namespace orvel_api::mail {

using orvel_domain::statics::Kept;

// Items counted and how many of them are unread; what the items are is the
// carrier's business.
struct Count {
  uint64_t total = 0;
  uint64_t unread = 0;
  bool operator==(const Count&) const = default;
};
ORVEL_RECORD(Count, total, unread)

// How far the download of a mailbox's older mail has come.
enum class BoxBackfill : uint8_t { Complete, Pending, Unknown };
BOOST_DESCRIBE_ENUM(BoxBackfill, Complete, Pending, Unknown)

// One mailbox or label of an account, or a unified mailbox (account empty).
struct BoxInfo {
  std::string account;
  std::string id;
  std::string name;
  std::string role;  // "inbox", "archive", ..., "custom"
  Count count;       // conversations in the local store
  std::optional<std::string> parent;
  std::string leaf;
  uint64_t depth = 0;  // ancestors, at most 65
  bool hidden = false;
  BoxBackfill backfill = BoxBackfill::Unknown;
  bool assigned = false;  // the person set the role
  std::optional<std::string> suggested_role;
  std::optional<std::pair<std::string, std::string>> color;  // background, text
  std::optional<Count> provider;                             // as the provider reports
  std::optional<Kept> provider_unit;  // "messages", "conversations" or "mixed"
  // The array form may leave the last value off.
  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"provider_unit", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const BoxInfo&) const = default;
};
ORVEL_RECORD(BoxInfo, account, id, name, role, count, parent, leaf, depth, hidden, backfill, assigned,
             suggested_role, color, provider, provider_unit)

// An account's identity and description.
struct AccountInfo {
  std::string id;
  std::string name;
  std::string kind;   // "google", "imap" or "synthetic"
  std::string owner;  // sender name of mail sent from it
  std::optional<std::string> address;
  float hue = 0;
  std::string filing;  // "labels", "folders" or "none"
  bool operator==(const AccountInfo&) const = default;
};
ORVEL_RECORD(AccountInfo, id, name, kind, owner, address, hue, filing)

// Which changes an account allows to be written to its provider.
struct WriteRights {
  bool read = false;
  bool star = false;
  std::vector<orvel_source::WritableFolder> flag_folders;  // ascending by id
  std::optional<std::string> archive;
  std::optional<std::string> trash;
  std::vector<std::string> labels;
  std::vector<std::string> folders;
  bool upgrade = false;  // wider access must be granted first
  std::optional<std::string> archive_from;
  bool operator==(const WriteRights&) const = default;
};
ORVEL_RECORD(WriteRights, read, star, flag_folders, archive, trash, labels, folders, upgrade,
             archive_from)

// What a repair of the profile database did.
struct Repair {
  int64_t at_ms = 0;
  std::string kind;  // "indexes", "rebuilt", or empty in the placeholder report
  std::vector<std::tuple<std::string, std::string, uint64_t>> tables;  // table, class, rows
  std::optional<std::string> kept;  // file name the damaged database was set aside under
  bool resync = false;
  bool precious_lost = false;
  bool operator==(const Repair&) const = default;
};
ORVEL_RECORD(Repair, at_ms, kind, tables, kept, resync, precious_lost)

// A snoozed conversation.
struct Snooze {
  std::string a;
  std::string conversation;
  int64_t until_ms = 0;
  int64_t at_ms = 0;
  std::string label;  // the mailbox it waits in
  std::string state;  // "away" or "returned"
  std::optional<int64_t> returned_ms;
  bool operator==(const Snooze&) const = default;
};
ORVEL_RECORD(Snooze, a, conversation, until_ms, at_ms, label, state, returned_ms)

// A message entry waiting to be read again.
struct Problem {
  std::string a;
  std::string entry;
  std::string reason;
  int64_t tries = 0;
  std::optional<int64_t> next_ms;
  bool operator==(const Problem&) const = default;
};
ORVEL_RECORD(Problem, a, entry, reason, tries, next_ms)

// Why a server write job ended without its change.
enum class ActionFailure : uint8_t { ServerRejected, UndoConflict, StateConflict };
BOOST_DESCRIBE_ENUM(ActionFailure, ServerRejected, UndoConflict, StateConflict)

// One queued provider write. A patch is (field, before, desired).
struct Job {
  std::optional<ActionFailure> reason;
  std::optional<std::string> detail;
  int64_t id = 0;
  int64_t op = 0;
  std::string a;
  std::string entry;
  std::string thread;
  std::string verb;
  std::string dest;
  std::string state;
  std::optional<int64_t> inverse;
  std::optional<std::string> witness;
  bool undo_requested = false;
  std::vector<std::tuple<std::string, bool, bool>> patches;
  bool operator==(const Job&) const = default;
};
ORVEL_RECORD(Job, reason, detail, id, op, a, entry, thread, verb, dest, state, inverse, witness,
             undo_requested, patches)

// One row of the drafts list: a local draft or a server draft.
struct DraftRow {
  bool on_server = false;
  std::string account;
  std::string id;
  bool local = false;
  int64_t revision = 0;
  std::optional<std::string> conversation;
  std::vector<std::string> to;
  std::string subject;
  std::string preview;
  int64_t date = 0;
  bool operator==(const DraftRow&) const = default;
};
ORVEL_RECORD(DraftRow, on_server, account, id, local, revision, conversation, to, subject, preview,
             date)

}  // namespace orvel_api::mail
