#pragma once

// The profile database: a profile folder holds orvel.sqlite (with its -wal and
// -shm companions) and owner.lock. A Store is one SQLite connection, the owner
// lock for the one writer of the profile, and the projection flag.
//
// Adding a store operation:
// - An operation that other components call belongs to its feature's role:
//   a class in the feature's folder (intake/, projection/, queries/, ...)
//   over the store's connection, reached through its accessor here
//   (store.intake(), store.queries(), ...) and living no longer than the
//   Store. Its records live in the role's header. Store itself keeps the
//   opening, the lock, snapshots and the few operations on the whole profile.
// - What a feature shares with other store files is a free function over
//   Connection& in the feature's namespace (imap::refresh_group, echo::...),
//   declared in the feature's own header; other components do not call it.
// - What works on a profile folder without an open Store (schema_info,
//   space_probe, salvage::failed ...) is a free function over the path.
// - Options are option structs with designated initializers, not booleans.
// - A failure that passes on unchanged is ORVEL_TRY / ORVEL_TRY_ASSIGN.
//
// A Store is used by one thread at a time; it may move between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sql.hpp"

// The triage roles over a store: snoozes, mutes, blocks and follow-ups
// (triage/triage.hpp), sender choices and the screener (triage/screener.hpp),
// the autopilot's rules and runs (triage/rules.hpp).
namespace orvel_store::triage {
class Triage;
class Screener;
class Rules;
}  // namespace orvel_store::triage

// The agent server's verdicts on new mail and its settings row (triage/verdicts.hpp).
namespace orvel_store::verdict {
class Verdicts;
}  // namespace orvel_store::verdict

namespace orvel_store {

// The reader's role over a store (reading/reader_reads.hpp).
namespace reading {
class ReaderReads;
}
// The intake role over a store (intake/intake.hpp).
namespace intake {
class Intake;
}
// The schema steps over a store (schema/schema_steps.hpp).
namespace schema {
class Steps;
}
// The health role over a store (health/checkup.hpp).
namespace health {
class Checkup;
}
// The mail facts role over a store (facts/mail_facts.hpp).
namespace facts {
class MailFacts;
}
// The queries' role over a store (queries/queries.hpp).
namespace queries {
class Queries;
}
// The read model's role over a store (projection/read_model.hpp).
namespace projection {
class ReadModel;
}
// The accounts role over a store (accounts/account_book.hpp).
namespace accounts {
class AccountBook;
}
// The search role over a store (search/searcher.hpp).
namespace search {
class Searcher;
}
// The knowledge role over a store (knowing/knowledge.hpp).
namespace knowing {
class Knowledge;
}
// The owner's upkeep role over a store (upkeep/owner_upkeep.hpp).
namespace upkeep {
class OwnerUpkeep;
}
// The replication role over a store (repl/replication.hpp).
namespace repl {
class Replication;
}

// The schema version this build writes, and the oldest that can read it.
inline constexpr std::int32_t kSchemaVersion = 25;
inline constexpr std::int32_t kMinReader = 24;

// The record that marks a demonstration profile: the synthetic sources are
// built from these four values.
struct Demo {
  std::uint32_t seed = 0;
  std::int64_t epoch_ms = 0;
  std::int32_t offset_s = 0;
  std::size_t scale = 1;
  bool operator==(const Demo&) const = default;
};
ORVEL_RECORD(Demo, seed, epoch_ms, offset_s, scale)

// Whether the profile holds the tables the store's roles read only where
// they exist, with the schema cookie they were read at.
struct SchemaFacts {
  std::int64_t cookie = -1;  // none read yet
  bool slot_change = false;
  bool snoozes = false;
  bool label_color = false;
  bool entry_problem = false;
  bool write_job = false;
  bool submission = false;
  bool sender_choice = false;
  bool scope_slot = false;
  bool mail_fts = false;
  bool send_as = false;
  bool compose_draft = false;
  bool draft_saved = false;
  bool draft_continues = false;
  bool attachment_cache = false;
  bool file_facts = false;
  bool part_size_estimate = false;
  bool mime_descriptor = false;
  bool unsubscribed = false;
  bool provider_count = false;
  bool mail_signals = false;
  bool markup_scan = false;
  bool mail_markup = false;
  bool mail_auth = false;
  bool server_attachment = false;
  bool imap_snippet = false;
  bool slot_thread = false;  // the live scope's slots by their conversations' integer keys
};

// An open owner.lock holding the exclusive flock; closing releases it.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// The write-back's role over a store (writeback/write_back.hpp).
namespace writeback {
class WriteBack;
}
// The sending role over a store (sending/outbox.hpp).
namespace sending {
class Outbox;
}

class Store {
 public:
  Store(Store&&) noexcept = default;
  // Closes this store's database before releasing its lock.
  Store& operator=(Store&& other) noexcept;

