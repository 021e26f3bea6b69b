#pragma once

// The owner's mesh role: this server as one of the person's computers. It
// holds the link to the other servers and the role state (link.hpp), runs the
// mesh turns and the roles tick, answers whether this server fetches an
// account itself, keeps the told mailbox keys, and reads through an account's
// lead. It sees the rest of the owner through Owner and what it asks of other
// features through Needs. Owner thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/came.hpp"
#include "orvel_engine/worker/mesh/elect.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/mail/attachments.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/role_needs.hpp"

namespace orvel_engine::worker {

class Owner;
class Accounts;
class Drafts;
class Views;

class MeshMember {
 public:
  // What the mesh role asks of the owner's other features.
  class Needs : public RoleNeeds {
   public:
    // The accounts' sign-ins, the held sends relayed to leads, the
    // conversation open in the reader.
    virtual Accounts& accounts() = 0;
    virtual Drafts& drafts() = 0;
    virtual Views& views() = 0;
    // A sync run that waited for the lead, started here; the end of the
    // account's running head check.
    virtual orvel_core::Result<void, Fault> start_sync(const std::string& account,
                                                                         std::optional<std::uint64_t> asked,
                                                                         std::optional<std::uint64_t> max_pages) = 0;
    virtual void drop_head(const std::string& account) = 0;
    // The account's live updates (IMAP IDLE) stop.
    virtual void stop_idle(const std::string& account) = 0;
    // The account's reads ahead and its message repair stop.
    virtual void cancel_spec(const std::string& account) = 0;
    virtual void cancel_repair(const std::string& account) = 0;
    // The accounts whose message repair runs, and those whose warm task runs.
    virtual std::vector<std::string> repairing() const = 0;
    virtual std::vector<std::string> warming() const = 0;
    // A body read from the provider, and the open conversation's next bodies.
    virtual orvel_core::Result<void, Fault> queue_body(std::uint64_t reply,
                                                                         const orvel_api::list::Key& key,
                                                                         const std::string& message,
                                                                         bool background) = 0;
    virtual orvel_core::Result<void, Fault> advance_open(const orvel_api::list::Key& key) = 0;
    // Starts the write task of one queued job of an account this server
    // signs in to.
    virtual orvel_core::Result<void, Fault> start_write(orvel_api::mail::Job job) = 0;
    // A fresh look at the accounts' providers, for `why`.
    virtual void freshen(std::string_view why) = 0;
    // A part of a received message saved as a file; answers `request`.
    virtual orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                                       const std::string& message, const std::string& part,
                                                       std::optional<attach::Target> target) = 0;

   protected:
    ~Needs() = default;
  };

  MeshMember(Owner& owner, Needs& needs, std::shared_ptr<mesh::Peers> peers, std::shared_ptr<mesh::Told> told)
      : owner_(owner), needs_(needs), link_(std::move(peers), std::move(told)) {}
  MeshMember(const MeshMember&) = delete;
  MeshMember& operator=(const MeshMember&) = delete;

  // The peers, the told state and the role state; other features read them.
  MeshLink& link() { return link_; }
  const MeshLink& link() const { return link_; }

  // ---- link.cpp: the roles tick ----
  // When the next roles tick is due; none when nothing but an event needs one.
  std::optional<Instant> roles_due() const;
  // One turn of the role state: who is in the mesh, one side per watched
  // account, each account's lead decided and acted on, the peer tasks the
  // decisions need, and this server's claims told.
  void roles_tick();

  // ---- roles.cpp: the questions the rest of the engine asks ----
  // Whether this server talks to the account's provider itself now: always
  // without a mesh; with one, while it leads the account, is not leaving and
  // has not just woken.
  bool fetches(const std::string& account) const;
  // Whether this server holds a Google or IMAP record of the account.
  bool has_sign_in(const std::string& account);
  // Records the key of the mailbox behind the account in the told state,
  // or removes it when it has none.
  void note_mailbox(const std::string& account);

  // ---- roles.cpp and elect_inputs.cpp: the role state and the election's inputs ----
  // Whether the account is signed in here: a Google record that needs no new
  // sign-in, or an IMAP record whose sign-in is not marked needed. A record
  // that cannot be read counts as no sign-in.
  bool signed_in(const std::string& account);
  // The roster without the entry of `server`; empty without a mesh.
  std::vector<mesh::PeerSeen> roster_without(std::string_view server) const;
  // The highest term this server has on record for the account: the stored
  // lead record's (0 without one or when the store fails), its side's, and
  // the last one raised here.
  std::uint64_t term_cap(const std::string& account);
  // One election record per other server (`roster` holds only the others),
  // from the claims heard and the account's side, under the term cap.
  std::vector<roles::Other> others(const std::string& account, const std::vector<mesh::PeerSeen>& roster,
                                   const std::map<mesh::Told::HeardKey, mesh::Heard>& heard);
  // The other servers' own claims for the account with a term above the
  // term cap, highest first: the terms a raise may admit.
  std::vector<roles::HigherTerm> admit_terms(const std::string& account, const std::vector<mesh::PeerSeen>& roster,
                                             const std::map<mesh::Told::HeardKey, mesh::Heard>& heard);

