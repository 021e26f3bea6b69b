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
namespace orvel_store::invites {
struct InviteAnswer;
}

namespace orvel_api::followup {
struct FollowUp;
}
namespace orvel_api::rules {
struct Rule;
}
namespace orvel_api::answer {
enum class SenderChoiceKind : uint8_t;
struct SenderGroup;
}
namespace orvel_store::autopilot {
struct RuleMail;
struct NewRun;
struct RunRow;
struct RunGroup;
}  // namespace orvel_store::autopilot

namespace orvel_api::quiet {
struct Quiet;
}
// Records of the timed triage turns (triage_turns.hpp).
namespace orvel_store::quiet {
struct QuietHit;
}
namespace orvel_store::screener {
struct Held;
struct ScreenPage;
struct SendersBefore;
}  // namespace orvel_store::screener

namespace orvel_api::mail {
struct ImageSender;
struct Unsubscribe;
struct Snooze;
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
// The outcome of beginning a keyed request (request_store.hpp).
struct RequestBegin;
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
// The new-mail feed as the readers take it (arrival_rows.hpp).
namespace arrivals {
struct Feed;
}
// The search role over a store (search/searcher.hpp).
namespace search {
class Searcher;
}
namespace writing {
struct Context;
struct Example;
struct Candidate;
}  // namespace writing
namespace know {
struct Brief;
struct Doubt;
struct Passage;
}  // namespace know
namespace owner_services {
// The saved Gmail request budget (owner_upkeep.hpp).
struct GoogleBudget;
// One mailbox as the owner compares it: (id, name, role).
using MailboxTexts = std::array<std::string, 3>;
// A move witness: (job id, proof).
using Witness = std::pair<std::int64_t, std::string>;
// A patch as the write task sends it: (field, before, desired).
using Patch = std::tuple<std::string, bool, bool>;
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


  // ---- timed returns of snoozes (later.cpp); owner's writable store ----
  // The earliest return of an away snooze.
  Result<std::optional<std::int64_t>> next_snooze();
  // Deletes the away snoozes whose conversation is back in an inbox with no
  // write of its own still open; their (account, conversation).
  Result<std::vector<std::pair<std::string, std::string>>> snoozes_ended_elsewhere();

  // ---- facts of the impostor check, the new-mail feed and sign-in mail
  // (impostor.cpp, arrival_feed.cpp, html_original.cpp); reads only, any store ----
  // Whether the person wrote to `address` (trimmed, lower-cased) at the account.
  Result<bool> has_written_to(std::string_view account, std::string_view address);
  // At most 8 written-to addresses whose name term is exactly `term`, most
  // recently used first.
  Result<std::vector<std::string>> written_by_name(std::string_view account, std::string_view term);
  // The distinct lower-case domains of the written-to addresses, at most 20000.
  Result<std::vector<std::string>> written_domains(std::string_view account);
  // The domain that authenticated the message's sender; empty when none did,
  // none when nothing was recorded.
  Result<std::optional<std::string>> auth_read(std::string_view account, std::string_view entry);
  // Whether the account is a Google account; false for an unknown one.
  Result<bool> is_google(std::string_view account);
  // The arrivals after `after` still in an inbox (only unread ones when
  // `unread_only`), at most `limit`, with the newest sequence number read first.
  Result<orvel_store::arrivals::Feed> inbox_arrivals(std::int64_t after, std::int64_t limit,
                                                     bool unread_only);
  // inbox_arrivals of unread messages, for the new-mail question.
  Result<orvel_store::arrivals::Feed> arrivals(std::int64_t after, std::int64_t limit);
  // The HTML body of a message of the conversation, decoded as html_bundle
  // decodes it; none without one.
  Result<std::optional<std::string>> html_original(std::string_view account,
                                                   std::string_view conversation,
                                                   std::string_view entry);

  // ---- the new-mail feed's start (arrival_feed.cpp); owner's writable store ----
  // Sets the account's arrival base to `now_ms` the first time only: mail of
  // the account is announced from then on.
  Result<void> arrivals_from(std::string_view account, std::int64_t now_ms);

