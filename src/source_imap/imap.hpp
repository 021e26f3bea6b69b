#pragma once

// The IMAP mail source of one account: one signed-in session with one server.
// Made whole by Imap::session; the engine then shares it among its tasks.
//
// Two halves: fixed facts (settings, secret, capabilities, folder map and the
// lookup tables of what the store already holds), written once at open and
// read without a lock; and the session State with the live connection,
// behind an asynchronous lock that an operation holds for its whole
// conversation with the server, so two conversations never interleave.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/secret.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_source/records.hpp"
#include "orvel_source/source.hpp"
#include "source_imap/config.hpp"
#include "source_imap/cursor.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap {

using orvel_source::Pending;
using orvel_source::SourceError;
template <class T>
using SourceResult = orvel_core::Result<T, SourceError>;

// One selectable mailbox.
struct Folder {
  std::string name;      // as the server spells it (UTF-8); the name sent in commands
  std::string display;   // the name for people
  bool all_mail = false;  // the \All mailbox of a server with X-GM-EXT-1
  // Custom stands for a mailbox with no special use.
  orvel_source::CollectionRole role = orvel_source::CollectionRole::Custom;
  bool operator==(const Folder&) const = default;
};
using Folders = std::map<std::string, Folder, std::less<>>;  // by folder id

// A message location the local store holds for the account.
struct StoredLocation {
  std::string folder;                // folder id
  std::string location;              // folder id:UIDVALIDITY:UID
  bool unread = false;
  bool starred = false;
  std::optional<std::string> entry;  // the entry stored there, when there is one
};

// (unread, starred) per location of one folder, and per folder id.
using KnownFolder = std::map<std::string, std::pair<bool, bool>, std::less<>>;
using Known = std::map<std::string, KnownFolder, std::less<>>;
// The entry id at each location.
using Located = std::map<std::string, std::string>;

// The live session; reached only through Imap::lock_state.
struct State {
  explicit State(wire::Wire w) : wire(std::move(w)) {}

  wire::Wire wire;
  std::optional<Plan> plan;  // the folder pass in progress, kept between pages
  // The recent window of a large first pass: folder id, UIDVALIDITY, UIDs.
  std::optional<std::tuple<std::string, uint32_t, std::vector<uint32_t>>> window;
  // The stored UIDs read by the flag pass, with the folder id and UIDVALIDITY they belong to.
  struct StoredUids {
    std::string folder;
    uint32_t uidvalidity = 0;
    std::vector<uint32_t> uids;
  };
  std::optional<StoredUids> stored_uids;
  std::map<std::string, uint32_t> folder_counts;  // the last EXISTS seen per folder id
  uint64_t fetch_total = 0;                       // UIDs the current plan queued
  std::set<uint64_t> gmail_ids;                   // X-GM-MSGIDs of the stored messages
};

// The folder snoozed mail is parked in, by its exact name.
inline constexpr std::string_view kSnoozeFolder = "Snoozed by Orvel";

// The server announced X-GM-EXT-1 (any letter case).
bool gmail_server(const wire::Capabilities& capabilities) noexcept;

// Switches on CONDSTORE, and QRESYNC where offered, when the server has
// ENABLE; true when it confirmed QRESYNC. Sends nothing otherwise.
boost::asio::awaitable<SourceResult<bool>> enable_condstore(wire::Wire& wire,
                                                            const wire::Capabilities& capabilities);

// ---- Connection replacement and message addressing (reconnect.cpp, address.cpp)

// Where a message is on the server now.
struct Location {
  std::string folder_id;  // a key of the folders map
  const Folder* folder = nullptr;
  uint32_t uidvalidity = 0;
  uint32_t uid = 0;
};

// ---- end of connection replacement and message addressing

// ---- Section reads (sections.cpp, part_fetch.cpp, hydrate.cpp, previews.cpp)

// What the MIME header of a part says of it.
struct PartHeader {
  std::string encoding;   // Content-Transfer-Encoding, trimmed and lower-cased; "7bit" when absent
  bool attached = false;  // the part is an attached message (message/rfc822)
  bool operator==(const PartHeader&) const = default;
};

// ---- end of section reads

