#include "orvel_engine/worker/bodies/bodies.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {
namespace thread_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;
using testing::WorkerRig;

// Hands back what the test set, and counts the reads.
class FakeThreads : public ThreadReader {
 public:
  asio::awaitable<Result<ThreadMessages, orvel_source::SourceError>> read(const Remote&, const std::string& thread,
                                                                         std::uint64_t) override {
    ++reads;
    last = thread;
    if (!answer) co_return Err(orvel_source::SourceError(orvel_source::SourceError::Unsupported{}));
    co_return *answer;
  }
  std::optional<ThreadMessages> answer;
  int reads = 0;
  std::string last;
};

// A demonstration profile whose first account also has a Google record, so
// that its conversations may be read whole.
struct ThreadRig {
  explicit ThreadRig(bool google = true) {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    if (!rt || !rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *rt, 20261125);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    if (google) {
      EXPECT_TRUE(w().store.init_google());
      EXPECT_TRUE(w().store.connection().execute(
          "INSERT INTO google_accounts(a,config_path,credential) VALUES(?1,'c','k')", account));
      EXPECT_TRUE(w().store.connection().execute(
          "UPDATE accounts SET endpoint='me@example.org' WHERE id=?1 AND endpoint IS NULL", account));
    }
    w().track(account);
    w().body_fetches.threads = threads;
    auto conversations =
        w().store.connection().query_rows<std::string>("SELECT DISTINCT conversation FROM entries WHERE a=?1", account);
    EXPECT_TRUE(conversations);
    for (auto& [c] : *conversations) {
      auto missing = w().store.missing_in_conversation(account, c);
      EXPECT_TRUE(missing);
      if (*missing >= kThreadRead && big.id.empty()) big = orvel_api::list::Key(account, c);
      if (*missing > 0 && *missing < kThreadRead && small.id.empty()) small = orvel_api::list::Key(account, c);
    }
  }
  ~ThreadRig() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  Worker& w() { return *rig.worker; }

  // The messages of a conversation that lack parts, with those parts.
  ThreadMessages whole(const orvel_api::list::Key& key) {
    ThreadMessages out;
    auto entries = w().store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY id", key.account, key.id);
    for (auto& [entry] : *entries) {
      auto parts = w().store.missing_parts(key.account, key.id, entry);
      if (!parts || parts->empty()) continue;
      std::vector<orvel_store::FetchedPart> fetched;
      for (const auto& p : *parts) fetched.push_back({p, "body of " + entry, std::nullopt});
      out.emplace_back(entry, std::move(fetched));
    }
    return out;
  }
  std::pair<std::uint64_t, task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  Result<void, Fault> queue(std::uint64_t reply, const orvel_api::list::Key& k, const std::string& m) {
    return rt->block_on([](Worker& w, std::uint64_t reply, orvel_api::list::Key k,
                           std::string m) -> asio::awaitable<Result<void, Fault>> {
      co_return w.queue_body(reply, k, m, false);
    }(w(), reply, k, m));
  }
  void drive() {
    rt->block_on([](Worker& w) -> asio::awaitable<void> {
      while (!w.jobs.is_empty()) {
        auto job = co_await w.jobs.async_join_next();
        if (!job) break;
        if (*job) co_await w.finish(std::move(**job));
      }
    }(w()));
  }
  bool has_state(const orvel_api::list::Key& k, const std::string& m) {
    return w().body_fetches.content->lock()->contains(MessageKey{k, m});
  }
  std::int64_t missing(const orvel_api::list::Key& k) { return *w().store.missing_in_conversation(k.account, k.id); }

  std::shared_ptr<FakeThreads> threads = std::make_shared<FakeThreads>();
  std::unique_ptr<task::Runtime> rt;
  WorkerRig rig;
  std::string account;
  orvel_api::list::Key big;
  orvel_api::list::Key small;
};

Outcome hydrated() { return Outcome(Answer(Answer::Hydrated{})); }