  // ---- the owner's services (owner_services.cpp); owner's writable store ----
  // Whether any follow-up exists, in any state.
  Result<bool> has_followups();
  // Creates, on this store's connection only, the temporary table
  // outgoing_delta and the triggers that record every change of a submission
  // in it. Idempotent on one connection; a reopened connection needs it again.
  Result<void> watch_outgoing();
  // The recorded changes in submission id order; the feed is emptied when
  // something was read. A bad row fails the take and leaves the feed as it is.
  Result<std::vector<orvel_api::mail::OutgoingChange>> take_outgoing_changes();
  // The earliest due time of the account's held submissions; none when it has none.
  Result<std::optional<std::int64_t>> next_hold(std::string_view account);
  // The earliest due time of the account's cleanups that wait on no send.
  Result<std::optional<std::int64_t>> draft_cleanup_next(std::string_view account);
  // Moves the account's free-standing cleanups due within 9000 ms of the
  // database's clock (overdue ones included) to that clock plus 9000 ms.
  Result<void> draft_cleanup_defer(std::string_view account);
  // Stores the witnesses (replacing earlier ones of the same jobs), in one transaction.
  Result<void> set_witnesses(const std::vector<owner_services::Witness>& witnesses);
  // Claims `job` for sending: false when its stored state is no longer the
  // state `job` shows (nothing stays then). A job claimed from "queued" takes
  // `patches` as its new patch list; the fields it drops are set locally at
  // once, with their label echoes expected. A job claimed from "uncertain"
  // keeps its stored patches.
  Result<bool> claim(const orvel_api::mail::Job& job,
                     const std::vector<owner_services::Patch>& patches,
                     const std::optional<std::string>& witness);
  // ---- more of the owner's services (owner_services.cpp) ----
  // The blob names that drafts, discarded drafts and unfinished submissions
  // still point at.
  Result<std::set<std::string, std::less<>>> referenced_blobs();
  // Removes from `dir`/outgoing-blobs every file that is not a wanted blob,
  // temporary files only once they are over an hour old; the bytes removed.
  // Failures of the file system are ignored.
  Result<std::uint64_t> collect_blobs(const std::filesystem::path& dir);
  // The highest arrival sequence number, 0 when there is none.
  Result<std::int64_t> newest_arrival();

  // ---- the owner's timers and quit (owner_upkeep.cpp); owner's writable store ----
  // The earliest retry time of the unreadable-message rows; none when no row
  // waits for a retry.
  Result<std::optional<std::int64_t>> next_problem_due();
  // ---- search (search/searcher.hpp; search/*.cpp) ----
  // The searches, the index's vocabulary, the file finder and the people
  // search over this store's connection; valid while this store lives.
  search::Searcher searcher();
  // (account, conversation, date of the newest message) of the conversations
  // whose newest message that is no draft came from one of the own addresses
  // (`sent` true: the person waits for an answer; @live, last 35 days) or
  // was written to the person by someone else and asks them something
  // (false: not yet answered; @inboxes, last 14 days); at most 1500, most
  // recently active first (know.cpp).
  Result<std::vector<std::tuple<std::string, std::string, std::int64_t>>> waiting(
      bool sent, std::int64_t now_ms);

  // Records an 'account.trouble' event with the sync pass's trouble text, or
  // "recovered" without one, when it differs from the account's latest
  // (watcher.cpp).
  Result<void> note_sync_outcome(std::string_view account, std::optional<std::string_view> trouble);

  // ---- writing context and briefing rows (writing.cpp, know.cpp) ----
  // What drafting in `conversation` needs, answering message `anchor` when
  // given: the person's address and signing name, up to 8 of the
  // conversation's messages in their own words (oldest first, at most 16000
  // bytes together unless one alone), the reply's subject and addressees and
  // the send-as identity of the person's address.
  Result<writing::Context> writing_context(std::string_view account, std::string_view conversation,
                                           std::optional<std::string_view> anchor);
  // At most `wanted` examples of the person's own mail for a draft to
  // `recipients` saying `text`, outside `leave_out`: mail to those recipients,
  // then mail like the text, then replies, newest first.
  Result<std::vector<writing::Example>> style_examples(std::string_view account,
                                                       std::optional<std::string_view> leave_out,
                                                       const std::vector<std::string>& recipients,
                                                       std::string_view text, std::size_t wanted);
  // Appends an example for each unseen candidate with 20 characters or more
  // of own words, until `examples` holds `wanted`.
  Result<void> keep_examples(std::string_view account, const std::vector<writing::Candidate>& candidates,
                             std::size_t wanted,
                             std::set<std::string, std::less<>>& seen,
                             std::vector<writing::Example>& examples);
  // The id of the conversation's newest message that is no draft when it
  // asks the person a short question written to them; none otherwise.
  Result<std::optional<std::string>> invites_reply(std::string_view account, std::string_view conversation);
  // The morning briefing over the real accounts (the demonstration ones
  // when there are none); messages `doubted` leaves out are not counted.
  Result<know::Brief> morning(std::int64_t since_ms, std::int64_t today_ms, std::int64_t tomorrow_ms,
                              std::int64_t now_ms, const know::Doubt& doubted);
  // The passages of mail that best answer the question, by its content
  // words, most relevant first, at most `limit`; demonstration accounts only
  // when there are no real ones.
  Result<std::vector<know::Passage>> ask_passages(std::string_view question, std::int64_t now_ms,
                                                  std::size_t limit);

