
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_engine/worker/owner_loop.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::worker {
namespace worker_test {

using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::answer::Notice;
using orvel_api::list::Key;
using testing::WorkerRig;

std::vector<Key> keys(int n, const char* account = "a") {
  std::vector<Key> out;
  for (int i = 0; i < n; ++i) out.emplace_back(account, "t" + std::to_string(i));
  return out;
}

TEST(WorkerChanges, WithoutHoldingGoesOutAsGivenAndCapsConversations) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_TRUE(w.changed({"b", "a", "b"}, keys(512), Changed{.list = true}));
  ASSERT_TRUE(w.changed({"a"}, keys(513), Changed{.directory = true}));
  const auto got = rig.changes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].accounts, (std::vector<std::string>{"b", "a", "b"}));  // duplicates kept
  EXPECT_EQ(got[0].threads.size(), 512u);
  EXPECT_FALSE(got[0].whole_account);
  EXPECT_TRUE(got[1].threads.empty());
  EXPECT_TRUE(got[1].whole_account);
  EXPECT_TRUE(w.send_setup);  // the directory changed
  EXPECT_EQ(rig.wakes->load(), 2);
}

TEST(WorkerChanges, HoldingMergesIntoOneNotice) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::vector<std::string>, std::vector<Key>, bool>> calls;  // accounts, threads, whole
    std::vector<std::string> accounts;
    std::size_t threads;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"accounts named once, sorted", {{{"b", "a"}, keys(2), false}, {{"a", "c"}, keys(3), false}}, {"a", "b", "c"}, 3,
       false},
      {"a whole-account call drops what was collected and what follows",
       {{{"a"}, keys(5), false}, {{"a"}, {}, true}, {{"a"}, keys(9, "b"), false}}, {"a"}, 0, true},
      {"more than 512 collected become whole-account",
       {{{"a"}, keys(300), false}, {{"b"}, keys(300, "b"), false}}, {"a", "b"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_TRUE(rig.worker);
    Worker& w = *rig.worker;
    w.holding = true;
    for (const auto& [accounts, threads, whole] : c.calls)
      ASSERT_TRUE(w.changed(accounts, threads, Changed{.list = true, .whole_account = whole}));
    EXPECT_TRUE(rig.changes().empty());
    w.holding = false;
    w.flush_change();
    const auto got = rig.changes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].accounts, c.accounts);
    EXPECT_EQ(got[0].threads.size(), c.threads);
    EXPECT_TRUE(std::is_sorted(got[0].threads.begin(), got[0].threads.end()));
    EXPECT_EQ(got[0].whole_account, c.whole);
    EXPECT_TRUE(got[0].list);
    EXPECT_EQ(rig.wakes->load(), 1);
  }
}

TEST(WorkerChanges, FlushWithoutPendingSendsNothing) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  rig.worker->flush_change();
  EXPECT_TRUE(rig.changes().empty());
  EXPECT_EQ(rig.wakes->load(), 0);
}

TEST(WorkerChanges, NoticesCarryTheReadModelRevision) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  auto before = w.store.read_model().version();
  ASSERT_TRUE(before);
  ASSERT_TRUE(w.store.read_model().bump());
  ASSERT_TRUE(w.changed({"a"}, {}, Changed{.list = true}));
  const auto got = rig.changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].revision, *before + 1);
  EXPECT_EQ(w.last_revision, *before + 1);
  // Without the revision nothing is sent.
  ASSERT_TRUE(rig.sql("DROP TABLE projection_rev"));
  EXPECT_FALSE(w.changed({"a"}, {}, Changed{.list = true}));
  EXPECT_TRUE(rig.changes().empty());
}