  // Opens the profile in `dir`; a writable open takes owner.lock first and
  // brings the schema up to date. "profile not initialized" when orvel.sqlite
  // is not a regular file (nothing is touched then).
  static Result<Store> open(const std::filesystem::path& dir, bool writable);
  // The common opening road. Owns `lock` and `repair`: on failure the lock is
  // released and the report dropped.
  static Result<Store> open_with(const std::filesystem::path& dir, bool writable,
                                 std::optional<LockFile> lock,
                                 std::optional<orvel_api::mail::Repair> repair);
  // Makes the folder, takes the lock and creates orvel.sqlite at the current
  // schema version; the result is the writable store holding the lock.
  static Result<Store> create(const std::filesystem::path& dir, std::optional<Demo> demo,
                              bool fixture);
  // The engine's start: open(dir, true), or create(dir, none, false) when the
  // folder holds no orvel.sqlite. A whole rebuilt database that an
  // interrupted repair left under its other name is put back first; a folder
  // with only a repair's other files is refused, never made a new profile.
  static Result<Store> open_or_create(const std::filesystem::path& dir);

  Connection& connection() noexcept { return conn_; }
  bool writable() const noexcept { return writable_; }
  bool holds_lock() const noexcept { return lock_.has_value(); }
  bool projection() const noexcept { return projection_; }
  // Whether a writable open or create left the profile folder open to group
  // or others: it holds files that are not the profile's, or its mode could
  // not be changed.
  bool folder_open_to_others() const noexcept { return folder_open_; }

  // ---- the demonstration record ----
  // The profile's demo row; the no-row error when it has none.
  Result<Demo> demo();
  // Inserts the demo row with scale 1 unless the profile has one.
  Result<void> ensure_demo(std::uint32_t seed, std::int64_t epoch_ms, std::int32_t offset_s);
  // Whether the five synthetic accounts finished seeding (stream at its end and
  // sync time recorded) and nothing is queued. Needs init_credentials.
  Result<bool> demo_complete();
  // Raises the account's last sync time to `at_ms`; never lowers it.
  Result<void> record_sync_time(std::string_view account, std::int64_t at_ms);

  // ---- the write-back (writeback/write_back.hpp) ----
  // Write groups, receipts and undo, labels, local edits, the claims and
  // outcomes of queued writes and write rights; valid while this store lives.
  writeback::WriteBack write_back();

  // ---- queries (queries/queries.hpp; queries/*.cpp) ----
  // The command line's queries and archive journal, and the query threads'
  // reads and drafts list; valid while this store lives.
  queries::Queries queries();

  // ---- the schema steps (schema/schema_steps.hpp) ----
  // The table set-up of every writable open and of the engine's start, and the
  // credential reservations, over this store's connection; valid while it lives.
  schema::Steps schema_steps();

  // ---- the store's health (health/checkup.hpp) ----
  // Space upkeep, scrub, repair reports, the credential sweep, message repair
  // and unreadable messages over this store's connection; valid while it lives.
  health::Checkup checkup();

  // ---- the accounts (accounts/account_book.hpp) ----
  // The stored accounts with their settings, clients, registrations and checks
  // over this store's connection; valid while this store lives.
  accounts::AccountBook account_book();

  // ---- profile identity ----
  // The profile's permanent identity; none before init_profile_id ran.
  Result<std::optional<std::string>> profile_id();

  // ---- taking in mail (intake/intake.hpp) ----
  // Pages and changes, checkpoints, discoveries, the body and attachment caches,
  // the Gmail attachment scan and IMAP previews; valid while this store lives.
  intake::Intake intake();

  // ---- repair of a profile in use (salvage.hpp) ----
  // Repairs the database under this writable store and reopens it; on
  // failure the store is left with an in-memory connection and no lock.
  Result<orvel_api::mail::Repair> repair_in_place(const std::filesystem::path& dir);

  // ---- sending (sending/outbox.hpp) ----
  // Send checks, compose drafts and their server copies, submissions, timed
  // sends and deliveries, held sends; valid while this store lives.
  sending::Outbox outbox();

  // ---- mail facts (facts/mail_facts.hpp; facts/*.cpp) ----
  // The impostor check's facts, the new-mail feed, image permissions, unsubscribe
  // facts, invitation answers and keyed requests; valid while this store lives.
  facts::MailFacts mail_facts();

  // ---- the owner's upkeep (upkeep/owner_upkeep.hpp; upkeep/*.cpp) ----
  // The owner's services, its timers and quit and the sync outcomes it records
  // over this store's connection; valid while this store lives.
  upkeep::OwnerUpkeep owner_upkeep();

  // ---- search (search/searcher.hpp; search/*.cpp) ----
  // The searches, the index's vocabulary, the file finder and the people
  // search over this store's connection; valid while this store lives.
  search::Searcher searcher();

  // ---- the knowledge role (knowing/knowledge.hpp; knowing/*.cpp) ----
  // The writing context, style examples and the rows of the briefing and of
  // questions over this store's connection; valid while this store lives.
  knowing::Knowledge knowledge();