// Which way a message is read: whole conversation only for a Gmail account's
// conversation with enough messages missing.
TEST(ConversationBodyQueue, ChoosesAThreadReadOnlyWhereItPays) {
  struct Case {
    const char* name;
    bool google;
    bool big;
    bool one_by_one;
    bool thread;
  };
  for (const auto& c : std::vector<Case>{{"gmail, many missing", true, true, false, true},
                                         {"gmail, many missing, once left short", true, true, true, false},
                                         {"gmail, few missing", true, false, false, false},
                                         {"not gmail", false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    ThreadRig r(c.google);
    ASSERT_TRUE(r.rt);
    const auto key = c.big ? r.big : r.small;
    ASSERT_FALSE(key.id.empty());
    const auto messages = r.whole(key);
    ASSERT_FALSE(messages.empty());
    const std::string asked = messages.front().first;
    if (c.one_by_one) r.w().body_fetches.one_by_one.insert(key);
    ASSERT_TRUE(r.queue(0, key, asked));
    EXPECT_EQ(r.w().body_fetches.thread_waits.contains(key), c.thread);
    EXPECT_EQ(r.w().body_fetches.watches.contains(MessageKey{key, asked}), !c.thread);
    EXPECT_TRUE(r.has_state(key, asked));
    if (c.thread) {
      // Only the asked message shows as loading.
      for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_FALSE(r.has_state(key, messages[i].first));
    }
  }
}

// The thread read's outcome settles every waiting request: those it
// brought are answered, the others fetched one by one from then on.
TEST(ThreadBodyFetch, SettlesWaitersAndFallsBackToSingleFetches) {
  struct Case {
    const char* name;
    int answer;  // 0: every message, 1: all but the second, 2: the read fails
    bool one_by_one;
  };
  for (const auto& c : std::vector<Case>{{"brings all", 0, false}, {"lacks one", 1, true}, {"fails", 2, true}}) {
    SCOPED_TRACE(c.name);
    ThreadRig r;
    ASSERT_TRUE(r.rt);
    ASSERT_FALSE(r.big.id.empty());
    auto messages = r.whole(r.big);
    ASSERT_GE(messages.size(), 2u);
    if (c.answer == 0) r.threads->answer = messages;
    if (c.answer == 1) {
      auto some = messages;
      some.erase(some.begin() + 1);
      r.threads->answer = some;
    }
    auto [first, first_rx] = r.asker();
    auto [second, second_rx] = r.asker();
    ASSERT_TRUE(r.queue(first, r.big, messages[0].first));
    // A second request joins the running read instead of starting another.
    ASSERT_TRUE(r.queue(second, r.big, messages[1].first));
    EXPECT_EQ(r.w().body_fetches.thread_waits.at(r.big).size(), 2u);
    r.drive();
    EXPECT_EQ(r.threads->reads, 1);
    EXPECT_EQ(r.threads->last, r.big.id);
    EXPECT_FALSE(r.w().body_fetches.thread_waits.contains(r.big));
    EXPECT_EQ(r.w().body_fetches.one_by_one.contains(r.big), c.one_by_one);
    // Re-queued ones come from the demonstration source; either way both
    // requests are answered Hydrated and their bodies are stored.
    auto a = first_rx.try_take();
    auto b = second_rx.try_take();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, hydrated());
    EXPECT_EQ(*b, hydrated());
    for (std::size_t i = 0; i < 2; ++i) {
      auto left = r.w().store.missing_parts(r.account, r.big.id, messages[i].first);
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->empty()) << messages[i].first;
    }
    if (c.answer == 0) {
      EXPECT_EQ(r.missing(r.big), 0);
    }
  }
}

// A read that ends after the account was tracked anew stores nothing; its
// requests are fetched again one by one.
TEST(ThreadBodyFetch, AResultOfAnOlderGenerationIsNotStored) {
  ThreadRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.big.id.empty());
  auto messages = r.whole(r.big);
  r.threads->answer = messages;
  auto [id, rx] = r.asker();
  ASSERT_TRUE(r.queue(id, r.big, messages[0].first));
  const std::uint64_t old = r.w().sync_runs.watches.at(r.account).generation;
  r.w().sync_runs.watches.erase(r.account);
  r.w().track(r.account);
  ASSERT_NE(r.w().sync_runs.watches.at(r.account).generation, old);
  const std::int64_t before = r.missing(r.big);
  r.drive();
  EXPECT_TRUE(r.w().body_fetches.one_by_one.contains(r.big));
  auto answer = rx.try_take();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, hydrated());
  // Only the re-queued message was stored, by its own fetch.
  EXPECT_EQ(r.missing(r.big), before - 1);
}

}  // namespace thread_test
}  // namespace orvel_engine::worker
