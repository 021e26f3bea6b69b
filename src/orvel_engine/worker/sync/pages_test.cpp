
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_reads.hpp"
#include "orvel_store/accounts/provider_counts.hpp"
#include "orvel_store/intake/intake.hpp"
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

// One page taken in by the owner, run to its end.
orvel_core::Result<void, Fault> take(Worker& w, Push::Page& page) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, w.sync().take_page(page), boost::asio::use_future);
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
  ASSERT_TRUE(w.store.intake().register_discovery(*discovery));
  const std::string account = discovery->account;
  w.accounts().track(account);
  const std::uint64_t generation = w.sync().runs().watches.at(account).generation;

  auto [stale_tx, stale_rx] = orvel_core::task::oneshot<orvel_core::Result<void, Fault>>();
  Push::Page stale{account, discovery->stream, generation + 1, *page, 1, std::move(stale_tx)};
  auto refused = take(w, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Fault(Fault::Stale{}));
  auto entries = w.store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, 0);

  auto [tx, rx] = orvel_core::task::oneshot<orvel_core::Result<void, Fault>>();
  Push::Page good{account, discovery->stream, generation, *page, 1, std::move(tx)};
  ASSERT_TRUE(take(w, good));
  entries = w.store.connection().query_one<std::int64_t>("SELECT count(*) FROM entries");
  ASSERT_TRUE(entries);
  EXPECT_GT(*entries, 0);
  const Watch& watch = w.sync().runs().watches.at(account);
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

// The page that ends a folder's pass settles the counts the provider gave
// for it; a page in the middle of the pass keeps them.
TEST(WorkerPage, TheLastPageOfAPassSettlesTheProviderCounts) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  auto sources = source_synthetic::accounts(20261125, 1'764'000'000'000, 0, 1);
  auto discovery = run(sources.front()->discover());
  ASSERT_TRUE(discovery);
  ASSERT_TRUE(w.store.intake().register_discovery(*discovery));
  const std::string account = discovery->account;
  const std::string place = discovery->collections.front().id;
  w.accounts().track(account);
  const std::uint64_t generation = w.sync().runs().watches.at(account).generation;
  struct Case {
    const char* name;
    orvel_source::PageEnd end;
    bool settled;
  };
  std::vector<Case> cases;
  cases.push_back({"middle", orvel_source::PageEnd{orvel_source::PageEnd::More{"next"}}, false});
  cases.push_back({"end", orvel_source::PageEnd{orvel_source::PageEnd::Done{"cp"}}, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_source::ChangePage page;
    page.changes.push_back(orvel_source::Change{orvel_source::Change::Counts{place, 0, 0, false}});
    page.end = c.end;
    auto [tx, rx] = orvel_core::task::oneshot<orvel_core::Result<void, Fault>>();
    Push::Page push{account, place, generation, page, 1, std::move(tx)};
    ASSERT_TRUE(take(w, push));
    auto kept = w.store.account_book().provider_counts(account);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->empty(), c.settled);
    auto step = w.store.account_book().step_check(account);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->has_value(), c.settled);
    if (c.settled) {
      EXPECT_TRUE((*step)->ok);
    }
  }
}

// A demonstration account registered and watched, one page of its mail
// taken in; its inbox is the place whose counts are settled.
struct Settling {
  WorkerRig rig;
  std::string account;
  std::string inbox;