class Imap final : public orvel_source::Source {
 public:
  // A new session: a connection within the account's slots and time limits,
  // signed in, its folders listed and CONDSTORE/QRESYNC switched on, with the
  // lookup tables of what the store holds. Nothing is kept of a failed open.
  // `light`: a connection with small reply limits, for reachability checks.
  static boost::asio::awaitable<SourceResult<std::unique_ptr<Imap>>> session(std::vector<StoredLocation> stored,
                                                                             Config config,
                                                                             orvel_core::SecretText secret,
                                                                             bool light);

  // Every selectable mailbox of the account, by folder id. The caller holds
  // the wire; a failed LIST is passed on.
  static boost::asio::awaitable<SourceResult<Folders>> list_folders(std::string_view account,
                                                                    const wire::Capabilities& capabilities,
                                                                    wire::Wire& wire);

  // What the stored locations give at open, built one location at a time.
  struct Lookups {
    Known known;
    Located located;
    std::set<uint64_t> gmail_ids;
    // Takes one stored location (see StoredLocation). The store gives a
    // folder's locations together and in order, so each goes in at the end
    // of its folder's map without a search; locations in any other order
    // still land in place, only slower.
    void add(std::string_view folder, std::string location, bool unread, bool starred,
             std::optional<std::string_view> entry);

   private:
    KnownFolder* box_ = nullptr;  // the folder the last location went to
    const std::string* box_id_ = nullptr;
  };
  static Lookups lookups(std::vector<StoredLocation> stored);
  // A new session as `session` opens it, with the lookup tables already built.
  static boost::asio::awaitable<SourceResult<std::unique_ptr<Imap>>> open_with(Lookups known, Config config,
                                                                               orvel_core::SecretText secret,
                                                                               bool light);

  // As open_with, with the lookup tables taken from `later` only once the
  // connection is signed in and its folders are listed, so that the caller
  // may still be building them while the connection opens. No tables from
  // `later` drops the connection: Offline. `later` is the caller's, kept
  // until the session is open.
  using LaterLookups = std::function<boost::asio::awaitable<std::optional<Lookups>>()>;
  static boost::asio::awaitable<SourceResult<std::unique_ptr<Imap>>> open_then(const LaterLookups& later, Config config,
                                                                               orvel_core::SecretText secret,
                                                                               bool light);

  // Everything an open session found, made into the record. Cannot fail.
  struct Opened {
    Config config;
    orvel_core::SecretText secret;
    wire::Capabilities capabilities;
    Folders folders;
    wire::Wire wire;
    bool qresync = false;
    bool light = false;
  };
  static std::unique_ptr<Imap> assemble(Opened opened, std::vector<StoredLocation> stored);

  // The folder, UIDVALIDITY and UID of a plain entry id; Gone when the id is
  // malformed or names no folder of the account.
  SourceResult<std::tuple<const Folder*, uint32_t, uint32_t>> locate(std::string_view entry) const;
  // The server announced X-GM-EXT-1 (any letter case).
  bool gmail() const noexcept;
  // The X-GM-MSGID of an entry id of this account's Gmail form.
  std::optional<uint64_t> gmail_id(std::string_view entry) const noexcept;

  // The session state, held until the guard ends. Waiters are served in
  // the order they came.
  class StateGuard {
   public:
    State& operator*() const noexcept { return *state_; }
    State* operator->() const noexcept { return state_; }

   private:
    friend class Imap;
    StateGuard(orvel_core::task::SemaphorePermit permit, State* state) noexcept
        : permit_(std::move(permit)), state_(state) {}
    orvel_core::task::SemaphorePermit permit_;
    State* state_;
  };
  boost::asio::awaitable<StateGuard> lock_state();
  // The guard when nobody holds the state now.
  std::optional<StateGuard> try_lock_state();

  // Fixed facts.
  const std::string account, host, user;
  const wire::Capabilities capabilities;
  const Config config;
  const orvel_core::SecretText secret;  // kept to open a replacement connection
  const Folders folders;
  const Known known;
  const Located located;
  const bool writable;          // may change mail on the server
  const bool loopback_fixture;  // a fixture profile on a loopback host
  const bool qresync;           // the server confirmed QRESYNC at open
  const bool light;             // opened (and reopened) as a light connection

  // The registrable domain of host, worked out on the first call (from any
  // thread): only reading a message's header needs it.
  const std::optional<std::string>& trusted_domain() const;

