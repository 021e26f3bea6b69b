#pragma once

// The Gmail mail source of one account, and the identifier forms and request
// pieces every Gmail read and write path uses. The engine builds one object
// per piece of work, gives it the account's shared API client and its own copy
// of the account's replica entries, and drops it when done. Operations of one
// object may run on several tasks at once: each shared item has its own
// asynchronous lock, never one over the whole object.
//
// Entry ids: "<account>:g:m:<message id>"; label collections
// "<account>:g:l:<label id>"; threads "<account>:g:t:<thread id>"; all mail
// "<account>:g:all". The account id is used as it is.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/error.hpp"
#include "orvel_source/records.hpp"
#include "orvel_source/source.hpp"
#include "source_gmail/answers_records.hpp"
#include "source_gmail/cursor.hpp"
#include "source_gmail/cursor_front.hpp"
#include "source_gmail/gmail_batch.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/parts/thread.hpp"
#include "source_gmail/wire/message.hpp"

namespace source_gmail {

using orvel_source::Change;
using orvel_source::Pending;
using orvel_source::ReplicaEntry;
using orvel_source::SourceError;
template <class T>
using SourceResult = orvel_core::Result<T, SourceError>;

// A value behind an asynchronous lock: a task that waits for it is suspended,
// not its thread. Reach the value only through the guard `lock()` gives; the
// lock ends with the guard.
template <class T>
class AsyncSlot {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncSlot;
    Guard(orvel_core::task::SemaphorePermit p, T* v) : permit_(std::move(p)), value_(v) {}
    orvel_core::task::SemaphorePermit permit_;
    T* value_;
  };

  AsyncSlot() = default;
  explicit AsyncSlot(T v) : value_(std::move(v)) {}

  boost::asio::awaitable<Guard> lock() {
    // The semaphore is never closed, so the wait always ends with a permit.
    auto permit = co_await lock_.acquire();
    co_return Guard(std::move(*permit), &value_);
  }

 private:
  orvel_core::task::Semaphore lock_{1};
  T value_{};
};

// A relisting in progress: its generation, the label being listed and the
// message ids it has seen so far.
struct Relisting {
  std::string generation;
  std::string label;
  std::set<std::string> seen;
};

using Entries = std::map<std::string, ReplicaEntry>;

// Where an upload stands: (bytes the server holds, total bytes).
using UploadProgress = std::function<void(uint64_t, uint64_t)>;

// What a caller knows about a fetched message besides its content: the
// history id at which a history walk saw it, the history id above which (or
// at 0) it counts as fresh, and the label events the walk saw for it.
struct Seen {
  std::optional<uint64_t> told;
  std::optional<uint64_t> floor;
  std::vector<orvel_source::LabelEvent> events;
};

// A failure that says the message or thread no longer exists.
bool gone(const SourceError& e);
// What became of a read of one message: read, gone or unreadable; any other
// failure comes back as it is.
orvel_core::Result<Got, SourceError> got_of(SourceResult<Message> read);

// Reads the stored replica entries among the given entry ids.
using EntryLoader =
    std::function<Pending<std::vector<ReplicaEntry>>(std::vector<std::string> entry_ids)>;

// One page of a history walk: where it reads from and for whom.
struct HistoryWalk {
  std::string start;                                  // the history id the walk reads from
  std::optional<std::string> page;                    // the history page token; none: the first
  std::optional<std::string> generation;              // the run this walk completes
  std::optional<std::pair<uint64_t, std::string>> after;  // the last message handed on
  std::optional<std::string> front_generation;        // stamped when `generation` is none
  bool visible = false;     // only mail that reaches the inbox; never starts over
  bool only_inbox = false;  // an unknown message counts only when INBOX was added
  uint64_t limit = 0;
};

class Gmail final : public orvel_source::Source {
 public:
  // Takes over the account id, the expected address and the entries; the
  // later of two entries with one id is kept. Cannot fail.
  static std::unique_ptr<Gmail> make(std::shared_ptr<http::Api> api, std::string account,
                                     std::optional<std::string> expected,
                                     std::vector<ReplicaEntry> entries);

