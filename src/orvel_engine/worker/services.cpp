// The worker operations that the owner's timers and its quit sequence call.
// Several belong to features whose working state this build does not hold
// yet (held new-mail notices, head checks, provider drafts, snoozes, the
// agent server, the mesh roles, the automatic rules); those report that they
// have nothing to do, so every deadline they feed stays absent and no timer
// fires without work.

#include <algorithm>
#include <atomic>

#include "orvel_api/state.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/owner_services.hpp"
#include "orvel_store/owner_upkeep.hpp"
#include "orvel_store/problems.hpp"
#include "orvel_store/space.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;

namespace {

Fault store_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// When the disk was last probed, process-wide like the disk-full flag.
std::atomic<std::int64_t> SPACE_CHECKED_MS{0};
constexpr std::int64_t kProbeSpacingMs = 9'999;
constexpr std::size_t kDueProblems = 64;

}  // namespace

std::optional<Instant> Worker::arrival_deadline() const { return std::nullopt; }

void Worker::release_arrivals() { read->flags->holding_arrivals.store(false); }

Result<void, Fault> Worker::start_sync(const std::string& account) {
  // Sync runs come with the sync engine; until then no account can start one.
  (void)account;
  return Err(Fault(Fault::Invalid{}));
}

void Worker::sync_end(const std::string& account, Fault fault) {
  auto it = watches.find(account);
  if (it == watches.end()) return;
  Watch& w = it->second;
  sync_tasks.erase(account);
  w.long_run = false;
  if (!w.trouble_since) w.trouble_since = orvel_core::time::now_ms();
  if (w.attempts < 255) ++w.attempts;
  // Back off by the base interval doubled per failure in a row, at most
  // 300 s; 30 s while a held send waits for the account.
  using namespace std::chrono;
  nanoseconds backoff = head_interval * (std::int64_t{1} << std::min<int>(w.attempts, 8));
  backoff = std::min<nanoseconds>(backoff, seconds(300));
  if (auto held = store.next_hold(account); held && *held)
    backoff = std::min<nanoseconds>(backoff, seconds(30));
  nanoseconds delay = backoff;
  if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v))
    delay = std::max<nanoseconds>(backoff, seconds(limited->value + 1));
  w.next_sync = steady_clock::now() + delay;
  const auto secs = duration_cast<seconds>(delay);
  w.state = SyncState(SyncState::Retry{std::move(fault),
                                       {static_cast<std::uint64_t>(secs.count()),
                                        static_cast<std::uint32_t>((delay - secs).count())}});
  notify_account(account);
}

Result<void, Fault> Worker::check_head(const std::string& account) {
  if (network == NetworkPath::Offline) return Err(Fault(Fault::Offline{}));
  (void)account;
  return Err(Fault(Fault::Invalid{}));
}

Result<void, Fault> Worker::schedule_mail(const std::string& account) {
  head_watches.erase(account);
  if (sync_tasks.contains(account)) return {};
  if (auto r = start_sync(account); !r) sync_end(account, std::move(r).error());
  return {};
}

Result<bool, Fault> Worker::clean_drafts_for(const std::string& account) {
  // Deleting provider draft copies needs the provider draft code; none starts.
  (void)account;
  return false;
}

std::optional<Instant> Worker::next_draft_due() const {
  if (network == NetworkPath::Offline) return std::nullopt;
  std::optional<Instant> out;
  for (const auto& [id, due] : draft_sync.due) {
    if (draft_sync.saving.contains(id)) continue;
    if (!out || due < *out) out = due;
  }
  return out;
}

void Worker::drafts_tick() {
  // A due draft's server save needs the provider draft code; the draft
  // stays in the store and is saved by a later run.
  const Instant now = std::chrono::steady_clock::now();
  std::erase_if(draft_sync.due, [&](const auto& entry) {
    return entry.second <= now && !draft_sync.saving.contains(entry.first);
  });
}

Result<void, Fault> Worker::problems_tick() {
  const std::int64_t now = orvel_core::time::now_ms();
  auto due = store.problems_due(now, kDueProblems);
  if (!due) return Err(store_fault(due.error()));
  // Postpone first, so that an entry whose account cannot be read again
  // now comes back in five minutes rather than at once.
  for (const auto& problem : *due) {
    if (auto r = store.problem_postpone(problem.a, problem.entry, now); !r)
      return Err(store_fault(r.error()));
  }
  // Reading a message again needs the account's mail source client.
  return {};
}

