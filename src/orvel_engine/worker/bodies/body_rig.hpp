#pragma once

// The body reads' test rig: a worker on a demonstration profile with its
// first account pulled in and one downloadable part picked, driven as the
// owner loop drives it.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker::body_rig {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Result;
using testing::WorkerRig;

inline constexpr std::uint32_t kBodiesDemo = 20261125;

// A demonstration profile with its first account pulled in; no account is
// watched unless a test tracks one.
struct BodyRig {
  BodyRig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    if (!rt || !rig.worker) return;
    all = testing::pull_first_demo_account(w(), *rt, kBodiesDemo);
    EXPECT_GE(all.size(), 2u);
    if (all.empty()) return;
    account = all.front();
    auto found =
        w().store.connection().query_rows<std::string, std::string, std::string, std::int64_t>(
            "SELECT e.conversation,p.entry,p.id,p.size FROM parts p JOIN entries e ON "
            "(e.a,e.id)=(p.a,p.entry) WHERE "
            "p.a=?1 AND p.filename IS NULL AND p.downloadable AND p.original IS NULL ORDER BY "
            "p.entry LIMIT 1",
            account);
    EXPECT_TRUE(found && found->size() == 1);
    if (found && found->size() == 1) {
      auto& [conversation, entry, part_id, part_size] = found->front();
      key = orvel_api::list::Key(account, conversation);
      message = entry;
      part = part_id;
      size = static_cast<std::uint64_t>(part_size);
    }
  }
  ~BodyRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  std::pair<std::uint64_t, task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  // Queues as the owner does, on the runtime.
  Result<void, Fault> queue(std::uint64_t reply, const orvel_api::list::Key& k,
                            const std::string& m, std::uint64_t cap = kBodyCap,
                            bool background = false) {
    return rt->block_on([](Worker& w, std::uint64_t reply, orvel_api::list::Key k, std::string m,
                           std::uint64_t cap,
                           bool background) -> asio::awaitable<Result<void, Fault>> {
      co_return w.bodies().queue_single_body(reply, k, m, background, cap, std::nullopt);
    }(w(), reply, k, m, cap, background));
  }
  // Routes finished jobs until none is left; how many were routed.
  int drive() {
    return rt->block_on([](Worker& w) -> asio::awaitable<int> {
      int n = 0;
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (!job) break;
        if (*job) {
          ++n;
          co_await w.finish(std::move(**job));
        }
      }
      co_return n;
    }(w()));
  }
  void finish(Done done) { rt->block_on(w().finish(std::move(done))); }

  std::optional<ContentState> state(const orvel_api::list::Key& k, const std::string& m) {
    auto states = w().read->content_states.lock();
    auto found = states->find({k, m});
    if (found == states->end()) return std::nullopt;
    return found->second;
  }
  bool stored(const std::string& m, const std::string& p) {
    return *w().store.connection().query_one<bool>(
        "SELECT original IS NOT NULL FROM parts WHERE a=?1 AND entry=?2 AND id=?3", account, m, p);
  }

  std::unique_ptr<task::Runtime> rt;
  WorkerRig rig;
  std::vector<std::string> all;
  std::string account;
  orvel_api::list::Key key;
  std::string message;
  std::string part;
  std::uint64_t size = 0;
};

inline Outcome hydrated() {
  return Outcome(Answer(Answer::Hydrated{}));
}

}  // namespace orvel_engine::worker::body_rig
