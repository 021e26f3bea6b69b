// The worker's starting values, its answers, events and notices, the change
// notices merged while a command batch runs.

#include "orvel_engine/worker/worker.hpp"

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/providers/providers.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/network/reachable.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/request.hpp"

namespace orvel_engine::worker {

namespace task = orvel_core::task;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_core::Err;
using orvel_core::Result;

namespace {

// The keys of a map keyed by account, in order.
template <class Map>
std::vector<std::string> running_accounts(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

}  // namespace

// What the roles see of the owner: each role's needs, answered by the owner.
class Worker::Roles final : public Owner, public Accounts::Needs, public Drafts::Needs, public MailActions::Needs,
                   public Triager::Needs, public Sync::Needs, public BodyReader::Needs, public Viewer::Needs,
                   public MeshMember::Needs, public Maintenance::Needs, public AgentLink::Needs {
 public:
  explicit Roles(Worker& w) : w_(w) {}

 private:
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
  void return_stale_now() override;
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
  orvel_core::Result<void, Fault> start_write(orvel_api::mail::Job job) override;
  void freshen(std::string_view why) override;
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
  std::vector<std::string> repairing() const override;
  std::vector<std::string> warming() const override;
  void arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key,
                           const std::string& message) override;
  image_prefetch::ImagePrefetch& prefetcher() override;

  BodyReader& bodies() override;
  const BodyFetches& body_fetches() const override;
  orvel_core::Result<void, Fault> open_apply() override;
  void classify_soon() override;
  arrival::Arrivals& arrivals() override;
  void release_arrivals() override;
  void stop_waiting_for_images() override;
  void start_arrival_bodies() override;
  std::uint64_t next_task() override;

  Worker& w_;
};

Worker::Worker(const Inputs& in, orvel_store::Store s, task::Sender<Push> push, orvel_core::time::LocalClock c)
    : outgoing(in.outgoing),
      pacing(std::make_shared<task::WatchSender<bool>>(task::watch<bool>(false).first)),
      transfers(in.transfers),
      checks(in.checks),
      sign_in(in.sign_in),
      read(std::make_shared<read::Meta>(in.flags)),
      repair_signal(in.repair),
      push_sender(std::move(push)),
      events(in.events),
      notices(in.notices),
      wake(in.wake),
      store(std::move(s)),
      profile(in.options.profile),
      clock(c),
      last_command(std::chrono::steady_clock::now()),
      settings{.allow_send = in.options.allow_send,
               .diagnose_http = in.options.diagnose_http,
               .demo = in.options.demo,
               .background = in.options.background,
               .prefetch = in.options.prefetch},
      connectivity(in.options.network,
                   in.options.background && in.options.network == orvel_api::accounts::NetworkPath::Unknown),
      roles_(std::make_unique<Roles>(*this)),
      accounts_(std::make_unique<Accounts>(*roles_, *roles_)),
      drafts_(std::make_unique<Drafts>(*roles_, *roles_, in.drafts)),
      mail_(std::make_unique<MailActions>(*roles_, *roles_)),
      triage_(std::make_unique<Triager>(*roles_, *roles_)),
      sync_(std::make_unique<Sync>(*roles_, *roles_, clamp_poll(in.options.poll))),
      bodies_(std::make_unique<BodyReader>(*roles_, *roles_)),
      viewer_(std::make_unique<Viewer>(*roles_, *roles_)),
      mesh_(std::make_unique<MeshMember>(*roles_, *roles_, in.options.peers, in.told)),
      agents_(std::make_unique<AgentLink>(*roles_, *roles_)),
      upkeep_(std::make_unique<Maintenance>(*roles_, *roles_)) {
  if (in.options.providers) providers::apply(*in.options.providers, *accounts_);
  viewer_->prefetcher().open(profile, settings.fixture);
}

Worker::~Worker() = default;

Result<void, Fault> Worker::require_mail_writes(const std::string& account) {
  return mail_->require_mail_writes(account);
}

Result<void, Fault> Worker::attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                       const std::string& message, const std::string& part,
                                       std::optional<attach::Target> target) {
  return mail_->attachment(request, key, message, part, std::move(target));
}

