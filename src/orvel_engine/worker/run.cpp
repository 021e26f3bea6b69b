// The owner thread's body: its task runtime, the start-up that prepares the
// profile and builds the worker (repairing and retrying once when the
// database turns out damaged), the hand-over that starts the two query
// threads and tells the host the engine is ready, then the owner loop.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>

#include "orvel_api/state.hpp"
#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/agents/morvane_http.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner_loop.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_platform/secrets.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/inventory.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/salvage.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

namespace fs = std::filesystem;
namespace task = orvel_core::task;
namespace asio = boost::asio;
using orvel_api::answer::Event;
using orvel_api::profile::RepairProgress;
using orvel_core::Err;
using orvel_core::Result;

std::chrono::nanoseconds clamp_poll(std::chrono::nanoseconds poll) {
  return std::clamp<std::chrono::nanoseconds>(poll, std::chrono::milliseconds(100), std::chrono::seconds(3600));
}

namespace {

constexpr std::uint32_t kDemoSeed = 20261125;

// The last-opened note: what build opened the profile.
std::string opened_note() {
  std::string note = "version=0.1.0 build=release bundled=";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::string text = ec ? std::string() : exe.string();
  note += text.find(".app/Contents/") != std::string::npos ? "true" : "false";
  note += " exe=";
  if (!ec) note += exe.filename().string();
  return note;
}

struct Started {
  std::unique_ptr<Worker> worker;
  task::Receiver<Push> pushes;
};

// A read-only store of the profile, opened on a blocking thread while the
// owner goes on with its start. The open is waited for when the store is
// taken, and when it is dropped untaken, so that no store of a start that
// failed outlives it. Without a blocking thread the store opens when taken.
class ReaderOpen {
 public:
  explicit ReaderOpen(fs::path dir) : dir_(std::move(dir)) {
    auto* rt = task::Runtime::current();
    if (!rt) return;
    task::BlockingPool::Job job([dir = dir_, opened = opened_] { opened->emplace(orvel_store::Store::open(dir, false)); });
    done_ = job.get_future();
    if (!rt->blocking_pool().submit(std::move(job))) done_ = {};
  }
  ReaderOpen(const ReaderOpen&) = delete;
  ReaderOpen& operator=(const ReaderOpen&) = delete;
  ~ReaderOpen() {
    if (done_.valid()) done_.wait();
    opened_->reset();
  }

  orvel_store::Result<orvel_store::Store> take() {
    if (done_.valid()) done_.wait();
    done_ = {};
    if (!*opened_) return orvel_store::Store::open(dir_, false);
    auto out = std::move(**opened_);
    opened_->reset();
    return out;
  }

