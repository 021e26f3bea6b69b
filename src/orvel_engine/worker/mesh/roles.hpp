#pragma once

// The role state: what this server believes about the lead of each account it
// watches, and the reads it has asked a lead for. One Mesh per worker, created
// when the worker starts; only the owner thread touches it. The role code in
// this folder reads and writes it; the rest of the engine asks it the small
// questions below (does this server fetch the account now, which server
// leads it).
//
// Instants are monotonic; "wall ms" is milliseconds since the Unix epoch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_store/repl.hpp"
#include "orvel_store/repl/replication.hpp"

namespace orvel_engine::worker {

namespace follow {

using Instant = std::chrono::steady_clock::time_point;

// (conversation, message id): one message read through the lead.
using OpeningKey = std::pair<orvel_api::list::Key, std::string>;

// How long a follower waits for the lead's copy of a part before it reads the
// provider itself.
inline constexpr std::chrono::seconds kOpeningWait{10};

// One message whose missing parts are awaited from the lead.
struct Opening {
  std::vector<std::uint64_t> replies;  // requests answered when the parts are here
  Instant deadline;                    // after it, the provider is read directly
};

// ---- serving followers ----

// A follower waits at most this long for a page with news.
inline constexpr std::chrono::seconds kHoldMax{25};
// The largest page served.
inline constexpr std::uint64_t kPageMax = 2'097'152;

// A follower's page request held until the account's feed has news, or its
// deadline passes.
struct Held {
  std::string account;
  std::optional<std::string> resume;  // the seed cursor asked with
  Instant deadline;
  std::uint64_t after = 0;  // the position asked from
  std::uint64_t limit = 0;  // the page's byte limit
  mesh::Reply<orvel_store::repl::Page> reply;
};

// A page with nothing for its follower: no items, no seed, no move.
inline bool empty_page(const orvel_store::repl::Page& page) {
  return page.items.empty() && !page.seed && page.to == page.after;
}

}  // namespace follow

namespace roles {

using Instant = std::chrono::steady_clock::time_point;

// The wall clock running more than this ahead of the monotonic clock since
// the last mark means the computer slept (or its clock was set forward).
inline constexpr std::int64_t kSleptMs = 10'000;

// What this server believes about an account's lead.
struct LeadState {
  struct Unknown {  // no lead known
    bool operator==(const Unknown&) const = default;
  };
  struct Leading {  // this server leads
    std::uint64_t term = 0;
    bool operator==(const Leading&) const = default;
  };
  struct Known {  // `server` leads; this server follows it
    std::string server;
    std::uint64_t term = 0;
    bool operator==(const Known&) const = default;
  };
  struct Released {  // this server let its lead at `term` go
    std::uint64_t term = 0;
    std::uint64_t final_seq = 0;  // the last change-log position it offers
    bool operator==(const Released&) const = default;
  };
  using Variant = std::variant<Unknown, Leading, Known, Released>;
  Variant v;

  LeadState() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  LeadState(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const LeadState&) const = default;
};

// A pair of clock readings taken together, for telling that the computer
// slept.
struct ClockMark {
  Instant at;
  std::int64_t wall_ms = 0;
};

// At start-up, how long the roles wait for other servers before acting
// alone (when some account has a lead record); also the settle window after
// the settle mark.
inline constexpr std::chrono::seconds kPeersWait{15};
// A join request younger than this makes an entry into the mesh a rejoin.
inline constexpr std::chrono::seconds kRejoinWindow{120};
// Leading with no other server reachable this long holds the reads ahead.
inline constexpr std::chrono::seconds kLoneHold{300};
// A page request in flight for longer than this no longer vouches for a
// current copy.
inline constexpr std::chrono::seconds kAskingFresh{34};

// The read hold, shared with the sync runs: 0 while another server is
// reachable or this one leads nothing; 1 while it leads with no other
// server reachable, for less than kLoneHold; 2 after that (reads ahead and
// repairs are held).
using LoneLevel = std::shared_ptr<std::atomic<std::uint8_t>>;

// Whether the wall clock ran more than kSleptMs ahead of the monotonic clock
// since `mark`; whole milliseconds only.
bool slept(const ClockMark& mark, Instant now, std::int64_t wall_ms);

// The page request of a follower in flight.
struct Asking {
  Instant started;
  std::uint64_t ticket = 0;
  std::optional<orvel_core::task::AbortHandle> task;  // ends the request when it is no longer wanted
};

// ---- reachability probes ----
// The reachability probes of one account.
struct Reach {
  std::optional<Instant> next_try;  // no new probe before this; none: at once
  std::uint64_t ticket = 0;         // of the probe last started
  std::uint32_t fails = 0;          // consecutive failed probes, saturating
  bool in_flight = false;
};

// What this server believes and does about one account.
struct Side {
  LeadState lead;
  std::optional<std::pair<mesh::Claim, Instant>> told;  // the claim last told, and when
  std::vector<std::uint64_t> asked;  // sync requests waiting on the roles
  std::optional<orvel_store::repl::Position> position;  // this server's copy position, as last read
  std::optional<std::pair<std::string, std::uint64_t>> heard_head;  // (followed lead, highest head)
  Instant next_ask;  // the follower's next page request, not before
  Instant hand_at;   // the next hand-off of write jobs, not before
  std::optional<Asking> asking;
  std::uint64_t head = 0;
  std::int64_t caught_up_ms = 0;  // when the followed copy last read the lead's feed to its head
  std::set<std::string, std::less<>> other_mailbox;  // servers with another mailbox under this id
  // When each server was last heard holding a live lead claim for the
  // account: (instant, wall ms).
  std::map<std::string, std::pair<Instant, std::int64_t>, std::less<>> lead_heard;
  std::uint32_t unready = 0;
  std::uint32_t fails = 0;
  bool caught_up = false;
  bool copied = true;
  bool current = false;
  bool handing = false;
  bool unhand_first = true;

