#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/sync/task.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "source_gmail/cursor.hpp"
#include "source_gmail/cursor_front.hpp"

namespace orvel_engine::worker {
namespace gmail_walks_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using orvel_source::Pending;
using orvel_source::SourceError;

using Pulled = orvel_core::Result<ChangePage, SourceError>;

// What a run asked of its source and handed to the owner.
struct Seen {
  std::vector<orvel_source::PullRequest> pulls;
  std::vector<std::tuple<std::string, PageEnd, std::uint8_t>> pages;  // stream, end, counted
  std::map<std::string, std::deque<Pulled>> script;                  // by stream
};

// A Gmail account's source whose pages come from the test's script; a
// stream with nothing left is done.
class ScriptedSource : public orvel_source::Source {
 public:
  explicit ScriptedSource(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Pending<orvel_source::Discovery> discover() override { co_return orvel_source::Discovery{}; }
  Pending<ChangePage> pull(orvel_source::PullRequest request) override {
    seen_->pulls.push_back(request);
    auto& left = seen_->script[request.stream];
    if (left.empty()) co_return ChangePage{{}, PageEnd{PageEnd::Done{"end"}}};
    Pulled next = std::move(left.front());
    left.pop_front();
    co_return next;
  }
  Pending<orvel_source::PartWrite> hydrate(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(SourceError(SourceError::Unsupported{}));
  }
  Pending<orvel_source::PartWrite> fetch_part(orvel_source::PartRequest, orvel_source::PartSink&) override {
    co_return Err(SourceError(SourceError::Unsupported{}));
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation) override {
    co_return Err(SourceError(SourceError::Unsupported{}));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class ScriptedOpener : public SourceOpener {
 public:
  explicit ScriptedOpener(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  asio::awaitable<Result<Opened, Fault>> open(const Remote&, const std::filesystem::path&) override {
    Opened out;
    out.source = std::make_unique<ScriptedSource>(seen_);
    out.collections = {"gmail-history-v1"};
    out.features = "gmail.readonly history native-threads labels";
    co_return out;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

ChangePage done(std::string checkpoint) { return ChangePage{{}, PageEnd{PageEnd::Done{std::move(checkpoint)}}}; }
ChangePage more(std::string continuation) { return ChangePage{{}, PageEnd{PageEnd::More{std::move(continuation)}}}; }

// A Gmail account "g" of a new profile, synced by hand: the run's pushes are
// taken by an owner that acknowledges every one.
struct GmailRun {
  GmailRun() {
    auto built = task::Runtime::build({});
    EXPECT_TRUE(built);
    if (built) rt = std::move(*built);
    EXPECT_TRUE(rig.worker);
    EXPECT_TRUE(rig.sql("INSERT INTO accounts VALUES('g','Mail','google','Me',NULL,0,'labels',1)"));
  }
  ~GmailRun() {
    if (rt) rt->shutdown();
  }
  void stored(const std::string& stream, std::optional<std::string> checkpoint,
              std::optional<std::string> continuation) {
    auto r = rig.worker->store.connection().execute("INSERT OR REPLACE INTO checkpoints VALUES('g',?1,?2,?3)", stream,
                                                    checkpoint, continuation);
    EXPECT_TRUE(r) << r.error().message();
  }

  Result<bool, Fault> run(std::optional<std::uint64_t> max_pages = std::nullopt) {
    auto [tx, rx] = task::channel<Push>(kPushQueue);
    RunInputs in{std::nullopt,
                 max_pages,
                 rig.folder() / "profile",
                 "g",
                 Remote{},
                 std::make_shared<task::Guarded<pacing::Cooldown>>(),
                 std::make_shared<orvel_source::download::Progress>(),
                 std::make_shared<pacing::Backfill>(),
                 std::move(tx),
                 std::make_shared<read::Meta>(std::make_shared<read::ReadFlags>()),
                 std::make_shared<HeldBack>(),
                 std::make_shared<ScriptedOpener>(seen),
                 1,
                 0,
                 0,
                 true,
                 false,
                 true,
                 false};
    auto receiver = std::make_shared<task::Receiver<Push>>(std::move(rx));
    auto owner = rt->spawn([](std::shared_ptr<task::Receiver<Push>> rx, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
      for (;;) {
        auto push = co_await rx->async_recv();
        if (!push) co_return;
        if (auto* d = std::get_if<Push::Discovered>(&push->v)) d->reply.send(Result<void, Fault>());
        if (auto* p = std::get_if<Push::Page>(&push->v)) {
          seen->pages.emplace_back(p->cursor, p->page.end, p->page_count);
          p->reply.send(Result<void, Fault>());
        }
      }
    }(receiver, seen));
    auto out = rt->block_on([](RunInputs in) -> asio::awaitable<Result<bool, Fault>> {
      co_return co_await sync_pass(in);
    }(std::move(in)));
    owner.abort();
    return out;
  }

  std::vector<std::string> streams_pulled() const {
    std::vector<std::string> out;
    for (const auto& p : seen->pulls) out.push_back(p.stream);
    return out;
  }

  std::unique_ptr<task::Runtime> rt;
  testing::WorkerRig rig;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

const std::string kGeneration = "0b5f0d3c-4bd4-4e1a-9b7e-2f0c6f1c2a10";

// An inventory listing the starred mail, which began at history id 100.
std::string listing_under_way() {
  return source_gmail::cursor_text(source_gmail::Cursor(
      source_gmail::Cursor::Scan{source_gmail::Pass::Starred, kGeneration, "100", std::string("page-2")}));
}

TEST(GmailSyncWalks, TheNewestMailAndTheVisibleHistoryComeBeforeTheInventory) {
  GmailRun r;
  r.stored("gmail-history-v1", std::nullopt, listing_under_way());
  const std::string front_done = source_gmail::front_done_text({kGeneration, 1700000000000, "100"});
  r.seen->script["gmail-front-v1"] = {more("front-1"), done(front_done)};
  r.seen->script["gmail-visible-history-v1"] = {done("120")};
  r.seen->script["gmail-history-v1"] = {done("130")};
  auto ran = r.run();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(r.streams_pulled(), (std::vector<std::string>{"gmail-front-v1", "gmail-front-v1",
                                                          "gmail-visible-history-v1", "gmail-history-v1"}));
  // The front starts from the run under way and goes on from its own page.
  const auto& first = r.seen->pulls[0];
  auto front = source_gmail::read_front(first.continuation.value_or(""));
  ASSERT_TRUE(front);
  EXPECT_EQ(front->generation, kGeneration);
  EXPECT_EQ(first.limit, 256u);
  EXPECT_EQ(r.seen->pulls[1].continuation, "front-1");
  // The visible history follows from where the inventory began.
  EXPECT_EQ(r.seen->pulls[2].checkpoint, "100");
  EXPECT_FALSE(r.seen->pulls[2].continuation);
  EXPECT_EQ(r.seen->pulls[3].continuation, listing_under_way());
  // Walk pages never count toward a page budget.
  ASSERT_EQ(r.seen->pages.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<2>(r.seen->pages[i]), 0) << i;
  EXPECT_EQ(std::get<2>(r.seen->pages[3]), 1);
}

TEST(GmailSyncWalks, WithoutARunUnderWayOnlyTheHistoryIsPulled) {
  GmailRun r;
  r.stored("gmail-history-v1", "100", std::nullopt);
  auto ran = r.run();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(r.streams_pulled(), std::vector<std::string>{"gmail-history-v1"});
  // A finished stream looked at again takes a small first page.
  EXPECT_EQ(r.seen->pulls[0].limit, 16u);
}

TEST(GmailSyncWalks, APageBudgetLeavesTheWalksOut) {
  GmailRun r;
  r.stored("gmail-history-v1", std::nullopt, listing_under_way());
  r.seen->script["gmail-history-v1"] = {more(listing_under_way()), more(listing_under_way())};
  auto ran = r.run(1);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(*ran);
  EXPECT_EQ(r.streams_pulled(), std::vector<std::string>{"gmail-history-v1"});
  EXPECT_EQ(r.seen->pulls[0].limit, 64u);
}

TEST(GmailSyncWalks, AWalkTheServerCannotGoOnWithEndsQuietly) {
  GmailRun r;
  r.stored("gmail-history-v1", std::nullopt, listing_under_way());
  r.seen->script["gmail-front-v1"] = {Pulled(Err(SourceError(SourceError::Limit{})))};
  r.seen->script["gmail-visible-history-v1"] = {Pulled(Err(SourceError(SourceError::Protocol{})))};
  auto ran = r.run();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(r.streams_pulled(),
            (std::vector<std::string>{"gmail-front-v1", "gmail-visible-history-v1", "gmail-history-v1"}));
  std::vector<std::string_view> labels;
  for (const auto& line : log::recent_log()) labels.push_back(line.label);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "the newest mail's walk stopped"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "the history wasn't followed"), labels.end());
}

TEST(GmailSyncWalks, AHistoryTooOldToFollowStartsAgainWhereTheFrontBegan) {
  GmailRun r;
  r.stored("gmail-history-v1", std::nullopt, listing_under_way());
  r.stored("gmail-front-v1", source_gmail::front_done_text({kGeneration, 1700000000000, "90"}), std::nullopt);
  r.seen->script["gmail-visible-history-v1"] = {Pulled(Err(SourceError(SourceError::InvalidCheckpoint{})))};
  auto ran = r.run();
  ASSERT_TRUE(ran) << ran.error();
  // The front of this run is done already; the reset page goes to the owner.
  ASSERT_EQ(r.streams_pulled(), (std::vector<std::string>{"gmail-front-v1", "gmail-visible-history-v1",
                                                          "gmail-history-v1"}));
  ASSERT_GE(r.seen->pages.size(), 2u);
  EXPECT_EQ(std::get<0>(r.seen->pages[1]), "gmail-visible-history-v1");
  EXPECT_EQ(std::get<1>(r.seen->pages[1]), PageEnd{PageEnd::Done{"90"}});
}

TEST(GmailSyncWalks, AFailedFrontPageEndsTheRunUntaken) {
  GmailRun r;
  r.stored("gmail-history-v1", std::nullopt, listing_under_way());
  orvel_source::ProviderFailure failure{.kind = orvel_source::FailureKind::Unavailable};
  r.seen->script["gmail-front-v1"] = {ChangePage{{}, PageEnd{PageEnd::Retry{failure}}}};
  auto ran = r.run();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(std::holds_alternative<Fault::Provider>(ran.error().v));
  EXPECT_TRUE(r.seen->pages.empty());
  // Another failure of the pull itself ends the run too.
  GmailRun offline;
  offline.stored("gmail-history-v1", std::nullopt, listing_under_way());
  offline.seen->script["gmail-front-v1"] = {Pulled(Err(SourceError(SourceError::Offline{})))};
  EXPECT_FALSE(offline.run());
  EXPECT_EQ(offline.streams_pulled(), std::vector<std::string>{"gmail-front-v1"});
}

}  // namespace gmail_walks_test
}  // namespace orvel_engine::worker
