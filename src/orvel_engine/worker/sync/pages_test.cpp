#include "orvel_engine/worker/worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel_engine/worker/testing.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace pages_test {

using orvel_api::answer::Notice;
using testing::WorkerRig;

template <class T>
orvel_core::Result<T, orvel_source::SourceError> run(orvel_source::Pending<T> op) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  return done.get();
}

// A page of the synthetic account: taken in, announced, counted on the watch.
TEST(WorkerPage, TakesInAnnouncesAndRefusesStaleGenerations) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  auto sources = source_synthetic::accounts(20261125, 1'764'000'000'000, 0, 1);
  ASSERT_FALSE(sources.empty());
  auto& source = *sources.front();
  auto discovery = run(source.discover());
  ASSERT_TRUE(discovery);
  auto page = run(source.pull(orvel_source::PullRequest{discovery->stream, {}, {}, 20, false}));
  ASSERT_TRUE(page);
  ASSERT_TRUE(w.store.register_discovery(*discovery));
  const std::string account = discovery->account;
  w.track(account);
  const std::uint64_t generation = w.sync_runs.watches.at(account).generation;

  auto [stale_tx, stale_rx] = orvel_core::task::oneshot<orvel_core::Result<void, Fault>>();
  Push::Page stale{account, discovery->stream, generation + 1, *page, 1, std::move(stale_tx)};
  auto refused = w.take_page(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Stale{}));
  auto entries = w.store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, 0);

  auto [tx, rx] = orvel_core::task::oneshot<orvel_core::Result<void, Fault>>();
  Push::Page good{account, discovery->stream, generation, *page, 1, std::move(tx)};
  ASSERT_TRUE(w.take_page(good));
  entries = w.store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries");
  ASSERT_TRUE(entries);
  EXPECT_GT(*entries, 0);
  const Watch& watch = w.sync_runs.watches.at(account);
  EXPECT_EQ(watch.delta.pages, 1u);
  EXPECT_EQ(watch.delta.added, static_cast<std::uint64_t>(*entries));
  EXPECT_TRUE(std::holds_alternative<orvel_api::accounts::SyncState::Syncing>(watch.state.v));
  bool changed = false, announced = false;
  while (auto n = rig.notices->try_recv()) {
    if (auto* c = std::get_if<Notice::Changed>(&n->v)) {
      changed = true;
      EXPECT_EQ(c->accounts, std::vector<std::string>{account});
      EXPECT_FALSE(c->threads.empty());
    }
    if (std::holds_alternative<Notice::Account>(n->v)) announced = true;
  }
  EXPECT_TRUE(changed);
  EXPECT_TRUE(announced);
}

}  // namespace pages_test
}  // namespace orvel_engine::worker
