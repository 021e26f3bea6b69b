#include "orvel_engine/worker/deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner_loop.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker::deadlines {
namespace deadlines_test {

using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using testing::WorkerRig;

constexpr std::int64_t kWall = 1'700'000'000'000;

// A long-running engine on a profile with the send, draft and problem tables
// and the accounts given, each tracked.
struct Rig {
  explicit Rig(std::vector<std::string> accounts = {"a", "b"}) {
    Worker& w = *rig.worker;
    EXPECT_TRUE(w.store.schema_steps().init_submissions());
    EXPECT_TRUE(w.store.schema_steps().init_problems());
    EXPECT_TRUE(w.store.schema_steps().init_search());
    w.settings.background = true;
    w.connectivity.assume(NetworkPath::Unmetered);
    for (const auto& a : accounts) {
      EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('" + a + "','n','imap','n',NULL,1,'labels',1)"));
      w.accounts().track(a);
    }
  }
  Worker& w() { return *rig.worker; }
  void held(const std::string& account, std::int64_t due) {
    static int n = 0;
    ASSERT_TRUE(rig.sql("INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply) VALUES('" +
                        account + "','held'," + std::to_string(due) + ",'<" + std::to_string(++n) +
                        "@x>','{}',x'','[]','me@x','Me',0)"));
  }
  WorkerRig rig;
};

// The same with a task runtime for the worker's jobs.
struct Running : Rig {
  explicit Running(std::vector<std::string> accounts) : Rig(std::move(accounts)) {
    auto built = orvel_core::task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
  }
  ~Running() {
    w().jobs.abort_all();
    if (rt) rt->shutdown();
  }
  // A job that runs until it is aborted.
  orvel_core::task::AbortHandle idle_job() {
    return w().jobs.spawn(rt->executor(), []() -> boost::asio::awaitable<Done> {
      co_await orvel_core::task::sleep(hours(1));
      co_return Done{};
    }());
  }
  void flush() {
    rt->block_on([&]() -> boost::asio::awaitable<void> { co_await flush_drafts_at_quit(w()); }());
  }
  std::unique_ptr<orvel_core::task::Runtime> rt;
};

TEST(OwnerDeadlines, StoreTimesAreCappedAndNeverInThePast) {
  const Instant now = steady_clock::now();
  struct Case {
    std::int64_t t;
    std::int64_t wall;
    milliseconds cap;
    milliseconds wait;
  } cases[] = {
      {kWall - 5, kWall, kShortCap, 0ms},
      {kWall, kWall, kShortCap, 0ms},
      {kWall + 3000, kWall, kShortCap, 3000ms},
      {kWall + 60'000, kWall, kShortCap, kShortCap},
      {kWall + 5 * 3'600'000, kWall, kLongCap, kLongCap},
      {std::numeric_limits<std::int64_t>::max(), -5, kLongCap, kLongCap},
      {0, std::numeric_limits<std::int64_t>::min(), kShortCap, kShortCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(from_store_time(c.t, c.wall, now, c.cap) - now, c.wait);
  }
}

TEST(OwnerDeadlines, HeadCheckSpacing) {
  struct Case {
    seconds interval;
    bool foreground;
    seconds spacing;
  } cases[] = {{60s, true, 5s}, {60s, false, 30s}, {2s, true, 2s}, {2s, false, 2s}, {30s, false, 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    EXPECT_EQ(head_spacing(c.interval, c.foreground), c.spacing);
  }
}

TEST(OwnerDeadlines, GatesOfOneShotAndOfflineEngines) {
  Rig r;
  Worker& w = r.w();
  r.held("a", kWall);
  ASSERT_TRUE(r.rig.sql("INSERT INTO draft_cleanup VALUES('a','e',0,NULL)"));
  w.accounts().setup().keep_prepared(orvel_api::accounts::TestedImap{}, steady_clock::now() + 5s);
  w.drafts().state().draft_sync.due.emplace("d", steady_clock::now());
  const Instant now = steady_clock::now();
  const Instant minute = now + 60s;

  auto all = compute(w, now, kWall, minute);
  ASSERT_TRUE(all);
  for (Branch b : {kSyncStart, kHoldRelease, kDraftCleanup, kPrepared, kDraftSave, kMinute}) {
    SCOPED_TRACE(int(b));
    EXPECT_TRUE(all->at[b]);
  }

  struct Case {
    const char* name;
    bool background;
    NetworkPath network;
    std::vector<Branch> armed;
  } cases[] = {
      {"one-shot", false, NetworkPath::Unmetered, {kPrepared, kDraftSave, kMinute}},
      {"offline", true, NetworkPath::Offline, {kPrepared, kMinute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.settings.background = c.background;
    w.connectivity.assume(c.network);
    auto turn = compute(w, now, kWall, minute);
    ASSERT_TRUE(turn);
    for (unsigned b = 0; b < kBranches; ++b) {
      const bool want = std::find(c.armed.begin(), c.armed.end(), Branch(b)) != c.armed.end();
      EXPECT_EQ(turn->at[b].has_value(), want) << "branch " << b;
    }
    EXPECT_FALSE(turn->hold);
    EXPECT_FALSE(turn->cleanup);
  }
}

TEST(OwnerDeadlines, SyncStartsWaitWhileFourRunAndSkipSyncOff) {
  Running r({"a", "b", "c", "d", "e", "f"});
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  const Instant now = steady_clock::now();
  w.sync().runs().watches.at("e").next_sync = now + 7s;
  w.sync().runs().watches.at("f").next_sync = now + 3s;
  w.sync().runs().watches.at("f").sync_off = true;
  for (const char* a : {"a", "b", "c"}) w.sync().runs().sync_tasks.emplace(a, r.idle_job());
  w.sync().runs().watches.at("d").next_sync = now + 9s;
  EXPECT_EQ(sync_start(w), now + 7s);
  EXPECT_EQ(sync_due(w, now + 8s), (std::vector<std::string>{"e"}));
  w.sync().runs().sync_tasks.emplace("d", r.idle_job());
  EXPECT_FALSE(sync_start(w));
  w.sync().runs().sync_tasks.erase("a");
  EXPECT_TRUE(sync_start(w));
}

TEST(OwnerDeadlines, AFailedSyncStartBacksTheAccountOff) {
  Rig r({"a"});
  Worker& w = r.w();
  w.sync().runs().set_head_interval(60s);
  const Instant now = steady_clock::now();
  start_due_syncs(w, now);
  const Watch& watch = w.sync().runs().watches.at("a");
  ASSERT_TRUE(std::holds_alternative<SyncState::Retry>(watch.state.v));
  EXPECT_EQ(watch.attempts, 1);
  EXPECT_GE(watch.next_sync, now + 120s);
  EXPECT_LE(watch.next_sync, steady_clock::now() + 120s);
  // The next turn's deadline is the back-off, not now.
  EXPECT_EQ(sync_start(w), watch.next_sync);
  for (int i = 0; i < 10; ++i) w.sync().sync_end("a", Fault(Fault::Offline{}));
  EXPECT_LE(w.sync().runs().watches.at("a").next_sync, steady_clock::now() + 300s);
}

TEST(OwnerDeadlines, HoldReleaseOrderAndBackOff) {
  Rig r({"a", "b", "c"});
  Worker& w = r.w();
  const Instant now = steady_clock::now();
  // Due at the same instant: the first account in id order goes first.
  r.held("b", kWall - 10);
  r.held("c", kWall - 10);
  auto pair = hold_release(w, now, kWall);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(*pair);
  EXPECT_EQ((*pair)->second, "b");
  EXPECT_EQ((*pair)->first, now);
  // One backing off after a failed sync waits for its next sync.
  Watch& b = w.sync().runs().watches.at("b");
  b.state = SyncState(SyncState::Retry{Fault(Fault::Offline{}), {}});
  b.next_sync = now + 40s;
  pair = hold_release(w, now, kWall);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->second, "c");
  // So does one waiting for a sign-in: its held message is not due at every
  // turn, each one refused.
  Watch& c = w.sync().runs().watches.at("c");
  c.state = SyncState(SyncState::SignInNeeded{});
  c.next_sync = now + 20s;
  pair = hold_release(w, now, kWall);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->second, "c");
  EXPECT_EQ((*pair)->first, now + 20s);
  c.state = SyncState(SyncState::Idle{});
  // A delivery in progress or sync off keeps the account out; a send due in
  // 3 s is 3 s away.
  w.sync().runs().watches.at("c").delivery_running = true;
  r.held("a", kWall + 3000);
  pair = hold_release(w, now, kWall);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->second, "a");
  EXPECT_EQ((*pair)->first, now + 3s);
  w.sync().runs().watches.at("a").sync_off = true;
  pair = hold_release(w, now, kWall);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->second, "b");
  EXPECT_EQ((*pair)->first, now + 40s);
  // A store failure ends the loop.
  ASSERT_TRUE(r.rig.sql("DROP TABLE submission"));
  EXPECT_FALSE(hold_release(w, now, kWall));
}

TEST(OwnerDeadlines, DraftCleanupIsDeferredWhenNoneStarts) {
  Rig r({"a", "b"});
  Worker& w = r.w();
  const Instant now = steady_clock::now();
  ASSERT_TRUE(r.rig.sql("INSERT INTO draft_cleanup VALUES('b','e1',0,NULL),('a','e2'," + std::to_string(kWall + 4000) +
                        ",NULL)"));
  auto pair = draft_cleanup(w, now, kWall);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second, "b");
  w.drafts().state().set_cleaning("b", true);
  pair = draft_cleanup(w, now, kWall);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second, "a");
  EXPECT_EQ(pair->first, now + 4s);
  w.drafts().state().set_cleaning("b", false);
  clean_drafts(w, "b");
  auto due = w.store.connection().query_one<std::int64_t>("SELECT due FROM draft_cleanup WHERE a='b'");
  ASSERT_TRUE(due);
  EXPECT_GT(*due, orvel_core::time::now_ms() + 8000);
}