  // ---- read model (projection/read_model.hpp; projection/projection_schema.cpp) ----
  // The read model and the list reads over this store's connection; valid
  // while this store lives.
  projection::ReadModel read_model();
  // Which of the tables read only where they exist the profile holds, read
  // again only after the schema changed; valid until the next call.
  Result<const SchemaFacts*> schema_facts();
  // Creates or upgrades the read model for the zone offset `offset_s`,
  // re-tallies the days when the offset changed, sets the projection flag,
  // clears the fresh set and publishes what is dirty. Writable store only.
  Result<void> enable_projection(std::int32_t offset_s);
  // Calls `reader(store, revision)` inside one read transaction, so that the
  // revision and everything the reader reads belong to one committed state.
  // The reader returns a Result whose error is a Fault or is constructible
  // from a store error; a failed begin, revision read or commit is converted.
  template <class F>
  auto snapshot(F&& reader) -> std::invoke_result_t<F&, Store&, std::uint64_t> {
    using R = std::invoke_result_t<F&, Store&, std::uint64_t>;
    using E = std::remove_cvref_t<decltype(std::declval<R&>().error())>;
    auto convert = [](Error e) -> E {
      if constexpr (std::is_constructible_v<E, Error>) return E(std::move(e));
      else return to_fault(e);
    };
    auto tx = Transaction::begin(conn_);
    if (!tx) return Err(convert(std::move(tx).error()));
    auto rev = revision();
    if (!rev) return Err(convert(std::move(rev).error()));
    R out = reader(*this, *rev);
    ORVEL_TRY(out);  // dropping the transaction rolls it back
    if (auto c = tx->commit(); !c) return Err(convert(std::move(c).error()));
    return out;
  }

  // ---- triage (triage/triage.hpp, triage/screener.hpp, triage/rules.hpp) ----
  // Snoozes, mutes, blocks and follow-ups with their timed turns; sender
  // choices and the screener; the autopilot's rules and runs. Valid while this store lives.
  triage::Triage triage();
  triage::Screener screener();
  triage::Rules rules_book();
  // The agent server's verdicts, their holds and its settings row. Valid while this store lives.
  verdict::Verdicts verdicts();

  // ---- replication (repl/replication.hpp; repl/marks.cpp, repl/positions.cpp) ----
  // The change marks of a lead, a follower's copy positions, the lead
  // records, the take-over of a copy and the lookups of copied accounts;
  // valid while this store lives.
  repl::Replication repl();

  // ---- the reader's reads (reading/reader_reads.hpp; reading/*.cpp) ----
  // The reader's, a timed open's, a body fetch's and an export's reads of
  // messages and conversations over this store's connection; valid while this store lives.
  reading::ReaderReads reader_reads();

 private:
  Store(Connection conn, std::optional<LockFile> lock, bool writable);
  // The ordered, idempotent table set-up of every writable open and create.
  Result<void> every_open();
  // The projection revision, for snapshot.
  Result<std::uint64_t> revision();

  // Declared before the connection so that the lock is released only after
  // the database is closed.
  std::optional<LockFile> lock_;
  Connection conn_;
  bool writable_ = false;
  bool projection_ = false;
  bool folder_open_ = false;
  // Read when the store opens; the read model reads them again only after
  // the schema changed.
  SchemaFacts facts_;
};

// Opens `dir`/owner.lock (made with mode 0600 when missing) and takes an
// exclusive, non-blocking flock on it: Busy when another process holds it.
Result<LockFile> owner(const std::filesystem::path& dir);

// Leaves the file at `path` readable by its owner only: made empty with mode
// 0600 when missing and `create` (a missing file is otherwise left missing),
// group and other bits dropped when it exists. Never follows a symbolic link.
Result<void> private_file(const std::filesystem::path& path, bool create);

// Leaves `dir` a directory that gives nothing to group and others: a missing
// one is made with its parents (mode 0700); an existing one is tightened only
// when it holds a profile file or nothing at all. False when it stays open to
// others (it holds other files, or could not be listed or changed).
orvel_core::Result<bool, std::error_code> private_folder(const std::filesystem::path& dir);

// schema_compat.min_reader, none when the table or its row is missing.
Result<std::optional<std::int32_t>> min_reader(Connection& conn);

// Whether a database at schema `version` with `min_reader` can be read here.
bool readable(std::int32_t version, std::optional<std::int32_t> min_reader);

// Opens the database file `path` read-only without locks, pragmas or checks,
// so that it can be inspected while another process owns the profile.
Result<Connection> open_quiet(const std::filesystem::path& path);

// Records this build's schema version and minimum reader unless the database
// is at that version or newer.
Result<void> stamp(Connection& conn);

namespace detail {
// The immutable read-only URI open_quiet uses for `path`.
std::string quiet_uri(const std::filesystem::path& path);
// The first schema batch (version 1), and the batch that takes it to version 2.
std::string_view version1_batch();
std::string_view version2_batch();
}  // namespace detail

}  // namespace orvel_store