  // A new side believing `lead`: the next page request and hand-off may go
  // at once, and the copy counts as caught up now.
  static Side make(LeadState lead, Instant now, std::int64_t wall_ms);
};

// Present while this server gives its leads up.
struct Leaving {
  Instant began;
  bool finished = false;
  // The service's requests answered with the release claims once released.
  std::vector<mesh::Reply<std::vector<mesh::Claim>>> waiters;
};

// One watched account as the view of a server without peers shows it: the
// view is built again only when these, or the server id, change.
struct LoneRow {
  std::string account;
  std::uint64_t serial = 0;  // the watch's tracking serial
  bool sign_in_needed = false;
  bool operator==(const LoneRow&) const = default;
};

struct LoneView {
  std::vector<LoneRow> rows;  // in account order
  std::string me;
  bool operator==(const LoneView&) const = default;
};

struct Mesh {
  std::string me;  // this server's id as the peers last gave it
  std::optional<Leaving> leaving;
  Instant started;
  std::int64_t started_ms = 0;
  Instant settle_from;
  ClockMark clock_mark;
  Instant due;  // the roles tick is due no later than this
  std::map<std::string, Side, std::less<>> sides;  // by account id
  std::uint64_t tickets = 0;                       // one more for every peer task
  std::map<follow::OpeningKey, follow::Opening> openings;
  std::set<follow::OpeningKey> direct;  // openings being read from the provider right now
  std::optional<Instant> lone_since;  // leading with no other server reachable, since
  std::optional<Instant> joining;     // the service last said this server joins a mesh
  LoneLevel lone_level = std::make_shared<std::atomic<std::uint8_t>>(0);
  // Accounts whose provider this server read up to date (reached) since the
  // last full wake; and those it read to the end of their history.
  std::set<std::string, std::less<>> reachable;
  std::set<std::string, std::less<>> read_to_end;
  std::map<std::string, Reach, std::less<>> reach;  // by account id
  // The last term raised for each account, and when.
  std::map<std::string, std::pair<std::uint64_t, Instant>, std::less<>> raised;
  // (account, server) of an ignored term claim: when it was last logged.
  std::map<std::pair<std::string, std::string>, Instant> ignored;
  std::set<std::pair<std::string, std::string>> probed;       // (server, account) probe tasks started
  std::set<std::pair<std::string, std::string>> handed_from;  // (account, server) that handed jobs here
  std::optional<Instant> sleep_notice;  // the last power or sleep notice
  std::optional<Instant> looked;        // the lone view was last looked at
  std::optional<LoneView> last_view;    // what the lone view was last built from
  std::optional<orvel_api::accounts::NetworkPath> net_seen;  // as the last look saw it
  std::optional<bool> portable;  // this server's own kind from its roster entry; none outside it
  bool in_mesh = false;                 // other servers are in the roster
  bool ticked = false;                  // a roles tick has read the roster
  bool rejoined = true;                 // a settle period may be running
  bool awaiting_peers = false;  // start-up waits for other servers before acting alone
  bool may_sleep = false;        // the service said the computer may sleep
  bool sleep_watched = false;    // the service watched the last sleep notice
  bool monitor_started = false;  // the power monitor runs
  bool repl_on = false;          // the change log for replication was switched on in this run
  bool restored = false;         // this profile was restored from a copy

  // ---- serving followers and peers ----
  std::vector<follow::Held> held;  // in arrival order
  std::int64_t held_version = -1;  // the store version the held requests last saw; -1: none

  // The initial state: every mark at (now, wall_ms).
  static Mesh make(Instant now, std::int64_t wall_ms);

  const Side* side(std::string_view account) const;
  // The server that leads the account while this server follows it; none
  // otherwise, also while this server leads.
  std::optional<std::string> lead_of(std::string_view account) const;
  bool slept(Instant now, std::int64_t wall_ms) const { return roles::slept(clock_mark, now, wall_ms); }
  // The accounts this server leads, by id.
  std::vector<std::string> leading() const;
  // How many milliseconds the local copy of a followed account is behind its
  // lead: 0 unless the side follows; 0 while a page request of a current,
  // unfailing copy has been in flight for at most kAskingFresh; else the
  // time since the copy last read the lead's feed to its head.
  std::uint64_t behind_ms(std::string_view account, Instant now, std::int64_t wall_ms) const;
  // The earliest deadline of the reads through the lead; none without one.
  std::optional<Instant> next_opening() const;
  // Whether timed work and held sends wait: while start-up waits for other
  // servers, and for kPeersWait after peers were seen early (a rejoin).
  bool holding_back(Instant now) const {
    return awaiting_peers || (in_mesh && rejoined && now - settle_from < kPeersWait);
  }
  // Whether reads ahead are held: other servers are present and this one
  // has led alone for kLoneHold.
  bool reads_held() const { return in_mesh && lone_level->load() == 2; }
};

// ---- Mailbox keys: the same provider mailbox on every computer ----

// An address as Google delivers to it: trimmed and lowercased; at Google's
// consumer domains also without dots and plus suffix, on the consumer domain.
std::string canonical_address(std::string_view address);
// "google:" and the canonical address.
std::string google_mailbox_key(std::string_view address);
// "imap:host:port:user", the host lowercased without trailing dots.
std::string imap_mailbox_key(std::string_view host, std::uint16_t port, std::string_view user);

}  // namespace roles

}  // namespace orvel_engine::worker