  const std::string& account() const { return account_; }
  const std::optional<std::string>& expected() const { return expected_; }
  const std::shared_ptr<http::Api>& api() const { return api_; }

  // The entry id of a Gmail message id (not checked).
  std::string mid(std::string_view message) const;
  // The Gmail message id inside an entry id: Gone when it is not this
  // account's message entry, Protocol when the id after the prefix is not valid.
  SourceResult<std::string_view> native(std::string_view entry) const;
  // The Gmail label id inside a collection id: Protocol for anything else.
  SourceResult<std::string_view> label_id(std::string_view collection) const;
  // Removes the entry of a message that is gone and notes its removal in
  // `changes`; nothing when there was no such entry. The caller holds the
  // entries' lock and passes what it gave.
  void erased(Entries& entries, std::string_view message, std::vector<Change>& changes) const;

  // Reads one message, in the metadata form (the 23 headers and the
  // payload's outline, never a body) or the minimal one (ids, history id and
  // labels). An id that is not valid never reaches the server (Protocol); an
  // answer about another message is refused (Protocol); request failures
  // come back as they are. `id` is borrowed until the read completes.
  Pending<Message> fetch(std::string_view id, bool metadata);

  // The account's profile: Authorization when it names no address or one
  // other than the expected one (ASCII letter case aside), Protocol when its
  // history id is not of Gmail's form. Runs under the caller's lane.
  Pending<Profile> profile();

  // Reads every pair of `ids` on the calling task: threads in ascending
  // thread id order, the ids of a thread in input order, then the thread's
  // messages that were not asked for in ascending id order. One result per
  // pair plus one per extra message, or the first failure of the whole
  // batch (nothing partial), which drops the reads still under way. Up to
  // six threads are read at a time and, within a thread, up to six single
  // reads; the results keep their order whatever order the answers come in.
  Pending<std::vector<BatchRead>> read_many(std::vector<Id> ids);

  // Confirms that the client is signed in to this account: the first
  // address the client reads from the profile, under a lane of its own, is
  // kept in the client and compared with the expected one, ASCII letter case
  // aside (Authorization when they differ). One check at a time per client.
  Pending<void> verify_identity();

  // Every message of the thread `thread` ("<account>:g:t:<thread id>") made
  // into its parts, each under its entry id with its parts or the failure
  // that stopped it alone; `budget` is given afresh to each message. Holds
  // one of the client's read permits throughout and checks the account
  // first; a reference of another form is Protocol, before any thread read.
  Pending<std::vector<parts::ThreadOutcome>> materialize_thread(std::string_view thread,
                                                                uint64_t budget);

  // Turns one fetched message into changes appended to `changes`, against
  // the replica entries `entries` (the caller holds their lock): a new
  // message becomes its conversation, entry and companions, a known one
  // yields what changed about it. A message that cannot become an entry for
  // good is recorded as unreadable instead; other failures leave `changes`
  // as it was and come back.
  Pending<void> take(Entries& entries, Message message, Seen seen, std::vector<Change>& changes,
                     std::optional<std::string> generation);
  // The same without the unreadable fallback: on failure the changes made so
  // far may be in `changes`.
  Pending<void> observe(Entries& entries, Message message, Seen seen,
                        std::vector<Change>& changes, std::optional<std::string> generation);
  // Records message `message` that could not be read for `reason`: its
  // placeholder filed under its labels (INBOX when none is valid), in the
  // conversation of `thread` or, when that is not valid, of the message.
  // Appends to `changes` and updates `entries`. Cannot fail.
  boost::asio::awaitable<void> mark(Entries& entries, std::vector<Change>& changes,
                                    std::optional<std::string> thread,
                                    std::optional<std::string> generation, std::string message,
                                    std::vector<std::string> labels, std::string reason);

  // Reads messages back afresh: the one carrying Message-ID `message_id`
  // (searched for) and those of `entry_ids` of this account. Each message
  // read yields its RemoveEntry change followed by its changes as a new
  // entry; one that no longer exists its RemoveEntry change alone. Checks
  // the account first. `entry_ids` is borrowed until the call completes.
  Pending<std::vector<Change>> look_up(std::optional<std::string> message_id,
                                       std::span<const std::string> entry_ids);

