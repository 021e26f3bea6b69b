#include "orvel_server/mesh/lifecycle.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "orvel_core/task/sync.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_server/http/served.hpp"
#include "orvel_server/hub/hub.hpp"
#include "orvel_server/mesh/core.hpp"
#include "orvel_server/mesh/listener.hpp"
#include "orvel_server/mesh/peers/table.hpp"

namespace orvel_server::mesh {

namespace {

namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_engine::mesh::Claim;
using orvel_engine::mesh::Why;

constexpr auto kAlonePause = 15s;   // between looks while alone or off
constexpr auto kPeersPause = 2s;    // between looks while there are peers
constexpr auto kAfterPublish = 1s;  // at most one view a second
constexpr auto kAsleep = 10s;       // wall clock ahead of the monotonic one by more: the computer slept
constexpr auto kEngineLeave = 5s;
constexpr auto kPeersLetGo = 2s;
constexpr auto kSleepLeave = 2300ms;

// Aborts the task when the wait for it ends, whichever way: a task already
// ended keeps its result, one still running does not outlive its waiter.
template <class T>
struct AbortOnExit {
  task::JoinHandle<T>& handle;
  ~AbortOnExit() { handle.abort(); }
};

// What `work` gave within `limit`; nothing when the limit passed first (the
// work is then cancelled) or the work failed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work, task::Clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = task::spawn(ex, std::move(work));
  AbortOnExit<T> guard{handle};
  auto got = co_await task::select(task::join(handle), task::sleep_for(limit));
  if (got.index() == 1) co_return std::nullopt;
  auto joined = std::move(std::get<0>(got));
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

// Whether `work` ended within `limit`.
boost::asio::awaitable<bool> ended_within(boost::asio::awaitable<void> work, task::Clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = task::spawn(ex, std::move(work));
  AbortOnExit<void> guard{handle};
  auto got = co_await task::select(task::join(handle), task::sleep_for(limit));
  co_return got.index() == 0 && std::get<0>(got).has_value();
}

boost::asio::awaitable<void> let_go(std::shared_ptr<Core> core, std::vector<Claim> claims) {
  co_await core->peers().let_go(core, std::move(claims));
}

boost::asio::awaitable<void> say_goodbye(std::shared_ptr<Core> core, std::chrono::milliseconds call) {
  co_await core->peers().goodbye(core, call);
}

boost::asio::awaitable<void> leave_for_sleep(std::shared_ptr<Core> core) { co_await core->leave(Why::Sleep); }

// Lets the computer sleep once this computer has left the mesh, each time
// the engine asks for it after `asked` was taken.
boost::asio::awaitable<void> sleeps(std::shared_ptr<Core> core, std::optional<orvel_engine::mesh::MeshHandle> engine,
                                    std::optional<task::WatchReceiver<std::uint64_t>> asked,
                                    task::WatchReceiver<bool> closed_rx) {
  if (!engine || !asked) co_return;
  for (;;) {
    auto got = co_await task::select(closed(closed_rx), task::changed(*asked));
    if (got.index() == 0) co_return;
    if (!std::get<1>(got)) co_return;  // the engine side is gone
    auto leaving = leave_for_sleep(core);
    (void)co_await ended_within(std::move(leaving), kSleepLeave);
    engine->may_sleep();
  }
}

boost::asio::awaitable<void> publish(std::shared_ptr<Core> core, task::WatchReceiver<bool> closed_rx) {
  Publisher publisher(core);
  for (;;) {
    const auto pause = publisher.pause();
    auto woke = co_await task::select(closed(closed_rx), task::notified(core->publish_check()),
                                      task::sleep_for(pause));
    if (woke.index() == 0) co_return;
    const auto step = publisher.step();
    if (step == Publisher::Step::Gone) co_return;
    if (step != Publisher::Step::Published) continue;
    auto rested = co_await task::select(closed(closed_rx), task::sleep_for(kAfterPublish));
    if (rested.index() == 0) co_return;
  }
}

std::string_view why_text(Why why) { return why == Why::Sleep ? "Sleep" : "Stop"; }

}  // namespace

std::optional<Closed::Output> Closed::poll(const std::shared_ptr<task::Waker>& w) {
  for (;;) {
    if (rx_->borrow()) return Output{};
    auto changed = changed_.poll(w);
    if (!changed) return std::nullopt;
    if (!*changed) return Output{};  // the sender is gone
  }
}

bool slept(std::chrono::system_clock::duration wall, std::chrono::steady_clock::duration mono) {
  const auto advance = std::max(wall, std::chrono::system_clock::duration::zero());
  return advance - mono > kAsleep;
}

Publisher::Publisher(std::shared_ptr<Core> core)
    : core_(std::move(core)), wall_(std::chrono::system_clock::now()), mono_(std::chrono::steady_clock::now()) {}

std::chrono::seconds Publisher::pause() const {
  const bool alone = core_->with([](const Own& own) { return own.others().empty(); }).value_or(true);
  return alone ? kAlonePause : kPeersPause;
}

Publisher::Step Publisher::step() {
  const auto wall = std::chrono::system_clock::now();
  const auto mono = std::chrono::steady_clock::now();
  if (slept(wall - wall_, mono - mono_)) {
    core_->peers().woke();
    if (auto engine = core_->engine()) engine->back();
  }
  wall_ = wall;
  mono_ = mono;

  core_->save_again();
  core_->outlived();
  core_->say_facts();

  auto view = core_->view();
  if (!view) return Step::Off;
  if (last_ && orvel_api::mesh::same(*last_, *view)) return Step::Unchanged;
  auto served = core_->served();
  if (!served) return Step::Gone;
  if (served->hub) served->hub->publish_mesh(*view);
  last_ = std::move(view);
  return Step::Published;
}

asio::awaitable<void> Core::leave(Why why) {
  auto engine = this->engine();
  if (!engine) co_return;
  auto self = shared_from_this();
  orvel_engine::log::note("mesh", "leaving (" + std::string(why_text(why)) + ")");
  auto asked = engine->ask<std::vector<Claim>>([](orvel_engine::mesh::Reply<std::vector<Claim>> reply) {
    return orvel_engine::mesh::Ask(orvel_engine::mesh::Ask::Leave{std::move(reply)});
  });
  auto answered = co_await within(std::move(asked), kEngineLeave);
  // A late, failed or refused answer lets go of nothing.
  std::vector<Claim> claims;
  if (answered && *answered) claims = std::move(**answered);
  auto told = let_go(self, std::move(claims));
  (void)co_await ended_within(std::move(told), kPeersLetGo);
}

Mesh::Mesh(std::shared_ptr<Core> core, task::WatchSender<bool> closed_tx)
    : core_(std::move(core)), closed_tx_(std::move(closed_tx)) {}

std::shared_ptr<Mesh> Mesh::start(std::shared_ptr<const http::Served> served,
                                  std::shared_ptr<connections::Places> places) {
  auto core = served->core;
  core->set_served(served);
  if (core->with([](const Own& own) { return own.removed; }).value_or(false)) core->trust_lost();
  if (served->hub) {
    served->hub->set_server(core->id());
    if (auto view = core->view()) served->hub->publish_mesh(std::move(*view));
  }

  auto [closed_tx, closed_rx] = task::watch<bool>(false);
  auto mesh = std::make_shared<Mesh>(core, std::move(closed_tx));
  const auto& ex = core->runtime();
  // The sleep counter is watched from here on, so that a request made
  // before the task first runs is not missed.
  auto engine = core->engine();
  std::optional<task::WatchReceiver<std::uint64_t>> asked;
  if (engine) asked.emplace(engine->sleeps());
  mesh->tasks_.spawn(ex, sleeps(core, std::move(engine), std::move(asked), closed_rx));
  mesh->tasks_.spawn(ex, listener::run(served, core, std::move(places), closed_rx));
  mesh->tasks_.spawn(ex, publish(core, std::move(closed_rx)));

  core->peers().reconcile(*core);
  core->say_facts();
  return mesh;
}

boost::asio::awaitable<bool> Mesh::stop(bool goodbye, std::chrono::milliseconds limit, GoodbyeLimits waits) {
  if (goodbye) {
    // A peer that never answers holds the goodbye for its call's own limit
    // at most; the cut-off keeps the stop from waiting that long.
    auto bye = say_goodbye(core_, waits.call);
    (void)co_await ended_within(std::move(bye), std::min<task::Clock::duration>(limit, waits.cut_off));
  }
  closed_tx_.send(true);
  const auto deadline = task::Clock::now() + limit;
  bool ended = true;
  for (;;) {
    auto got = co_await task::select(task::join_next(tasks_), task::sleep_until(deadline));
    if (got.index() == 1) {
      ended = false;
      break;
    }
    if (!std::get<0>(got)) break;  // every task has ended
  }
  tasks_.abort_all();
  // Every peer goes with its keep-in-touch task.
  core_->peers().clear();
  co_return ended;
}

}  // namespace orvel_server::mesh