std::optional<std::int64_t> Worker::next_later() { return std::nullopt; }

Result<void, Fault> Worker::later_tick() { return {}; }

std::optional<Instant> Worker::open_due() const { return std::nullopt; }

boost::asio::awaitable<void> Worker::open_turn() { co_return; }

std::optional<Instant> Worker::roles_due() const { return std::nullopt; }

void Worker::mesh_look() {}

void Worker::mesh_turn(std::optional<mesh::Ask> ask) {
  // Serving peers belongs to the role code; a request dropped here shows
  // its caller a closed reply.
  (void)ask;
}

void Worker::start_arrival_bodies() {}

void Worker::image_stored(const std::string& what) {
  // No new-mail notice waits for an image while none is held back.
  (void)what;
}

Result<void, Fault> Worker::set_network(NetworkPath path) {
  reported_network = path;
  if (network == path) return {};
  network = path;
  network_changed = true;
  read->network.store(path);
  return {};
}

void Worker::power_notice(std::uint8_t notice) {
  // Sleep matters to the mesh roles, which hold no leads yet.
  (void)notice;
}

void Worker::send_setup_tick() {
  // The outgoing-server set-up has no accounts to look at yet.
  send_setup = false;
}

bool Worker::fetches(const std::string& account) const {
  (void)account;
  return true;
}

void Worker::autopilot_turn() {}

Result<void, Fault> Worker::space_ok() {
  const std::int64_t now = orvel_core::time::now_ms();
  const std::int64_t last = SPACE_CHECKED_MS.load();
  if (orvel_api::state::DISK_FULL.load() || now - last > kProbeSpacingMs) {
    SPACE_CHECKED_MS.store(now);
    orvel_api::state::DISK_FULL.store(!orvel_store::space_probe(profile));
  }
  if (orvel_api::state::DISK_FULL.load()) return Err(Fault(Fault::Storage{}));
  return {};
}

void Worker::idle_compact() {
  if (idle_compacted) return;
  if (!sync_tasks.empty()) return;
  auto backlog = store.search_backlog();
  if (!backlog || *backlog > 0 || orvel_api::state::DISK_FULL.load()) return;
  idle_compacted = true;
  auto space = store.free_space();
  if (!space) return;
  if (!orvel_store::owner_services::compaction_worthwhile(*space)) return;
  if (auto r = store.compact(); !r) log::note("store: compact failed", r.error());
}

Result<void, Fault> Worker::repair_now() {
  repair_attempted = true;
  repair.send(orvel_api::profile::RepairProgress::Repairing{});
  auto report = store.repair_in_place(profile);
  if (!report) {
    repair.send(orvel_api::profile::RepairProgress::Refused{"check"});
    return Err(store_fault(report.error()));
  }
  // The repair reopened the database; its connection's change feed and
  // read model switch go with it.
  if (auto r = store.watch_outgoing(); !r) return Err(store_fault(r.error()));
  if (auto r = store.enable_projection(clock.offset_s); !r) return Err(store_fault(r.error()));
  orvel_api::state::clear_damage();
  repair.send(orvel_api::profile::RepairProgress::Repaired{std::move(*report)});
  wake();
  return {};
}

void Worker::idle_scrub() {}

void Worker::idle_scrub_here() {}

void Worker::leave_now() {}

void Worker::roles_tick() {}

Result<void, Fault> Worker::track_copied() {
  // Accounts copied from peers come with replication; none is held yet.
  return {};
}

// The start-up upkeep of features that keep no state in this build yet:
// Google clients configured by a file, attachment fetches of drafts,
// provider copies of drafts, image prefetching and body warming.
void Worker::adopt_file_clients() {}

void Worker::fill_client_ids() {}

void Worker::resume_fetches() {}

void Worker::resume_drafts() {}

void Worker::prefetch_images(bool on) { (void)on; }

Result<void, Fault> Worker::restore_warm() { return {}; }

void Worker::withdraw_sends(const std::optional<std::string>& account) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : sendoffs)
    if (!account || entry.first == *account) ids.push_back(id);
  for (const std::int64_t id : ids) {
    auto node = sendoffs.extract(id);
    std::uint8_t expected = 0;
    // Phase 1: the message is being handed over; the delivery decides.
    if (!node.mapped().second.phase->compare_exchange_strong(expected, 2)) continue;
    if (auto r = store.requeue_send(id, orvel_core::time::now_ms()); !r)
      log::note("store: requeue_send failed", r.error());
  }
}

}  // namespace orvel_engine::worker
