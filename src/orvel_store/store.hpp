#pragma once

// The profile database: a profile folder holds orvel.sqlite (with its -wal and
// -shm companions) and owner.lock. A Store is one SQLite connection, the owner
// lock for the one writer of the profile, and the projection flag.
//
// Adding a store operation:
// - An operation that other components call is a member of Store, declared
//   here under its feature's heading and defined in that feature's .cpp
//   file. Its records live in the feature's header; this one only names them.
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

namespace orvel_source {
struct Change;
struct ChangePage;
struct Progress;
struct ReplicaEntry;
struct Discovery;
struct Part;
struct SendAs;
struct SentLook;
struct WritableFolder;
struct BoundOperation;
struct TargetResult;
struct FetchedPart;
struct SendFailure;
}  // namespace orvel_source

namespace orvel_api::list {
struct Key;
struct ConversationTriage;
}

// Records of the compose drafts (orvel_mail/compose.hpp) and a message's compose headers.
namespace orvel_mail {
struct Draft;
struct Fields;
struct DraftAttachment;
struct Origin;
}
namespace orvel_source {
struct MailHeaders;
}
namespace orvel_store::drafts {
struct ProviderDraft;
}
namespace orvel_store::submissions {
struct Hold;
struct CheckSent;
}
namespace orvel_store::submission {
struct Payload;
struct Copies;
}

// The triage roles over a store: snoozes, mutes, blocks and follow-ups
// (triage/triage.hpp), sender choices and the screener (triage/screener.hpp),
// the autopilot's rules and runs (triage/rules.hpp).
namespace orvel_store::triage {
class Triage;
class Screener;
class Rules;
}  // namespace orvel_store::triage
namespace orvel_store {
struct SnippetTarget;  // snippets.hpp
}  // namespace orvel_store

namespace orvel_api::mail {
struct ImageSender;
struct Unsubscribe;
struct OutgoingChange;
struct Outgoing;
struct Card;
struct PartMeta;
struct MailAction;
struct Edit;
struct IdentityFact;
}

namespace orvel_store {

// The reader's role over a store (reading/reader_reads.hpp).
namespace reading {
class ReaderReads;
}
// Records of the ingest and body cache operations (ingest.hpp, body_cache.hpp).
struct Ingested;
using Progress = orvel_source::Progress;
struct FetchedPart;
struct WarmNote;
struct AttachmentPart;
struct CachedFile;
namespace attach {
struct PartFacts;
}
// The health role over a store (health/checkup.hpp).
namespace health {
class Checkup;
}
// The mail facts role over a store (facts/mail_facts.hpp).
namespace facts {
class MailFacts;
}
// A page of the watcher's event feed and a list's changes (read_commands.hpp).
struct WatchPage;
struct SlotChanges;
// The read model's role over a store (projection/read_model.hpp) and a list
// scope resolved for reading (projection/projection.hpp).
namespace projection {
class ReadModel;
struct ListScope;
// Records of the card and page reads (projection/cards.hpp).
struct Facet;
struct NewestMessage;
struct MessagePage;
struct Catalog;
// The people and mailboxes of a page's conversations (projection/page_addresses.hpp).
struct Addresses;
struct ScopeBox;
// The list groups' and stacks' reads (projection/tallies.hpp).
struct Bin;
struct StackHead;
}
// The accounts role over a store (accounts/account_book.hpp), a stored IMAP
// account (accounts/account_keys.hpp) and a draft's server copy (draft_remote.hpp).
namespace accounts {
class AccountBook;
}
namespace imap {
struct ImapAccount;
}
namespace draft_remote {
struct DraftRemote;
}
namespace query {
struct Row;
struct ReaderEntry;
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
namespace owner_services {
// One mailbox as the owner compares it: (id, name, role).
using MailboxTexts = std::array<std::string, 3>;
}  // namespace owner_services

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

// Whether the profile holds the tables the read model reads only where they
// exist, with the schema cookie they were read at.
struct SchemaFacts {
  std::int64_t cookie = -1;  // none read yet
  bool slot_change = false;
  bool snoozes = false;
  bool label_color = false;
  bool entry_problem = false;
  bool write_job = false;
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

