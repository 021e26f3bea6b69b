#include "orvel_engine/worker/bodies/bodies.hpp"

#include <gtest/gtest.h>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/bodies/fake_threads.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {
namespace thread_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;
using testing::WorkerRig;

using testing::FakeThreads;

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
      testing::add_google_record(w(), account);
      testing::gmail_manifests(w(), account);
    }
    w().accounts().track(account);
    w().bodies().fetches().threads = threads;
    auto conversations =
        w().store.connection().query_rows<std::string>("SELECT DISTINCT conversation FROM entries WHERE a=?1", account);
    EXPECT_TRUE(conversations);
    for (auto& [c] : *conversations) {
      auto missing = w().store.reader_reads().missing_in_conversation(account, c);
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

  // The messages of a conversation that lack parts, each made into one
  // plain-text part as a Gmail thread read gives it.
  ThreadMessages whole(const orvel_api::list::Key& key) {
    ThreadMessages out;
    auto entries = w().store.connection().query_rows<std::string>(
        "SELECT id FROM entries WHERE a=?1 AND conversation=?2 ORDER BY id", key.account, key.id);
    for (auto& [entry] : *entries) {
      auto parts = w().store.reader_reads().missing_parts(key.account, key.id, entry);
      if (!parts || parts->empty()) continue;
      const std::string body = "body of " + entry;
      std::vector<std::byte> bytes;
      for (char ch : body) bytes.push_back(static_cast<std::byte>(ch));
      orvel_source::Part part{"gpart:", "text/plain", std::nullopt, std::nullopt, std::nullopt,
                              body.size(),  false,        true};
      std::vector<orvel_source::FetchedPart> fetched{
          {std::move(part), std::nullopt, orvel_source::FetchedText{std::move(bytes), body}}};
      out.emplace_back(entry, std::move(fetched));
    }
    return out;
  }
  bool lacks(const orvel_api::list::Key& k, const std::string& m) {
    auto left = w().store.reader_reads().missing_parts(k.account, k.id, m);
    EXPECT_TRUE(left);
    return !left || !left->empty();
  }
  std::pair<std::uint64_t, task::OneshotReceiver<Outcome>> asker() {
    auto [tx, rx] = task::oneshot<Outcome>();
    return {w().ask(std::move(tx)), std::move(rx)};
  }
  Result<void, Fault> queue(std::uint64_t reply, const orvel_api::list::Key& k, const std::string& m) {
    return rt->block_on([](Worker& w, std::uint64_t reply, orvel_api::list::Key k,
                           std::string m) -> asio::awaitable<Result<void, Fault>> {
      co_return w.bodies().queue_body(reply, k, m, false);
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
    return w().read->content_states.lock()->contains(read::ContentKey{k, m});
  }
  std::int64_t missing(const orvel_api::list::Key& k) { return *w().store.reader_reads().missing_in_conversation(k.account, k.id); }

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
    if (c.one_by_one) r.w().bodies().fetches().one_by_one.insert(key);
    ASSERT_TRUE(r.queue(0, key, asked));
    EXPECT_EQ(r.w().bodies().fetches().thread_waits.contains(key), c.thread);
    EXPECT_EQ(r.w().bodies().fetches().watches.contains(MessageKey{key, asked}), !c.thread);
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
    EXPECT_EQ(r.w().bodies().fetches().thread_waits.at(r.big).size(), 2u);
    r.drive();
    EXPECT_EQ(r.threads->reads, 1);
    EXPECT_EQ(r.threads->last, r.big.id);
    EXPECT_FALSE(r.w().bodies().fetches().thread_waits.contains(r.big));
    EXPECT_EQ(r.w().bodies().fetches().one_by_one.contains(r.big), c.one_by_one);
    // What the read brought is answered and stored; a request it left short
    // became a fetch of its own (which the demonstration source behind this
    // account cannot serve for a Gmail placeholder, so it fails).
    auto a = first_rx.try_take();
    auto b = second_rx.try_take();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a == hydrated(), c.answer != 2);
    EXPECT_EQ(*b == hydrated(), c.answer == 0);
    EXPECT_EQ(r.lacks(r.big, messages[0].first), c.answer == 2);
    EXPECT_EQ(r.lacks(r.big, messages[1].first), c.answer != 0);
    if (c.answer == 0) {
      EXPECT_EQ(r.missing(r.big), 0);
    }
  }
}

// Every message the read brought is stored, asked for or not; a stored one
// whose placeholder is gone is logged and left, the others still stored.
TEST(ThreadBodyFetch, StoresWhatItCanOfTheRead) {
  ThreadRig r;
  ASSERT_TRUE(r.rt);
  auto messages = r.whole(r.big);
  ASSERT_GE(messages.size(), 3u);
  // The second message's read failed alone; the third was stored meanwhile.
  messages[1].second = Err(orvel_source::SourceError(orvel_source::SourceError::Gone{}));
  ASSERT_TRUE(r.w().store.connection().execute("DELETE FROM parts WHERE a=?1 AND entry=?2", r.account,
                                               messages[2].first));
  r.threads->answer = messages;
  ASSERT_TRUE(r.queue(0, r.big, messages[0].first));
  r.drive();
  EXPECT_FALSE(r.lacks(r.big, messages[0].first));
  EXPECT_TRUE(r.lacks(r.big, messages[1].first));
  for (std::size_t i = 3; i < messages.size(); ++i) EXPECT_FALSE(r.lacks(r.big, messages[i].first));
  // Nobody waited, so nothing falls back to single fetches.
  EXPECT_FALSE(r.w().bodies().fetches().one_by_one.contains(r.big));
  EXPECT_TRUE(r.w().bodies().fetches().watches.empty());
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
  const std::uint64_t old = r.w().sync().runs().watches.at(r.account).generation;
  r.w().sync().runs().watches.erase(r.account);
  r.w().accounts().track(r.account);
  ASSERT_NE(r.w().sync().runs().watches.at(r.account).generation, old);
  const std::int64_t before = r.missing(r.big);
  r.drive();
  EXPECT_TRUE(r.w().bodies().fetches().one_by_one.contains(r.big));
  // The request was fetched again on its own (and that fetch failed here).
  auto answer = rx.try_take();
  ASSERT_TRUE(answer);
  EXPECT_NE(*answer, hydrated());
  EXPECT_EQ(r.missing(r.big), before);
}

}  // namespace thread_test
}  // namespace orvel_engine::worker
