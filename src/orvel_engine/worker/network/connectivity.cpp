// The network path and sleep: the platform watch's start, a reported path,
// a power notice.

#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/network/reachable.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

namespace path_steps {

// A retry after a failure that a working network may cure: no network, or
// a server that could not be reached (or resolved only to private places).
bool network_failure(const SyncState& state) {
  const auto* retry = std::get_if<SyncState::Retry>(&state.v);
  if (!retry) return false;
  if (std::holds_alternative<Fault::Offline>(retry->cause.v)) return true;
  const auto* provider = std::get_if<Fault::Provider>(&retry->cause.v);
  return provider && provider->value.kind == orvel_source::FailureKind::Unavailable;
}

// A backfilling run that is not writing starts again, so that it runs under
// the new path, carrying on from where the old one was.
void restart_backfill(Worker& w, const std::string& account) {
  auto found = w.sync().runs().watches.find(account);
  if (found == w.sync().runs().watches.end()) return;
  Watch& watch = found->second;
  if (watch.writing || !watch.backfilling) return;
  auto task = w.sync().runs().sync_tasks.extract(account);
  if (!task) return;
  task.mapped().abort();
  watch.run = 0;
  const std::optional<std::uint64_t> asked = std::exchange(watch.asked, std::nullopt);
  const std::optional<std::uint64_t> max_pages = watch.max_pages;
  const orvel_api::answer::Delta progress = watch.delta;
  std::optional<std::uint64_t> rest = max_pages;
  if (rest) rest = *rest > progress.pages ? *rest - progress.pages : 0;
  if (auto started = w.sync().start_sync(account, asked, rest); !started) {
    if (auto again = w.sync().runs().watches.find(account); again != w.sync().runs().watches.end())
      again->second.asked = asked;
    w.sync().sync_end(account, std::move(started).error());
    return;
  }
  if (auto again = w.sync().runs().watches.find(account); again != w.sync().runs().watches.end()) {
    again->second.max_pages = max_pages;
    again->second.delta = progress;
  }
}

// The account's live work ends when the network goes: its IDLE, its head
// check (whose waiters hear Offline) and its running pass, whose sends are
// withdrawn and whose writes in flight are to be written again.
Result<void, Fault> go_offline(Worker& w, const std::string& account) {
  w.sync().stop_idle(account);
  if (auto head = w.sync().runs().head_watches().extract(account)) {
    if (head.mapped().task) head.mapped().task->abort();
    for (const auto id : head.mapped().waiters) w.reply(id, Outcome(Err(Fault(Fault::Offline{}))));
  }
  auto task = w.sync().runs().sync_tasks.extract(account);
  if (!task) return {};
  task.mapped().abort();
  if (auto found = w.sync().runs().watches.find(account); found != w.sync().runs().watches.end()) {
    found->second.run = 0;
    found->second.writing = false;
  }
  w.drafts().withdraw_sends(account);
  if (auto r = w.store.account_book().interrupt_writes(account); !r) return Err(orvel_store::to_fault(r.error()));
  w.sync().sync_end(account, Fault(Fault::Offline{}));
  return {};
}

}  // namespace path_steps

void reachable(Worker& w, const std::string& account) {
  auto held = w.store.owner_upkeep().next_hold(account);
  const bool holds = held && *held;
  auto found = w.sync().runs().watches.find(account);
  if (found == w.sync().runs().watches.end() || w.sync().runs().sync_tasks.contains(account)) return;
  if (!std::holds_alternative<SyncState::Retry>(found->second.state.v)) return;
  // Held sends are waiting on the account, whatever kept it from its server.
  if (holds || path_steps::network_failure(found->second.state))
    found->second.next_sync = std::chrono::steady_clock::now();
}

void Connectivity::start_monitor(const orvel_core::task::Sender<Push>& push, bool sleep) {
  if (!watch_network || monitor_) return;
  monitor_ = network::Monitor::start(push);
  sleep_watch_ = false;
  if (sleep && monitor_) sleep_watch_ = monitor_->say("power");
}