 private:
  fs::path dir_;
  std::shared_ptr<std::optional<orvel_store::Result<orvel_store::Store>>> opened_ =
      std::make_shared<std::optional<orvel_store::Result<orvel_store::Store>>>();
  std::future<void> done_;
};

Result<bool, Fault> fixture_mark(orvel_store::Store& store) {
  auto v = store.connection().query_optional<std::int64_t>("SELECT fixture FROM profile WHERE singleton=1");
  if (!v) return Err(orvel_store::to_fault(v.error()));
  return v->value_or(0) != 0;
}

// The secrets of sign-ins and saves that ended before their row was
// written: removed without prompting; one that cannot be removed stays
// reserved for the next start.
Result<void, Fault> forget_unfinished_sign_ins(orvel_store::Store& store, const fs::path& dir) {
  auto loose = store.checkup().pending_credentials_unreferenced();
  if (!loose) return Err(orvel_store::to_fault(loose.error()));
  for (const auto& item : *loose) {
    auto removed = orvel_platform::secrets::without_prompts([&]() -> orvel_platform::secrets::Result<void> {
      auto secret = orvel_platform::secrets::open(dir, item.handle, item.host, false, item.fixture_file);
      if (!secret) return Err(std::move(secret).error());
      return (*secret)->remove();
    });
    if (!removed) {
      log::note("unfinished sign-in's item kept", orvel_platform::secrets::reason(removed.error()));
      continue;
    }
    if (auto r = store.account_book().forget_reservation(item.handle); !r) return Err(orvel_store::to_fault(r.error()));
  }
  return {};
}

// The start-up step: the writable store, the worker with its accounts, the
// demonstration mailbox when asked for, the two read-only stores.
asio::awaitable<Result<Started, Fault>> start_worker(const Inputs& in, const orvel_core::time::LocalClock& clock) {
  const fs::path& dir = in.options.profile;
  auto opened = orvel_store::Store::open_or_create(dir);
  if (!opened) co_return Err(orvel_store::to_fault(opened.error()));
  orvel_store::Store store = std::move(*opened);
  if (store.folder_open_to_others()) log::note("profile folder stays open to other users", dir.string());

  ORVEL_CO_TRY_ASSIGN(const bool marked, fixture_mark(store));
  if (marked) co_return Err(Fault(Fault::Invalid{}));

  for (auto step :
       {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
        &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
        &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search}) {
    if (auto r = (store.schema_steps().*step)(); !r)
      co_return Err(orvel_store::to_fault(r.error()));
  }
  // Read once so that a damaged table shows here, before anything runs.
  if (auto r = store.account_book().imap_accounts(); !r) co_return Err(orvel_store::to_fault(r.error()));
  if (auto r = store.account_book().google_accounts(); !r) co_return Err(orvel_store::to_fault(r.error()));
  if (auto r = store.schema_steps().pending_credentials(); !r)
    co_return Err(orvel_store::to_fault(r.error()));
  if (auto r = store.schema_steps().init_local_journal(); !r)
    co_return Err(orvel_store::to_fault(r.error()));
  // The query threads' stores open beside the rest of the start, once the
  // schema is in place: each parses the whole schema as it opens.
  ReaderOpen ui_reader(dir);
  ReaderOpen bg_reader(dir);
  if (auto r = store.ensure_demo(kDemoSeed, clock.now_ms, clock.offset_s); !r) co_return Err(orvel_store::to_fault(r.error()));

  std::optional<std::string> copied;
  if (!in.options.this_is_the_profile) {
    if (auto from = orvel_store::plan::copy_of(dir)) copied = from->string();
  }
  // A copy shares its credential items with the profile it came from: it
  // must not read, change or remove them.
  if (copied) orvel_platform::secrets::set_policy(orvel_platform::secrets::Policy::NoCalls);
  api::set_profile_copy(copied);
  if (!copied) {
    if (auto r = orvel_store::plan::note_opened(dir, opened_note()); !r) log::note("last-opened not written", r.error());
  }

  if (auto id = store.profile_id(); id && *id) orvel_platform::secrets::set_profile_tag(**id);
  if (in.options.background && orvel_platform::secrets::policy() != orvel_platform::secrets::Policy::NoCalls) {
    ORVEL_CO_TRY(forget_unfinished_sign_ins(store, dir));
  }

  auto [push_tx, push_rx] = task::channel<Push>(kPushQueue);
  auto worker = std::make_unique<Worker>(in, std::move(store), std::move(push_tx), clock);
  worker->accounts().connect_google_requests();
  morvane::install_http(worker->agents().link());
  // A copy of another profile never joins the mesh.
  if (copied) worker->mesh().link().stay_out();
  worker->read->network_path.store(in.options.network);
  worker->read->download_path.store(in.options.network);

  if (auto r = worker->store.owner_upkeep().collect_blobs(dir); !r)
    log::note("store: collect_blobs failed", r.error());
  if (auto r = worker->space_ok(); !r) log::note("space_ok failed", r.error());
  // IMAP accounts start unannounced; one that must sign in again says so.
  auto imap = worker->store.account_book().imap_accounts();
  if (!imap) co_return Err(orvel_store::to_fault(imap.error()));
  for (const auto& account : *imap) {
    worker->accounts().track(account.a);
    auto needed = worker->store.connection().query_optional<std::int64_t>(
        "SELECT 1 FROM imap_signin_needed WHERE a=?1", account.a);
    if (!needed) co_return Err(orvel_store::to_fault(needed.error()));
    if (*needed) {
      worker->sync().runs().watches.at(account.a).state = orvel_api::accounts::SyncState::SignInNeeded{};
      worker->read->sync_states.lock()->insert_or_assign(account.a, orvel_api::accounts::SyncState::SignInNeeded{});
    }
  }
  if (worker->settings.background) {
    worker->accounts().adopt_file_clients();
    worker->accounts().fill_client_ids();
  }
  auto google = worker->store.account_book().google_accounts();
  if (!google) co_return Err(orvel_store::to_fault(google.error()));
  const auto now_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms / 1000));
  for (const auto& account : *google) {
    worker->accounts().track(account.a);
    Watch& watch = worker->sync().runs().watches.at(account.a);
    if (account.needs_auth) {
      watch.state = orvel_api::accounts::SyncState::SignInNeeded{};
    } else if (account.cooldown_until_s > now_s) {
      const std::uint64_t wait = account.cooldown_until_s - now_s;
      watch.state = orvel_api::accounts::SyncState::Retry{Fault(Fault::RateLimited{wait}),
                                                          orvel_api::accounts::Duration{wait, 0}};
      watch.next_sync = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    }
    worker->accounts().publish_account(account.a);
  }
  if (worker->mesh().link().joined()) {
    ORVEL_CO_TRY(worker->mesh().track_copied());
  }
  // The demonstration mailbox has no watches: it is filled by seeding, which
  // goes on with a seeding stopped part-way and leaves a complete one as it is.
  if (in.options.demo && worker->sync().runs().watches.empty()) {
    ORVEL_CO_TRY(co_await worker->seed());
  }
  attach::clean_partial(worker->profile);
  worker->viewer().resume_fetches();
  auto newest = worker->store.owner_upkeep().newest_arrival();
  if (!newest) co_return Err(orvel_store::to_fault(newest.error()));
  worker->newest_arrival = *newest;
  worker->upkeep().arrivals().cursor = *newest;
  worker->viewer().prefetch_images(true);

  // The read model keeps local days: it follows the clock's UTC offset.
  if (auto r = worker->store.enable_projection(clock.offset_s); !r) co_return Err(orvel_store::to_fault(r.error()));
  auto followups = worker->store.triage().has_followups();
  if (!followups) co_return Err(orvel_store::to_fault(followups.error()));
  worker->read->flags->followups_present.store(*followups);
  auto revision = worker->store.read_model().version();
  if (!revision) co_return Err(orvel_store::to_fault(revision.error()));
  worker->last_revision = *revision;
  ORVEL_CO_TRY(worker->viewer().restore_warm());

  for (auto [slot, opening] : {std::pair{&worker->read->ui_store, &ui_reader}, std::pair{&worker->read->bg_store, &bg_reader}}) {
    auto ro = opening->take();
    if (!ro) co_return Err(orvel_store::to_fault(ro.error()));
    *slot->lock() = std::move(*ro);
  }
  co_return Started{std::move(worker), std::move(push_rx)};
}

