// The owner loop: one fair select over eighteen branches per turn, the branch
// that won handled, then the common tail; and the quit sequence that ends it.

#include <boost/asio/this_coro.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/deadlines.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner_loop.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using namespace deadlines;

namespace {

constexpr std::size_t kBatchLimit = 32;

void log_fresh(Worker& w) {
  if (auto r = w.flush_pending_fresh(); !r) log::note("fresh reset failed", r.error());
}

asio::awaitable<void> command_batch(OwnerLoop& loop, OwnerItem first) {
  Worker& w = *loop.worker;
  w.last_command = std::chrono::steady_clock::now();
  log_fresh(w);
  w.holding = true;
  std::optional<OwnerItem> slot(std::move(first));
  for (std::size_t count = 0;;) {
    if (!slot) {
      if (count >= kBatchLimit) break;
      auto next = loop.commands.try_recv();
      if (!next) break;
      slot.emplace(std::move(*next));
    }
    OwnerItem item = std::move(*slot);
    slot.reset();
    ++count;
    if (item.key && w.request_seen(item.id, std::move(*item.key))) continue;
    auto result = co_await w.command(item.id, std::move(item.command), item.asker);
    if (result) w.reply(item.id, std::move(*result));
  }
  w.holding = false;
  w.flush_change();
}

asio::awaitable<void> run_push(Worker& w, Push push) {
  if (auto* run = std::get_if<Push::Run>(&push.v)) {
    const std::uint64_t id = w.ask(std::move(run->reply));
    auto result = co_await w.command(id, std::move(run->command), api::Asker::Local);
    if (result) w.reply(id, std::move(*result));
    co_return;
  }
  co_await w.push_page(std::move(push));
}

// The busy flag, published only when it changed.
void publish_busy(Worker& w) {
  const bool busy = w.busy();
  w.pacing->send_if_modified([&](bool& v) {
    if (v == busy) return false;
    v = busy;
    return true;
  });
}

Result<void, Fault> tail(OwnerLoop& loop) {
  Worker& w = *loop.worker;
  w.send_setup_tick();
  auto outgoing = w.store.owner_upkeep().take_outgoing_changes();
  if (!outgoing) return Err(orvel_store::to_fault(outgoing.error()));
  for (auto& change : *outgoing)
    if (w.outgoing.send(std::move(change)) > 0) w.wake();
  return housekeeping(w, std::chrono::steady_clock::now());
}

asio::awaitable<Result<void, Fault>> quit(OwnerLoop& loop) {
  Worker& w = *loop.worker;
  w.flush_change();
  if (w.mesh().link().joined()) w.mesh().leave_now();
  co_await flush_drafts_at_quit(w);
  w.drafts().withdraw_sends(std::nullopt);
  // Background jobs end without being handed back.
  loop.pushes.reset();
  w.jobs.abort_all();
  while (auto done = co_await w.jobs.async_join_next()) {
  }
  // The stop item is taken after the reads already queued.
  for (auto* queue : {&loop.ui, &loop.bg}) {
    // A query thread that already ended has closed its queue; it needs no stop item.
    if (*queue) (void)co_await (*queue)->async_send(QueryItem{});
  }
  if (loop.ui_thread.joinable()) loop.ui_thread.join();
  if (loop.ui_failed->load()) co_return Err(Fault(Fault::Closed{}));
  if (loop.bg_thread.joinable()) loop.bg_thread.join();
  if (loop.bg_failed->load()) co_return Err(Fault(Fault::Closed{}));
  loop.ui.reset();
  loop.bg.reset();
  // The Gmail request budgets outlive the run.
  if (auto r = google::save_budgets(w.store, w.accounts().gmail_clients(), std::chrono::steady_clock::now(),
                                    orvel_core::time::now_ms());
      !r)
    co_return Err(orvel_store::to_fault(r.error()));
  w.connectivity.stop_monitor();
  // The checkpoint empties the log only when no connection of this process
  // still reads it. An aborted job's blocking read (the start's whole-file
  // check, a sync's read of what the profile holds) runs on after its job
  // ended, on a store of its own: it is waited for here. The query threads'
  // stores go too, so that the owner's connection closes last and takes the
  // emptied log with it.
  if (auto* rt = orvel_core::task::Runtime::current()) rt->blocking_pool().settle();
  w.read->ui_store.lock()->reset();
  w.read->bg_store.lock()->reset();
  if (auto r = w.store.checkup().checkpoint(); !r) co_return Err(orvel_store::to_fault(r.error()));
  co_return Result<void, Fault>();
}

// The roles wait: the next mesh request, or the roles deadline passing. A
// closed mesh queue only switches its own arm off.
auto roles_wait(const Worker& w, OwnerLoop& loop, Instant now) {
  const std::optional<Instant> due = w.mesh().roles_due();
  const task::DisarmMask off = due ? 0 : task::DisarmMask{1} << 1;
  return task::race(off, task::only_if(task::recv(loop.mesh), [](const auto& ask) { return ask.has_value(); }),
                    task::sleep_until(due.value_or(now)));
}

}  // namespace

constexpr std::chrono::seconds kDraftFlush{2};

asio::awaitable<void> flush_drafts_at_quit(Worker& w) {
  const Instant now = std::chrono::steady_clock::now();
  w.drafts().save_all_now();
  const Instant deadline = now + kDraftFlush;
  while (w.drafts().saving() && !w.jobs.is_empty()) {
    auto got = co_await task::select(task::join_next(w.jobs), task::sleep_until(deadline));
    if (got.index() == 1) break;
    auto job = std::move(std::get<0>(got));
    if (!job) break;
    if (*job) co_await w.finish(std::move(**job));
  }
}