// ---- what the roles see of the owner ----

void Worker::Roles::reply(std::uint64_t id, Outcome result) { w_.reply(id, std::move(result)); }
void Worker::Roles::event(Event event) { w_.event(std::move(event)); }
void Worker::Roles::notice(Notice notice) { w_.notice(std::move(notice)); }
std::uint64_t Worker::Roles::ask(ReplyTo<Outcome> waiter) { return w_.ask(std::move(waiter)); }
Result<void, Fault> Worker::Roles::changed(std::vector<std::string> accounts,
                                           std::vector<orvel_api::list::Key> threads, Changed what) {
  return w_.changed(std::move(accounts), std::move(threads), what);
}
orvel_store::Store& Worker::Roles::store() { return w_.store; }
task::JoinSet<Done>& Worker::Roles::jobs() { return w_.jobs; }
orvel_core::time::LocalClock& Worker::Roles::clock() { return w_.clock; }
const Settings& Worker::Roles::settings() const { return w_.settings; }
const std::filesystem::path& Worker::Roles::profile() const { return w_.profile; }
read::Meta& Worker::Roles::read() { return *w_.read; }
task::BroadcastSender<orvel_api::accounts::SignInProgress>& Worker::Roles::sign_in() { return w_.sign_in; }

SyncRuns& Worker::Roles::sync_runs() { return w_.sync_->runs(); }
Connectivity& Worker::Roles::connectivity() { return w_.connectivity; }
MeshLink& Worker::Roles::mesh_link() { return w_.mesh_->link(); }
void Worker::Roles::stop_idle(const std::string& account) { w_.sync_->stop_idle(account); }
Result<std::string, Fault> Worker::Roles::account_id(std::string_view account) { return w_.sync_->account_id(account); }
void Worker::Roles::cancel_account_reads(const std::string& account) { w_.bodies_->cancel_account_reads(account); }
void Worker::Roles::note_mailbox(const std::string& account) { w_.mesh_->note_mailbox(account); }
void Worker::Roles::note_sign_in(std::string_view kind, const Outcome& outcome) { w_.note_sign_in(kind, outcome); }
Result<Remote, Fault> Worker::Roles::remote(const std::string& account) { return w_.sync_->remote(account); }
Result<void, Fault> Worker::Roles::require_mail_writes(const std::string& account) {
  return w_.mail_->require_mail_writes(account);
}
Result<void, Fault> Worker::Roles::schedule_mail(const std::string& account) {
  return w_.sync_->schedule_mail(account);
}
boost::asio::awaitable<Result<void, Fault>> Worker::Roles::seed() { return w_.seed(); }
void Worker::Roles::start_network_monitor() { w_.start_network_monitor(); }
void Worker::Roles::send_setup_due() { w_.send_setup = true; }