  // ---- terms.cpp: taking, telling and raising terms ----
  // This server leads the account from `term` on: the lead record, the
  // previous lead's place in the provider's history when this copy followed
  // it, the jobs handed under older terms queued again, the change log
  // switched on, the side Leading (caught up only when `keep_read_to_end`
  // and the history was read to its end) and a sync pass due at once; the
  // sync requests that waited are started. A refused lead record changes
  // nothing.
  void take(const std::string& account, std::uint64_t term, bool keep_read_to_end);
  // Builds this server's claim for every side, publishes the claims and the
  // account views in the told state, and sends the claims that changed (or
  // were last sent 20 s ago) to the other servers. `others` holds the roster
  // without this server; `heard`, a copy of the claims heard.
  void tell(const std::vector<mesh::PeerSeen>& others, const std::map<mesh::Told::HeardKey, mesh::Heard>& heard);
  // Whether `said`, heard from `who`, is within the term cap or admitted now
  // (when `record`, at most one term per account every 5 s). A term too far
  // above the cap is ignored, with a log line at most once a minute.
  bool raise(const std::string& account, const std::string& who, std::uint64_t said, bool record);
  // A peer answered that `lead` leads the account at `term`: when that is
  // this server at a term above the stored one, the lead record follows and
  // the profile counts as restored.
  void said_to_lead(const std::string& account, std::optional<std::string> lead, std::uint64_t term);
  // The sync requests that waited while another server led, started here.
  void answer_asked(const std::string& account, const std::vector<std::uint64_t>& asked);
  // Whether this server's copy of the account has applied everything its
  // lead has (always while it leads); `led` is the stored lead record,
  // `others` the election's records of the other servers.
  bool fed(const std::string& account, const std::optional<orvel_store::repl::Led>& led,
           const std::vector<roles::Other>& others) const;

  // ---- wake.cpp: stopping, restoring and waking ----
  // This server stops talking to the account's provider: its head check,
  // its sync pass, its reads ahead, its repair and its live updates end; a
  // sync request of a record with no pass running waits on the side.
  void stop_fetching(const std::string& account);
  // This server stops following the account's lead: its page request and
  // hand-off end and its reads through the lead go to the provider.
  void stop_following(const std::string& account);
  // After a wake (or a network change): every mailbox is decided afresh by
  // the next roles tick; `full` after a sleep also forgets what was reached
  // and gives the handed jobs back.
  void awoke(bool full);
  // Once per run: the sends that fell due wait for the person, and every
  // lead held here is given up.
  void is_restored();
  // The jobs followers handed here for the account go back to them.
  void give_back(const std::string& account);
  // The jobs of followers not heard from for 90 s go back to them.
  void return_stale(const std::vector<mesh::PeerSeen>& others,
                    const std::map<mesh::Told::HeardKey, mesh::Heard>& heard);
  // return_stale with the current roster, when any jobs were handed here.
  void return_stale_now();
  // Starts watching the accounts held here only as copies of a peer's.
  orvel_core::Result<void, Fault> track_copied();

  // ---- follow.cpp: reading through the lead ----
  // What a peer task brought back, applied; then a roles tick.
  void came(roles::Came came);
  // Opens a read of `message` through `lead`: the opening, the Loading state,
  // the change notice and the peer task. A failed notice is returned, and no
  // task is started then.
  orvel_core::Result<void, Fault> read_through_lead(const std::string& lead,
                                                                      const orvel_api::list::Key& key,
                                                                      const std::string& message,
                                                                      const std::string& part, std::uint64_t reply);
  // Saves an attachment of a followed account through its lead: true when
  // the lead was asked and the answer comes later, false when the save goes
  // on here as usual.
  orvel_core::Result<bool, Fault> file_through_lead(std::uint64_t request, const orvel_api::list::Key& key,
                                                    const std::string& message, const std::string& part,
                                                    const std::optional<attach::Target>& target);
  // The lead's answer to a save through it (file_lead.cpp).
  void file_came(roles::Came::File came);
  // Finishes the openings whose parts arrived and reads those past their
  // deadline from the provider.
  void drive_opening();

  // ---- leave.cpp: leaving in order, and sleep ----
  // Gives every lead up, answering `reply` (when given) with the release
  // claims once they are released; at once with none outside a mesh.
  void leave(std::optional<mesh::Reply<std::vector<mesh::Claim>>> reply);
  // Carries a leave on: after running syncs of led accounts ended (at most
  // 3 s), each lead is released at this server's change-log head and told.
  void end_leaving();
  // Leaves without waiting for running syncs: the engine quits.
  void leave_now();
  // The computer is about to sleep (true) or has woken (false).
  void power_notice(bool sleeping);
  // Lets an announced sleep go ahead once the leads are released and the
  // service has told the peers, or 2.5 s after the notice.
  void go_check();

  // ---- following.cpp: following an account's lead ----
  // Starts the page request of every followed account that is due.
  void drive_follow();
  // A finished page request, matched by its ticket and lead.
  void page_came(roles::Came::Page came);
  // What a sync request does for an account another server fetches.
  orvel_core::Result<void, Fault> follow(const std::string& account, std::optional<std::uint64_t> asked);

