#pragma once

// The owner's whole state and the owner thread's entry. Only the owner's body
// (start-up, the owner loop and what they call) touches a Worker; other
// threads reach only its shared handles (the read state, the told mesh state,
// the wake callback, the channel senders). Every engine feature keeps its
// working state here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_input.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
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
#include "orvel_engine/worker/google.hpp"
#include "orvel_engine/worker/network.hpp"
#include "orvel_engine/worker/outfiles.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/account_keys.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_api::fault::Fault;
using Outcome = orvel_core::Result<orvel_api::answer::Answer, Fault>;
using Instant = std::chrono::steady_clock::time_point;
template <class T>
using ReplyTo = orvel_core::task::OneshotSender<T>;
using Ack = ReplyTo<orvel_core::Result<void, Fault>>;

// What a background task or a query thread hands the owner.
struct Push {
  struct ImageStored {
    std::string what;
  };
  struct Wake {};
  struct Witnesses {
    std::vector<std::pair<std::int64_t, std::string>> witnesses;
    Ack reply;
  };
  struct Run {
    orvel_api::command::Command command;
    ReplyTo<Outcome> reply;
  };
  struct ClaimJob {
    orvel_api::mail::Job job;  // its account is the job's
    std::vector<std::tuple<std::string, bool, bool>> records;  // the patches to claim with
    std::optional<std::string> claim;
    std::uint64_t generation = 0;
    ReplyTo<orvel_core::Result<bool, Fault>> reply;
  };
  struct SignInStep {
    std::string text;
    std::uint64_t request = 0;
    bool flag = false;
  };
  struct Network {
    orvel_api::accounts::NetworkPath path = orvel_api::accounts::NetworkPath::Unknown;
  };
  struct Power {
    std::uint8_t notice = 0;
  };
  struct Discovered {
    std::string account;
    orvel_source::Discovery discovery;
    std::optional<std::vector<orvel_source::WritableFolder>> folders;
    std::optional<std::vector<orvel_source::SendAs>> send_as;
    std::uint64_t generation = 0;
    Ack reply;
  };
  struct Page {
    std::string account;
    std::string cursor;
    std::uint64_t generation = 0;
    orvel_source::ChangePage page;
    std::uint8_t page_count = 1;
    Ack reply;
  };
  using Variant =
      std::variant<ImageStored, Wake, Witnesses, Run, ClaimJob, SignInStep, Network, Power, Discovered, Page>;
  Variant v;

  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Push(A&& a) : v(std::forward<A>(a)) {}
};

inline constexpr std::size_t kPushQueue = 4;

// The result of one finished background job.
struct Done {
  std::optional<std::uint64_t> request;  // the request that started the job
  Outcome outcome;
};

// What a change notice names besides its accounts and conversations.
struct Changed {
  bool directory = false;
  bool list = false;
  bool reader = false;
  bool whole_account = false;  // every conversation of the accounts
};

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

// The owner's watch over one account.
struct Watch {
  orvel_api::accounts::SyncState state;
  std::optional<std::int64_t> trouble_since;  // wall clock ms
  Instant next_head;
  Instant next_sync;
  orvel_api::answer::Delta delta;
  std::uint64_t generation = 0;
  std::uint64_t run_generation = 0;
  std::optional<std::string_view> sign_in_reason;
  std::uint8_t attempts = 0;
  bool visible_pass = false;
  std::int64_t visible_pass_ms = 0;
  bool delivery_running = false;
  bool long_run = false;  // the running pass is a long pull
  bool sync_off = false;  // out of scheduled syncs
  std::optional<Instant> folders_checked;  // the last writable-folder refresh
};

// IMAP settings opened while an account is set up, kept for reuse until
// `expiry`.
struct Prepared {
  Instant expiry;
};

namespace submission {
// A submission handed to delivery. The phase moves by compare-and-swap from
// 0: to 1 by the delivery just before it hands the message over, to 2 by a
// withdrawal; exactly one of them wins.
struct Sendoff {
  std::shared_ptr<std::atomic<std::uint8_t>> phase = std::make_shared<std::atomic<std::uint8_t>>(0);
};
}  // namespace submission

