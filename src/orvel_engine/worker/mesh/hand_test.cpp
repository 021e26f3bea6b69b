#include "orvel_engine/worker/mesh/hand.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/repl/replication.hpp"

namespace orvel_engine::worker {
namespace hand_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::repl::HandedJob;
using roles::LeadState;
using Taken = Result<std::vector<std::int64_t>, mesh::PeerError>;

// A lead that answers each hand-off as the test says (by default it takes
// every job), or never.
class HandPeers : public testing::NoPeers {
 public:
  struct Call {
    std::string server;
    std::string account;
    std::vector<std::int64_t> jobs;
    std::vector<std::uint64_t> terms;
  };
  mesh::Remote<std::vector<std::int64_t>> hand(std::string server, std::string account,
                                               std::vector<HandedJob> jobs) override {
    Call call{server, account, {}, {}};
    for (const auto& j : jobs) {
      call.jobs.push_back(j.j);
      call.terms.push_back(j.term);
    }
    std::function<Taken(const std::vector<std::int64_t>&)> answer;
    {
      std::lock_guard lock(m_);
      calls_.push_back(call);
      answer = answer_;
    }
    if (hang) co_await task::sleep(std::chrono::hours(1));
    if (answer) co_return answer(call.jobs);
    co_return call.jobs;
  }
  void answer(std::function<Taken(const std::vector<std::int64_t>&)> f) {
    std::lock_guard lock(m_);
    answer_ = std::move(f);
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  bool hang = false;

 private:
  std::mutex m_;
  std::vector<Call> calls_;
  std::function<Taken(const std::vector<std::int64_t>&)> answer_;
};

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

constexpr std::uint64_t kTerm = 3;

// A demonstration account followed on this computer: "lead-1" leads it at
// term 3, in the store's lead record and in the role state.
struct HandRig {
  HandRig() : d(with_peers(peers)) {
    if (!d.rt || !d.rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *d.rt, 20261201);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    EXPECT_TRUE(w().store.schema_steps().init_outbox());
    EXPECT_TRUE(w().store.schema_steps().init_submissions());
    EXPECT_TRUE(w().store.schema_steps().init_mesh_store());
    w().accounts().track(account);
    roles().ticked = true;
    EXPECT_TRUE(w().store.repl().set_led(account, {kTerm, "lead-1"}));
    lead(LeadState::Known{"lead-1", kTerm});
    auto rows = w().store.connection().query_rows<std::string, std::string>(
        "SELECT id,conversation FROM entries WHERE a=?1 ORDER BY id LIMIT 8", account);
    EXPECT_TRUE(rows && !rows->empty());
    if (rows) entries = *rows;
  }
  Worker& w() { return d.w(); }
  roles::Mesh& roles() { return w().mesh().link().roles; }
  roles::Side& side() { return roles().sides.at(account); }
  void lead(LeadState state) {
    roles().sides.insert_or_assign(account, roles::Side::make(std::move(state), std::chrono::steady_clock::now(),
                                                              orvel_core::time::now_ms()));
  }
  template <class F>
  auto owner(F f) {
    return d.rt->block_on([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  // Queues `n` write jobs of one action on the account's messages; their
  // numbers in order.
  std::vector<std::int64_t> queue(std::size_t n, std::string_view state = "queued") {
    auto& c = w().store.connection();
    std::vector<std::int64_t> out;
    auto made = c.execute("INSERT INTO write_group(a,created) VALUES(?1,1000)", account);
    EXPECT_TRUE(made) << made.error().message();
    auto group = c.query_one<std::int64_t>("SELECT max(id) FROM write_group");
    EXPECT_TRUE(group) << group.error().message();
    if (!group || entries.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [entry, conversation] = entries[i % entries.size()];
      EXPECT_TRUE(c.execute("INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(?1,?2,?3,'flag','',?4)",
                            *group, entry, conversation, std::string(state)));
      auto j = c.query_one<std::int64_t>("SELECT max(j) FROM write_job");
      EXPECT_TRUE(j);
      if (!j) break;
      EXPECT_TRUE(c.execute("INSERT INTO write_patch(j,field,before_value,desired) VALUES(?1,'unread',1,0)", *j));
      out.push_back(*j);
    }
    return out;
  }
  std::string state(std::int64_t j) {
    auto s = w().store.connection().query_one<std::string>("SELECT state FROM write_job WHERE j=?1", j);
    return s ? *s : "<none>";
  }
  std::vector<std::string> states(const std::vector<std::int64_t>& jobs) {
    std::vector<std::string> out;
    for (auto j : jobs) out.push_back(state(j));
    return out;
  }
  void hand() {
    owner([&] { w().mesh().hand(account); });
    d.run_jobs();
  }
  // The next hand-off may go now.
  void pause_over() { side().hand_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(1); }

  std::shared_ptr<HandPeers> peers = std::make_shared<HandPeers>();
  testing::DrivenWorker d;
  std::string account;
  std::vector<std::tuple<std::string, std::string>> entries;
};

std::vector<std::int64_t> slice(const std::vector<std::int64_t>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The first hand-off to a lead takes back the jobs left handed (here under
// an older term) before it selects; 250 jobs go as a batch of 200 and, once
// the lead took it whole, the other 50 at once.
TEST(HandToLead, BatchesTakenWholeFollowEachOther) {
  HandRig r;
  ASSERT_FALSE(r.entries.empty());
  auto left = r.queue(1, "handed");
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO handed_term(j,term) VALUES(?1,2)", left.at(0)));
  auto jobs = left;
  for (auto j : r.queue(249)) jobs.push_back(j);
  ASSERT_TRUE(r.side().unhand_first);
  r.hand();
  const auto calls = r.peers->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].server, "lead-1");
  EXPECT_EQ(calls[0].account, r.account);
  EXPECT_EQ(calls[0].jobs, slice(jobs, 0, 200));
  EXPECT_EQ(calls[1].jobs, slice(jobs, 200, 250));
  for (const auto& call : calls) EXPECT_EQ(call.terms, std::vector<std::uint64_t>(call.jobs.size(), kTerm));
  EXPECT_EQ(r.states(jobs), std::vector<std::string>(jobs.size(), "handed"));
  EXPECT_EQ(r.w().store.connection().query_one<std::int64_t>("SELECT count(*) FROM handed_term WHERE term=?1", kTerm),
            250);
  EXPECT_FALSE(r.side().handing);
  EXPECT_FALSE(r.side().unhand_first);
  EXPECT_LE(r.side().hand_at, std::chrono::steady_clock::now());
  // Nothing is left to hand.
  r.hand();
  EXPECT_EQ(r.peers->calls().size(), 2u);
}

// A lead that took only part of a batch, or failed it, pauses the account
// for 2 s; the next batch takes every handed job back first and hands it
// again. A lead that says it does not lead pauses the account the same way.
TEST(HandToLead, PartlyTakenOrFailedBatchesPauseAndGoAgain) {
  struct Case {
    const char* name;
    std::function<Taken(const std::vector<std::int64_t>&)> answer;
  };
  const std::vector<Case> cases{
      {"one job missing",
       [](const std::vector<std::int64_t>& jobs) -> Taken { return slice(jobs, 0, jobs.size() - 1); }},
      {"unreachable", [](const std::vector<std::int64_t>&) -> Taken {
         return Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
       }},
      {"behind", [](const std::vector<std::int64_t>&) -> Taken {
         return Err(mesh::PeerError(mesh::PeerError::Behind{}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRig r;
    ASSERT_FALSE(r.entries.empty());
    auto jobs = r.queue(5);
    r.peers->answer(c.answer);
    const auto before = std::chrono::steady_clock::now();
    r.hand();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(r.peers->calls().size(), 1u);
    // No job is finished: they stay handed until they are taken back.
    EXPECT_EQ(r.states(jobs), std::vector<std::string>(5, "handed"));
    EXPECT_FALSE(r.side().handing);
    EXPECT_TRUE(r.side().unhand_first);
    EXPECT_GE(r.side().hand_at, before + hand::kPause);
    EXPECT_LE(r.side().hand_at, after + hand::kPause);
    // Not again before the pause is over.
    r.hand();
    EXPECT_EQ(r.peers->calls().size(), 1u);
    r.peers->answer(nullptr);
    r.pause_over();
    r.hand();
    const auto calls = r.peers->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].jobs, jobs);
    EXPECT_EQ(r.states(jobs), std::vector<std::string>(5, "handed"));
    EXPECT_FALSE(r.side().unhand_first);
  }
}

// A refused batch of one job ends that job in conflict, with no reason; a
// refused batch of five is handed one job at a time until the lead refuses
// one alone: that one ends in conflict, the ones after it are not sent, and
// the rest go back to the queue for later batches.
TEST(HandToLead, RefusedJobsAreFoundAndGivenUp) {
  struct Case {
    const char* name;
    std::size_t jobs;
    mesh::PeerError refusal;
    std::size_t refused;  // the job the lead refuses alone
    std::vector<std::vector<std::size_t>> calls;
  };
  const std::vector<Case> cases{
      {"one job refused", 1, mesh::PeerError::Refused{}, 0, {{0}}},
      {"the third of five invalid", 5, mesh::PeerError::Invalid{}, 2, {{0, 1, 2, 3, 4}, {0}, {1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRig r;
    ASSERT_FALSE(r.entries.empty());
    auto jobs = r.queue(c.jobs);
    const auto batch = jobs;
    const std::int64_t refused = jobs.at(c.refused);
    r.peers->answer([&](const std::vector<std::int64_t>& sent) -> Taken {
      if (sent.size() > 1 || sent == std::vector<std::int64_t>{refused}) return Err(c.refusal);
      return sent;
    });
    r.d.rig.changes();
    r.hand();
    const auto calls = r.peers->calls();
    ASSERT_EQ(calls.size(), c.calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::vector<std::int64_t> want;
      for (auto at : c.calls[i]) want.push_back(batch.at(at));
      EXPECT_EQ(calls[i].jobs, want) << "call " << i;
      EXPECT_EQ(calls[i].server, "lead-1");
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
      EXPECT_EQ(r.state(jobs[i]), i == c.refused ? "conflict" : "queued") << "job " << i;
    EXPECT_EQ(r.w().store.connection().query_one<std::int64_t>(
                  "SELECT count(*) FROM write_job WHERE j=?1 AND state='conflict'", refused),
              1);
    EXPECT_FALSE(r.side().handing);
    EXPECT_TRUE(r.side().unhand_first);
    // The job's conversation was announced changed.
    const auto changes = r.d.rig.changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(changes.back().list);
  }
}

// A job that became final before the refusal is applied is not touched;
// neither is one still handed under a later term.
TEST(HandToLead, AFinalJobIsNotGivenUp) {
  HandRig r;
  ASSERT_FALSE(r.entries.empty());
  auto applied = r.queue(1, "applied");
  auto later = r.queue(1, "handed");
  ASSERT_TRUE(r.w().store.connection().execute("INSERT INTO handed_term(j,term) VALUES(?1,?2)", later.at(0),
                                               kTerm + 1));
  r.owner([&] {
    r.w().mesh().not_taken(r.account, kTerm, applied.at(0));
    r.w().mesh().not_taken(r.account, kTerm, later.at(0));
  });
  EXPECT_EQ(r.state(applied.at(0)), "applied");
  EXPECT_EQ(r.state(later.at(0)), "handed");
}

// A refusal that comes back after the account's lead changed, or from a
// lead that says it does not lead, starts no hand-off one job at a time.
TEST(HandToLead, ARefusalFromAFormerLeadEndsThere) {
  HandRig r;
  ASSERT_FALSE(r.entries.empty());
  auto jobs = r.queue(3);
  r.peers->answer([](const std::vector<std::int64_t>&) -> Taken {
    return Err(mesh::PeerError(mesh::PeerError::Refused{}));
  });
  r.owner([&] { r.w().mesh().hand(r.account); });
  ASSERT_TRUE(r.side().handing);
  // The lead changes while the batch is out.
  r.side().lead = LeadState::Known{"lead-2", kTerm + 1};
  r.d.run_jobs();
  EXPECT_EQ(r.peers->calls().size(), 1u);
  EXPECT_EQ(r.states(jobs), std::vector<std::string>(3, "handed"));
  EXPECT_FALSE(r.side().handing);
  EXPECT_TRUE(r.side().unhand_first);
  EXPECT_GT(r.side().hand_at, std::chrono::steady_clock::now());
}

// An account whose lead is not known, or is this server, is never handed;
// nor is one whose stored lead record names another term than the role
// state.
TEST(HandToLead, NothingGoesWithoutAnAgreedLead) {
  struct Case {
    const char* name;
    LeadState lead;
    std::uint64_t stored_term;
  };
  const std::vector<Case> cases{
      {"no lead known", LeadState::Unknown{}, kTerm},
      {"this server leads", LeadState::Leading{kTerm}, kTerm},
      {"let go", LeadState::Released{kTerm, 4}, kTerm},
      {"the stored record is newer", LeadState::Known{"lead-1", kTerm}, kTerm + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRig r;
    ASSERT_FALSE(r.entries.empty());
    auto jobs = r.queue(2);
    ASSERT_TRUE(r.w().store.repl().set_led(r.account, {c.stored_term, "lead-1"}));
    r.lead(c.lead);
    r.hand();
    EXPECT_TRUE(r.peers->calls().empty());
    EXPECT_EQ(r.states(jobs), std::vector<std::string>(2, "queued"));
    EXPECT_FALSE(r.side().handing);
    EXPECT_EQ(r.w().store.connection().query_one<std::int64_t>("SELECT count(*) FROM handed_term"), 0);
  }
  {
    SCOPED_TRACE("no side");
    HandRig r;
    ASSERT_FALSE(r.entries.empty());
    r.queue(1);
    r.roles().sides.clear();
    r.hand();
    EXPECT_TRUE(r.peers->calls().empty());
  }
}

// A lead that does not answer within the bound counts as unreachable; the
// answer carries the whole batch.
TEST(HandToLead, AHangingLeadEndsUnreachable) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  auto peers = std::make_shared<HandPeers>();
  peers->hang = true;
  std::vector<HandedJob> jobs(2);
  jobs[0].j = 7;
  jobs[1].j = 8;
  for (bool one_at_a_time : {false, true}) {
    SCOPED_TRACE(one_at_a_time ? "one at a time" : "batch");
    Done done = rt->block_on([](std::shared_ptr<HandPeers> p, std::vector<HandedJob> jobs,
                                bool singly) -> asio::awaitable<Done> {
      const auto bound = std::chrono::milliseconds(20);
      if (singly) co_return co_await hand::singly(p, "lead-1", "a", std::move(jobs), kTerm, bound);
      co_return co_await hand::batch(p, "lead-1", "a", std::move(jobs), kTerm, bound);
    }(peers, jobs, one_at_a_time));
    auto* mesh = std::get_if<Done::Mesh>(&done.v);
    ASSERT_TRUE(mesh);
    auto* came = std::get_if<roles::Came::Hand>(&mesh->came.v);
    ASSERT_TRUE(came);
    EXPECT_EQ(came->lead, "lead-1");
    EXPECT_EQ(came->term, kTerm);
    ASSERT_FALSE(came->outcome);
    EXPECT_EQ(came->outcome.error(), mesh::PeerError(mesh::PeerError::Unreachable{}));
    // One at a time, the first job failed and the second was not sent.
    EXPECT_EQ(came->jobs.size(), one_at_a_time ? 1u : 2u);
    EXPECT_EQ(came->jobs.front().j, 7);
  }
  EXPECT_EQ(peers->calls().size(), 2u);
  rt->shutdown();
}

}  // namespace hand_test
}  // namespace orvel_engine::worker