  // The mail source operations, each handed to the body that does its work.
  Pending<orvel_source::Discovery> discover() override;
  Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override;
  Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest request, orvel_source::PartSink& sink) override;
  Pending<std::optional<orvel_source::FoundMail>> find_mail(std::string_view mid, std::string_view box) override;
  Pending<std::vector<orvel_source::PlaceCount>> place_counts(std::span<const std::string> boxes) override;
  Pending<orvel_source::MailHeaders> compose_headers(std::string_view entry) override;
  Pending<orvel_source::DraftCopy> save_draft(std::span<const std::byte> message,
                                              std::optional<std::string_view> thread,
                                              const orvel_source::DraftCopy* replaces) override;
  Pending<orvel_source::DraftCheck> check_draft(const orvel_source::DraftCopy& copy, std::string_view mid,
                                                std::optional<std::string_view> revision) override;
  Pending<std::optional<orvel_source::DraftCopy>> find_draft(std::string_view mid,
                                                             std::optional<std::string_view> revision) override;
  Pending<std::optional<orvel_source::DraftCopy>> draft_of(std::string_view entry) override;
  Pending<std::vector<orvel_source::Change>> reread(std::string_view entry) override;
  Pending<std::optional<std::string>> one_click_check(std::string_view entry) override;
  Pending<std::optional<orvel_source::SentCopy>> sent_elsewhere(
      std::span<const std::string> copies, std::span<const std::string> message_ids,
      std::span<const orvel_source::SentLook> looks, std::optional<std::string_view> sent_folder) override;
  Pending<void> delete_draft(std::string_view server) override;
  Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest request,
                                              orvel_source::PartSink& sink) override;
  Pending<std::vector<std::byte>> raw_message(std::string_view entry, uint64_t limit) override;
  Pending<std::vector<orvel_source::WritableFolder>> write_folders() override;
  Pending<std::string> move_witness(std::string_view entry, std::string_view dest) override;
  Pending<std::vector<std::string>> move_witnesses(std::span<const std::string> entries,
                                                   std::string_view dest) override;
  Pending<orvel_source::MoveFate> locate_move(std::string_view entry, std::string_view dest,
                                              std::string_view witness) override;
  Pending<std::vector<LocatedMove>> locate_moves(std::span<const orvel_source::WitnessedMove> moves,
                                             std::string_view dest) override;
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override;
  Pending<std::optional<std::vector<orvel_source::Change>>> probe(orvel_source::ProbeRequest request) override;
  Pending<orvel_source::SearchPage> search(orvel_source::RemoteQuery query) override;
  Pending<void> close() override;
  // send_as, stored_mid and next_hint keep the interface's defaults.

  // The bodies of the write operations.
  Pending<orvel_source::ApplyReport> apply_bound(orvel_source::BoundOperation operation);
  Pending<orvel_source::DraftCopy> save_draft_copy(std::span<const std::byte> message,
                                                   const orvel_source::DraftCopy* replaces);
  Pending<orvel_source::DraftCheck> check_draft_copy(const orvel_source::DraftCopy& copy, std::string_view mid,
                                                     std::optional<std::string_view> revision);
  Pending<std::optional<orvel_source::DraftCopy>> find_draft_copy(std::string_view mid,
                                                                  std::optional<std::string_view> revision);
  Pending<void> remove_draft(std::string_view server);
  Pending<std::vector<orvel_source::WritableFolder>> writable_folders();
  // Makes sure the account has the folder snoozed mail is parked in: nothing
  // is sent when the folder list read at open has it; else it is created
  // (a refusal, as for a folder that exists already, is borne) and the
  // folders are listed again, which must now show it (Refused otherwise).
  // Unsupported when the source may not write. The folder map of this
  // session stays as it was read at open.
  Pending<void> ensure_snooze_folder();
  Pending<std::string> witness(std::string_view entry, std::string_view dest);
  Pending<std::vector<std::string>> witnesses(std::span<const std::string> entries, std::string_view dest);
  Pending<orvel_source::MoveFate> recover_move(std::string_view entry, std::string_view dest,
                                               std::string_view witness);
  Pending<std::vector<LocatedMove>> recover_moves(std::span<const orvel_source::WitnessedMove> moves,
                                              std::string_view dest);

  // ---- Connection replacement and message addressing. Each runs with the
  // session lock held by the caller.

  // A new connection in place of `wire`, with CONDSTORE switched on again
  // where the session had it or the new server offers it. When the open
  // fails the old connection stays; when ENABLE fails the new one stays.
  static Pending<void> replace_wire(const Imap& imap, wire::Wire& wire);
  // replace_wire, then `mailbox` examined again; InvalidCheckpoint when its
  // UIDVALIDITY is no longer `uidvalidity` (the folder stays selected).
  static Pending<void> reconnect_state(const Imap& imap, wire::Wire& wire, std::string_view mailbox,
                                       uint32_t uidvalidity);
  static Pending<void> reconnect(const Imap& imap, wire::Wire& wire, std::string_view mailbox,
                                 uint32_t uidvalidity);

  // The folder and UID of a Gmail message: the all-mail folder first, then
  // trash and junk (every folder when there is no all-mail folder); only
  // folders of `role` when one is given. The found folder stays examined.
  static Pending<Location> gmail_address(const Imap& imap, State& state, uint64_t msgid,
                                         std::optional<orvel_source::CollectionRole> role);
  // Where any entry id of the account is; plain ids need no command.
  static Pending<Location> resolve(const Imap& imap, State& state, std::string_view entry);
  // As locate, for a draft copy; a Gmail id is looked for only among drafts.
  static Pending<std::tuple<const Folder*, uint32_t, uint32_t>> draft_address(const Imap& imap, State& state,
                                                                              std::string_view entry);
  // The entry id (in both texts) of the message just written at `folder`
  // (a folder id), `uidvalidity` and `uid`.
  static Pending<orvel_source::DraftCopy> copy_identity(const Imap& imap, State& state, std::string_view folder,
                                                        uint32_t uidvalidity, uint32_t uid);
  // ---- end of connection replacement and message addressing

  // ---- Appending and the quick plan.
  // Whether a message of `size` bytes may be appended: Limit ("appendLimit")
  // above the number of the server's first APPENDLIMIT= capability.
  SourceResult<void> check_append(uint64_t size) const;
  // What changed in a folder caught up at `checkpoint` (UIDVALIDITY:top:modseq),
  // worked out from the server's CONDSTORE/QRESYNC data alone; none when that
  // data cannot account for everything the folder shows. The caller holds the
  // session lock and passes the figures of its EXAMINE.
  static boost::asio::awaitable<SourceResult<std::optional<Plan>>> quick_plan_once(
      const Imap& imap, wire::Wire& wire, std::string_view folder, std::string_view checkpoint,
      uint64_t highest_modseq, uint32_t uidvalidity, uint32_t exists);
  // ---- end of appending and the quick plan

  // ---- Reading messages by UID (fetch.cpp, gmail_meta.cpp, arrival.cpp).
  // Each runs with the session lock held by the caller; `folder` is a folder
  // id, a key of `folders`, and `uidvalidity` what the caller's EXAMINE saw.

  // The changes of each message read, by UID.
  using MessageChanges = std::map<uint32_t, std::vector<orvel_source::Change>>;

  // Flags, date, size, structure and header of each message, read 8 at a
  // time; a message that cannot be read becomes an entry with a problem, one
  // that left the folder is left out.
  static Pending<MessageChanges> fetch_headers(const Imap& imap, State& state, std::string_view folder,
                                               uint32_t uidvalidity, std::span<const uint32_t> uids);
  // Writes the batch commands fetch_headers sends for `uids` of `folder` and
  // leaves their replies to be read off the connection in the background as
  // they come (Wire::read_early), their messages' changes made there too, so
  // that the next page is prepared while this one is stored; the next
  // fetch_headers of the same UIDs takes the replies.
  // Nothing is sent on a Gmail server, inside a paced read, or while other
  // replies wait.
  static Pending<void> fetch_ahead(const Imap& imap, State& state, std::string_view folder, uint32_t uidvalidity,
                                   std::span<const uint32_t> uids);
  // The same on a server with Gmail's extensions: every message named by its
  // Gmail ids and placed by its labels; headers only of messages whose Gmail
  // id the session does not know yet, unless `force`.
  static Pending<MessageChanges> gmail_fetch(const Imap& imap, State& state, std::string_view folder,
                                             uint32_t uidvalidity, std::span<const uint32_t> uids, bool force);
  // The folder ids a Gmail message read from `folder` lies in, ascending.
  static std::vector<std::string> gmail_boxes(const Imap& imap, const wire::GmailMessage& message,
                                              std::string_view folder);
  // Reorders `uids` newest first by INTERNALDATE; a UID without a date last.
  static Pending<void> arrival_order(const Imap& imap, wire::Wire& wire, std::string_view folder,
                                     uint32_t uidvalidity, std::vector<uint32_t>& uids);
  // The UIDs a UID SEARCH `text` answers, in the server's order; asked once
  // more on a new connection when the answer could not be read.
  static Pending<std::vector<uint32_t>> search_inventory_once(const Imap& imap, wire::Wire& wire,
                                                              std::string_view mailbox, std::string_view text,
                                                              uint32_t uidvalidity);
  // The messages with the reader the server calls for.
  static Pending<MessageChanges> read_uids(const Imap& imap, State& state, std::string_view folder,
                                           std::span<const uint32_t> uids, uint32_t uidvalidity);
  // ---- end of reading messages by UID

  // ---- Section reads. Each takes the session lock itself, once per call.

  // One range of the section a part id names (its text up to the first
  // ":"), the bytes still in their transfer encoding; shorter than `length`
  // where the section ends.
  Pending<std::string> section_range(std::string_view entry, std::string_view part, uint64_t offset,
                                     uint64_t length);
  // The whole section of a part id (which must hold a ":"), or with
  // `prefix` only its first `prefix_length` bytes; Limit above `limit`.
  Pending<std::string> section_prefix(std::string_view entry, std::string_view part, uint64_t limit, bool prefix,
                                      uint64_t prefix_length);
  // The transfer encoding of a bare section and whether it is an attached message.
  Pending<PartHeader> part_header(std::string_view entry, std::string_view section);
  // The header of the attached message at a bare section, ending in an
  // empty line; empty when the server has none.
  Pending<std::string> attached_header(std::string_view entry, std::string_view section);
  // One preview text, or what kept it from being read, per (entry id, part
  // id), in the order given.
  boost::asio::awaitable<std::vector<SourceResult<std::string>>> snippets(
      std::span<const std::pair<std::string, std::string>> wanted);
  // ---- end of section reads

 private:
  // The changes of one message read from `folder`, moved onto its Gmail ids.
  static void mapped_headers(const Imap& imap, std::vector<orvel_source::Change>& changes,
                             const wire::GmailMessage& message, std::string_view folder);

  Imap(Opened opened, Lookups lookups);

  // The bodies of the read operations; `draft_of`'s needs no record.
  Pending<orvel_source::Discovery> discovery();
  Pending<orvel_source::ChangePage> pull_entry(orvel_source::PullRequest request);
  Pending<orvel_source::PartWrite> hydrate_part(orvel_source::PartRequest request, orvel_source::PartSink& sink);
  Pending<std::optional<orvel_source::FoundMail>> find_by_message_id(std::string_view mid, std::string_view box);
  Pending<std::vector<orvel_source::PlaceCount>> folder_place_counts(std::span<const std::string> boxes);
  Pending<orvel_source::MailHeaders> reply_headers(std::string_view entry);
  static Pending<std::optional<orvel_source::DraftCopy>> draft_identity(std::string_view entry);
  Pending<std::vector<orvel_source::Change>> reread_message(std::string_view entry);
  Pending<std::optional<std::string>> one_click_signature(std::string_view entry);
  Pending<std::optional<orvel_source::SentCopy>> sent_check(std::span<const std::string> copies,
                                                            std::span<const std::string> message_ids,
                                                            std::span<const orvel_source::SentLook> looks,
                                                            std::optional<std::string_view> sent_folder);
  Pending<orvel_source::PartWrite> part_fetch(orvel_source::PartRequest request, orvel_source::PartSink& sink);
  Pending<std::vector<std::byte>> raw_read(std::string_view entry, uint64_t limit);
  Pending<std::optional<std::vector<orvel_source::Change>>> probe_targets(std::vector<orvel_source::Target> targets);
  Pending<orvel_source::SearchPage> server_search(orvel_source::RemoteQuery query);
  Pending<void> end_session();

  orvel_core::task::Semaphore lock_{1};
  State state_;
  mutable std::once_flag trusted_once_;
  mutable std::optional<std::string> trusted_domain_;
};

}  // namespace source_imap
