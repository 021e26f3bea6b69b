#pragma once

// The owner's whole state. Only the owner's body (start-up, the owner loop
// and what they call) touches a Worker; the facade starts it through
// inputs.hpp and the query threads hand it work through push.hpp.
//
// A role (accounts/: keys, configs, troubles, discoveries, sign-ins, Google
// clients, outgoing servers; drafts/: the drafts' provider copies, the draft
// and attachment commands, sends and their deliveries, send checks, relays;
// mail/actions.hpp: mail submitted on conversations, undo and batches,
// labels, single messages, upkeep commands, unsubscribing, invitations,
// received attachments; triage/: snoozes, follow-ups, mutes and blocks, the
// rules, the screener, the timed turns that bring due things back and put
// new mail away; sync/sync.hpp: the watches, sync runs, head checks and
// pages, the writes that hold a run, IMAP IDLE and freshening, the sync and
// attention commands, server searches; bodies/body_reader.hpp: the body
// reads, their results and cancelling, the Gmail attachment scan;
// views/viewer.hpp: what is shown, warming and previews, the reader's
// conversation, the bodies arrivals wait for, images; mesh/member.hpp: the
// link to the person's other computers, the mesh turns and roles, reads
// through a lead; agents/agent_link.hpp: the agent server's connection, the
// features that ask it, its classification turns; upkeep/maintenance.hpp:
// message repair, re-reads of unreadable messages, the arrival gates, the
// idle scrub and the launch check) owns its state privately and sees the
// owner through owner.hpp. The network path keeps its state in a type of its
// own, held here as a member, in network/ with the handlers that work on it
// (Connectivity: the path, the monitor, sleep). What belongs to no one
// feature (answers, change notices, commands, the timers' common upkeep)
// stays beside this file; the owner loop and its timers are loop.cpp and
// deadlines.*. A new handler goes to its feature's folder; a field only the
// feature writes is private there.
//
// Other threads reach only shared handles (the read state, the told mesh
// state, the wake callback, the channel senders). Whatever of those a lock
// guards is an orvel_core::task::Guarded value, reached only while its lock
// is held: the waiters and the request keys here, the stores and account
// states of read::Meta, the delivery progress, the Gmail budgets.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_search.hpp"
#include "orvel_api/mail_box.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/inputs.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/autopilot.hpp"

namespace orvel_engine::worker {

// The roles (their folders' headers).
class Accounts;
class Drafts;
class MailActions;
class Triager;
class Sync;
class BodyReader;
class Viewer;
class MeshMember;
class AgentLink;
class Maintenance;

// The change notices held while a command batch runs, merged.
struct PendingChange {
  std::uint64_t revision = 0;
  std::set<std::string, std::less<>> accounts;
  std::set<orvel_api::list::Key> threads;
  bool directory = false;
  bool list = false;
  bool reader = false;
  bool whole_account = false;
};

// Request keys of pending keyed commands, by request id.
using Requests = orvel_core::task::Guarded<std::map<std::uint64_t, api::RequestKey>>;

inline constexpr std::uint64_t kInternalIds = std::uint64_t{1} << 63;

class Worker {
 public:
  // The values right after start-up; `store` is the writable store.
  Worker(const Inputs& in, orvel_store::Store store, orvel_core::task::Sender<Push> push,
         orvel_core::time::LocalClock clock);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // ---- answers and events (worker.cpp) ----
  void reply(std::uint64_t id, Outcome result);
  void event(orvel_api::answer::Event event);
  void notice(orvel_api::answer::Notice notice);
  // A fresh internal request id whose result goes to `waiter`.
  std::uint64_t ask(ReplyTo<Outcome> waiter);

  // ---- change notices (worker.cpp) ----
  orvel_core::Result<void, Fault> changed(std::vector<std::string> accounts,
                                          std::vector<orvel_api::list::Key> threads, Changed what);
  void flush_change();
  orvel_core::Result<void, Fault> flush_pending_fresh();

  // ---- commands, pushes and jobs (commands.cpp, requests.cpp) ----
  boost::asio::awaitable<std::optional<Outcome>> command(std::uint64_t id, orvel_api::command::Command command,
                                                         api::Asker asker);
  // Whether the keyed request was already answered (then it must not run).
  bool request_seen(std::uint64_t id, api::RequestKey key);
  boost::asio::awaitable<void> push_page(Push push);
  boost::asio::awaitable<void> finish(Done done);
  // Seeds the demonstration mailbox into the store and the worker.
  boost::asio::awaitable<orvel_core::Result<void, Fault>> seed();

  // Whether the owner has work someone waits for.
  bool busy() const;

  // ---- shared with the host and the other threads ----
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing;
  std::shared_ptr<orvel_core::task::WatchSender<bool>> pacing;  // the busy flag
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks;
  orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in;
  orvel_core::task::Guarded<std::map<std::uint64_t, ReplyTo<Outcome>>> waiters;
  std::shared_ptr<read::Meta> read;
  RepairSignal repair_signal;  // the progress of a profile repair
  orvel_core::task::Sender<Push> push_sender;
  orvel_core::task::UnboundedSender<orvel_api::answer::Event> events;
  orvel_core::task::BroadcastSender<orvel_api::answer::Notice> notices;
  WakeCallback wake;
  Requests requests;