  // Command-line queries (cli_queries.cpp); any store unless noted.
  // The visible accounts (the real ones, or every account when all are
  // synthetic) and their conversations.
  Result<std::pair<std::uint64_t, std::uint64_t>> stats();
  // At most min(limit, 100) conversations of a scope or mailbox id, newest
  // first, then by account and id, strictly after `after`.
  Result<std::vector<query::Row>> list(std::string_view scope, const std::optional<query::Row>& after,
                                       std::size_t limit);
  // At most min(limit, 32) messages of a conversation in (date, id) order,
  // strictly after `after` (date ms, message id), each with its parts.
  Result<std::vector<query::ReaderEntry>> reader(
      std::string_view account, std::string_view conversation,
      const std::optional<std::pair<std::int64_t, std::string>>& after, std::size_t limit);
  // The archive journal: an archive is queued with one patch per membership
  // it changes, masks the stored memberships through `effective` until a
  // receipt settles it, and can be undone. Each write is one transaction;
  // archive, settle and undo need a writable store.
  Result<std::int64_t> archive(std::string_view conversation);
  // The account's oldest queued operation, as a source applies it.
  Result<std::optional<std::pair<std::int64_t, orvel_source::BoundOperation>>> next_op(
      std::string_view account);
  Result<void> settle(std::string_view account, std::int64_t op,
                      const std::vector<orvel_source::TargetResult>& results);
  // None when a queued operation was canceled, else the queued inverse.
  Result<std::optional<std::int64_t>> undo(std::int64_t op);
  Result<std::string> op_state(std::int64_t op);

  // ---- table set-up of the store features, run at every writable open ----
  Result<void> init_people();
  Result<void> init_body();
  Result<void> init_markup();
  Result<void> init_problems();
  Result<void> init_draft_remote();
  Result<void> init_google_clients();
  Result<void> init_ms_registrations();
  Result<void> init_mesh_store();
  Result<void> init_identity_facts();
  Result<void> init_profile_id();
  Result<void> init_oauth();
  Result<void> init_autopilot();

  // ---- schema steps of the engine's start, after an open (*_schema.cpp) ----
  // Credential reservations, IMAP sign-in marks, account check and sync times.
  Result<void> init_credentials();
  // The Google account tables, with the columns older profiles lack.
  Result<void> init_google();
  // The write-back queue tables and views; jobs left 'sending' become 'uncertain'.
  Result<void> init_outbox();
  // The drafts and sending tables, tallies, watcher events and schedule columns.
  Result<void> init_submissions();
  // The watcher event feed's table, triggers and first filling; part of init_submissions.
  Result<void> init_watcher_events();
  // The attachment cache index.
  Result<void> init_attachments();
  // The full-text index and its queue; every message is queued again when
  // the recorded index version is not the current one.
  Result<void> init_search();
  // The local edit journal.
  Result<void> init_local_journal();
  // A reserved credential handle: the host its secret belongs to and the
  // fixture flag it was made with.
  struct PendingCredential {
    std::string handle;
    std::string host;
    bool fixture_file = false;
    bool operator==(const PendingCredential&) const = default;
  };
  // Every reservation, in the order SQLite returns them.
  Result<std::vector<PendingCredential>> pending_credentials();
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

