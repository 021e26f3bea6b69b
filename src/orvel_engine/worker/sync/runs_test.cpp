#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_domain/statics.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/deadlines.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/sync/task.hpp"
#include "orvel_engine/worker/sync/sync_rig.hpp"
#include "orvel_engine/worker/sync/task.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "source_synthetic/synthetic.hpp"

namespace orvel_engine::worker {
namespace runs_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using testing::SyncRig;
using testing::WorkerRig;

// A source opener that fails every run with one fault, or never answers.
class FailingOpener : public SourceOpener {
 public:
  explicit FailingOpener(std::optional<Fault> fault) : fault_(std::move(fault)) {}
  asio::awaitable<Result<Opened, Fault>> open(const Remote&, const std::filesystem::path&) override {
    ++opened;
    if (!fault_) {
      co_await task::sleep(hours(1));
      co_return Err(Fault(Fault::Closed{}));
    }
    co_return Err(*fault_);
  }
  std::atomic<int> opened{0};

 private:
  std::optional<Fault> fault_;
};

// A source opener whose first opening is refused with a short rate limit;
// the next ones, a sync run's or another piece of work's, open the
// demonstration source.
class LimitedOnce : public SourceOpener {
 public:
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote& remote,
                                                         const std::filesystem::path& profile) override {
    if (opened++ == 0) co_return Err(Fault(Fault::RateLimited{1}));
    co_return co_await SourceOpener::open_source(remote, profile);
  }
  std::atomic<int> opened{0};
};

TEST(SyncRun, ADemonstrationAccountIsPulledToItsEndAndRecorded) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  ASSERT_FALSE(r.accounts.empty());
  const std::string account = r.accounts.front();
  r.w().accounts().track(account);
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account, id); }));
  EXPECT_TRUE(std::holds_alternative<SyncState::Syncing>(r.watch(account).state.v));
  const int pages = r.drive();

  auto demo = r.w().store.demo();
  auto source = source_synthetic::account(*demo, account);
  ASSERT_TRUE(source);
  EXPECT_GT(pages, 1);
  EXPECT_EQ(r.count("SELECT count(*) FROM conversations WHERE a='" + account + "'"),
            static_cast<std::int64_t>(source->threads.size()));
  EXPECT_EQ(r.count("SELECT count(*) FROM checkpoints WHERE a='" + account +
                    "' AND checkpoint IS NOT NULL AND continuation IS NULL"),
            1);
  const std::int64_t synced = r.count("SELECT at_ms FROM account_sync_time WHERE a='" + account + "'");
  EXPECT_GT(synced, 0);
  EXPECT_GT(r.count("SELECT count(*) FROM arrival_base WHERE a='" + account + "'"), 0);

  Watch& watch = r.watch(account);
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(watch.state.v));
  EXPECT_EQ(watch.synced_at_ms, synced);
  EXPECT_EQ(watch.attempts, 0);
  EXPECT_FALSE(watch.asked);
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(account));
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  const auto* synced_answer = std::get_if<Answer::Synced>(&(*got)->v);
  ASSERT_TRUE(synced_answer);
  EXPECT_TRUE(synced_answer->value.complete);
  EXPECT_EQ(synced_answer->value.pages, static_cast<std::uint64_t>(pages));
}

// A caught-up pass compares the account with its provider when its last
// comparison is six hours old or missing; a pass that did not catch up
// compares nothing.
TEST(SyncRun, ACaughtUpPassChecksTheAccountsStep) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  Worker& w = r.w();
  ASSERT_TRUE(w.store.schema_steps().init_identity_facts());
  ASSERT_TRUE(w.store.schema_steps().init_outbox());
  const std::string account = r.accounts.front();
  w.accounts().track(account);
  auto last_note = [] {
    const auto lines = log::recent_log();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->label == "step check") return it->detail;
    return std::string();
  };
  auto pass = [&] {
    EXPECT_TRUE(r.owner([&] { return w.sync().start_sync(account); }));
    r.drive();
  };
  pass();
  auto first = w.store.account_book().step_check(account);
  ASSERT_TRUE(first && *first) << last_note();
  EXPECT_TRUE((*first)->ok);
  EXPECT_EQ(last_note(), account + ": in step with the provider (0 places)");

  // Not due again within six hours.
  const std::int64_t at = (*first)->at_ms;
  ASSERT_TRUE(w.store.account_book().set_step_check(account, at - 21'599'000, true, {}));
  pass();
  auto second = w.store.account_book().step_check(account);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->at_ms, at - 21'599'000);

  // A failed pass: nothing is compared.
  log::note_text("step check", "before");
  w.sync().sync_end(account, Fault(Fault::Offline{}));
  EXPECT_EQ(last_note(), "before");
}