  // ---- the walks of a pull; the caller holds the entries' lock ----
  // One page of the message list of `pass`, whose ids go on to `chunk`.
  Pending<orvel_source::ChangePage> scan(Entries& entries, std::string generation,
                                         std::string base, std::optional<std::string> page,
                                         uint64_t limit, Pass pass);
  // A budgeted slice of listed ids read and taken in.
  Pending<orvel_source::ChangePage> chunk(Entries& entries, std::string generation,
                                          std::string base, std::vector<Id> ids,
                                          std::optional<std::string> page, bool first, Pass pass);
  // One page of the account's change history.
  Pending<orvel_source::ChangePage> history(Entries& entries, HistoryWalk walk,
                                            EntryLoader loader = {});
  // The newest mail, inbox first.
  Pending<orvel_source::ChangePage> front(Entries& entries, Front position);
  // Every label listed again against the entries.
  Pending<orvel_source::ChangePage> relist(Entries& entries, cursor::Relist position,
                                           uint64_t limit);

  // Adds the newest inbox messages the loader does not know to `page`.
  Pending<void> newest_inbox(orvel_source::ChangePage& page, EntryLoader loader);
  // Appends the provider's counts of the account's labels. Never fails.
  boost::asio::awaitable<void> provider_counts(std::vector<Change>& changes);
  // A head check of the account's visible history from `start` (a stored
  // position of the visible or the main stream), after the identity is
  // verified. With `peek` the page ends where `start` does and carries only
  // the newest inbox mail and, at most once a minute per client, counts;
  // without it one history page is read (the newest inbox mail added when
  // more history remains). With no position at all the profile's history id
  // is the page's end. `lookup` gives the entries the profile holds.
  Pending<orvel_source::ChangePage> check_visible(orvel_source::Progress start, bool peek,
                                                  bool inventory_pending, EntryLoader lookup);
  // The entry ids of messages that had one of `labels` added or removed
  // since history id `start`; none when that history cannot be walked.
  Pending<std::optional<std::set<std::string>>> label_events_since(std::vector<std::string> labels,
                                                                   std::string start);
  // The parts of message `entry` under root part `root`, within `cap` bytes.
  Pending<std::vector<orvel_source::FetchedPart>> materialize_sized(
      std::string_view entry, std::string_view root, uint64_t cap,
      std::optional<uint32_t> size_estimate, bool demand);

  // ---- writes; each checks the account first ----
  // The entry ids of every message carrying label `label` (a collection id of
  // this account), at most 2,000,000.
  Pending<std::set<std::string>> label_members(std::string_view label);
  // Adds and removes labels (collection ids) on the messages of `entries`,
  // 1000 messages to a request; the chunks before a failed one stay written.
  Pending<void> batch_modify(std::vector<std::string> entries, std::vector<std::string> add,
                             std::vector<std::string> remove);
  // Sends the raw message `message` once, in thread `thread` when given,
  // through one resumable upload. `progress` is told (bytes confirmed, total);
  // a set `cancel` abandons the upload before its next chunk.
  Pending<Id> submit_mime_once(std::span<const std::byte> message,
                               std::optional<std::string> thread, UploadProgress progress,
                               std::shared_ptr<const std::atomic<bool>> cancel);
  // Stores the raw message `message` in the mailbox as received mail, under
  // INBOX and UNREAD, without sending it.
  Pending<Id> import_mime(std::span<const std::byte> message, std::optional<std::string> thread);
  // Sends server draft `draft`: the sent message's ids.
  Pending<Id> send_draft(std::string_view draft);
  // Labels of the account: a new one (its collection id), a new name, gone.
  // Each drops the cached label catalog.
  Pending<std::string> create_label(std::string_view name);
  Pending<void> rename_label(std::string_view label, std::string_view name);
  Pending<void> delete_label(std::string_view label);