  // ---- taking in pages of changes, registering accounts, the body cache (ingest.hpp) ----
  // One pulled page of `stream` and its checkpoint, in one transaction.
  Result<Ingested> ingest_page(std::string_view account, std::string_view stream,
                                      const orvel_source::ChangePage& page);
  // ingest_page without the relabelled entries: whether the pass ended.
  Result<bool> ingest(std::string_view account, std::string_view stream,
                      const orvel_source::ChangePage& page);
  // Changes that belong to no stream, in one transaction, with no checkpoint.
  Result<void> ingest_target(std::string_view account,
                             const std::vector<orvel_source::Change>& changes);
  // The stream's stored checkpoint and continuation.
  Result<Progress> progress(std::string_view account, std::string_view stream);
  // The change applier, inside the caller's transaction: the entries whose
  // labels or flags changed, in change order. The first failure stops it.
  Result<std::vector<std::string>> apply_changes(std::string_view account,
                                                 const std::vector<orvel_source::Change>& changes);
  // Records a discovered account with its label colours and collections, in
  // one transaction (the name `register` is a C++ keyword).
  Result<void> register_discovery(const orvel_source::Discovery& discovery);
  // The inline body parts, not yet fetched, of the account's inbox messages
  // dated `since_ms` or later: (entry, part) pairs, newest first, at most 200.
  Result<std::vector<std::pair<std::string, std::string>>> warm_parts(std::string_view account,
                                                                      std::int64_t since_ms);
  // Stores one fetched part through the body cache; false when it declined.
  Result<bool> cache_body(std::string_view account, std::string_view entry, std::string_view part,
                          std::string_view original, std::optional<std::string_view> readable);
  // Fills the bodies of `fetched` parts of a stored entry, in one
  // transaction. With a `structure` (the message's part list as the server
  // re-read it) the entry's stored parts are replaced by it first; without
  // one its stored part list is kept. False, writing nothing, when the bodies
  // exceed the body cache budget; Invalid "body too large" for one part over
  // the part limit, "body binding changed" for a body whose part the entry
  // does not list.
  Result<bool> cache_message_parts(std::string_view account, std::string_view entry,
                                   const std::optional<std::vector<orvel_source::Part>>& structure,
                                   const std::vector<FetchedPart>& fetched);
  // Batched forms for a pass that nobody reads during (the one-shot sync).
  // Stores (entry, part) bodies of one account as cache_body would one by one,
  // each kept or declined against the budget in turn, but in one transaction;
  // the number kept. A part over the part limit ends it with Invalid after the
  // parts before it are stored.
  Result<std::uint64_t> cache_bodies(std::string_view account,
                                     const std::vector<std::pair<std::string, FetchedPart>>& bodies);
  // Stores a fetched Gmail message in place of its placeholder part
  // (google_manifest.cpp): one parts row per fetched part, in one
  // transaction, published when the read model is on. Invalid "manifest
  // already resolved or entry gone" when the entry has no single placeholder
  // (an entry with a stored HTML part of the older form, without its
  // descriptor, is stored again in full); "body cache budget exceeded" over
  // the message or whole-cache budget; with a warm note, "speculative byte
  // cap" when the account's warm bytes would pass its cap, otherwise the
  // message's warm row is recorded.
  Result<void> google_manifest(std::string_view account, std::string_view entry,
                               std::vector<orvel_source::FetchedPart> parts, std::optional<WarmNote> warm);
  // The attachment cache (attachment_cache.hpp; attachment_cache.cpp); owner's writable store.
  // The part of the conversation's message that can be saved as a file;
  // Invalid "not an attachment" otherwise.
  Result<AttachmentPart> attachment_part(std::string_view account, std::string_view conversation,
                                         std::string_view entry, std::string_view part);
  // The part's cached copy, marked as just used; a record whose file is
  // missing or of another size is dropped and none.
  Result<std::optional<CachedFile>> cached_attachment(const std::filesystem::path& profile,
                                                      std::string_view account, std::string_view entry,
                                                      std::string_view part);
  // Records the part's cached `file` (replacing an earlier one), then trims
  // the cache to its budget, least recently used first, files included.
  Result<void> remember_attachment(const std::filesystem::path& profile, std::string_view account,
                                   std::string_view entry, std::string_view part, std::string_view file,
                                   std::uint64_t bytes, const std::optional<std::string>& detected);
  // One batch of index_dirty in its own transaction; the rows still waiting.
  Result<std::uint64_t> index_batch(std::uint32_t limit);

  // ---- repair of a profile in use (salvage.hpp) ----
  // Repairs the database under this writable store and reopens it; on
  // failure the store is left with an in-memory connection and no lock.
  Result<orvel_api::mail::Repair> repair_in_place(const std::filesystem::path& dir);

  // ---- the Gmail attachment scan (server_attachments.cpp) ----
  // Whether the account is a Google account whose scan was never stored.
  Result<bool> attachment_scan_due(std::string_view account);
  // Replaces the account's messages with attachments on the server (an entry
  // given twice is kept once) and records the scan at `now_ms`.
  Result<void> save_server_attachments(std::string_view account, const std::vector<std::string>& entries,
                                       std::int64_t now_ms);

  // ---- the scale fixture's account (scale_fixture.cpp); writable store ----
  // Registers the IMAP account `account` with its discovery (folders and
  // labels), then its write policy: the archive and trash folders and the
  // folders that take read and star changes, in one transaction.
  Result<void> add_scale_account(const imap::ImapAccount& account,
                                 const orvel_source::Discovery& discovery,
                                 std::string_view archive, std::string_view trash,
                                 const std::vector<orvel_source::WritableFolder>& folders);

  // ---- IMAP previews (snippets.cpp, records in snippets.hpp) ----
  // Keeps `text` as the preview of an entry without one; the account keeps
  // its newest 1000.
  Result<void> save_snippet(std::string_view account, std::string_view entry, std::string_view text);
  // (stored previews, bytes of their texts) of the account.
  Result<std::pair<std::uint64_t, std::uint64_t>> snippet_usage(std::string_view account);
  // The newest message of each of the 20 newest conversations of `scope`.
  Result<std::vector<SnippetTarget>> snippet_targets(std::string_view account, std::string_view scope);
  // The newest message of each of the first 200 conversations, in order.
  Result<std::vector<SnippetTarget>> snippet_targets_in(std::string_view account,
                                                        const std::vector<std::string>& conversations);