TEST(WorkerChanges, ResetsAskedTogetherAreServedOnceWithTheLastScope) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  auto& meta = *rig.worker->read;
  meta.fresh_requested += 2;
  *meta.fresh_scope.lock() = "@inboxes";
  ASSERT_TRUE(rig.worker->flush_pending_fresh());
  EXPECT_EQ(meta.fresh_done.load(), 2u);
  auto scope = rig.worker->store.connection().query_one<std::string>("SELECT group_concat(scope) FROM current_scope");
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, "@inboxes");
  // A failed reset stays outstanding.
  meta.fresh_requested += 1;
  ASSERT_TRUE(rig.sql("DROP TABLE fresh_old"));
  EXPECT_FALSE(rig.worker->flush_pending_fresh());
  EXPECT_EQ(meta.fresh_done.load(), 2u);
}

TEST(WorkerReply, InternalIdsGoToTheirWaiterOnlyAndHostIdsToTheHost) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;

  // No waiter under an internal id: nothing at all happens.
  w.reply(kInternalIds + 5, Outcome(Answer::NoChange{}));
  EXPECT_FALSE(rig.events->try_recv());
  EXPECT_EQ(rig.wakes->load(), 0);

  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t id = w.ask(std::move(tx));
  EXPECT_GE(id, kInternalIds);
  w.reply(id, Outcome(Answer::NoChange{}));
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_FALSE(rig.events->try_recv());

  w.request_seen(3, api::RequestKey{"local", "k"});
  w.reply(3, Outcome(orvel_core::Err(Fault(Fault::Stale{}))));
  auto e = rig.events->try_recv();
  ASSERT_TRUE(e);
  const auto& r = std::get<Event::Reply>(e->v);
  EXPECT_EQ(r.id, 3u);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(rig.wakes->load(), 1);
  EXPECT_TRUE(w.requests.lock()->empty());
}

TEST(WorkerReply, HostGoneDropsSilently) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  rig.events.reset();
  rig.worker->reply(1, Outcome(Answer::NoChange{}));
  rig.worker->event(Event(Event::Ready{}));
  EXPECT_EQ(rig.wakes->load(), 0);
}


// A job's blocking read goes on after the job is aborted, on a store of its
// own. The quit waits for it, so that its checkpoint still empties the log:
// the read here lasts longer than the checkpoint would wait for a reader.
TEST(WorkerQuit, TheCheckpointWaitsForTheBlockingReadOfAnAbortedJob) {
  using namespace std::chrono_literals;
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  ASSERT_TRUE(rig.sql("CREATE TABLE ballast(b BLOB); INSERT INTO ballast VALUES(randomblob(200000))"));
  const std::filesystem::path profile = rig.worker->profile;
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  rig.worker->jobs.spawn(rt->executor(), [](std::filesystem::path profile, std::shared_ptr<std::atomic<bool>> reading,
                                            std::shared_ptr<std::atomic<bool>> release) -> boost::asio::awaitable<Done> {
    auto hold = [profile, reading, release] {
      auto ro = orvel_store::Store::open(profile, false);
      if (!ro) return;
      if (!ro->connection().execute("BEGIN")) return;
      (void)ro->connection().query_one<std::int64_t>("SELECT count(*) FROM ballast");
      reading->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      (void)ro->connection().execute("COMMIT");
    };
    co_await orvel_core::task::spawn_blocking(std::move(hold));
    co_return Done(Done::TableCheck{true});
  }(profile, reading, release));
  auto loop = rig.stopping_loop();
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reading->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(3s);
    release->store(true);
  });
  auto quit = rt->block_on([](OwnerLoop& loop, std::shared_ptr<std::atomic<bool>> reading)
                               -> boost::asio::awaitable<orvel_core::Result<void, Fault>> {
    while (!reading->load()) co_await orvel_core::task::sleep(1ms);
    co_return co_await owner_loop(loop);
  }(*loop, reading));
  releaser.join();
  EXPECT_TRUE(quit) << quit.error().message();
  std::error_code ec;
  const auto size = std::filesystem::file_size(profile / "orvel.sqlite-wal", ec);
  EXPECT_TRUE(ec || size == 0) << size << " bytes left in the log";
  loop.reset();
  rt->shutdown();
}

}  // namespace worker_test
}  // namespace orvel_engine::worker
