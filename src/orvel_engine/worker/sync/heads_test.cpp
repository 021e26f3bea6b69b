// Head checks on a real worker over a demonstration profile: a check while a
// run is under way reads the inbox's newest page, a second request joins it,
// and a dropped check answers its waiters Stale.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace heads_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;

// The account's source, whose pulls are recorded and answered with an
// empty page.
class HeadSource : public testing::ForwardingSource {
 public:
  HeadSource(std::unique_ptr<orvel_source::Source> inner, std::shared_ptr<std::vector<orvel_source::PullRequest>> asked)
      : ForwardingSource(std::move(inner)), asked_(std::move(asked)) {}
  orvel_source::Pending<orvel_source::ChangePage> pull(orvel_source::PullRequest request) override {
    asked_->push_back(std::move(request));
    co_return orvel_source::ChangePage{{}, orvel_source::PageEnd{orvel_source::PageEnd::Done{"head"}}};
  }

 private:
  std::shared_ptr<std::vector<orvel_source::PullRequest>> asked_;
};

class HeadOpener : public SourceOpener {
 public:
  asio::awaitable<orvel_core::Result<Opened, Fault>> open(const Remote& remote,
                                                          const std::filesystem::path& profile) override {
    auto opened = co_await SourceOpener::open(remote, profile);
    if (opened) opened->source = std::make_unique<HeadSource>(std::move(opened->source), asked);
    co_return opened;
  }
  std::shared_ptr<std::vector<orvel_source::PullRequest>> asked =
      std::make_shared<std::vector<orvel_source::PullRequest>>();
};

struct HeadRig {
  HeadRig() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    for (auto init :
         {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
          &orvel_store::schema::Steps::init_outbox, &orvel_store::schema::Steps::init_submissions,
          &orvel_store::schema::Steps::init_attachments, &orvel_store::schema::Steps::init_search})
      EXPECT_TRUE((w().store.schema_steps().*init)());
    EXPECT_TRUE(w().store.ensure_demo(20261228, orvel_core::time::now_ms(), 0));
    auto demo = w().store.demo();
    EXPECT_TRUE(demo);
    for (auto& source : source_synthetic::accounts(*demo)) {
      auto discovery = rt->block_on(source->discover());
      EXPECT_TRUE(discovery && w().store.intake().register_discovery(*discovery));
      accounts.push_back(source->account.id);
      w().accounts().track(source->account.id);
    }
    w().sync().runs().set_opener(opener);
  }
  ~HeadRig() {
    w().jobs.abort_all();
    busy.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // A run under way on the account: a task that only waits.
  void running(const std::string& account) {
    auto handle = busy.spawn(rt->executor(), []() -> asio::awaitable<int> {
      co_await task::sleep(1h);
      co_return 0;
    }());
    w().sync().runs().sync_tasks.insert_or_assign(account, std::move(handle));
  }

  orvel_core::Result<void, Fault> check(const std::string& account, std::uint64_t id) {
    return rt->block_on([](Worker& w, std::string account, std::uint64_t id)
                            -> asio::awaitable<orvel_core::Result<void, Fault>> {
      co_return w.sync().check_head(account, id);
    }(w(), account, id));
  }

  // Routes finished jobs until none is left.
  void drive() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        if (auto job = co_await task::wait_on(task::join_next(w.jobs)); job && *job) co_await w.finish(std::move(**job));
      }
    }(w()));
  }

  std::map<std::uint64_t, std::vector<Outcome>> answers() {
    while (auto e = rig.events->try_recv())
      if (auto* reply = std::get_if<Event::Reply>(&e->v)) seen[reply->id].push_back(std::move(reply->result));
    return seen;
  }

  std::unique_ptr<task::Runtime> rt;
  testing::WorkerRig rig;
  std::shared_ptr<HeadOpener> opener = std::make_shared<HeadOpener>();
  task::JoinSet<int> busy;
  std::vector<std::string> accounts;
  std::map<std::uint64_t, std::vector<Outcome>> seen;
};

TEST(HeadChecks, ASecondRequestJoinsTheRunningCheck) {
  HeadRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.accounts.empty());
  const std::string a = r.accounts[0];
  r.running(a);
  ASSERT_TRUE(r.check(a, 10));
  EXPECT_TRUE(r.w().sync().runs().head_check_asked(a));
  EXPECT_EQ(r.w().jobs.len(), 1u);
  ASSERT_TRUE(r.check(a, 11));
  EXPECT_EQ(r.w().jobs.len(), 1u) << "a second check starts no task";
  r.drive();

  EXPECT_FALSE(r.w().sync().runs().head_check_asked(a));
  // One page of the inbox's newest mail.
  ASSERT_EQ(r.opener->asked->size(), 1u);
  const auto& asked = r.opener->asked->front();
  EXPECT_FALSE(asked.stream.empty());
  EXPECT_EQ(asked.limit, 32u);
  EXPECT_TRUE(asked.head_only);
  auto answers = r.answers();
  for (std::uint64_t id : {10u, 11u}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(answers[id].size(), 1u);
    ASSERT_TRUE(answers[id][0]) << answers[id][0].error().message();
    const auto* synced = std::get_if<Answer::Synced>(&answers[id][0]->v);
    ASSERT_TRUE(synced);
    EXPECT_TRUE(synced->value.visible_check);
    EXPECT_TRUE(synced->value.complete);
    EXPECT_EQ(synced->value.pages, 1u);
  }
}

TEST(HeadChecks, ADroppedCheckAnswersItsWaitersStale) {
  HeadRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.accounts.empty());
  const std::string a = r.accounts[0];
  r.w().sync().drop_head(a);  // nothing runs: nothing happens
  r.running(a);
  ASSERT_TRUE(r.check(a, 20));
  ASSERT_TRUE(r.check(a, 21));
  r.w().sync().drop_head(a);
  EXPECT_FALSE(r.w().sync().runs().head_check_asked(a));
  r.drive();  // the aborted task's result, if any, is ignored
  auto answers = r.answers();
  for (std::uint64_t id : {20u, 21u}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(answers[id].size(), 1u);
    ASSERT_FALSE(answers[id][0]);
    EXPECT_TRUE(std::holds_alternative<Fault::Stale>(answers[id][0].error().v));
  }
}

}  // namespace heads_test
}  // namespace orvel_engine::worker