// On a metered network older mail waits: one page per collection, and the
// account is held back until the network is free.
TEST(SyncRun, AMeteredNetworkTakesOnePageAndHoldsTheRestBack) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  const std::string account = r.accounts.front();
  r.w().accounts().track(account);
  r.w().read->network_path.store(orvel_api::accounts::NetworkPath::Metered);
  r.w().read->download_path.store(orvel_api::accounts::NetworkPath::Metered);
  auto [id, answer] = r.asker();
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account, id); }));
  EXPECT_EQ(r.drive(), 1);
  EXPECT_TRUE(r.w().sync().runs().held_back()->lock()->contains(account));
  auto got = answer.try_take();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(std::get<Answer::Synced>((*got)->v).value.complete);
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(r.watch(account).state.v));
  EXPECT_EQ(r.count("SELECT count(*) FROM arrival_base"), 0);  // not caught up

  // On a free network the pass goes on from there and lets the account go.
  r.w().read->network_path.store(orvel_api::accounts::NetworkPath::Unmetered);
  r.w().read->download_path.store(orvel_api::accounts::NetworkPath::Unmetered);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
  EXPECT_GT(r.drive(), 0);
  EXPECT_FALSE(r.w().sync().runs().held_back()->lock()->contains(account));
  EXPECT_TRUE(r.watch(account).delta.complete);
}

// The owner refuses a page of a watch that was replaced meanwhile: the run
// ends there and its end is not applied to the new watch.
TEST(SyncRun, APageRefusedByTheOwnerEndsTheRun) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  const std::string account = r.accounts.front();
  r.w().accounts().track(account);
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
  r.w().accounts().track(account);  // the account was removed and added again
  EXPECT_EQ(r.drive(), 0);
  EXPECT_EQ(r.count("SELECT count(*) FROM checkpoints"), 0);
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(r.watch(account).state.v));
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(account));
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
  EXPECT_GT(r.drive(), 0);
}

TEST(SyncRun, OneTaskPerAccountAndFourInAll) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  auto hanging = std::make_shared<FailingOpener>(std::nullopt);
  r.w().sync().runs().set_opener(hanging);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (const auto& n : names) {
    ASSERT_TRUE(r.rig.sql("INSERT INTO accounts VALUES('" + n + "','" + n + "','synthetic','N',NULL,0,'labels',1)"));
    r.w().accounts().track(n);
  }
  auto [id, answer] = r.asker();
  auto [id2, answer2] = r.asker();
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::uint64_t> asked;
    std::optional<std::uint64_t> max_pages;
    std::optional<Fault> refused;
  };
  const std::vector<Case> cases = {
      {"an unknown account", "zz", std::nullopt, std::nullopt, Fault(Fault::Invalid{})},
      {"the first start", "a", std::nullopt, std::nullopt, std::nullopt},
      {"a busy account without a request", "a", std::nullopt, std::nullopt, Fault(Fault::Full{})},
      {"a busy account with a page bound", "a", id, 3, Fault(Fault::Full{})},
      {"a busy account takes one request", "a", id, std::nullopt, std::nullopt},
      {"but not a second", "a", id2, std::nullopt, Fault(Fault::Full{})},
      {"a second account", "b", std::nullopt, std::nullopt, std::nullopt},
      {"a third", "c", std::nullopt, std::nullopt, std::nullopt},
      {"a fourth", "d", std::nullopt, std::nullopt, std::nullopt},
      {"no fifth", "e", std::nullopt, std::nullopt, Fault(Fault::Full{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = r.owner([&] { return r.w().sync().start_sync(c.account, c.asked, c.max_pages); });
    if (c.refused) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *c.refused);
    } else {
      EXPECT_TRUE(started);
    }
  }
  EXPECT_EQ(r.w().sync().runs().sync_tasks.size(), 4u);
  EXPECT_EQ(r.watch("a").asked, id);
  EXPECT_FALSE(r.watch("e").asked);

  // When one run ends, its waiting request is answered and the fifth starts.
  const std::uint64_t run = r.watch("a").run;
  r.owner([&] {
    r.w().sync().runs().sync_tasks.at("a").abort();
    return 0;
  });
  r.rt->block_on(r.w().finish(Done(Done::Sync{"a", run, false})));
  auto got = answer.try_take();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_TRUE(r.owner([&] { return r.w().sync().start_sync("e"); }));
  EXPECT_FALSE(answer2.try_take());  // never accepted, never answered
}