// Where the provider copy of an account's drafts is written from.
struct DraftPlace {
  struct Local {};     // not from this computer
  struct Off {         // not at all, for `reason`
    std::string reason;
  };
  struct Provider {};  // at the provider, by this computer
  std::variant<Local, Off, Provider> v;
};

namespace draft_sync {
// Drafts whose server copy is to be saved, and the saves running.
struct DraftSync {
  std::map<std::string, Instant, std::less<>> due;
  std::set<std::string, std::less<>> saving;
};
}  // namespace draft_sync

// Request keys of pending keyed commands, by request id; the query threads
// reply to keyed reads too.
using Requests = orvel_core::task::Guarded<std::map<std::uint64_t, api::RequestKey>>;

// What the owner thread body receives, in the order the facade hands it over.
struct Inputs {
  api::Options options;
  orvel_core::task::Receiver<OwnerItem> commands;
  orvel_core::task::WatchReceiver<bool> stop;
  orvel_core::task::UnboundedSender<orvel_api::answer::Event> events;
  orvel_core::task::BroadcastSender<orvel_api::answer::Notice> notices;
  WakeCallback wake;
  orvel_core::task::Sender<QueryItem> ui_sender;
  orvel_core::task::Receiver<QueryItem> ui_receiver;
  orvel_core::task::Sender<QueryItem> bg_sender;
  orvel_core::task::Receiver<QueryItem> bg_receiver;
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks;
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers;
  orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in;
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> drafts;
  RepairSignal repair;
  orvel_core::task::Receiver<mesh::Ask> mesh;
  std::shared_ptr<mesh::Told> told;
  std::shared_ptr<read::ReadFlags> flags;
};

// Drives the owner's body on its own task runtime until the body ends.
orvel_core::Result<void, Fault> run(Inputs inputs);

inline constexpr std::uint64_t kInternalIds = std::uint64_t{1} << 63;

class Worker {
 public:
  // The values right after start-up; `store` is the writable store.
  Worker(const Inputs& in, orvel_store::Store store, orvel_core::task::Sender<Push> push,
         orvel_core::time::LocalClock clock);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // ---- answers and events ----
  void reply(std::uint64_t id, Outcome result);
  void event(orvel_api::answer::Event event);
  void notice(orvel_api::answer::Notice notice);
  // A fresh internal request id whose result goes to `waiter`.
  std::uint64_t ask(ReplyTo<Outcome> waiter);

  // ---- change notices ----
  orvel_core::Result<void, Fault> changed(std::vector<std::string> accounts,
                                          std::vector<orvel_api::list::Key> threads, Changed what);
  void flush_change();
  orvel_core::Result<void, Fault> flush_pending_fresh();

  // ---- accounts ----
  void track(const std::string& account);
  void publish_account(const std::string& account);
  void notify_account(const std::string& account);

  // ---- commands, pushes and jobs ----
  boost::asio::awaitable<std::optional<Outcome>> command(std::uint64_t id, orvel_api::command::Command command,
                                                         api::Asker asker);
  // Whether the keyed request was already answered (then it must not run).
  bool request_seen(std::uint64_t id, api::RequestKey key);
  boost::asio::awaitable<void> push_page(Push push);
  // One pulled page of a sync run taken into the store and announced.
  orvel_core::Result<void, Fault> take_page(Push::Page& page);
  boost::asio::awaitable<void> finish(Done done);
  // Seeds the demonstration mailbox into the store and the worker.
  boost::asio::awaitable<orvel_core::Result<void, Fault>> seed();

  // Whether the owner has work someone waits for.
  bool busy() const;

