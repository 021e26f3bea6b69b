#include <gtest/gtest.h>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"

#include <atomic>

#include "orvel_engine/worker/jobs/imap_write_batch.hpp"
#include "orvel_engine/worker/sync/sync_rig.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {
namespace imap_batch_owner_test {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Outcome;
using orvel_source::Pending;
using orvel_source::SourceError;
using testing::SyncRig;

// What the stand-in server was asked.
struct Asked {
  std::atomic<int> opens{0};
  std::atomic<int> witness_asks{0};
  std::atomic<int> applies{0};
  std::vector<std::string> applied_targets;
  std::string applied_id;
};

// An IMAP server that answers the batch with the test's report; every later
// open fails, so that the run the batch restarts ends at once.
class BatchServer : public testing::QuietSource {
 public:
  BatchServer(std::shared_ptr<Asked> asked, orvel_source::ApplyReport report)
      : asked_(std::move(asked)), report_(std::move(report)) {}
  Pending<std::vector<std::string>> move_witnesses(std::span<const std::string> entries, std::string_view) override {
    ++asked_->witness_asks;
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back("proof-" + e);
    co_return out;
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override {
    ++asked_->applies;
    asked_->applied_id = operation.id;
    for (const auto& t : operation.targets) asked_->applied_targets.push_back(t.id);
    co_return report_;
  }

 private:
  std::shared_ptr<Asked> asked_;
  orvel_source::ApplyReport report_;
};

class BatchOpener : public SourceOpener {
 public:
  // Serves the batch and the run that starts after it.
  asio::awaitable<Result<FreshSource, Fault>> open_source(const Remote&, const std::filesystem::path&) override {
    if (asked->opens++ > 0 || refuse) co_return Err(refuse ? *refuse : Fault(Fault::Offline{}));
    FreshSource out;
    out.source = std::make_unique<BatchServer>(asked, report);
    co_return out;
  }
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  orvel_source::ApplyReport report;
  std::optional<Fault> refuse;
};

// A demonstration account turned into an IMAP account that may write, with
// `n` queued jobs of one verb on its first messages.
struct BatchRig : SyncRig {
  explicit BatchRig(std::string verb, std::size_t n, bool undo = false) {
    account = accounts.front();
    // The demonstration account's mail is pulled in first.
    w().accounts().track(account);
    auto pulled = owner([&] { return w().sync().start_sync(account, std::nullopt, std::nullopt); });
    EXPECT_TRUE(pulled) << (pulled ? "" : pulled.error().code());
    drive();
    auto made = w().store.connection().batch("UPDATE accounts SET kind='imap' WHERE id='" + account +
                        "';INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
                        "VALUES('" + account + "','imap.example',993,'tls','me','cred',0,'IMAP4rev1');"
                        "INSERT INTO write_policy(a) VALUES('" + account + "');"
                        "INSERT INTO write_group(id,a,created) VALUES(1,'" + account + "',0)");
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    auto boxes = w().store.connection().query_rows<std::string>(
        "SELECT box FROM memberships WHERE a=?1 GROUP BY box ORDER BY count(*) DESC LIMIT 2", account);
    EXPECT_TRUE(boxes && boxes->size() == 2);
    const std::string from = std::get<0>((*boxes)[0]), to = std::get<0>((*boxes)[1]);
    auto rows = w().store.connection().query_rows<std::string, std::string>(
        "SELECT e.id,e.conversation FROM entries e JOIN memberships m ON m.a=e.a AND m.entry=e.id "
        "WHERE e.a=?1 AND m.box=?2 ORDER BY e.id LIMIT ?3",
        account, from, static_cast<std::int64_t>(n));
    EXPECT_TRUE(rows && rows->size() == n);
    std::int64_t j = 10;
    for (auto& [entry, thread] : *rows) {
      EXPECT_TRUE(w().store.connection().execute(
          "INSERT INTO write_job(j,op,entry,thread,verb,dest,state,inverse) VALUES(?1,1,?2,?3,?4,?5,'queued',?6)", j,
          entry, thread, verb, verb == "move" ? to : std::string(), undo ? std::optional<std::int64_t>(1) : std::nullopt));
      if (verb == "move") {
        EXPECT_TRUE(w().store.connection().execute(
            "INSERT INTO write_patch(j,field,before_value,desired) VALUES(?1,?2,1,0),(?1,?3,0,1)", j, "box:" + from,
            "box:" + to));
      } else {
        EXPECT_TRUE(w().store.connection().execute(
            "INSERT INTO write_patch(j,field,before_value,desired) VALUES(?1,'unread',1,0)", j));
      }
      entries.push_back(entry);
      ++j;
    }
    w().sync().runs().set_opener(opener);
  }

  std::vector<std::string> states() {
    auto got = w().store.connection().query_rows<std::string>("SELECT state FROM write_job ORDER BY j");
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    if (got)
      for (auto& [state] : *got) out.push_back(std::move(state));
    return out;
  }
  orvel_source::TargetResult result(std::size_t i, Outcome outcome, std::optional<std::string> replacement = {}) {
    return orvel_source::TargetResult{entries[i], std::move(replacement), outcome};
  }