  // ---- Source ----
  Pending<std::vector<orvel_source::SendAs>> send_as() override;
  Pending<orvel_source::MailHeaders> compose_headers(std::string_view entry) override;
  Pending<orvel_source::DraftCopy> save_draft(std::span<const std::byte> message,
                                              std::optional<std::string_view> thread,
                                              const orvel_source::DraftCopy* replaces) override;
  Pending<void> delete_draft(std::string_view server) override;
  Pending<std::optional<std::string>> stored_mid(std::string_view entry) override;
  Pending<orvel_source::DraftCheck> check_draft(const orvel_source::DraftCopy& copy, std::string_view mid,
                                                std::optional<std::string_view> revision) override;
  Pending<std::optional<orvel_source::DraftCopy>> find_draft(
      std::string_view mid, std::optional<std::string_view> revision) override;
  Pending<std::optional<orvel_source::DraftCopy>> draft_of(std::string_view entry) override;
  Pending<std::optional<orvel_source::SentCopy>> sent_elsewhere(
      std::span<const std::string> copies, std::span<const std::string> message_ids,
      std::span<const orvel_source::SentLook> looks,
      std::optional<std::string_view> sent_folder) override;
  Pending<orvel_source::Discovery> discover() override;
  Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override;
  Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request,
                                           orvel_source::PartSink& sink) override;
  Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                              orvel_source::PartSink& sink) override;
  Pending<std::vector<std::byte>> raw_message(std::string_view entry, uint64_t limit) override;
  Pending<std::vector<Change>> reread(std::string_view entry) override;
  Pending<std::optional<orvel_source::FoundMail>> find_mail(std::string_view mid,
                                                            std::string_view box) override;
  Pending<std::optional<std::vector<Change>>> probe(orvel_source::ProbeRequest request) override;
  Pending<orvel_source::SearchPage> search(orvel_source::RemoteQuery query) override;
  Pending<std::vector<orvel_source::PlaceCount>> place_counts(
      std::span<const std::string> boxes) override;
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override;
  // The domain of the passing DKIM signature, stamped by Google's receiving
  // servers, that covers the message's one-click unsubscribe offer.
  Pending<std::optional<std::string>> one_click_check(std::string_view entry) override;

  // ---- shared items, each behind its own lock. Lock order: the latest
  // history before the entries; the entries before the message total, the
  // relisting and the known labels.
  AsyncSlot<std::optional<std::string>> latest_history;
  AsyncSlot<std::optional<uint64_t>> message_total;
  AsyncSlot<std::optional<Relisting>> relisting;
  AsyncSlot<Entries> entries;
  AsyncSlot<std::set<std::string>> known_labels;
  AsyncSlot<std::optional<std::string>> front_generation;
  // True until the first listing chunk exchanges it for false.
  std::atomic<bool> first_chunk{true};

  Gmail(std::shared_ptr<http::Api> api, std::string account, std::optional<std::string> expected,
        Entries held);

 private:
  std::string account_;
  std::optional<std::string> expected_;
  std::shared_ptr<http::Api> api_;
};

// The streams a Gmail account is pulled by: its change history with the
// listing passes, the history as far as it reaches the inbox, and the front
// that brings the newest mail in while a listing runs.
inline constexpr std::string_view kHistoryStream = "gmail-history-v1";
inline constexpr std::string_view kVisibleStream = "gmail-visible-history-v1";
inline constexpr std::string_view kFrontStream = "gmail-front-v1";

// The collection id of a Gmail label (not checked).
std::string mailbox(std::string_view account, std::string_view label);
// The conversation id of a Gmail thread (not checked).
std::string conversation_id(std::string_view account, std::string_view thread);
// The collection id of all mail.
std::string all_mail(std::string_view account);

// The query of one request, the pairs in the given order; nothing is escaped.
http::Query query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The 23 headers a metadata read asks for, in request order.
extern const std::array<std::string_view, 23> kMetadataHeaders;
// The query of a metadata read of one message (`thread` false) or of a thread.
http::Query headers(bool thread);

// The collection of a label; its role comes from the label id alone.
orvel_source::Collection collection(std::string_view account, std::string_view label,
                                    std::string name, bool system);

}  // namespace source_gmail