  // ---- fields ----
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing;
  std::shared_ptr<orvel_core::task::WatchSender<bool>> pacing;  // the busy flag
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks;
  orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in;
  orvel_core::task::Guarded<std::map<std::uint64_t, ReplyTo<Outcome>>> waiters;
  std::optional<std::pair<orvel_api::list::Key, std::string>> open_conversation;
  std::map<std::string, std::string, std::less<>> view_scopes;
  std::set<std::string, std::less<>> warm_set;
  std::map<std::string, Instant, std::less<>> head_watches;
  std::shared_ptr<read::Meta> read;
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> drafts;
  RepairSignal repair;
  orvel_store::Store store;
  std::filesystem::path profile;
  std::map<std::string, Watch, std::less<>> watches;
  std::map<std::pair<orvel_api::list::Key, std::string>, bool> body_watches;  // value: warm-up
  std::map<orvel_api::list::Key, std::vector<std::pair<std::uint64_t, std::string>>> conversation_waiters;
  std::map<std::uint64_t, std::pair<orvel_core::task::AbortHandle, std::filesystem::path>> file_tasks;
  std::map<std::int64_t, std::pair<std::string, submission::Sendoff>> sendoffs;  // by submission id
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>> sync_tasks;
  std::set<std::string, std::less<>> draft_cleaning;
  std::map<orvel_api::accounts::TestedImap, Prepared> prepared;
  draft_sync::DraftSync draft_sync;
  std::map<std::string, google::Cached, std::less<>> clients;  // Gmail API accounts
  orvel_core::task::JoinSet<Done> jobs;
  orvel_core::task::Sender<Push> push_sender;
  orvel_core::task::UnboundedSender<orvel_api::answer::Event> events;
  orvel_core::task::BroadcastSender<orvel_api::answer::Notice> notices;
  WakeCallback wake;
  std::shared_ptr<mesh::Peers> peers;
  std::shared_ptr<mesh::Told> told;
  Requests requests;
  std::optional<PendingChange> pending_change;

  orvel_core::time::LocalClock clock;
  Instant last_command;
  std::chrono::nanoseconds head_interval;
  std::uint64_t next_internal = kInternalIds;
  std::uint64_t last_revision = 1;
  std::uint64_t watch_generation = 0;
  std::uint64_t server_searches = 0;
  bool allow_send = false;
  bool diagnose_http = false;
  bool demo = false;
  bool watch_network = false;
  bool fixture = false;
  bool background = false;
  bool prefetch = false;
  bool holding = false;
  bool send_setup = false;
  bool idle_compacted = false;
  bool foreground = false;
  bool repair_attempted = false;
  bool network_changed = false;
  orvel_api::accounts::NetworkPath network = orvel_api::accounts::NetworkPath::Unknown;
  orvel_api::accounts::NetworkPath reported_network = orvel_api::accounts::NetworkPath::Unknown;

  // ---- account keys, troubles and waiting reasons ----
  // The id of a new account of `kind` ("google" or "imap") asked for as
  // `name`: the name itself when it is a plain key nobody else uses, else
  // kind ":" and the key or a new UUID. Invalid for an unusable name.
  orvel_core::Result<std::string, Fault> account_key(std::string_view kind, std::string_view name);
  // Whether `text` passes as one mail address.
  static bool mailbox_address(std::string_view text);
  // Invalid unless the sending identity has a usable name and address.
  static orvel_core::Result<void, Fault> identity(const orvel_api::accounts::MailIdentity& identity);
  // The stored IMAP account whose id or name is `account`; Invalid when none.
  orvel_core::Result<orvel_store::imap::ImapAccount, Fault> config(std::string_view account);
  // The stored Google account whose id or name is `account`, in id order.
  orvel_core::Result<std::optional<orvel_store::google::GoogleAccount>, Fault> google_config(
      std::string_view account);

  // The trouble an account's watch shows at `now_ms` (wall clock) and `now`
  // (monotonic) on `network`; none when it has no trouble.
  static std::optional<orvel_api::accounts::Trouble> trouble_of(const Watch& watch,
                                                                orvel_api::accounts::NetworkPath network,
                                                                std::int64_t now_ms, Instant now);
  // Starts the network and sleep watch when the network is to be watched.
  void start_network_monitor();

