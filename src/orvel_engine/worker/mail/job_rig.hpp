#pragma once

// A worker on a demonstration profile with a runtime for its jobs, driven as
// the owner loop drives it: for the tests of commands answered by a job.

#include <gtest/gtest.h>

#include <map>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker::job_rig {

struct JobRig {
  explicit JobRig(std::uint32_t seed) {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    if (rt && rig.worker) account = drafts_testing::demo_account(*rt, w(), seed);
  }
  ~JobRig() {
    if (rig.worker) w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // One command through the frame, then the jobs it started to their end.
  void command(std::uint64_t id, orvel_api::command::Command c) {
    auto now = rt->block_on(w().command(id, std::move(c), api::Asker::Local));
    if (now) w().reply(id, std::move(*now));
    rt->block_on([](JobRig& r) -> boost::asio::awaitable<void> {
      while (!r.w().jobs.is_empty()) {
        if (auto job = co_await r.w().jobs.async_join_next(); job && *job) co_await r.w().finish(std::move(**job));
      }
    }(*this));
  }
  // The one answer of the next request for `c`.
  Outcome ask(orvel_api::command::Command c) {
    const std::uint64_t id = ++next;
    command(id, std::move(c));
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<orvel_api::answer::Event::Reply>(&e->v))
        seen[reply->id].push_back(std::move(reply->result));
    auto got = seen[id];
    EXPECT_EQ(got.size(), 1u) << "request " << id;
    if (got.empty()) return orvel_core::Err(Fault(Fault::Closed{}));
    return got.back();
  }
  void run(const std::string& sql) {
    auto r = w().store.connection().batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t count(const std::string& sql) {
    auto n = w().store.connection().query_one<std::int64_t>(sql);
    return n ? *n : -1;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt;
  testing::WorkerRig rig;
  std::string account;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

}  // namespace orvel_engine::worker::job_rig