TEST(SyncRun, FailuresBackOffAndTheCooldownHoldsTheServerOff) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<seconds> cooldown;  // left on the account's cooldown before the run
    Fault cause;                      // what the account retries after
    seconds delay;
    int opened;
  };
  const std::vector<Case> cases = {
      {"offline: twice the base", Fault(Fault::Offline{}), std::nullopt, Fault(Fault::Offline{}), 120s, 1},
      {"a rate limit of 40 s: exactly 40 s, the cooldown raised", Fault(Fault::RateLimited{40}), std::nullopt,
       Fault(Fault::RateLimited{40}), 40s, 1},
      {"a cooldown over 30 s: no server contact, the backoff as it was the first", Fault(Fault::Offline{}), 31s,
       Fault(Fault::RateLimited{31}), 120s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig r;
    ASSERT_TRUE(r.rt);
    auto failing = std::make_shared<FailingOpener>(c.fault);
    r.w().sync().runs().set_opener(failing);
    r.w().sync().runs().set_head_interval(60s);
    const std::string account = r.accounts.front();
    r.w().accounts().track(account);
    if (c.cooldown) r.watch(account).cooldown->lock()->until = steady_clock::now() + *c.cooldown;
    auto [id, answer] = r.asker();
    const auto before = steady_clock::now();
    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account, id); }));
    r.drive();
    const Watch& watch = r.watch(account);
    EXPECT_EQ(failing->opened.load(), c.opened);
    const auto* retry = std::get_if<SyncState::Retry>(&watch.state.v);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->cause, c.cause);
    EXPECT_EQ(retry->delay.secs, static_cast<std::uint64_t>(c.delay.count()));
    EXPECT_EQ(watch.attempts, 1);
    EXPECT_TRUE(watch.trouble_since);
    EXPECT_TRUE(watch.front_flag);
    EXPECT_GE(watch.next_sync, before + c.delay);
    EXPECT_LE(watch.next_sync, steady_clock::now() + c.delay);
    auto got = answer.try_take();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), c.cause);
  }
}

TEST(SyncRun, AShortRateLimitIsWaitedOutWithinTheRun) {
  SyncRig r;
  ASSERT_TRUE(r.rt);
  auto limited = std::make_shared<LimitedOnce>();
  r.w().sync().runs().set_opener(limited);
  const std::string account = r.accounts.front();
  r.w().accounts().track(account);
  const auto before = steady_clock::now();
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
  EXPECT_GT(r.drive(), 0);
  EXPECT_GE(steady_clock::now() - before, 1s);
  // Refused once and opened again within the run; the caught-up account's
  // step check then opens it once more.
  EXPECT_EQ(limited->opened.load(), 3);
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(r.watch(account).state.v));
  // The run that went well is past the cooldown, which still counts the
  // failure: the next one without a retry-after waits longer.
  const auto cooldown = r.watch(account).cooldown->lock();
  EXPECT_EQ(cooldown->remaining(steady_clock::now()), nanoseconds::zero());
  EXPECT_EQ(cooldown->slow_count, 1u);
}

TEST(SyncRun, BackoffDoublesToItsCeilingAndASuccessClearsIt) {
  SyncRig r;
  Worker& w = r.w();
  w.sync().runs().set_head_interval(60s);
  const std::string account = r.accounts.front();
  w.accounts().track(account);
  for (seconds want : {120s, 240s, 300s, 300s}) {
    w.sync().sync_end(account, Fault(Fault::Offline{}));
    const auto* retry = std::get_if<SyncState::Retry>(&r.watch(account).state.v);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->delay.secs, static_cast<std::uint64_t>(want.count()));
  }
  EXPECT_EQ(r.watch(account).attempts, 4);
  // A pass that had already added messages retries soon, counting afresh.
  r.watch(account).delta.added = 3;
  w.sync().sync_end(account, Fault(Fault::Offline{}));
  EXPECT_EQ(std::get<SyncState::Retry>(r.watch(account).state.v).delay.secs, 5u);
  EXPECT_EQ(r.watch(account).attempts, 1);

  w.sync().sync_end(account, Result<bool, Fault>(true));
  EXPECT_TRUE(std::holds_alternative<SyncState::Idle>(r.watch(account).state.v));
  EXPECT_EQ(r.watch(account).attempts, 0);
  EXPECT_FALSE(r.watch(account).trouble_since);
  EXPECT_TRUE(r.watch(account).delta.complete);
}