  // The record with why it waits (and, while submitting, how far it got).
  orvel_api::mail::Outgoing explained(orvel_api::mail::Outgoing outgoing);
  // The same from explicit inputs: the account's trouble, the wall clock,
  // the network path, the background flag and the running delivery.
  static orvel_api::mail::Outgoing explain(orvel_api::mail::Outgoing outgoing,
                                           const std::optional<orvel_api::accounts::Trouble>& trouble,
                                           std::int64_t now_ms, orvel_api::accounts::NetworkPath network,
                                           bool background, std::optional<outfiles::Sending> sending);

  // ---- drafts' provider copies ----
  DraftPlace draft_place(const std::string& account);
  // What a draft shows of its provider copy now.
  orvel_mail::DraftServer draft_server(const orvel_mail::Draft& draft);
  // The provider's conflicting version of a draft in conflict.
  std::optional<std::string> draft_other(std::string_view id);

  // ---- services of the timers and the quit sequence ----
  // Held new-mail notices: the earliest gate deadline, and their release.
  std::optional<Instant> arrival_deadline() const;
  void release_arrivals();
  // Sync runs: start one for `account`, or record why it could not run.
  orvel_core::Result<void, Fault> start_sync(const std::string& account);
  void sync_end(const std::string& account, Fault fault);
  orvel_core::Result<void, Fault> check_head(const std::string& account);
  // Makes the account's queued writes and released sends go out.
  orvel_core::Result<void, Fault> schedule_mail(const std::string& account);
  orvel_core::Result<bool, Fault> clean_drafts_for(const std::string& account);
  std::optional<Instant> next_draft_due() const;
  void drafts_tick();
  orvel_core::Result<void, Fault> problems_tick();
  // The earliest snooze, scheduled send or follow-up, wall clock ms.
  std::optional<std::int64_t> next_later();
  orvel_core::Result<void, Fault> later_tick();
  std::optional<Instant> open_due() const;
  boost::asio::awaitable<void> open_turn();
  std::optional<Instant> roles_due() const;
  void mesh_look();
  // One mesh request, or a roles turn when none is given.
  void mesh_turn(std::optional<mesh::Ask> ask);
  void start_arrival_bodies();
  // A prefetched image is stored: notices waiting for it may go.
  void image_stored(const std::string& what);
  // The network path the monitor reports; the engine acts on it.
  orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path);
  void power_notice(std::uint8_t notice);
  void send_setup_tick();
  bool fetches(const std::string& account) const;
  void autopilot_turn();
  void idle_compact();
  // Storage when the profile's disk is full; probes at most every 10 s
  // while it is not.
  orvel_core::Result<void, Fault> space_ok();
  orvel_core::Result<void, Fault> repair_now();
  void idle_scrub();
  void idle_scrub_here();
  void leave_now();
  void roles_tick();
  // Starts watching the accounts copied from peers.
  orvel_core::Result<void, Fault> track_copied();

  // ---- start-up upkeep ----
  void adopt_file_clients();
  void fill_client_ids();
  void resume_fetches();
  void resume_drafts();
  void prefetch_images(bool on);
  orvel_core::Result<void, Fault> restore_warm();
  // Puts the sends not yet handed over back in the queue; all accounts
  // when none is given.
  void withdraw_sends(const std::optional<std::string>& account);

  std::optional<network::Monitor> monitor;
  bool sleep_watch = false;
  std::int64_t newest_arrival = 0;  // the arrivals state's cursor, read at start
  std::shared_ptr<outfiles::SendingTable> sending = std::make_shared<outfiles::SendingTable>();
};

// The head check interval kept within 100 ms .. 3600 s.
std::chrono::nanoseconds clamp_poll(std::chrono::nanoseconds poll);

// At most this many conversations are named in one change notice.
inline constexpr std::size_t kNoticeThreads = 512;

}  // namespace orvel_engine::worker