  // ---- sending (sending/outbox.hpp) ----
  // Send checks, compose drafts and their server copies, submissions, timed
  // sends and deliveries, held sends; valid while this store lives.
  sending::Outbox outbox();


  // ---- timed returns of snoozes (later.cpp); owner's writable store ----
  // The submission's schedule columns, added when missing.
  Result<void> init_schedule();

  // ---- mail facts (facts/mail_facts.hpp; facts/*.cpp) ----
  // The impostor check's facts, the new-mail feed, image permissions, unsubscribe
  // facts, invitation answers and keyed requests; valid while this store lives.
  facts::MailFacts mail_facts();

  // ---- the owner's upkeep (upkeep/owner_upkeep.hpp; upkeep/*.cpp) ----
  // The owner's services, its timers and quit and the sync outcomes it records
  // over this store's connection; valid while this store lives.
  upkeep::OwnerUpkeep owner_upkeep();

  // ---- the owner's timers and quit (owner_upkeep.cpp); owner's writable store ----
  // The rows of messages that wait to be indexed; 0 when the queue table does
  // not exist.
  Result<std::int64_t> search_backlog();
  // ---- search (search/searcher.hpp; search/*.cpp) ----
  // The searches, the index's vocabulary, the file finder and the people
  // search over this store's connection; valid while this store lives.
  search::Searcher searcher();

  // ---- the knowledge role (knowing/knowledge.hpp; knowing/*.cpp) ----
  // The writing context, style examples and the rows of the briefing and of
  // questions over this store's connection; valid while this store lives.
  knowing::Knowledge knowledge();

  // Indexes up to `limit` waiting rows, highest row first, inside the caller's
  // transaction: each message's sender, recipients, subject and body replace
  // its old index row, and the row leaves the queue. A queued row whose message
  // no longer exists just leaves the queue and the index. The rows still
  // waiting; 0 when the queue table does not exist. The first failing
  // statement ends it.
  Result<std::uint64_t> index_dirty(std::uint32_t limit);
  // One batch of index_dirty in its own transaction; a failure rolls the whole
  // batch back, so the queue stays as it was.
  Result<void> index_some();

  // ---- read model (projection/read_model.hpp; projection/projection_schema.cpp) ----
  // The read model and the list reads over this store's connection; valid
  // while this store lives.
  projection::ReadModel read_model();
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

  // ---- reads of the query threads' command table (read_commands.cpp); reads only, any store ----
  // The account of the conversation with this id; the no-row error when no
  // conversation has it.
  Result<std::string> thread_owner(std::string_view conversation);
  // The watcher's events after `after` up to the feed's counter, at most
  // `limit`, of `account` when given and of `kinds` when not empty.
  Result<WatchPage> watch_events(std::int64_t after, std::uint64_t limit,
                                 std::optional<std::string_view> account,
                                 const std::vector<std::string>& kinds);
  // Where each conversation of `keys` stands from the person's side, in key
  // order; a conversation without messages fails the whole call.
  Result<std::vector<orvel_api::list::ConversationTriage>> conversation_triage(
      const std::vector<orvel_api::list::Key>& keys, std::int64_t now_ms);
  // The drafts list (draft_rows.cpp); reads only, any store. Without an
  // account it reads every account that is not synthetic, or every account
  // when all are.
  // Local drafts and the server drafts no local draft continues, newest
  // first, at most `limit`.
  Result<std::vector<orvel_api::mail::DraftRow>> draft_rows(std::optional<std::string_view> account,
                                                            std::uint64_t limit);
  // ---- triage (triage/triage.hpp, triage/screener.hpp, triage/rules.hpp) ----
  // Snoozes, mutes, blocks and follow-ups with their timed turns; sender
  // choices and the screener; the autopilot's rules and runs. Valid while this store lives.
  triage::Triage triage();
  triage::Screener screener();
  triage::Rules rules_book();
  // ---- a list's changes (read_commands.cpp); reads only, any store ----
  // The net changes of `scope`'s list after revision `after`, at most
  // `limit`; none when the log cannot tell them all and the list must be
  // read again.
  Result<std::optional<SlotChanges>> slot_changes(std::string_view scope, std::uint64_t after,
                                                  std::uint64_t limit);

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