  // Hands the saved budget to one Gmail client and resets the stored row to
  // no time and level 100, in one transaction. An account without a saved
  // budget gives (0, 0, 0). Fails on the foreign key for an account that is
  // not a Google account.
  Result<owner_services::GoogleBudget> claim_google_budget(std::string_view account);
  // Saves the client's budget for the next run; a time past the largest
  // stored integer is saved as that integer. A level above 100 fails on the
  // table's check; an account that is not a Google account on its foreign key.
  Result<void> release_google_budget(std::string_view account, std::uint64_t until_ms,
                                     std::uint32_t units, std::uint64_t full_ms);
  // Puts a submission that was being handed over ("submitting"), interrupted
  // ("uncertain") or left unconfirmed back in the hold, due at `due_ms`. Any
  // other state, or no such submission, changes nothing and is no error.
  Result<void> requeue_send(std::int64_t submission, std::int64_t due_ms);
  // After a delivery of the account ended without an outcome: its "submitting"
  // sends become "uncertain", and so do its filings in progress.
  Result<void> interrupt_submission(std::string_view account);


  // ---- image permissions and the unreadable list (images.cpp, images.hpp) ----
  // Every permission row, newest `added_ms` first, then by sender.
  Result<std::vector<orvel_api::mail::ImageSender>> image_senders();
  // Inserts or replaces the row of the normalised sender; Invalid "not an
  // address or domain" for a text that is neither.
  Result<orvel_api::mail::ImageSender> allow_images(std::string_view sender,
                                                    const std::optional<std::string>& account,
                                                    std::int64_t added_ms);
  // Removes the normalised sender's row; the row removed, if there was one.
  Result<std::optional<orvel_api::mail::ImageSender>> forbid_images(std::string_view sender);
  // The unreadable entries of the account, or of all, by account and entry.
  Result<std::vector<orvel_api::mail::Problem>> problems(const std::optional<std::string>& account);
  // Every entry of the account (or all) that waits for a retry is due at `now_ms`.
  Result<void> problems_due_now(const std::optional<std::string>& account, std::int64_t now_ms);

  // ---- unsubscribe facts (unsubscribe.cpp, unsubscribe.hpp) ----
  // The message's unsubscribe means with the done state of its sender and
  // list; none without a usable List-Unsubscribe header. Reads only.
  Result<std::optional<orvel_api::mail::Unsubscribe>> unsubscribe(std::string_view account, std::string_view entry);
  // Records that the message's sender and list were unsubscribed from; does
  // nothing for a message without usable header or sender.
  Result<void> unsubscribed(std::string_view account, std::string_view entry, std::string_view how,
                            std::int64_t at_ms);

  // ---- kept invitation answers (invitations.cpp, invitations.hpp); owner's writable store ----
  // The answer kept for the account's invitation `uid` and occurrence `instance`; none without one.
  Result<std::optional<invites::InviteAnswer>> invite_answer(std::string_view account, std::string_view uid,
                                                             std::string_view instance);
  // Keeps `answer` in place of any earlier one.
  Result<void> set_invite_answer(std::string_view account, std::string_view uid, std::string_view instance,
                                 const invites::InviteAnswer& answer);

