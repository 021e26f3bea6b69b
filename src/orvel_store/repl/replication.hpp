#pragma once

// The replication role: what the profile keeps of each account's replication
// between the servers of a mesh. On a lead, the change log (repl_mark) that
// triggers write in the writer's own transaction once marking is switched
// on; on a follower, where its copy stands (repl_state, with the seed cursor
// in repl_import); on every server, who leads each account under which term
// (mesh_account); the take-over of a complete copy; and the lookups that let
// the rest of the store treat a copied account that is signed in only
// elsewhere. A Replication is a view over one Store's connection
// (Store::repl()); it holds no state of its own and lives no longer than the
// store. The writes run on the owner's writable store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/repl.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::repl {

// A follower's copy position for one account.
struct Position {
  std::string server;  // the lead server the copy follows
  std::uint64_t term = 0;  // that lead's term when the last page was applied
  std::uint64_t seq = 0;   // the last applied position of the lead's change log
  std::int64_t at_ms = 0;  // when the position was last written
  std::optional<std::string> seed;  // the seed cursor text of a copy still being seeded
  bool operator==(const Position&) const = default;
};

// The lead record of one account, from `mesh_account`.
struct Led {
  std::uint64_t term = 0;
  std::string server;  // the leading server's id
  bool operator==(const Led&) const = default;
};

// Whether a page leaves out the stored body of (entry, part).
using SkipBody = std::function<bool(std::string_view entry, std::string_view part)>;

// What applying one page changed on a follower.
struct Applied {
  std::vector<std::string> conversations;  // every Conversation item's id, in page order
  bool catalog = false;  // the page held a Catalog item
  bool sends = false;    // a Sent item changed a submission of this server
  bool operator==(const Applied&) const = default;
};

// Builds every generated change-mark trigger and the fixed triggers that go
// with them, and runs them as one batch on `conn`, inside the caller's
// transaction. Only Replication::enable calls it.
Result<void> install_marks(Connection& conn);

class Replication {
 public:
  // `store` reaches the operations of the store's other roles.
  Replication(Store& store, Connection& conn) noexcept : store_(store), conn_(conn) {}

  // ---- change marks ----
  // Switches marking on for the whole profile, in one transaction: the
  // first call back-fills the log (a catalog mark per account, every
  // conversation newest first, every stored body) and installs the
  // triggers; later calls add only the objects and marks still missing.
  // The log's end after the call (0 for an empty log). On a failure nothing
  // of the call stays.
  Result<std::uint64_t> enable();

  // ---- positions and lead records ----
  // The account's copy position; none when this server holds no copy of it.
  // A negative stored term or seq fails the read.
  Result<std::optional<Position>> position(std::string_view account);
  // Forgets the account's copy position and seed cursor, so that the next
  // first page (of another lead) starts a new copy over the rows held.
  Result<void> forget_position(std::string_view account);
  // The account's lead record; none when it has none. A negative stored
  // term fails the read.
  Result<std::optional<Led>> led(std::string_view account);
  // Stores the lead record unless the stored term is higher (an equal term
  // may change the server): Invalid "older term" then, changing nothing.
  Result<void> set_led(std::string_view account, const Led& led);
  // On taking the lead: replaces the account's own sync checkpoints and
  // label echo rows with the copies the previous lead sent, the echo rows
  // aged from `now_ms`. Invalid "incomplete copy" unless the copy has
  // reached the lead's announced end; then nothing changes.
  Result<void> adopt_peer_checkpoints(std::string_view account, std::int64_t now_ms);

  // ---- pages (lead) ----
  // The next page of the account for a follower at `after`: the seed when
  // `after` is 0 (continuing from `resume`), else the change log after it,
  // within `max_bytes`.
  Result<Page> page(std::string_view account, std::uint64_t after, const std::optional<std::string>& resume,
                    std::size_t max_bytes, const SkipBody& skip_body);

  // ---- applying pages (follower) ----
  // Applies a page received from `from` to the copy of the account, in
  // short write transactions; the position moves in the last one.
  Result<Applied> apply(std::string_view account, std::string_view me, std::string_view from, Page page);

  // ---- handed write jobs ----
  // Follower: the account's queued jobs to hand to its lead, at most `limit`.
  Result<std::vector<HandedJob>> jobs_to_hand(std::string_view account, std::int64_t limit);
  // Follower: the jobs were handed under `term`.
  Result<void> mark_handed(const std::vector<std::int64_t>& jobs, std::uint64_t term);
  // Follower, and a server that takes the lead: jobs still handed under
  // `term` or an earlier one are queued again (waiting while the job they
  // wait for is live); those handed under a later term stay handed.
  Result<void> unhand(std::string_view account, std::uint64_t term);
  // Lead: takes jobs handed by `origin` into its own queue; the numbers of
  // the jobs it holds, in request order.
  Result<std::vector<std::int64_t>> accept_jobs(std::string_view account, std::string_view origin,
                                                const std::vector<HandedJob>& jobs, std::int64_t now_ms);
  // Lead: gives back the live jobs handed by `origin` (by every server when
  // none); how many were given back.
  Result<std::uint64_t> return_jobs(std::string_view account, const std::optional<std::string>& origin);

  // ---- relayed sends ----
  // Lead: takes a send relayed by `origin` into its own queue, due at
  // `due_ms`; its submission id.
  Result<std::int64_t> accept_send(std::string_view origin, const RelayedSend& send, std::int64_t due_ms);

  // ---- copied accounts ----
  // The id of the copied account that `key` names, as its id or as a name
  // only one account has (an id wins); none on a profile that holds no copy.
  Result<std::optional<std::string>> peer_account_id(std::string_view key);
  // The JSON text of the catalog the lead sent, only for a copied account
  // of the catalog's kind with no Google or IMAP sign-in here; else none.
  Result<std::optional<std::string>> unsigned_catalog(std::string_view account);

 private:
  Store& store_;
  Connection& conn_;
};

}  // namespace orvel_store::repl