  std::shared_ptr<BatchOpener> opener = std::make_shared<BatchOpener>();
  std::string account;
  std::vector<std::string> entries;
};

TEST(ImapBatchOwner, MovesStoreTheirWitnessesThenSettleWithTheirNewIdsAndTheRunStartsAgain) {
  BatchRig r("move", 5);
  for (std::size_t i = 0; i < 5; ++i) r.opener->report.push_back(r.result(i, Outcome::Applied, r.entries[i] + "-moved"));
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(r.account, std::nullopt, std::nullopt); }));
  EXPECT_TRUE(r.watch(r.account).writing);
  EXPECT_EQ(r.states(), std::vector<std::string>(5, "sending"));
  r.drive();

  EXPECT_EQ(r.opener->asked->witness_asks.load(), 1);
  EXPECT_EQ(r.opener->asked->applies.load(), 1);
  EXPECT_EQ(r.opener->asked->applied_targets, r.entries);
  EXPECT_EQ(r.opener->asked->applied_id, "10");
  EXPECT_EQ(r.count("SELECT count(*) FROM move_witness WHERE proof LIKE 'proof-%'"), 5);
  EXPECT_EQ(r.states(), std::vector<std::string>(5, "applied"));
  // The messages carry the ids the server gave them.
  EXPECT_EQ(r.count("SELECT count(*) FROM entries WHERE id LIKE '%-moved'"), 5);
  // The batch's end started the account's run again: the second open.
  EXPECT_EQ(r.opener->asked->opens.load(), 2);
  EXPECT_FALSE(r.watch(r.account).writing);
  EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
}

TEST(ImapBatchOwner, OutcomesSettleJobByJob) {
  struct Case {
    const char* name;
    bool undo;
    std::vector<Outcome> outcomes;  // fewer than the jobs: the rest get no result
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {"one uncertain among five", false,
       {Outcome::Applied, Outcome::Applied, Outcome::Uncertain, Outcome::Applied, Outcome::Applied},
       {"applied", "applied", "uncertain", "applied", "applied"}},
      {"already as desired", false,
       {Outcome::Satisfied, Outcome::Applied, Outcome::Gone, Outcome::Conflict},
       {"satisfied", "applied", "gone", "conflict"}},
      {"already as desired in an undo", true,
       {Outcome::Satisfied, Outcome::Satisfied, Outcome::Applied, Outcome::Applied},
       {"conflict", "conflict", "applied", "applied"}},
      {"copied but unconfirmed", false,
       {Outcome::CopiedUnconfirmed, Outcome::Applied, Outcome::Applied, Outcome::Applied},
       {"rejected", "applied", "applied", "applied"}},
      {"fewer results than jobs: the rest are in doubt", false,
       {Outcome::Applied, Outcome::Applied, Outcome::Applied},
       {"applied", "applied", "applied", "uncertain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRig r("flag", c.states.size(), c.undo);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) r.opener->report.push_back(r.result(i, c.outcomes[i]));
    ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(r.account, std::nullopt, std::nullopt); }));
    r.drive();
    EXPECT_EQ(r.states(), c.states);
    // Flags move nothing, so no witnesses are asked for.
    EXPECT_EQ(r.opener->asked->witness_asks.load(), 0);
    EXPECT_EQ(r.opener->asked->applies.load(), 1);
  }
}

TEST(ImapBatchOwner, AFailedBatchLeavesEveryClaimedJobUncertainAndEndsTheRun) {
  BatchRig r("move", 4);
  r.opener->refuse = Fault(Fault::Credentials{});
  ASSERT_TRUE(r.owner([&] { return r.w().sync().start_sync(r.account, std::nullopt, std::nullopt); }));
  r.drive();
  EXPECT_EQ(r.states(), std::vector<std::string>(4, "uncertain"));
  EXPECT_EQ(r.opener->asked->opens.load(), 1);  // no new run after a fault
  EXPECT_EQ(r.count("SELECT count(*) FROM move_witness"), 0);
  EXPECT_FALSE(r.watch(r.account).writing);
}

TEST(ImapBatchOwner, FewerThanFourJobsAreNotBatchedAndAReplacedRunsResultChangesNothing) {
  {
    BatchRig r("flag", 3);
    auto started = r.owner([&] { return r.w().sync().start_imap_batch(r.account, std::nullopt, std::nullopt); });
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    EXPECT_EQ(r.states(), std::vector<std::string>(3, "queued"));
  }
  BatchRig r("flag", 4);
  auto started = r.owner([&] { return r.w().sync().start_imap_batch(r.account, std::nullopt, std::nullopt); });
  ASSERT_TRUE(started && *started);
  r.w().jobs.abort_all();
  const std::uint64_t replaced = r.watch(r.account).run - 1;
  auto job = r.w().store.write_back().job(10);
  ASSERT_TRUE(job);
  std::vector<BatchStatus> statuses{BatchStatus{*job, "applied", std::nullopt}};
  Done::ImapBatch done{r.account, replaced, std::move(statuses)};
  r.owner([&] {
    r.w().sync().finish_imap_batch(done);
    return 0;
  });
  EXPECT_EQ(r.states(), std::vector<std::string>(4, "sending"));
  EXPECT_TRUE(r.watch(r.account).writing);
}

}  // namespace imap_batch_owner_test
}  // namespace orvel_engine::worker
