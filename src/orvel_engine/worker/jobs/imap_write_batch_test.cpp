#include "orvel_engine/worker/jobs/imap_write_batch.hpp"

#include <gtest/gtest.h>

#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"

#include "orvel_core/task/runtime.hpp"

namespace orvel_engine::worker {
namespace imap_write_batch_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Outcome;
using orvel_source::Pending;
using orvel_source::SourceError;

// What the stand-in server was asked, shared with the test.
struct Seen {
  std::vector<std::string> witness_entries;
  std::string witness_dest;
  int applies = 0;
  std::size_t applied_targets = 0;
};

// A server whose witnesses and apply report are given by the test.
class BatchSource : public testing::QuietSource {
 public:
  BatchSource(std::shared_ptr<Seen> seen, std::vector<std::string> witnesses, orvel_source::ApplyReport report)
      : seen_(std::move(seen)), witnesses_(std::move(witnesses)), report_(std::move(report)) {}
  Pending<std::vector<std::string>> move_witnesses(std::span<const std::string> entries,
                                                   std::string_view dest) override {
    seen_->witness_entries.assign(entries.begin(), entries.end());
    seen_->witness_dest = std::string(dest);
    co_return witnesses_;
  }
  Pending<orvel_source::ApplyReport> apply(orvel_source::BoundOperation operation) override {
    ++seen_->applies;
    seen_->applied_targets = operation.targets.size();
    co_return report_;
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::vector<std::string> witnesses_;
  orvel_source::ApplyReport report_;
};

class Opener : public SourceOpener {
 public:
  asio::awaitable<Result<std::unique_ptr<orvel_source::Source>, Fault>> source(const Remote&,
                                                                              const std::filesystem::path&) override {
    if (refuse) co_return Err(*refuse);
    co_return std::unique_ptr<orvel_source::Source>(std::make_unique<BatchSource>(seen, witnesses, report));
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::string> witnesses;
  orvel_source::ApplyReport report;
  std::optional<Fault> refuse;
};

orvel_api::mail::Job job(std::int64_t id, std::string verb) {
  orvel_api::mail::Job j;
  j.id = id;
  j.a = "mail";
  j.entry = "mail:e" + std::to_string(id);
  j.verb = std::move(verb);
  j.dest = "Archive";
  return j;
}

orvel_source::TargetResult result(std::int64_t id, Outcome outcome, std::optional<std::string> detail = {}) {
  return orvel_source::TargetResult{"mail:e" + std::to_string(id), std::move(detail), outcome};
}

// How the owner answers the witnesses: stored, refused with a fault, or
// dropped unanswered.
enum class Owner { Stores, Refuses, Drops, Gone };

struct Ran {
  Result<std::vector<BatchStatus>, Fault> outcome = Err(Fault(Fault::Closed{}));
  std::vector<std::vector<std::pair<std::int64_t, std::string>>> pushed;
};

Ran run(std::shared_ptr<Opener> opener, std::vector<orvel_api::mail::Job> jobs, bool undo = false,
        Owner owner = Owner::Stores) {
  auto built = task::Runtime::build({});
  EXPECT_TRUE(built);
  auto& rt = *built;
  auto [tx, rx] = task::channel<Push>(kPushQueue);
  std::optional<task::Receiver<Push>> receiver(std::move(rx));
  if (owner == Owner::Gone) receiver.reset();
  orvel_source::BoundOperation op;
  for (const auto& j : jobs) op.targets.push_back(orvel_source::Target{j.entry});
  ImapBatch batch{std::move(jobs), std::move(op), Remote{Remote::Kind::Imap, "mail"}, "/nowhere", opener, std::move(tx),
                  undo};
  Ran ran;
  auto body = rt->spawn(imap_write_batch(std::move(batch)));
  ran.outcome = rt->block_on([](task::JoinHandle<Result<std::vector<BatchStatus>, Fault>>& body,
                                std::optional<task::Receiver<Push>>& rx, Owner owner,
                                Ran& ran) -> asio::awaitable<Result<std::vector<BatchStatus>, Fault>> {
    if (rx) {
      // The owner's side: at most one push, answered as told.
      for (;;) {
        auto push = co_await rx->async_recv();
        if (!push) break;
        auto* w = std::get_if<Push::Witnesses>(&push->v);
        if (!w) continue;
        ran.pushed.push_back(w->witnesses);
        if (owner == Owner::Stores) w->reply.send(Result<void, Fault>());
        if (owner == Owner::Refuses) w->reply.send(Result<void, Fault>(Err(Fault(Fault::Storage{}))));
        break;
      }
    }
    auto joined = co_await body.async_join();
    if (!joined) co_return Err(Fault(Fault::Closed{}));
    co_return std::move(*joined);
  }(body, receiver, owner, ran));
  rt->shutdown();
  return ran;
}

std::vector<std::string> statuses(const Ran& ran) {
  std::vector<std::string> out;
  if (ran.outcome)
    for (const auto& s : *ran.outcome) out.push_back(s.status);
  return out;
}

TEST(ImapWriteBatch, EveryOutcomeHasItsStatusWord) {
  const std::vector<std::pair<Outcome, std::pair<const char*, const char*>>> table = {
      {Outcome::Applied, {"applied", "applied"}},
      {Outcome::Satisfied, {"satisfied", "conflict"}},
      {Outcome::Conflict, {"conflict", "conflict"}},
      {Outcome::Gone, {"gone", "gone"}},
      {Outcome::Rejected, {"conflict", "conflict"}},
      {Outcome::Uncertain, {"uncertain", "uncertain"}},
      {Outcome::CopiedUnconfirmed, {"copied-unconfirmed", "copied-unconfirmed"}},
  };
  for (const auto& [outcome, words] : table) {
    SCOPED_TRACE(words.first);
    EXPECT_EQ(batch_status(outcome, false), words.first);
    EXPECT_EQ(batch_status(outcome, true), words.second);
  }
  // Through the whole body, with the source's text kept per job.
  auto opener = std::make_shared<Opener>();
  opener->report = {result(1, Outcome::Satisfied), result(2, Outcome::Applied, "mail:e2-new")};
  for (bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "an undo batch" : "an ordinary batch");
    auto ran = run(opener, {job(1, "read"), job(2, "read")}, undo);
    ASSERT_TRUE(ran.outcome);
    EXPECT_EQ(statuses(ran), (std::vector<std::string>{undo ? "conflict" : "satisfied", "applied"}));
    EXPECT_EQ((*ran.outcome)[0].job.id, 1);
    EXPECT_EQ((*ran.outcome)[1].replacement, "mail:e2-new");
    // Not a move: straight to the server, nothing asked of the owner.
    EXPECT_TRUE(ran.pushed.empty());
    EXPECT_TRUE(opener->seen->witness_entries.empty());
  }
}

TEST(ImapWriteBatch, MovesStoreTheirWitnessesBeforeAnythingMoves) {
  auto opener = std::make_shared<Opener>();
  opener->witnesses = {"w1", "w2"};  // the server found fewer than asked
  opener->report = {result(1, Outcome::Applied), result(2, Outcome::Gone), result(3, Outcome::Uncertain)};
  auto ran = run(opener, {job(1, "move"), job(2, "move"), job(3, "move")});
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(opener->seen->witness_entries, (std::vector<std::string>{"mail:e1", "mail:e2", "mail:e3"}));
  EXPECT_EQ(opener->seen->witness_dest, "Archive");
  ASSERT_EQ(ran.pushed.size(), 1u);
  EXPECT_EQ(ran.pushed[0], (std::vector<std::pair<std::int64_t, std::string>>{{1, "w1"}, {2, "w2"}}));
  EXPECT_EQ(opener->seen->applies, 1);
  EXPECT_EQ(opener->seen->applied_targets, 3u);
  EXPECT_EQ(statuses(ran), (std::vector<std::string>{"applied", "gone", "uncertain"}));
}

TEST(ImapWriteBatch, ABatchThatCannotGoOnIsNotAppliedAtAll) {
  struct Case {
    const char* name;
    Owner owner;
    std::optional<Fault> refuse;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"the owner cannot store the witnesses", Owner::Refuses, std::nullopt, Fault(Fault::Storage{})},
      {"the owner drops the reply", Owner::Drops, std::nullopt, Fault(Fault::Closed{})},
      {"the owner has stopped", Owner::Gone, std::nullopt, Fault(Fault::Closed{})},
      {"the source does not open", Owner::Stores, Fault(Fault::Offline{}), Fault(Fault::Offline{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = std::make_shared<Opener>();
    opener->refuse = c.refuse;
    opener->witnesses = {"w1"};
    opener->report = {result(1, Outcome::Applied)};
    auto ran = run(opener, {job(1, "move")}, false, c.owner);
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error(), c.fault);
    EXPECT_EQ(opener->seen->applies, 0);
  }
}

TEST(ImapWriteBatch, FewerResultsThanJobsLeaveTheLastJobsWithoutStatus) {
  auto opener = std::make_shared<Opener>();
  opener->report = {result(1, Outcome::Gone)};
  auto ran = run(opener, {job(1, "star"), job(2, "star"), job(3, "star")});
  ASSERT_TRUE(ran.outcome);
  ASSERT_EQ(ran.outcome->size(), 1u);
  EXPECT_EQ((*ran.outcome)[0].job.id, 1);
  EXPECT_EQ((*ran.outcome)[0].status, "gone");
}

}  // namespace imap_write_batch_test
}  // namespace orvel_engine::worker