  // ---- keyed requests (request_store.hpp) ----
  // Purges the rows a day old, then finds (who, key): New (a row is made at
  // `now_ms`), Answered with the stored text, or Running. Invalid "request
  // key" for an empty `who` or a key not 1 to 256 bytes long.
  Result<RequestBegin> request_begin(std::string_view who, std::string_view key, std::int64_t now_ms);
  // Stores `answer` in the running row of (who, key); Invalid "request
  // already ended or expired" when there is none. A stored answer stays.
  Result<void> request_end(std::string_view who, std::string_view key, std::string_view answer);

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
  // The conversations snoozed and not yet back, of `account` or of all, by
  // the time they come back.
  Result<std::vector<orvel_api::mail::Snooze>> snoozes(std::optional<std::string_view> account);
  // The waiting and returned follow-ups, of `account` or of all, by due time.
  Result<std::vector<orvel_api::followup::FollowUp>> followups(std::optional<std::string_view> account);
  // The muted conversations and the blocked senders, newest first.
  Result<orvel_api::quiet::Quiet> quiet();
  // The drafts list (draft_rows.cpp); reads only, any store. Without an
  // account it reads every account that is not synthetic, or every account
  // when all are.
  // Local drafts and the server drafts no local draft continues, newest
  // first, at most `limit`.
  Result<std::vector<orvel_api::mail::DraftRow>> draft_rows(std::optional<std::string_view> account,
                                                            std::uint64_t limit);
  // Triage writes of the owner's store: snoozes (snoozes.cpp), mutes and
  // blocks (quiet.cpp), follow-ups (followups.cpp).
  // The conversation's snooze, away, replacing any earlier row of it.
  Result<void> snooze_add(std::string_view account, std::string_view conversation, std::int64_t until_ms,
                          std::string_view label, std::int64_t now_ms);
  // Deletes the conversation's away snooze; whether there was one.
  Result<bool> snooze_cancel(std::string_view account, std::string_view conversation);
  // The snooze came back on time: returned now, and its list row refreshed.
  Result<void> snooze_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms);
  // The conversation's away snooze, none when it is not snoozed.
  Result<std::optional<orvel_api::mail::Snooze>> snooze_of(std::string_view account, std::string_view conversation);
  // The scan cursor at the newest message while nothing is muted or blocked.
  Result<void> start_cursor();
  // Mutes or unmutes a conversation: true, or whether a mute was removed.
  Result<bool> mute_set(std::string_view account, std::string_view conversation, bool on, std::int64_t at_ms);
  // Blocks or unblocks an address (trimmed, lower case) on every account;
  // Invalid "not an address" without "@".
  Result<bool> block_set(std::string_view address, std::string_view name, bool on,
                         const std::optional<std::pair<std::string, std::string>>& from, std::int64_t at_ms);
  // Takes back the mutes and blocks made within 15 s of the undone group on
  // its conversations; whether any went.
  Result<bool> quiet_undone(std::int64_t group);
  // The account's own addresses, trimmed and lower case.
  Result<std::vector<std::string>> own_followup_addresses(std::string_view account);
  // A follow-up on a conversation the person wrote last in, replacing its
  // earlier ones; Invalid "no reply to wait for" otherwise.
  Result<orvel_api::followup::FollowUp> followup_on(std::string_view account, std::string_view conversation,
                                                    std::int64_t until_ms, std::int64_t now_ms);
  // A follow-up on a draft not sent yet, replacing its untied one.
  Result<orvel_api::followup::FollowUp> followup_on_draft(std::string_view account, std::string_view draft,
                                                          std::int64_t until_ms, std::int64_t now_ms);
  // Ends the conversation's (or the untied draft's) follow-up; whether one went.
  Result<bool> followup_end(std::string_view account, std::string_view conversation);
  Result<bool> followup_end_draft(std::string_view account, std::string_view draft);
  // Ties sent drafts' follow-ups to their conversations, ends the answered
  // ones and drops returned ones after 30 days; the pairs it changed.
  Result<std::vector<std::pair<std::string, std::string>>> followups_settle(std::int64_t now_ms);
  // The autopilot's rules and runs (rules.cpp; records in autopilot.hpp).
  // The live rules, oldest first; a body that does not read is left out.
  Result<std::vector<orvel_api::rules::Rule>> rules();
  // Writes the rule unless the stored copy has a higher revision; whether it wrote.
  Result<bool> put_rule(const orvel_api::rules::Rule& rule, std::string_view server, std::int64_t changed_ms);
  // Marks a live rule deleted; whether there was one.
  Result<bool> delete_rule(std::string_view id, std::int64_t changed_ms);
  // One message per inbox conversation (of `account`), newest first.
  Result<std::vector<autopilot::RuleMail>> rule_candidates(std::optional<std::string_view> account,
                                                           std::int64_t limit, bool with_text);
  // Records a run; its number.
  Result<std::int64_t> note_rule_run(const autopilot::NewRun& run);
  // The runs of one firing, newest first; and all runs by firing.
  Result<std::vector<autopilot::RunRow>> rule_firing(std::int64_t firing);
  Result<std::vector<autopilot::RunGroup>> rule_runs();
  Result<void> rule_row_undone(std::int64_t seq);
  // Sender choices and the screener's held mail (screener.cpp).
  // Stores (or, without one, clears) the choice for the trimmed, lower-case sender.
  Result<void> set_sender_choice(std::string_view account, std::string_view sender,
                                 std::optional<orvel_api::answer::SenderChoiceKind> choice, std::int64_t at_ms);
  // On keeps an earlier start; off forgets it (held rows stay for release).
  Result<void> set_screener(bool on, std::int64_t now_ms);
  // Drops the sender's held rows of the account; the conversations still held.
  Result<std::vector<std::string>> release_screened(std::string_view account, std::string_view sender);
  // Drops every held row; (account, conversation, sender) of those still held
  // whose sender has no yes or no.
  Result<std::vector<std::tuple<std::string, std::string, std::string>>> release_all_screened();
  // The ids of `ids` whose sender is `address` (lower case, trimmed).
  Result<std::vector<std::string>> messages_from(std::string_view account, const std::vector<std::string>& ids,
                                                 std::string_view address);
  // Sender groups and the screener's waiting list (sender_groups.cpp, screener.cpp); reads
  // but screened_back.
  // The inbox senders with two or more conversations, the busiest first, at most `limit`.
  Result<std::vector<orvel_api::answer::SenderGroup>> sender_groups(std::size_t limit);
  // The screener's (since_ms, seen) while it is on.
  Result<std::optional<std::pair<std::int64_t, std::int64_t>>> screening();
  // Drops the held rows whose sender's mail is back in the inbox.
  Result<void> screened_back();
  // The held senders not yet decided, each with its held conversations.
  Result<std::vector<orvel_api::answer::SenderGroup>> screened();