Accounts& Worker::Roles::accounts() { return w_.accounts(); }
bool Worker::Roles::fetches(const std::string& account) const { return w_.mesh_->fetches(account); }
void Worker::Roles::return_stale_now() { w_.mesh_->return_stale_now(); }
bool Worker::Roles::has_sign_in(const std::string& account) { return w_.mesh_->has_sign_in(account); }
bool Worker::Roles::warm_paused(const std::string& account) const { return w_.viewer_->views().warm_paused(account); }
Result<void, Fault> Worker::Roles::queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                              const std::string& message, bool background) {
  return w_.bodies_->queue_body(reply, key, message, background);
}
Result<void, Fault> Worker::Roles::attachment(std::uint64_t request, const orvel_api::list::Key& key,
                                              const std::string& message, const std::string& part,
                                              std::optional<attach::Target> target) {
  // A followed account's part comes through its lead when this computer
  // cannot fetch it.
  auto through = w_.mesh().file_through_lead(request, key, message, part, target);
  if (!through) return Err(std::move(through).error());
  if (*through) return {};
  return w_.mail().attachment(request, key, message, part, std::move(target));
}
void Worker::Roles::drop_ask(std::uint64_t id) { w_.waiters.lock()->erase(id); }
Result<void, Fault> Worker::Roles::space_ok() { return w_.space_ok(); }
Result<std::uint64_t, Fault> Worker::Roles::later_tick() { return w_.triage().later_tick(); }
Result<void, Fault> Worker::Roles::start_sync(const std::string& account, std::optional<std::uint64_t> asked,
                                              std::optional<std::uint64_t> max_pages) {
  return w_.sync_->start_sync(account, asked, max_pages);
}
void Worker::Roles::sync_end(const std::string& account, Fault fault) { w_.sync_->sync_end(account, std::move(fault)); }
task::BroadcastSender<orvel_api::mail::OutgoingChange>& Worker::Roles::outgoing() { return w_.outgoing; }
const WakeCallback& Worker::Roles::wake() { return w_.wake; }
Views& Worker::Roles::views() { return w_.viewer_->views(); }
Rereads& Worker::Roles::rereads() { return w_.upkeep_->rereads(); }
Result<void, Fault> Worker::Roles::open_google(const orvel_api::list::Key& key) { return w_.viewer_->open_google(key); }
Result<void, Fault> Worker::Roles::close_eager() { return w_.viewer_->close_eager(); }
Result<void, Fault> Worker::Roles::set_network(orvel_api::accounts::NetworkPath path) { return w_.set_network(path); }
void Worker::Roles::set_auto_images(bool on) { w_.viewer_->set_auto_images(on); }
Result<std::size_t, Fault> Worker::Roles::problems_tick() { return w_.upkeep_->problems_tick(); }
void Worker::Roles::snooze_label_made(const std::string& account, const Outcome& made) {
  w_.triage().snooze_label_made(account, made);
}
Result<orvel_api::mail::Outgoing, Fault> Worker::Roles::freeze_submission(orvel_mail::Draft draft,
                                                                          std::optional<std::string> check_to) {
  return w_.drafts().freeze_submission(std::move(draft), std::move(check_to));
}
orvel_api::mail::Outgoing Worker::Roles::explained(orvel_api::mail::Outgoing outgoing) {
  return w_.drafts().explained(std::move(outgoing));
}
morvane::Open& Worker::Roles::agent_link() { return w_.agents_->link(); }
bool Worker::Roles::ensure_client() { return w_.agents_->ensure_client(); }
void Worker::Roles::keep_attachment_save(std::uint64_t request, task::AbortHandle abort,
                                         std::filesystem::path partial) {
  w_.drafts().attachment_saves().insert_or_assign(request,
                                                draft_waits::AttachmentSave{std::move(abort), std::move(partial)});
}
bool Worker::Roles::end_attachment_save(std::uint64_t request) {
  return w_.drafts().attachment_saves().erase(request) > 0;
}
task::BroadcastSender<orvel_api::reader::TransferProgress>& Worker::Roles::transfers() { return w_.transfers; }
Result<void, Fault> Worker::Roles::label_command(std::uint64_t id, const std::string& account, labels::LabelJob job) {
  return w_.mail().label_command(id, account, std::move(job));
}