void Worker::start_network_monitor() {
  connectivity.start_monitor(push_sender, settings.background);
}

Result<void, Fault> Worker::set_network(NetworkPath path) {
  const bool was_offline = connectivity.network() == NetworkPath::Offline;
  const bool coming_back = path != NetworkPath::Offline;
  read->network_path.store(path);
  // Downloads go by the effective path: the person may let them run on a
  // costly one.
  const bool costly = path == NetworkPath::Metered || path == NetworkPath::Constrained;
  const NetworkPath effective =
      costly && read->download_anyway.load() ? NetworkPath::Unmetered : path;
  const bool changed = effective != connectivity.network();
  const bool limited = effective == NetworkPath::Metered || effective == NetworkPath::Constrained;
  // Paces measured on the old path say nothing of the new one.
  if (changed) read->pace.lock()->clear();
  connectivity.report(path);
  connectivity.assume(effective);
  read->download_path.store(effective);

  const auto now = std::chrono::steady_clock::now();
  if (effective == NetworkPath::Unmetered) {
    // What sync runs held back for a costly path may go now.
    auto held = std::exchange(*sync().runs().held_back()->lock(), {});
    read->paused_downloads.lock()->clear();
    for (const auto& account : held) {
      auto found = sync().runs().watches.find(account);
      if (found == sync().runs().watches.end() || sync().runs().sync_tasks.contains(account)) continue;
      if (std::holds_alternative<SyncState::Idle>(found->second.state.v))
        found->second.next_sync = now;
    }
    // Warming paused for the path resumes for every account below.
    for (const auto& [account, watch] : sync().runs().watches) viewer().views().resume_warm(account);
  }
  const bool back_online = was_offline && coming_back;

  std::vector<std::string> accounts_now;
  for (const auto& [account, watch] : sync().runs().watches) accounts_now.push_back(account);
  for (const auto& account : accounts_now) {
    if (!sync().runs().watches.contains(account)) continue;
    if (effective == NetworkPath::Offline || limited) bodies().cancel_spec(account);
    // Headers are read again only on an unmetered path.
    if (effective != NetworkPath::Unmetered) upkeep().cancel_repair(account);
    if (changed && limited) {
      path_steps::restart_backfill(*this, account);
    } else if (effective == NetworkPath::Offline) {
      ORVEL_TRY(path_steps::go_offline(*this, account));
      continue;
    }
    if (back_online) {
      // A fresh connection is made once the path is back.
      sync().stop_idle(account);
    }
    if (settings.background) {
      auto found = sync().runs().watches.find(account);
      if (found != sync().runs().watches.end() && path_steps::network_failure(found->second.state)) {
        if (back_online) found->second.attempts = 0;
        found->second.next_sync = now;
      }
    }
    if (const auto& open = viewer().views().open_reader(); open && open->first.account == account) {
      const orvel_api::list::Key key = open->first;
      ORVEL_TRY(bodies().advance_open(key));
    }
    ORVEL_TRY(viewer().warm(account));
    if (mesh().fetches(account)) ORVEL_TRY(upkeep().repair(account));
  }

  // Images follow the reported path: letting downloads run on a costly
  // network does not let images run.
  if (path == NetworkPath::Offline || costly) {
    viewer().prefetcher().cancel();
    upkeep().stop_waiting_for_images();
  } else
    viewer().prefetch_images(false);
  if (back_online) sync().freshen("network");
  return {};
}

void Worker::power_notice(std::uint8_t notice) {
  // No IDLE connection survives a sleep: after waking each is made afresh.
  sync().stop_all_idle();
  // In a mesh the leads held here are given up before the computer goes.
  if (mesh().link().joined()) {
    mesh().power_notice(notice == network::kSleeping);
    return;
  }
  // Nothing is led here that must be given up first, so sleep may go ahead.
  if (notice == network::kSleeping && connectivity.monitor()) connectivity.monitor()->allow_sleep();
}

}  // namespace orvel_engine::worker