  Settling() {
    Worker& w = *rig.worker;
    auto sources = source_synthetic::accounts(20261125, 1'764'000'000'000, 0, 1);
    auto& source = *sources.front();
    auto discovery = run(source.discover());
    EXPECT_TRUE(discovery);
    auto page = run(source.pull(orvel_source::PullRequest{discovery->stream, {}, {}, 20, false}));
    EXPECT_TRUE(page);
    EXPECT_TRUE(w.store.intake().register_discovery(*discovery));
    account = discovery->account;
    for (const auto& c : discovery->collections)
      if (c.role == orvel_source::CollectionRole::Inbox) inbox = c.id;
    EXPECT_FALSE(inbox.empty());
    w.accounts().track(account);
    EXPECT_TRUE(w.store.intake().ingest(account, discovery->stream, *page));
  }
  Worker& w() { return *rig.worker; }
  void sql(const std::string& text) {
    auto r = w().store.connection().batch(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
  // The inbox's stream, at the end of a pass or in its middle.
  void stream(bool ended) {
    sql("INSERT OR REPLACE INTO checkpoints VALUES('" + account + "','" + inbox + "','cp'," +
        (ended ? "NULL" : "'more'") + ")");
  }
  void provider(std::uint64_t total, std::uint64_t unread) {
    sql("INSERT OR REPLACE INTO provider_count VALUES('" + account + "','" + inbox + "'," + std::to_string(total) +
        "," + std::to_string(unread) + ",0,1)");
  }
  // The ring keeps only its newest entries, so what a step noted is found
  // after a marker noted just before it.
  void mark() { log::note_text("test", "settling " + std::to_string(++marks_)); }
  std::vector<log::LogLine> after_mark() {
    auto lines = log::recent_log();
    const std::string marker = "settling " + std::to_string(marks_);
    std::size_t from = lines.size();
    while (from > 0 && !(lines[from - 1].label == "test" && lines[from - 1].detail == marker)) --from;
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
  std::vector<std::string> notes(std::string_view label) {
    std::vector<std::string> out;
    for (auto& line : after_mark())
      if (line.label == label) out.push_back(line.detail);
    return out;
  }

 private:
  int marks_ = 0;
};

TEST(SettleProviderCounts, WithoutCountsNothingHappens) {
  Settling s;
  s.mark();
  ASSERT_TRUE(s.w().sync().settle_provider_counts(s.account));
  EXPECT_TRUE(s.after_mark().empty());
  auto step = s.w().store.account_book().step_check(s.account);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
}

TEST(SettleProviderCounts, AStreamInItsMiddleKeepsItsCounts) {
  Settling s;
  s.stream(false);
  s.provider(100, 5);
  ASSERT_TRUE(s.w().sync().settle_provider_counts(s.account));
  auto kept = s.w().store.account_book().provider_counts(s.account);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  auto step = s.w().store.account_book().step_check(s.account);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
}

// Settled once the stream ended: equal counts are in step, a differing
// unread count is noted with both sides and recorded as not in step.
TEST(SettleProviderCounts, EndedStreamsAreComparedRecordedAndForgotten) {
  struct Case {
    const char* name;
    int unread_offset;
    bool in_step;
  };
  for (const auto& c : std::vector<Case>{{"equal", 0, true}, {"one more unread there", 1, false}}) {
    SCOPED_TRACE(c.name);
    Settling s;
    auto local = s.w().store.account_book().local_count(s.account, s.inbox, false);
    ASSERT_TRUE(local);
    const std::uint64_t unread = local->second + c.unread_offset;
    s.stream(true);
    s.provider(local->first, unread);
      s.mark();
    ASSERT_TRUE(s.w().sync().settle_provider_counts(s.account));
    auto differs = s.notes("provider count differs at the end of a pass");
    if (c.in_step) {
      EXPECT_TRUE(differs.empty());
    } else {
      ASSERT_EQ(differs.size(), 1u);
      EXPECT_EQ(differs[0], s.inbox + ": the provider said total=" + std::to_string(local->first) +
                                " unread=" + std::to_string(unread) + ", here total=" +
                                std::to_string(local->first) + " unread=" + std::to_string(local->second) +
                                " (messages)");
    }
    EXPECT_EQ(s.notes("step check").size(), 1u);
    auto step = s.w().store.account_book().step_check(s.account);
    ASSERT_TRUE(step);
    ASSERT_TRUE(*step);
    EXPECT_EQ((*step)->ok, c.in_step);
    EXPECT_EQ((*step)->rows.size(), c.in_step ? 0u : 1u);
    auto kept = s.w().store.account_book().provider_counts(s.account);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
  }
}

// A step check job's counts are recorded for the generation that asked, and
// answered Stale once the account was tracked anew.
TEST(StepCheckResult, RecordsForItsGenerationOnly) {
  for (bool current : {true, false}) {
    SCOPED_TRACE(current ? "current" : "older generation");
    Settling s;
    auto local = s.w().store.account_book().local_count(s.account, s.inbox, true);
    ASSERT_TRUE(local);
    std::uint64_t generation = s.w().sync().runs().watches.at(s.account).generation;
    if (!current) --generation;
    auto [tx, rx] = orvel_core::task::oneshot<Outcome>();
    const std::uint64_t id = s.w().ask(std::move(tx));
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>> counts{
        {s.inbox, local->first, local->second, true}};
    Done done(Done::StepCheck{id, s.account, generation, counts});
    boost::asio::io_context ctx;
    auto ran = boost::asio::co_spawn(ctx, s.w().finish(std::move(done)), boost::asio::use_future);
    ctx.run();
    ran.get();
    auto answer = rx.try_take();
    ASSERT_TRUE(answer);
    auto step = s.w().store.account_book().step_check(s.account);
    ASSERT_TRUE(step);
    if (current) {
      ASSERT_TRUE(*answer);
      auto* checked = std::get_if<orvel_api::answer::Answer::StepChecked>(&(*answer)->v);
      ASSERT_TRUE(checked);
      EXPECT_TRUE(checked->value.in_step);
      EXPECT_TRUE(checked->value.differences.empty());
      ASSERT_TRUE(*step);
      EXPECT_TRUE((*step)->ok);
    } else {
      EXPECT_EQ(*answer, Outcome(orvel_core::Err(Fault(Fault::Stale{}))));
      EXPECT_FALSE(*step);
    }
  }
}

}  // namespace pages_test
}  // namespace orvel_engine::worker
