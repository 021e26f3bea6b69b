#pragma once

// A worker on a demonstration profile, for tests of account runs: a runtime
// for its jobs and an owner loop that takes in pushes and routes finished
// jobs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker::testing {

inline constexpr std::uint32_t kSeed = 20261125;

// A worker on a demonstration profile, with a runtime for its jobs, driven
// as the owner loop drives it: pushes taken in, finished jobs routed.
struct SyncRig {
  SyncRig() {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    // The tables the engine's start makes.
    for (auto step :
         {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_mesh_store,
          &orvel_store::schema::Steps::init_draft_remote})
      EXPECT_TRUE((w().store.schema_steps().*step)());
    EXPECT_TRUE(w().store.ensure_demo(kSeed, orvel_core::time::now_ms(), 0));
    auto demo = w().store.demo();
    EXPECT_TRUE(demo);
    // The demonstration accounts are registered before they are synced.
    for (auto& source : source_synthetic::accounts(*demo)) {
      auto discovery = rt->block_on(source->discover());
      EXPECT_TRUE(discovery && w().store.intake().register_discovery(*discovery));
      accounts.push_back(source->account.id);
    }
  }
  ~SyncRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }
  Watch& watch(const std::string& account) { return w().sync().runs().watches.at(account); }

  // Runs `body` as the owner; the worker's jobs run on the runtime.
  template <class F>
  auto owner(F body) {
    return rt->block_on([](F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> { co_return f(); }(std::move(body)));
  }

  // Takes in pushes and routes finished jobs until no job is left; after
  // `stop_after` pages the account's task is aborted, and what it had sent
  // meanwhile is dropped untaken, as a killed process would.
  int drive(std::optional<int> stop_after = std::nullopt, const std::string& account = {}) {
    return rt->block_on([](SyncRig& r, std::optional<int> stop, std::string account) -> boost::asio::awaitable<int> {
      Worker& w = r.w();
      int pages = 0;
      bool stopped = false;
      while (!w.jobs.is_empty()) {
        auto got = co_await orvel_core::task::select(orvel_core::task::recv(*r.rig.pushes), orvel_core::task::join_next(w.jobs));
        if (got.index() == 0) {
          auto push = std::move(std::get<0>(got));
          if (!push || stopped) continue;
          const bool page = std::holds_alternative<Push::Page>(push->v);
          co_await w.push_page(std::move(*push));
          if (page && stop && ++pages == *stop) {
            w.sync().runs().sync_tasks.at(account).abort();
            stopped = true;
          }
          if (page && !stop) ++pages;
        } else {
          auto job = std::move(std::get<1>(got));
          if (job && *job) co_await w.finish(std::move(**job));
        }
      }
      while (r.rig.pushes->try_recv()) {
      }
      co_return pages;
    }(*this, stop_after, account));
  }

  // A waiter for a request's answer.
  std::pair<std::uint64_t, orvel_core::task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }

  std::int64_t count(std::string_view sql) { return *w().store.connection().query_one<std::int64_t>(sql); }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  WorkerRig rig;
  std::vector<std::string> accounts;
};

}  // namespace orvel_engine::worker::testing
