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
// conversation, the bodies arrivals wait for, images) owns its state
// privately and sees the owner through owner.hpp. Each other feature keeps
// its state in a type of its own, held here as a member, in a folder with
// the handlers that work on it: network/ (Connectivity: the path, the
// monitor, sleep), mesh/ (MeshLink). What belongs
// to no one feature (answers, change notices, commands, the timers' common
// upkeep) stays beside this file; the owner loop and its timers are loop.cpp
// and deadlines.*. A new handler goes to its feature's folder; a field only
// the feature writes is private there.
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
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/inputs.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/arrivals.hpp"
#include "orvel_engine/worker/upkeep/rereads.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_mail/draft.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/account_keys.hpp"
#include "orvel_store/autopilot.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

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
  Accounts& accounts() { return accounts_; }
  const Accounts& accounts() const { return accounts_; }
  Drafts& drafts() { return drafts_; }
  const Drafts& drafts() const { return drafts_; }
  MailActions& mail() { return mail_; }
  Triager& triage() { return triage_; }
  Sync& sync() { return sync_; }
  const Sync& sync() const { return sync_; }
  BodyReader& bodies() { return bodies_; }
  const BodyReader& bodies() const { return bodies_; }
  Viewer& viewer() { return viewer_; }
  const Viewer& viewer() const { return viewer_; }

  // ---- each feature's state, beside its handlers in its folder ----
  Connectivity connectivity;     // network/
  MeshLink mesh_link;            // mesh/
  morvane::Open agent_link;      // agents/
  Rereads rereads;               // upkeep/unreadable.cpp
  arrival::Arrivals arrivals;    // upkeep/arrivals.cpp

  // ---- sync/commands.cpp, upkeep/arrivals.cpp: the bodies and feeds the attention commands start ----
  // Registers a waiting feed when an arrival of `page` is still held back.
  bool notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                         const orvel_api::list::ArrivalPage& page);

  // ---- upkeep/repair_messages.cpp: message repair ----
  // Starts one batch of the account's message repair when the account is
  // idle on an unmetered network; otherwise succeeds doing nothing.
  orvel_core::Result<void, Fault> repair(const std::string& account);
  // Stops the account's running repair, if any; its result is dropped.
  void cancel_repair(const std::string& account);
  // A batch's result stored and announced, then the next batch.
  void finish_repair(Done::Repair& done);
  // Per account, its running repair task: the task number and abort handle.
  std::map<std::string, std::pair<std::uint64_t, orvel_core::task::AbortHandle>, std::less<>> repairs;
  // Numbers the background tasks whose late results must be told apart.
  std::uint64_t task_counter = 0;

  // ---- jobs/sign_in.cpp: sign-ins ----
  // A sign-in job's outcome: a failure kept while the profile has no
  // account, cleared by a sign-in that connects. `kind` names the provider.
  void note_sign_in(std::string_view kind, const Outcome& outcome);

  // ---- agents/agent_commands.cpp: the agent-server connection and the features that ask it ----
  // The arm of ConnectMorvane, DisconnectMorvane, MorvaneStatus, SetMorvaneModel, Know,
  // WriteDraft and SuggestReplies; each answers `id` itself, at once or from its job.
  orvel_core::Result<std::optional<orvel_api::answer::Answer>, Fault> agent_command(
      std::uint64_t id, orvel_api::command::Command& command);
  // Whether a client of the agent server is held afterwards; never calls the server.
  bool ensure_client();
  orvel_api::answer::Morvane open_status();
  // Answers `request` at once for a refused address, else from the connect job (open_connected).
  orvel_core::Result<void, Fault> open_connect(std::uint64_t request, std::optional<std::string> address,
                                               std::optional<orvel_core::SecretText> password);
  void open_connected(std::uint64_t request);
  orvel_core::Result<orvel_api::answer::Morvane, Fault> open_disconnect();
  orvel_core::Result<orvel_api::answer::Morvane, Fault> open_model(std::string_view provider, std::string_view id);
  orvel_core::Result<void, Fault> know(std::uint64_t request, orvel_api::know::Know question);
  orvel_core::Result<void, Fault> write_draft(std::uint64_t request, const orvel_api::command::WriteDraft& c);
  orvel_core::Result<void, Fault> suggest_replies(std::uint64_t request, std::string_view account,
                                                  std::string_view conversation);

  // ---- network/: the network path and sleep ----
  // Starts the network and sleep watch when the network is to be watched.
  void start_network_monitor();
  // The network path the monitor reports; the engine acts on it.
  orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path);
  void power_notice(std::uint8_t notice);

  // ---- mesh/: the mesh turns and roles ----
  std::optional<Instant> roles_due() const;
  void mesh_look();
  // One mesh request, or a roles turn when none is given.
  void mesh_turn(std::optional<mesh::Ask> ask);
  void leave_now();
  void roles_tick();
  // Whether this server talks to the account's provider itself now: always
  // without a mesh; with one, while it leads the account, is not leaving and
  // has not just woken.
  bool fetches(const std::string& account) const;
  // Whether this server holds a Google or IMAP record of the account.
  bool has_sign_in(const std::string& account);
  // Records the key of the mailbox behind the account in the told state,
  // or removes it when it has none.
  void note_mailbox(const std::string& account);
  // What a peer task brought back, applied; then a roles tick.
  void came(roles::Came came);

  // ---- mesh/follow.cpp: reading through the lead ----
  // Opens a read of `message` through `lead`: the opening, the Loading state,
  // the change notice and the peer task. A failed notice is returned, and no
  // task is started then.
  orvel_core::Result<void, Fault> read_through_lead(const std::string& lead, const orvel_api::list::Key& key,
                                                    const std::string& message, const std::string& part,
                                                    std::uint64_t reply);
  // Finishes the openings whose parts arrived and reads those past their
  // deadline from the provider.
  void drive_opening();
  // Ends an opening and queues its requests for a read from the provider,
  // or fails them Offline where this server cannot reach it.
  void read_direct(const follow::OpeningKey& key);
  // Starts watching the accounts copied from peers.
  orvel_core::Result<void, Fault> track_copied();

  // ---- mail/: mail submitted on conversations; the common reply tail ----
  // The mail role's write check and attachment fetch, as drafts/ asks them.
  orvel_core::Result<void, Fault> require_mail_writes(const std::string& account) {
    return mail_.require_mail_writes(account);
  }
  orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                             const std::string& message, const std::string& part,
                                             std::optional<attach::Target> target) {
    return mail_.attachment(request, key, message, part, std::move(target));
  }

  // ---- agents/agent_commands.cpp: mail held for the agent server ----
  // Releases mail held back for the agent server's verdicts.
  orvel_core::Result<void, Fault> open_apply();

  // ---- the timers' common upkeep (services.cpp) ----
  // Several of these do nothing yet: they report no deadline and no work, so
  // their timers never fire. Each says which feature fills it.
  // ---- upkeep/arrivals.cpp: arrival gates and held new-mail notices ----
  // Opens a gate for each new inbox arrival of an account fetched here and
  // queues its body.
  orvel_core::Result<void, Fault> prepare_arrivals();
  // No more images are awaited by gates whose body is complete.
  void stop_waiting_for_images();
  // The earliest gate deadline, and the release of ready and overdue gates
  // with the notices they held.
  std::optional<Instant> arrival_deadline() const;
  void release_arrivals();
  // ---- upkeep/unreadable.cpp: re-reading unreadable messages ----
  // Postpones the due unreadable messages and starts one re-read task per
  // account that can be read now; how many messages the tasks were handed.
  orvel_core::Result<std::size_t, Fault> problems_tick();
  // One account's re-read task ended: what now reads is taken in, the rest
  // waits for its next try; the retry requests are answered when none runs.
  void finish_reread(const std::string& account, const std::vector<std::string>& messages,
                     Done::Reread::Outcome result);
  // ---- services.cpp: the agent server's turns and the rest of the timers' upkeep ----
  // When the next turn of mail classification by the agent server is due,
  // and the turn: `grace` is how long a turn that follows new mail may wait
  // for letters and answers, `after_head` that it follows new mail taken in.
  // Do nothing yet: never due until that classification is built
  // (connecting to the agent server works).
  std::optional<Instant> open_due() const;
  boost::asio::awaitable<void> open_turn(std::optional<std::chrono::milliseconds> grace = std::nullopt,
                                         bool after_head = false);
  // Whether the agent server is reading an account's new mail ahead; never
  // until that classification is built.
  bool reading_ahead(const std::string& account) const;
  // The wait a classification turn after an account's new mail is given:
  // 400 ms while the agent server reads that account ahead, else none.
  std::optional<std::chrono::milliseconds> grace_for(const std::string& account) const {
    if (reading_ahead(account)) return std::chrono::milliseconds(400);
    return std::nullopt;
  }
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
  // ---- upkeep/scrub.cpp, upkeep/launch_check.cpp: the idle scrub and the launch check ----
  // The idle scrub: the markup pass, the authentication fill and the table
  // integrity checks; in a mesh of the person's computers, the fill only for
  // the accounts this computer fetches.
  void idle_scrub();
  void idle_scrub_here();
  // A table check ended; `passed` is false only for a damaged table.
  void finish_scrub(bool passed);
  // An authentication fill task ended: its headers stored, the reader told.
  void finish_auth_fill(const std::string& account, Done::AuthFill::Outcome result);
  // The whole-database check at start, at most once a day.
  void launch_check();

  // ---- mesh/link.cpp, mesh/roles_state.cpp: the role state's transitions and questions ----
  // This server stops talking to the account's provider: its head check,
  // its reads ahead and its repair end.
  void stop_fetching(const std::string& account);
  // This server stops following the account's lead: its page request ends
  // and its reads through the lead go to the provider.
  void stop_following(const std::string& account);
  // After a wake (or a network change): every mailbox is decided afresh by
  // the next roles tick; `full` after a sleep also forgets what was reached.
  void awoke(bool full);
  // The sync requests that waited while another server led, started here.
  void answer_asked(const std::string& account, const std::vector<std::uint64_t>& asked);
  // The account's own sync reached the provider's head.
  void read_to_its_end(const std::string& account);
  // What a sync request does for an account another server fetches.
  orvel_core::Result<void, Fault> follow(const std::string& account, std::optional<std::uint64_t> asked);

 private:
  // What the roles see of the owner and ask of its other features: one-line
  // forwarders to the members above (worker.cpp).
  class Roles final : public Owner, public Accounts::Needs, public Drafts::Needs, public MailActions::Needs,
                     public Triager::Needs, public Sync::Needs, public BodyReader::Needs, public Viewer::Needs {
   public:
    explicit Roles(Worker& w) : w_(w) {}
    void reply(std::uint64_t id, Outcome result) override;
    void event(orvel_api::answer::Event event) override;
    void notice(orvel_api::answer::Notice notice) override;
    std::uint64_t ask(ReplyTo<Outcome> waiter) override;
    orvel_core::Result<void, Fault> changed(std::vector<std::string> accounts,
                                            std::vector<orvel_api::list::Key> threads, Changed what) override;
    orvel_store::Store& store() override;
    orvel_core::task::JoinSet<Done>& jobs() override;
    orvel_core::time::LocalClock& clock() override;
    const Settings& settings() const override;
    const std::filesystem::path& profile() const override;
    read::Meta& read() override;
    orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress>& sign_in() override;

    SyncRuns& sync_runs() override;
    Connectivity& connectivity() override;
    MeshLink& mesh_link() override;
    void stop_idle(const std::string& account) override;
    orvel_core::Result<std::string, Fault> account_id(std::string_view account) override;
    void cancel_account_reads(const std::string& account) override;
    void note_mailbox(const std::string& account) override;
    void note_sign_in(std::string_view kind, const Outcome& outcome) override;
    orvel_core::Result<Remote, Fault> remote(const std::string& account) override;
    orvel_core::Result<void, Fault> require_mail_writes(const std::string& account) override;
    orvel_core::Result<void, Fault> schedule_mail(const std::string& account) override;
    boost::asio::awaitable<orvel_core::Result<void, Fault>> seed() override;
    void start_network_monitor() override;
    void send_setup_due() override;

    Accounts& accounts() override;
    bool fetches(const std::string& account) const override;
    bool has_sign_in(const std::string& account) override;
    bool warm_paused(const std::string& account) const override;
    orvel_core::Result<void, Fault> queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                               const std::string& message, bool background) override;
    orvel_core::Result<void, Fault> attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                               const std::string& message, const std::string& part,
                                               std::optional<attach::Target> target) override;
    void drop_ask(std::uint64_t id) override;
    orvel_core::Result<void, Fault> space_ok() override;
    orvel_core::Result<std::uint64_t, Fault> later_tick() override;
    orvel_core::Result<void, Fault> start_sync(const std::string& account, std::optional<std::uint64_t> asked,
                                               std::optional<std::uint64_t> max_pages) override;
    void sync_end(const std::string& account, Fault fault) override;
    orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange>& outgoing() override;
    const WakeCallback& wake() override;
    Views& views() override;
    Rereads& rereads() override;
    orvel_core::Result<void, Fault> open_google(const orvel_api::list::Key& key) override;
    orvel_core::Result<void, Fault> close_eager() override;
    orvel_core::Result<void, Fault> set_network(orvel_api::accounts::NetworkPath path) override;
    void set_auto_images(bool on) override;
    orvel_core::Result<std::size_t, Fault> problems_tick() override;
    void snooze_label_made(const std::string& account, const Outcome& made) override;
    orvel_core::Result<orvel_api::mail::Outgoing, Fault> freeze_submission(
        orvel_mail::Draft draft, std::optional<std::string> check_to) override;
    orvel_api::mail::Outgoing explained(orvel_api::mail::Outgoing outgoing) override;
    morvane::Open& agent_link() override;
    bool ensure_client() override;
    void keep_attachment_save(std::uint64_t request, orvel_core::task::AbortHandle abort,
                              std::filesystem::path partial) override;
    bool end_attachment_save(std::uint64_t request) override;
    orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress>& transfers() override;
    orvel_core::Result<void, Fault> label_command(std::uint64_t id, const std::string& account,
                                                  labels::LabelJob job) override;

    Drafts& drafts() override;
    orvel_core::Result<void, Fault> follow(const std::string& account, std::optional<std::uint64_t> asked) override;
    void read_to_its_end(const std::string& account) override;
    void reachable(const std::string& account) override;
    void scan_after_pass(const std::string& account) override;
    void cancel_spec(const std::string& account) override;
    void cancel_snippet(const std::string& account) override;
    orvel_core::Result<void, Fault> repair(const std::string& account) override;
    void pause_warm(const std::string& account) override;
    orvel_core::Result<void, Fault> warm(const std::string& account) override;
    void prefetch_images(bool force) override;
    orvel_core::Result<void, Fault> advance_open(const orvel_api::list::Key& key) override;
    orvel_core::Result<void, Fault> prepare_arrivals() override;
    void autopilot_turn() override;
    void screen_turn() override;
    boost::asio::awaitable<void> open_turn(std::optional<std::chrono::milliseconds> grace, bool after_head) override;
    std::optional<std::chrono::milliseconds> grace_for(const std::string& account) const override;
    bool notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                           const orvel_api::list::ArrivalPage& page) override;
    orvel_core::task::Sender<Push>& push_sender() override;
    const std::shared_ptr<read::Meta>& shared_read() override;

    orvel_core::Result<void, Fault> read_through_lead(const std::string& lead, const orvel_api::list::Key& key,
                                                      const std::string& message, const std::string& part,
                                                      std::uint64_t reply) override;
    void cancel_repair(const std::string& account) override;
    void drop_head(const std::string& account) override;
    void arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key,
                             const std::string& message) override;
    image_prefetch::ImagePrefetch& prefetcher() override;

    BodyReader& bodies() override;
    orvel_core::Result<void, Fault> open_apply() override;
    arrival::Arrivals& arrivals() override;
    void release_arrivals() override;
    void stop_waiting_for_images() override;
    std::uint64_t next_task() override;

   private:
    Worker& w_;
  };

  Roles roles_{*this};
  Accounts accounts_{roles_, roles_};
  Drafts drafts_;
  MailActions mail_{roles_, roles_};
  Triager triage_{roles_, roles_};
  Sync sync_;
  BodyReader bodies_{roles_, roles_};
  Viewer viewer_{roles_, roles_};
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