// A minute of failures of one account, on a clock the test moves: each turn
// fires the owner's earliest deadline, then the clock goes on to the next
// one. The turns stay few whatever the failure; a due time left in the past
// would fire every turn without the clock moving.
TEST(SyncRun, AFailingAccountNeverMakesTheOwnerSpin) {
  struct Case {
    const char* name;
    Fault fault;
    int most_syncs;  // sync starts in the minute
  };
  orvel_source::ProviderFailure deleted;
  deleted.kind = orvel_source::FailureKind::InvalidRequest;
  deleted.reason = orvel_domain::statics::Kept("clientDeleted");
  const std::vector<Case> cases = {
      {"offline: the backoff doubles", Fault(Fault::Offline{}), 6},
      {"a server failure", Fault(Fault::Closed{}), 6},
      // A demonstration account has no IMAP record to mark as needing a
      // sign-in: that store failure retries once per base interval.
      {"a sign-in needed", Fault(Fault::AuthRequired{}), 61},
      {"a deleted OAuth client", Fault(Fault::Provider{deleted}), 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig r;
    ASSERT_TRUE(r.rt);
    Worker& w = r.w();
    w.settings.background = true;
    auto failing = std::make_shared<FailingOpener>(c.fault);
    w.sync().runs().set_opener(failing);
    w.sync().runs().set_head_interval(1s);
    const std::string account = r.accounts.front();
    w.accounts().track(account);
    Instant minute = steady_clock::now() + 60s;
    // The clock moves on by `d`: every instant the owner holds comes that
    // much nearer.
    auto pass = [&](nanoseconds d) {
      for (auto& [id, watch] : w.sync().runs().watches) {
        watch.next_sync -= d;
        watch.next_head -= d;
        watch.look_at -= d;
        auto cooldown = watch.cooldown->lock();
        if (cooldown->until) *cooldown->until -= d;
      }
      minute -= d;
    };
    // The owner's time: the real time the turns took plus the waits skipped.
    const Instant began = steady_clock::now();
    nanoseconds skipped{0};
    auto passed = [&] { return steady_clock::now() - began + skipped; };
    int turns = 0;
    int syncs = 0;
    int at_once = 0;  // turns whose deadline was already due at the turn before
    std::optional<Instant> last_turn;
    while (passed() < 60s && turns < 1000) {
      const Instant now = steady_clock::now();
      // The branches a failing account can arm.
      std::array<std::optional<Instant>, deadlines::kBranches> due{};
      due[deadlines::kSyncStart] = deadlines::sync_start(w);
      due[deadlines::kHead] = deadlines::head_check(w);
      due[deadlines::kMinute] = minute;
      std::optional<std::pair<Instant, unsigned>> first;
      for (unsigned b = 0; b < deadlines::kBranches; ++b)
        if (due[b] && (!first || *due[b] < first->first)) first.emplace(*due[b], b);
      ASSERT_TRUE(first);
      const nanoseconds wait = std::max<nanoseconds>(first->first - now, nanoseconds::zero());
      if (passed() + wait >= 60s) break;
      // A turn that left its own deadline where it was fires again at once.
      if (last_turn && first->first <= *last_turn) ++at_once;
      skipped += wait;
      pass(wait);
      ++turns;
      const Instant at = steady_clock::now();
      last_turn = at;
      switch (first->second) {
        case deadlines::kSyncStart:
          ++syncs;
          r.owner([&] {
            deadlines::start_due_syncs(w, at);
            return 0;
          });
          r.drive();
          break;
        case deadlines::kHead:
          r.owner([&] {
            deadlines::check_due_heads(w, at);
            return 0;
          });
          r.drive();
          break;
        case deadlines::kMinute:
          minute = at + 60s;
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(failing->opened.load(), syncs);
    EXPECT_GE(syncs, 1);
    EXPECT_LE(syncs, c.most_syncs);
    EXPECT_LE(turns, c.most_syncs + 2);
    EXPECT_EQ(at_once, 0);
  }
}

// Each turn of a pass's outcome is one watcher event: the first failure,
// a different failure, and the recovery; a repeat of the same is none.
TEST(SyncRun, TroubleAndRecoveryAreWatcherEvents) {
  SyncRig r;
  Worker& w = r.w();
  ASSERT_TRUE(
      w.store.schema_steps().init_submissions());  // the event log, as the engine's start makes it
  const std::string account = r.accounts.front();
  w.accounts().track(account);
  w.sync().sync_end(account, Result<bool, Fault>(true));
  w.sync().sync_end(account, Fault(Fault::Offline{}));
  w.sync().sync_end(account, Fault(Fault::Offline{}));
  w.sync().sync_end(account, Fault(Fault::AuthRequired{}));
  w.sync().sync_end(account, Result<bool, Fault>(true));
  w.sync().sync_end(account, Result<bool, Fault>(true));
  auto details = w.store.connection().query_rows<std::string>(
      "SELECT detail FROM watcher_event WHERE a=?1 AND kind='account.trouble' ORDER BY seq", account);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 3u);
  EXPECT_EQ(std::get<0>((*details)[0]), Fault(Fault::Offline{}).message());
  EXPECT_EQ(std::get<0>((*details)[1]), Fault(Fault::AuthRequired{}).message());
  EXPECT_EQ(std::get<0>((*details)[2]), "recovered");
}

// A pass cut off in the middle, by its page bound or by being killed,
// leaves the stored position at its last page taken in; the next pass goes
// on from there and ends with the counts of a pass that was never cut.
TEST(SyncRun, AnInterruptedPassResumesWithTheSameCounts) {
  const std::string counts =
      "SELECT (SELECT count(*) FROM conversations) || ',' || (SELECT count(*) FROM entries) || ',' || "
      "(SELECT count(*) FROM memberships)";
  std::string whole;
  int whole_pages = 0;
  {
    SyncRig r;
    ASSERT_TRUE(r.rt);
    const std::string account = r.accounts.front();
    r.w().accounts().track(account);
    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
    whole_pages = r.drive();
    whole = *r.w().store.connection().query_one<std::string>(counts);
  }
  ASSERT_GT(whole_pages, 2);

  struct Case {
    const char* name;
    bool killed;  // else stopped by a page bound
  };
  for (const Case& c : {Case{"page bound", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.name);
    SyncRig r;
    ASSERT_TRUE(r.rt);
    const std::string account = r.accounts.front();
    r.w().accounts().track(account);
    auto [id, answer] = r.asker();
    if (c.killed) {
      ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
      EXPECT_EQ(r.drive(2, account), 2);
      // A new process finds no task running.
      r.w().sync().runs().sync_tasks.erase(account);
    } else {
      ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account, id, 1); }));
      EXPECT_EQ(r.drive(), 1);
      auto got = answer.try_take();
      ASSERT_TRUE(got && *got);
      EXPECT_FALSE(std::get<Answer::Synced>((*got)->v).value.complete);
    }
    EXPECT_NE(*r.w().store.connection().query_one<std::string>(counts), whole);
    EXPECT_EQ(r.count("SELECT count(*) FROM checkpoints WHERE continuation IS NOT NULL"), 1);

    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(account); }));
    EXPECT_GT(r.drive(), 0);
    EXPECT_EQ(*r.w().store.connection().query_one<std::string>(counts), whole);
    EXPECT_TRUE(r.watch(account).delta.complete);
  }
}