  // ---- the timed triage turns: the quiet scan (quiet.cpp), due follow-ups
  // (later.cpp) and the screener's picks (screener.cpp); owner's writable store ----
  // The new messages past the quiet cursor that a mute or block covers, one
  // hit per account, conversation and kind; the cursor moves to the newest.
  Result<std::vector<quiet::QuietHit>> quiet_scan();
  // Whether something is muted or blocked and messages came past the cursor.
  Result<bool> quiet_pending();
  // The waiting follow-ups with a conversation due by `now_ms`, earliest first.
  Result<std::vector<orvel_api::followup::FollowUp>> followups_due(std::int64_t now_ms);
  // The follow-up came back now: returned, and shown as a returned snooze
  // unless the conversation is snoozed away.
  Result<void> followup_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms);
  // The earliest due of a waiting follow-up; of one due after `after_ms`.
  Result<std::optional<std::int64_t>> next_followup();
  Result<std::optional<std::int64_t>> next_followup_after(std::int64_t after_ms);
  // Up to `limit` arrivals after `cursor` the screener may hold, in arrival order.
  Result<screener::ScreenPage> to_screen(std::int64_t since_ms, std::int64_t cursor, std::int64_t limit);
  // The senders of mail dated before `since_ms` among the message rows after `cursor`.
  Result<screener::SendersBefore> senders_before(std::int64_t since_ms, std::int64_t cursor);
  // Those of `senders` with mail on the account dated before `since_ms`.
  Result<std::vector<std::string>> wrote_before(std::string_view account, const std::vector<std::string>& senders,
                                                std::int64_t since_ms);
  // Whether `ids` hold the candidate's message and only arrivals after `seen` from its sender.
  Result<bool> only_new(const screener::Held& held, const std::vector<std::string>& ids, std::int64_t seen);
  // Records the candidate's conversation as held; whether the row is new. And takes it back.
  Result<bool> screen(const screener::Held& held, std::int64_t now_ms);
  Result<void> unscreen(const screener::Held& held);
  // Raises the screener's arrival cursor to `seq`.
  Result<void> screener_seen(std::int64_t seq);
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
