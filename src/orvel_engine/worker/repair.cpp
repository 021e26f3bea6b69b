// Repairing a damaged profile in place, without restarting the process: the
// work that reads the database stops, the query threads give up their
// read-only stores, the store salvages its file, and everything comes back
// on the repaired file. Owner thread only; nothing else runs meanwhile.

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "orvel_api/state.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

using orvel_api::profile::RepairProgress;
using orvel_core::Err;
using orvel_core::Result;

namespace damage {

Result<void, Fault> setup(orvel_store::Store& store) {
  for (auto step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search,
        &orvel_store::schema::Steps::init_local_journal}) {
    if (auto r = (store.schema_steps().*step)(); !r) return Err(orvel_store::to_fault(r.error()));
  }
  return {};
}

}  // namespace damage

namespace {

// Progress goes out only to whoever listens; the host is woken for it.
void tell(Worker& w, RepairProgress progress) {
  if (w.repair_signal.send(std::move(progress)) > 0) w.wake();
}

}  // namespace

void Worker::repair_said(orvel_api::mail::Repair report) { tell(*this, RepairProgress::Repaired{std::move(report)}); }

Result<void, Fault> Worker::repair_now() {
  if (repair_tried) {
    read->damaged.store(false, std::memory_order_release);
    return {};
  }
  repair_tried = true;
  read->damaged.store(true, std::memory_order_release);
  tell(*this, RepairProgress::Repairing{});
  if (auto r = changed({}, {}, Changed{.directory = true}); !r) log::note("change not announced", r.error());

  // Nothing may read or write the file while it is salvaged.
  for (auto& [account, watch] : sync().runs().watches) {
    auto task = sync().runs().sync_tasks.extract(account);
    if (!task) continue;
    task.mapped().abort();
    watch.run = 0;
    watch.writing = false;
    watch.state = orvel_api::accounts::SyncState::Idle{};
  }
  // Running head checks end with the file: whoever waits on one is told
  // that the profile's storage failed.
  auto heads = std::exchange(sync().runs().head_watches(), {});
  for (auto& [account, head] : heads) {
    if (head.task) head.task->abort();
    for (const auto id : head.waiters) reply(id, Outcome(Err(Fault(Fault::Storage{}))));
  }
  read->bg_store.lock()->reset();
  read->ui_store.lock()->reset();
  // Lets a query thread that just took its store's answer out finish with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto report = store.repair_in_place(profile);
  if (!report) {
    tell(*this, RepairProgress::Refused{orvel_store::salvage::failed(profile).value_or("check")});
    return Err(Fault(Fault::Invalid{}));
  }

  orvel_api::state::clear_damage();
  ORVEL_TRY(damage::setup(store));
  // The reopened connection's feed of outgoing changes goes with it.
  if (auto r = store.owner_upkeep().watch_outgoing(); !r) return Err(orvel_store::to_fault(r.error()));
  for (auto* slot : {&read->bg_store, &read->ui_store}) {
    auto ro = orvel_store::Store::open(profile, false);
    if (!ro) return Err(orvel_store::to_fault(ro.error()));
    *slot->lock() = std::move(*ro);
  }
  if (auto r = store.enable_projection(clock.offset_s); !r) return Err(orvel_store::to_fault(r.error()));
  auto revision = store.read_model().version();
  if (!revision) return Err(orvel_store::to_fault(revision.error()));
  last_revision = *revision;

  std::set<std::string, std::less<>> accounts;
  auto imap = store.account_book().imap_accounts();
  if (!imap) return Err(orvel_store::to_fault(imap.error()));
  for (const auto& a : *imap) accounts.insert(a.a);
  auto google = store.account_book().google_accounts();
  if (!google) return Err(orvel_store::to_fault(google.error()));
  for (const auto& a : *google) accounts.insert(a.a);
  std::erase_if(sync().runs().watches, [&](const auto& entry) { return !accounts.contains(entry.first); });
  const auto now = std::chrono::steady_clock::now();
  for (const auto& account : accounts) {
    if (!sync().runs().watches.contains(account)) this->accounts().track(account);
    sync().runs().watches.at(account).next_sync = now;
  }
  read->directory_page.lock()->reset();
  read->damaged.store(false, std::memory_order_release);
  repair_said(*report);

  std::vector<std::string> watched;
  for (const auto& [account, watch] : sync().runs().watches) watched.push_back(account);
  return changed(std::move(watched), {}, Changed{.directory = true, .list = true, .reader = true, .whole_account = true});
}

}  // namespace orvel_engine::worker