Drafts& Worker::Roles::drafts() { return w_.drafts(); }
Result<void, Fault> Worker::Roles::follow(const std::string& account, std::optional<std::uint64_t> asked) {
  return w_.mesh_->follow(account, asked);
}
void Worker::Roles::read_to_its_end(const std::string& account) { w_.mesh_->read_to_its_end(account); }
void Worker::Roles::reachable(const std::string& account) { worker::reachable(w_, account); }
void Worker::Roles::scan_after_pass(const std::string& account) { w_.bodies_->scan_after_pass(account); }
void Worker::Roles::cancel_spec(const std::string& account) { w_.bodies_->cancel_spec(account); }
void Worker::Roles::cancel_snippet(const std::string& account) { w_.viewer_->cancel_snippet(account); }
Result<void, Fault> Worker::Roles::repair(const std::string& account) { return w_.upkeep_->repair(account); }
void Worker::Roles::pause_warm(const std::string& account) { w_.viewer_->pause_warm(account); }
Result<void, Fault> Worker::Roles::warm(const std::string& account) { return w_.viewer_->warm(account); }
void Worker::Roles::prefetch_images(bool force) { w_.viewer_->prefetch_images(force); }
Result<void, Fault> Worker::Roles::advance_open(const orvel_api::list::Key& key) {
  return w_.bodies_->advance_open(key);
}
void Worker::Roles::freshen(std::string_view why) { w_.sync_->freshen(why); }
Result<void, Fault> Worker::Roles::start_write(orvel_api::mail::Job job) {
  return w_.sync_->start_write(std::move(job), std::nullopt, std::nullopt);
}
Result<void, Fault> Worker::Roles::prepare_arrivals() { return w_.upkeep_->prepare_arrivals(); }
void Worker::Roles::autopilot_turn() { w_.triage().autopilot_turn(); }
void Worker::Roles::screen_turn() { w_.triage().screen_turn(); }
boost::asio::awaitable<void> Worker::Roles::open_turn(std::optional<std::chrono::milliseconds> grace, bool after_head) {
  return w_.agents_->open_turn(grace, after_head);
}
std::optional<std::chrono::milliseconds> Worker::Roles::grace_for(const std::string& account) const {
  return w_.agents_->grace_for(account);
}
bool Worker::Roles::notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                                      const orvel_api::list::ArrivalPage& page) {
  return w_.notification_feed(id, after, limit, page);
}
task::Sender<Push>& Worker::Roles::push_sender() { return w_.push_sender; }
const std::shared_ptr<read::Meta>& Worker::Roles::shared_read() { return w_.read; }

Result<void, Fault> Worker::Roles::read_through_lead(const std::string& lead, const orvel_api::list::Key& key,
                                                     const std::string& message, const std::string& part,
                                                     std::uint64_t reply) {
  return w_.mesh_->read_through_lead(lead, key, message, part, reply);
}
void Worker::Roles::drop_head(const std::string& account) { w_.sync_->drop_head(account); }
void Worker::Roles::cancel_repair(const std::string& account) { w_.upkeep_->cancel_repair(account); }
std::vector<std::string> Worker::Roles::repairing() const { return running_accounts(w_.upkeep_->repairs()); }
std::vector<std::string> Worker::Roles::warming() const { return running_accounts(w_.bodies_->fetches().warm_tasks); }
void Worker::Roles::arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key,
                                        const std::string& message) {
  w_.viewer_->arrival_body_stored(arrival, key, message);
}
image_prefetch::ImagePrefetch& Worker::Roles::prefetcher() { return w_.viewer_->prefetcher(); }

BodyReader& Worker::Roles::bodies() { return *w_.bodies_; }
const BodyFetches& Worker::Roles::body_fetches() const { return w_.bodies_->fetches(); }
Result<void, Fault> Worker::Roles::open_apply() { return w_.agents_->open_apply(); }
void Worker::Roles::classify_soon() { w_.agents_->classify_soon(); }
arrival::Arrivals& Worker::Roles::arrivals() { return w_.upkeep_->arrivals(); }
void Worker::Roles::release_arrivals() { w_.upkeep_->release_arrivals(); }
void Worker::Roles::stop_waiting_for_images() { w_.upkeep_->stop_waiting_for_images(); }
void Worker::Roles::start_arrival_bodies() { w_.viewer_->start_arrival_bodies(); }
std::uint64_t Worker::Roles::next_task() { return ++w_.task_counter; }

// ---- answers and events ----

void Worker::reply(std::uint64_t id, Outcome result) {
  // Every answer that carries a draft shows where its server copy stands now.
  // A draft that went out elsewhere keeps saying so.
  auto complete = [this](orvel_mail::Draft& draft) {
    if (!std::holds_alternative<orvel_mail::DraftServer::SentElsewhere>(draft.server.v))
      draft.server = drafts_->draft_server(draft);
    draft.other_version = drafts_->draft_other(draft.id);
  };
  if (result) {
    using orvel_api::answer::Answer;
    if (auto* d = std::get_if<Answer::Draft>(&result->v)) {
      complete(d->value.draft);
    } else if (auto* a = std::get_if<Answer::Attached>(&result->v)) {
      complete(a->draft.draft);
    }
  }
  if (id >= kInternalIds) {
    auto held = waiters.lock();
    auto it = held->find(id);
    if (it == held->end()) return;
    it->second.send(std::move(result));
    held->erase(it);
    return;
  }
  std::optional<api::RequestKey> key;
  {
    auto keys = requests.lock();
    if (auto it = keys->find(id); it != keys->end()) {
      key = std::move(it->second);
      keys->erase(it);
    }
  }
  // Stored before the event goes out, so that a client that saw the answer
  // and repeats the key is answered from the stored copy.
  if (key) {
    auto stored = orvel_store::request::encode(result);
    if (stored) {
      if (auto ended = store.mail_facts().request_end(key->who, key->key, *stored); !ended)
        log::note("storing request reply failed", ended.error());
    } else {
      log::note("storing request reply failed", stored.error());
    }
  }
  if (events.send(Event(Event::Reply{id, std::move(result)}))) wake();
}