  // ---- peer_turn.cpp: the peers' and the service's mesh requests ----
  // One look at the mesh per owner turn.
  void mesh_look();
  // A sleep (the clocks drifted apart) or another network since the last
  // look: this server's standing is decided anew.
  void look_at_clock(Instant now, std::int64_t wall);
  // The mesh view of a server without peers, built at most once a second
  // and published when its rows changed.
  void lone_view(Instant now);
  // One mesh request, or a roles turn when none is given.
  void mesh_turn(std::optional<mesh::Ask> ask);

  // ---- serve.cpp: the lead serving its followers ----
  // One page of the account's feed for a follower at `after`, built now.
  orvel_core::Result<orvel_store::repl::Page, Fault> page_now(const std::string& account, std::uint64_t after,
                                                              const std::optional<std::string>& resume,
                                                              std::uint64_t limit);
  // Answers the held page requests that are due.
  void feed_held();
  // The head of the account's feed; the last served head when the store
  // cannot say.
  std::uint64_t feed_head(const std::string& account);
  // The stored bytes of one part of a message; none when not stored.
  orvel_core::Result<std::optional<std::vector<std::uint8_t>>, Fault> part_here(const std::string& account,
                                                                                const std::string& message,
                                                                                const std::string& part);
  // A follower's part saved or fetched here, passed on to the follower.
  void saved_came(roles::Came::Saved& saved);
  void fetched_came(roles::Came::Fetched& fetched);

  // ---- hand.cpp: handing queued write jobs to the account's lead ----
  // Starts a batch hand-off when one is due: a lead known, no hand-off in
  // flight, its pause over and jobs queued.
  void hand(const std::string& account);
  // Hands `jobs` to `lead` one at a time, to find the one it refuses.
  void hand_singly(const std::string& account, const std::string& lead, std::uint64_t term,
                   std::vector<orvel_store::repl::HandedJob> jobs);
  // Gives up on a job the lead refused on its own: it ends in conflict here
  // when it is still queued once taken back.
  void not_taken(const std::string& account, std::uint64_t term, std::int64_t job);
  // A hand-off's answer, applied.
  void hand_came(roles::Came::Hand came);

  // ---- probes.cpp: reachability and peer probes ----
  // Starts the account's reachability probe unless one runs or its back-off
  // has not passed, or the account has no provider client; whether it
  // started.
  bool start_reach(const std::string& account);
  // Asks `server` once per wake whether it leads the account; whether the
  // probe started.
  bool start_probe(const std::string& server, const std::string& account);
  void reach_came(const roles::Came::Reach& came);
  void probe_came(roles::Came::Probe came);

  // ---- roles_state.cpp: the role state's transitions and questions ----
  // The account's own sync reached the provider's head.
  void read_to_its_end(const std::string& account);

 private:
  // link.cpp: the roles tick's parts. Without other servers every account
  // with a sign-in here is fetched here.
  void alone(bool was_ticked, Instant now, std::int64_t wall);
  // Decides the account's lead and acts on a changed decision.
  void decide_account(const std::string& account, const std::vector<mesh::PeerSeen>& others,
                      const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, bool settling, Instant now,
                      std::int64_t wall);
  // This server follows a new lead of the account.
  void follow_new(const std::string& account, const std::string& lead, std::uint64_t term, bool was_leading,
                  Instant now, std::int64_t wall);
  // Whether this server holds a copy of the account read from its provider.
  bool has_own_copy(const std::string& account);
  // The reads ahead and repairs of accounts this server does not fetch stop.
  void stop_elsewhere();
  // following.cpp: checks and applies one page from the lead; a page the
  // copy cannot take is the fault returned.
  orvel_core::Result<void, Fault> apply_page(const std::string& account, const std::string& lead,
                                             std::uint64_t term, orvel_store::repl::Page page, std::uint64_t after);
  // Whether the first page of a new copy names the mailbox of the account
  // of that id here (any mailbox when there is none here).
  orvel_core::Result<bool, Fault> same_mailbox(const std::string& account, const orvel_store::repl::Page& page);
  // A page request or page that failed: the back-off, the log line on the
  // third failure in a row, the waiting requests answered.
  void feed_failed(const std::string& account, const std::string& lead, Fault fault);

  // ---- peer_turn.cpp ----
  void serve_page(mesh::Ask::Page& ask);
  void serve_body(mesh::Ask::Body& ask);
  void take_jobs(mesh::Ask::AcceptJobs& ask);
  void take_send(mesh::Ask::AcceptSend& ask);
  // Whether this server reaches the account's provider for its peers now:
  // it leads the account and is neither leaving nor just woken, or, with no
  // side, is not in a mesh and waits for none.
  bool serves_provider(const std::string& account);

  // follow.cpp: ends an opening and queues its requests for a read from the
  // provider, or fails them Offline where this server cannot reach it.
  void read_direct(const follow::OpeningKey& key);
  Owner& owner_;
  Needs& needs_;

  MeshLink link_;
};

}  // namespace orvel_engine::worker