asio::awaitable<Result<void, Fault>> owner_loop(OwnerLoop& loop) {
  Worker& w = *loop.worker;
  for (;;) {
    if (loop.stop.borrow()) co_return co_await quit(loop);
    if (w.mesh().link().joined()) w.mesh().mesh_look();
    w.viewer().start_arrival_bodies();

    const auto now_clock = orvel_core::time::LocalClock::now();
    if (now_clock.offset_s != w.clock.offset_s) {
      w.clock = now_clock;
      if (auto r = w.store.enable_projection(now_clock.offset_s); !r) co_return Err(orvel_store::to_fault(r.error()));
      ORVEL_CO_TRY(w.changed({}, {}, Changed{.list = true, .whole_account = true}));
    }

    const Instant now = std::chrono::steady_clock::now();
    publish_busy(w);
    // Background downloads give way while a head check is under way.
    w.sync().runs().link()->hold(w.sync().runs().head_checks_asked());
    ORVEL_CO_TRY_ASSIGN(Turn d, compute(w, now, orvel_core::time::now_ms(), loop.minute));

    task::DisarmMask disarmed = 0;
    auto sleep = [&](Branch b) {
      if (!d.at[b]) disarmed |= task::DisarmMask{1} << b;
      return task::sleep_until(d.at[b].value_or(now));
    };
    if (!w.mesh().link().joined()) disarmed |= task::DisarmMask{1} << kMesh;
    if (w.jobs.is_empty()) disarmed |= task::DisarmMask{1} << kJobs;

    auto got = co_await task::select(
        disarmed, task::notified(w.read->fresh_notify), sleep(kArrival), sleep(kPrepared),
        sleep(kSearchTick), sleep(kHead), sleep(kHoldRelease), sleep(kDraftCleanup), sleep(kDraftSave),
        sleep(kUnreadable), sleep(kLater), sleep(kAgentTurn),
        roles_wait(w, loop, now),
        task::changed(loop.stop), sleep(kMinute), task::recv(loop.commands), task::recv(*loop.pushes),
        task::join_next(w.jobs), sleep(kSyncStart));
    // Each arm of the select is one branch of the list, in its order.
    static_assert(std::variant_size_v<decltype(got)> == kBranches,
                  "the owner's select and its branch list differ");

    switch (got.index()) {
      case kFresh:
        log_fresh(w);
        break;
      case kArrival:
        w.upkeep().release_arrivals();
        break;
      case kPrepared:
        expire_prepared(w, std::chrono::steady_clock::now());
        break;
      case kSearchTick:
        index_step(w);
        break;
      case kHead:
        check_due_heads(w, std::chrono::steady_clock::now());
        break;
      case kHoldRelease: {
        std::string account = std::move(d.hold->second);
        d.hold.reset();
        if (auto r = release_hold(w, std::move(account)); !r) co_return r;
        break;
      }
      case kDraftCleanup: {
        std::string account = std::move(d.cleanup->second);
        d.cleanup.reset();
        clean_drafts(w, std::move(account));
        break;
      }
      case kDraftSave:
        w.drafts().drafts_tick();
        break;
      case kUnreadable:
        if (auto r = w.upkeep().problems_tick(); !r) log::note("unreadable tick failed", r.error());
        break;
      case kLater:
        if (auto r = w.triage().later_tick(); !r) log::note("later tick failed", r.error());
        break;
      case kAgentTurn:
        co_await w.agents().open_turn();
        break;
      case kSyncStart:
        start_due_syncs(w, std::chrono::steady_clock::now());
        break;
      case kMesh: {
        // A mesh request, or none when the roles deadline passed.
        auto woke = std::move(std::get<kMesh>(got));
        std::optional<mesh::Ask> ask;
        if (woke.index() == 0) ask = std::move(std::get<0>(woke));
        w.mesh().mesh_turn(std::move(ask));
        break;
      }
      case kStop:
        co_return co_await quit(loop);
      case kMinute: {
        const std::int64_t reading = orvel_core::time::LocalClock::now().now_ms;
        auto moved = w.store.read_model().advance_inbox_window(loop.last_clock_ms, reading);
        if (!moved) co_return Err(orvel_store::to_fault(moved.error()));
        if (*moved) {
          ORVEL_CO_TRY(w.changed({}, {}, Changed{.directory = true, .list = true}));
        }
        loop.last_clock_ms = reading;
        w.triage().autopilot_turn();
        loop.minute = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        break;
      }
      case kCommands: {
        auto item = std::move(std::get<kCommands>(got));
        if (!item) co_return co_await quit(loop);
        co_await command_batch(loop, std::move(*item));
        break;
      }
      case kPushes: {
        auto push = std::move(std::get<kPushes>(got));
        if (push) co_await run_push(w, std::move(*push));
        break;
      }
      case kJobs: {
        auto job = std::move(std::get<kJobs>(got));
        if (!job) co_return co_await quit(loop);
        // A job that panicked or was aborted hands nothing back.
        if (*job) co_await w.finish(std::move(**job));
        break;
      }
      default:
        break;
    }
    if (auto r = tail(loop); !r) co_return r;
  }
}

}  // namespace orvel_engine::worker