bool marker_present(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "check-on-open", ec) && !ec;
}

Result<std::thread, Fault> start_queries(const char* name, task::Receiver<QueryItem> queue, const Worker& w,
                                         bool user_facing, std::shared_ptr<std::atomic<bool>> failed) {
  try {
    return std::thread([name, queue = std::move(queue), events = w.events, push = w.push_sender, wake = w.wake,
                        meta = w.read, user_facing, failed = std::move(failed)]() mutable {
      // The system keeps 15 bytes of a name: the longer one would be refused whole.
      task::set_thread_name(name);
      try {
        read::run(std::move(queue), std::move(push), std::move(events), std::move(wake), std::move(meta),
                  user_facing);
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error&) {
    return Err(Fault(Fault::Closed{}));
  }
}

asio::awaitable<Result<void, Fault>> owner_body(Inputs in) {
  const auto clock = orvel_core::time::LocalClock::now();
  orvel_api::state::on_damage(&api::write_check_marker);
  api::set_profile_dir(in.options.profile);
  if (in.options.fixture) co_return Err(Fault(Fault::Invalid{}));

  int attempts = 0;
  const bool marker = marker_present(in.options.profile);
  if (marker) in.repair.send(RepairProgress::Repairing{});

  std::optional<Started> started;
  for (;;) {
    auto r = co_await start_worker(in, clock);
    if (r) {
      started.emplace(std::move(*r));
      break;
    }
    Fault f = std::move(r).error();
    if (attempts == 0 && !orvel_api::state::DAMAGED.load()) co_return Err(std::move(f));
    if (attempts == 0) {
      attempts = 1;
      in.repair.send(RepairProgress::Repairing{});
      if (std::getenv("ORVEL_DEBUG_STORE_ERRORS") != nullptr) {
        std::cerr << "start: damage met (" << orvel_core::json::debug_text(f)
                  << "): repairing and starting again\n";
      }
      continue;
    }
    auto words = orvel_store::salvage::failed(in.options.profile);
    in.repair.send(RepairProgress::Refused{words.value_or("check")});
    co_return Err(std::move(f));
  }

  OwnerLoop loop(std::move(started->worker), in, std::move(started->pushes));
  Worker& w = *loop.worker;
  if (attempts > 0 || marker) {
    orvel_api::state::clear_damage();
    auto last = w.store.checkup().last_repair();
    orvel_api::mail::Repair report = last && *last ? std::move(**last) : orvel_api::mail::Repair{};
    w.repair_signal.send(RepairProgress::Repaired{std::move(report)});
    w.wake();
  }
  {
    auto note = api::read_failed_sign_in(in.options.profile);
    *w.read->failed_sign_in.lock() = std::move(note);
  }

  auto ui = start_queries("orvel-queries-ui", std::move(in.ui_receiver), w, true, loop.ui_failed);
  if (!ui) {
    abandon(loop);
    co_return Err(ui.error());
  }
  loop.ui_thread = std::move(*ui);
  auto bg = start_queries("orvel-queries-bg", std::move(in.bg_receiver), w, false, loop.bg_failed);
  if (!bg) {
    abandon(loop);
    co_return Err(bg.error());
  }
  loop.bg_thread = std::move(*bg);

  if (!w.sync().runs().watches.empty()) w.start_network_monitor();
  w.event(Event(Event::Ready{}));
  // Without peers mesh requests are refused at once.
  if (w.mesh().link().joined()) {
    w.mesh().roles_tick();
  } else {
    loop.mesh.close();
  }
  w.upkeep().launch_check();
  w.drafts().resume_drafts();
  if (auto r = w.drafts().tidy_checks(true); !r) log::note("check messages", r.error());

  w.send_setup = true;
  loop.minute = std::chrono::steady_clock::now();
  loop.last_clock_ms = clock.now_ms;
  auto result = co_await owner_loop(loop);
  if (!result) abandon(loop);
  co_return result;
}

}  // namespace

void abandon(OwnerLoop& loop) {
  loop.ui.reset();
  loop.bg.reset();
  if (loop.ui_thread.joinable()) loop.ui_thread.detach();
  if (loop.bg_thread.joinable()) loop.bg_thread.detach();
}

Result<void, Fault> run(Inputs inputs) {
  task::RuntimeOptions opts;
  opts.worker_threads = 1;
  opts.max_blocking_threads = 2;
  opts.blocking_keep_alive = std::chrono::seconds(2);
  opts.thread_name = "orvel-io";
  auto rt = task::Runtime::build(std::move(opts));
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto result = (*rt)->block_on(owner_body(std::move(inputs)));
  (*rt)->shutdown();
  return result;
}

}  // namespace orvel_engine::worker