  // ---- the owner's own ----
  orvel_store::Store store;
  std::filesystem::path profile;
  orvel_core::task::JoinSet<Done> jobs;
  std::optional<PendingChange> pending_change;

  orvel_core::time::LocalClock clock;
  Instant last_command;
  std::uint64_t next_internal = kInternalIds;
  std::uint64_t last_revision = 1;
  Settings settings;
  bool holding = false;  // a command batch runs: change notices are merged
  // The timers' common upkeep: the send set-up is to be looked at again,
  // the idle compaction and the repair were tried.
  bool send_setup = false;
  bool idle_compacted = false;
  bool repair_tried = false;  // a repair runs at most once in a worker's life
  std::int64_t newest_arrival = 0;  // the arrivals state's cursor, read at start

  // ---- each role, owning its state; what it asks of the owner goes through Roles ----
  Accounts& accounts() { return *accounts_; }
  const Accounts& accounts() const { return *accounts_; }
  Drafts& drafts() { return *drafts_; }
  const Drafts& drafts() const { return *drafts_; }
  MailActions& mail() { return *mail_; }
  Triager& triage() { return *triage_; }
  Sync& sync() { return *sync_; }
  const Sync& sync() const { return *sync_; }
  BodyReader& bodies() { return *bodies_; }
  const BodyReader& bodies() const { return *bodies_; }
  Viewer& viewer() { return *viewer_; }
  const Viewer& viewer() const { return *viewer_; }
  MeshMember& mesh() { return *mesh_; }
  const MeshMember& mesh() const { return *mesh_; }
  AgentLink& agents() { return *agents_; }
  const AgentLink& agents() const { return *agents_; }
  Maintenance& upkeep() { return *upkeep_; }
  const Maintenance& upkeep() const { return *upkeep_; }

  // ---- each feature's state, beside its handlers in its folder ----
  Connectivity connectivity;     // network/

  // ---- sync/commands.cpp, upkeep/arrivals.cpp: the bodies and feeds the attention commands start ----
  // Registers a waiting feed when an arrival of `page` is still held back.
  bool notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                         const orvel_api::list::ArrivalPage& page);

  // Numbers the background tasks whose late results must be told apart.
  std::uint64_t task_counter = 0;

  // ---- jobs/sign_in.cpp: sign-ins ----
  // A sign-in job's outcome: a failure kept while the profile has no
  // account, cleared by a sign-in that connects. `kind` names the provider.
  void note_sign_in(std::string_view kind, const Outcome& outcome);


  // ---- network/: the network path and sleep ----
  // Starts the network and sleep watch when the network is to be watched.
  void start_network_monitor();
  // The network path the monitor reports; the engine acts on it.
  orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path);
  void power_notice(std::uint8_t notice);

  // ---- mail/: mail submitted on conversations; the common reply tail ----
  // The mail role's write check and attachment fetch, as drafts/ asks them.
  orvel_core::Result<void, Fault> require_mail_writes(const std::string& account);
  orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                             const std::string& message, const std::string& part,
                                             std::optional<attach::Target> target);



  // ---- the timers' common upkeep (services.cpp) ----
  // Only clears the set-up flag until the outgoing-server set-up looks at
  // the accounts.
  void send_setup_tick();
  void idle_compact();
  // Storage when the profile's disk is full; probes at most every 10 s
  // while it is not.
  orvel_core::Result<void, Fault> space_ok();
  // Repairs a damaged profile in place, once in a worker's life; a fault
  // ends the owner loop.
  orvel_core::Result<void, Fault> repair_now();
  // Tells the host a repair succeeded.
  void repair_said(orvel_api::mail::Repair report);

 private:
  // What the roles see of the owner and ask of its other features: one-line
  // forwarders to the members above (worker.cpp). A role reaches them only
  // through its own interface, so the forwarders are private here.
  // What the roles see of the owner (worker.cpp).
  class Roles;


  // Made in this order by the constructor and destroyed in the reverse one.
  std::unique_ptr<Roles> roles_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Drafts> drafts_;
  std::unique_ptr<MailActions> mail_;
  std::unique_ptr<Triager> triage_;
  std::unique_ptr<Sync> sync_;
  std::unique_ptr<BodyReader> bodies_;
  std::unique_ptr<Viewer> viewer_;
  std::unique_ptr<MeshMember> mesh_;
  std::unique_ptr<AgentLink> agents_;
  std::unique_ptr<Maintenance> upkeep_;
};

// The head check interval kept within 100 ms .. 3600 s.
std::chrono::nanoseconds clamp_poll(std::chrono::nanoseconds poll);

// At most this many conversations are named in one change notice.
inline constexpr std::size_t kNoticeThreads = 512;

namespace damage {
// Creates the tables of the store's modules again after a repair.
orvel_core::Result<void, Fault> setup(orvel_store::Store& store);
}  // namespace damage

}  // namespace orvel_engine::worker