TEST(SyncPull, ChoosesNormalBackfillOrHoldingBack) {
  struct Case {
    const char* name;
    PullState state;
    bool hold_back, backfill;
    std::uint64_t limit;
    bool hurried = false;
  };
  const std::vector<Case> cases = {
      {"fresh", {.fresh = true, .first = true}, false, false, 32},
      {"recent mail", {.first = false, .recent = true, .has_continuation = true}, false, false, 32},
      {"older mail", {.first = false, .has_continuation = true}, false, true, 8},
      {"older mail, the pacer throttled", {.first = false, .has_continuation = true, .throttled = true}, false, true,
       2},
      {"a finished stream looked at again", {.first = true, .has_checkpoint = true}, false, false, 32},
      {"a page budget", {.fresh = true, .first = true, .budget = true}, false, false, 64},
      {"a limited network, first pull", {.first = true, .has_continuation = true, .limited = true}, false, false, 32},
      {"a limited network, older mail", {.first = false, .has_continuation = true, .limited = true}, true, false,
       32},
      {"recent mail on a limited network", {.first = false, .recent = true, .has_continuation = true, .limited = true},
       true, false, 32},
      {"Gmail, fresh", {.fresh = true, .first = true, .gmail = true}, false, false, 256},
      {"Gmail, a stored checkpoint looked at again", {.first = true, .has_checkpoint = true, .gmail = true}, false,
       false, 16},
      {"Gmail, a page budget", {.fresh = true, .first = true, .budget = true, .gmail = true}, false, false, 64},
      {"Gmail, older mail", {.first = false, .has_continuation = true, .gmail = true}, false, true, 8},
      {"Gmail, older mail hurried",
       {.first = false, .has_continuation = true, .gmail = true, .hurry = true},
       false, false, 256, true},
      {"Gmail, neither position, hurried", {.first = false, .gmail = true, .hurry = true}, false, false, 256, true},
      // A finished stream goes on the run's own lane, hurried or not.
      {"Gmail, a checkpoint, hurried", {.first = false, .has_checkpoint = true, .gmail = true, .hurry = true}, false,
       false, 256},
      // A limited network holds older Gmail mail back only once the inbox is full.
      {"Gmail, a limited network, a thin inbox",
       {.first = true, .has_continuation = true, .limited = true, .gmail = true},
       false, true, 8},
      {"Gmail, a limited network, a full inbox",
       {.first = true, .has_continuation = true, .limited = true, .gmail = true, .inbox_full = true},
       true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PullChoice got = choose_pull(c.state);
    EXPECT_EQ(got.hold_back, c.hold_back);
    if (c.hold_back) continue;
    EXPECT_EQ(got.backfill, c.backfill);
    EXPECT_EQ(got.limit, c.limit);
    EXPECT_EQ(got.hurried, c.hurried);
  }
}

TEST(SyncPacing, ASlowAnswerRaisesTheCooldown) {
  const auto now = steady_clock::now();
  struct Case {
    const char* name;
    std::optional<seconds> left;  // of the cooldown before
    std::optional<std::uint64_t> asked;
    nanoseconds delay;
  };
  const std::vector<Case> cases = {
      {"the seconds asked for", std::nullopt, 5, 5s},
      {"at least 100 ms", std::nullopt, 0, 100ms},
      {"never shorter than what is left", 40s, 5, 40s},
      {"at most about a century", std::nullopt, std::numeric_limits<std::uint64_t>::max(), 3'153'600'000s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pacing::Cooldown cooldown;
    if (c.left) cooldown.until = now + *c.left;
    EXPECT_EQ(cooldown.slow(c.asked, now), c.delay);
    EXPECT_EQ(cooldown.until, now + c.delay);
    EXPECT_EQ(cooldown.remaining(now), c.delay);
    EXPECT_EQ(cooldown.slow_count, 1u);
  }
  pacing::Cooldown backing;
  EXPECT_GE(backing.slow(std::nullopt, now), 100ms);  // the backoff for the count
  backing.clear();
  EXPECT_EQ(backing.remaining(now), nanoseconds::zero());
  EXPECT_EQ(backing.slow_count, 0u);

  pacing::Backfill backfill;
  EXPECT_FALSE(backfill.slow(now));
  backfill.throttled(now);
  EXPECT_TRUE(backfill.slow(now + 59s));
  EXPECT_FALSE(backfill.slow(now + 60s));
}

TEST(SyncRemote, GmailServedImapAccounts) {
  struct Case {
    const char* caps;
    const char* host;
    bool gmail;
  };
  const std::vector<Case> cases = {
      {"IMAP4rev1 X-GM-EXT-1 UIDPLUS", "mail.example", true},
      {"imap4rev1 x-gm-ext-1", "mail.example", true},
      {"IMAP4rev1 X-GM-EXT-12", "mail.example", false},
      {"IMAP4rev1", "imap.gmail.com", true},
      {"IMAP4rev1", "imap.gmail.com.example", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    EXPECT_EQ(gmail_imap(c.caps, c.host), c.gmail);
  }
}

}  // namespace runs_test
}  // namespace orvel_engine::worker