void Worker::event(Event e) {
  if (events.send(std::move(e))) wake();
}

void Worker::notice(Notice n) {
  if (notices.send(std::move(n)) > 0) wake();
}

std::uint64_t Worker::ask(ReplyTo<Outcome> waiter) {
  const std::uint64_t id = next_internal++;
  waiters.lock()->emplace(id, std::move(waiter));
  return id;
}

// ---- change notices ----

Result<void, Fault> Worker::changed(std::vector<std::string> accounts, std::vector<orvel_api::list::Key> threads,
                                    Changed what) {
  auto& [directory, list, reader, whole_account] = what;
  if (threads.size() > kNoticeThreads) {
    threads.clear();
    whole_account = true;
  }
  if (directory || !accounts.empty()) send_setup = true;
  auto read_revision = store.read_model().version();
  if (!read_revision) return Err(orvel_store::to_fault(read_revision.error()));
  const std::uint64_t revision = *read_revision;
  last_revision = revision;
  if (holding) {
    if (!pending_change) pending_change.emplace(PendingChange{revision});
    PendingChange& p = *pending_change;
    p.revision = std::max(p.revision, revision);
    for (auto& a : accounts) p.accounts.insert(std::move(a));
    p.directory |= directory;
    p.list |= list;
    p.reader |= reader;
    p.whole_account |= whole_account;
    if (p.whole_account) {
      p.threads.clear();
    } else {
      for (auto& t : threads) p.threads.insert(std::move(t));
      if (p.threads.size() > kNoticeThreads) {
        p.threads.clear();
        p.whole_account = true;
      }
    }
    return {};
  }
  notice(Notice(Notice::Changed{revision, std::move(accounts), std::move(threads), directory, list, reader,
                                whole_account}));
  return {};
}

void Worker::flush_change() {
  auto p = std::exchange(pending_change, std::nullopt);
  if (!p) return;
  Notice::Changed c;
  c.revision = p->revision;
  c.accounts.assign(p->accounts.begin(), p->accounts.end());
  if (!p->whole_account) c.threads.assign(p->threads.begin(), p->threads.end());
  c.directory = p->directory;
  c.list = p->list;
  c.reader = p->reader;
  c.whole_account = p->whole_account;
  notice(Notice(std::move(c)));
}

Result<void, Fault> Worker::flush_pending_fresh() {
  std::uint64_t requested = read->fresh_requested.load();
  while (read->fresh_done.load() < requested) {
    std::optional<std::string> scope = *read->fresh_scope.lock();
    const auto scope_view = scope ? std::optional<std::string_view>(*scope) : std::nullopt;
    if (auto r = store.read_model().reset_fresh(scope_view); !r) return Err(orvel_store::to_fault(r.error()));
    read->fresh_done.store(requested);
    requested = read->fresh_requested.load();
  }
  return {};
}

bool Worker::busy() const {
  if (viewer_->views().busy()) return true;
  // A body fetch someone waits for; background ones wait for no one.
  for (const auto& [key, fetch] : bodies_->fetches().watches)
    if (!fetch.background) return true;
  if (drafts_->handing_over()) return true;
  if (sync_->runs().head_checks_asked()) return true;
  for (const auto& [id, w] : sync_->runs().watches)
    if (w.delivery_running) return true;
  return false;
}

}  // namespace orvel_engine::worker