TEST(OwnerDeadlines, UnreadableRetriesArePostponedWhenDue) {
  Rig r({"a"});
  Worker& w = r.w();
  ASSERT_TRUE(r.rig.sql("PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(r.rig.sql("INSERT INTO entry_problem(a,entry,reason,tries,next_ms) VALUES('a','m1','x',0,5),"
                        "('a','m2','x',0,NULL)"));
  const Instant now = steady_clock::now();
  EXPECT_EQ(unreadable(w, now, kWall), now);
  ASSERT_TRUE(w.upkeep().problems_tick());
  auto next = w.store.connection().query_one<std::int64_t>("SELECT next_ms FROM entry_problem WHERE entry='m1'");
  ASSERT_TRUE(next);
  EXPECT_GE(*next, orvel_core::time::now_ms() + 299'000);
  // Five minutes ahead, capped at nothing shorter.
  auto at = unreadable(w, now, orvel_core::time::now_ms());
  ASSERT_TRUE(at);
  EXPECT_GT(*at, now + 299s);
}

TEST(OwnerDeadlines, TheLaterDeadlineIsAnHourAtMostAndOnlyInLiveMode) {
  Rig r({"a"});
  Worker& w = r.w();
  const Instant now = steady_clock::now();
  EXPECT_EQ(later(w, now, kWall), std::nullopt);
  // A snooze due in two hours: looked at again in one.
  ASSERT_TRUE(r.rig.sql("INSERT INTO snoozes(a,conversation,until_ms,at_ms,label) VALUES('a','c'," +
                        std::to_string(kWall + 7'200'000) + ",0,'z')"));
  EXPECT_EQ(later(w, now, kWall), now + 1h);
  // A scheduled send due sooner comes first; one already due is due now.
  r.held("a", kWall + 5'000);
  ASSERT_TRUE(r.rig.sql("UPDATE submission SET state='scheduled'"));
  EXPECT_EQ(later(w, now, kWall), now + 5s);
  EXPECT_EQ(later(w, now, kWall + 9'000), now);
  // Outside live mode only LaterNow runs the tick.
  w.settings.background = false;
  EXPECT_EQ(later(w, now, kWall), std::nullopt);
}

TEST(OwnerDeadlines, SearchTickAndItsFailures) {
  Rig r({"a"});
  Worker& w = r.w();
  EXPECT_FALSE(search_waiting(w));
  ASSERT_TRUE(r.rig.sql("INSERT INTO search_dirty(row) VALUES(7)"));
  EXPECT_TRUE(search_waiting(w));
  const Instant now = steady_clock::now();
  auto turn = compute(w, now, kWall, now);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->at[kSearchTick], now + kSearchGap);
  index_step(w);
  EXPECT_FALSE(search_waiting(w));
  ASSERT_TRUE(r.rig.sql("DROP TABLE search_dirty"));
  EXPECT_FALSE(search_waiting(w));
}

TEST(OwnerDeadlines, IdleHousekeepingCompactsOnce) {
  Rig r({"a"});
  Worker& w = r.w();
  const Instant now = steady_clock::now();
  w.last_command = now - 59s;
  ASSERT_TRUE(housekeeping(w, now));
  EXPECT_FALSE(w.idle_compacted);
  w.last_command = now - 60s;
  ASSERT_TRUE(housekeeping(w, now));
  EXPECT_TRUE(w.idle_compacted);
  EXPECT_FALSE(w.repair_tried);
}

TEST(OwnerQuit, WithdrawnSendsGoBackToTheQueue) {
  Rig r({"a", "b"});
  Worker& w = r.w();
  r.held("a", kWall);
  r.held("a", kWall);
  r.held("b", kWall);
  ASSERT_TRUE(r.rig.sql("UPDATE submission SET state='submitting'"));
  for (std::int64_t id : {1, 2, 3})
    w.drafts().state().hand_over(id, id == 3 ? "b" : "a", submission::Sendoff{});
  w.drafts().state().sendoffs().at(2).second.phase->store(1);  // being handed over
  w.drafts().withdraw_sends(std::string("a"));
  auto states = w.store.connection().query_one<std::string>("SELECT group_concat(state,',') FROM submission ORDER BY id");
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, "held,submitting,submitting");
  EXPECT_EQ(w.drafts().state().sendoffs().size(), 1u);
  EXPECT_EQ(w.drafts().state().sendoffs().begin()->first, 3);
  w.drafts().withdraw_sends(std::nullopt);
  states = w.store.connection().query_one<std::string>("SELECT group_concat(state,',') FROM submission ORDER BY id");
  EXPECT_EQ(*states, "held,submitting,held");
  EXPECT_TRUE(w.drafts().state().sendoffs().empty());
}

TEST(OwnerQuit, DraftFlushWaitsAtMostTwoSecondsAndHandlesJobsThatEnd) {
  Running r({"a"});
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
  const std::uint64_t id = w.ask(std::move(tx));
  // The id is a parameter: a coroutine lambda's captures die with the lambda.
  w.jobs.spawn(r.rt->executor(), [](std::uint64_t request) -> boost::asio::awaitable<Done> {
    co_return Done{request, Outcome(orvel_api::answer::Answer())};
  }(id));
  r.idle_job();
  w.drafts().state().draft_sync.saving.insert("d");  // a save that never ends
  const auto started = steady_clock::now();
  r.flush();
  EXPECT_GE(steady_clock::now() - started, 2s);
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(OwnerQuit, NoDraftsNoWait) {
  Running r({"a"});
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  r.idle_job();
  w.drafts().state().draft_sync.due.emplace("d", steady_clock::now() + 1h);
  r.flush();
  // The waiting draft was made due and handed to the save step.
  EXPECT_TRUE(w.drafts().state().draft_sync.due.empty());
}

}  // namespace deadlines_test
}  // namespace orvel_engine::worker::deadlines
