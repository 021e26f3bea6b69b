#include "orvel_engine/worker/mesh/probes.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/gmail_testing.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/demo_testing.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker {
namespace probes_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_core::Err;
using orvel_core::Result;
using roles::LeadState;

// A peer that answers every change request as the test says, or never.
class ProbedPeers : public testing::NoPeers {
 public:
  using Call = std::tuple<std::string, std::string, std::uint64_t, std::optional<std::string>, std::chrono::nanoseconds>;
  mesh::Remote<orvel_store::repl::Page> changes(std::string server, std::string account, std::uint64_t after,
                                               std::optional<std::string> seed,
                                               std::chrono::nanoseconds wait) override {
    Result<orvel_store::repl::Page, mesh::PeerError> answer = orvel_store::repl::Page{};
    {
      std::lock_guard lock(m_);
      calls_.emplace_back(server, account, after, seed, wait);
      if (refusal) answer = Err(*refusal);
    }
    if (hang) co_await task::sleep(std::chrono::hours(1));
    co_return answer;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::optional<mesh::PeerError> refusal;  // else an empty page
  bool hang = false;

 private:
  std::mutex m_;
  std::vector<Call> calls_;
};

template <class T>
const T* came_as(const Done& done) {
  const auto* mesh = std::get_if<Done::Mesh>(&done.v);
  return mesh ? std::get_if<T>(&mesh->came.v) : nullptr;
}

// ---- the peer probe ----

// The probe asks past every position without waiting; only a not-lead
// answer that names a lead brings one back. A peer that does not answer
// within the bound names none.
TEST(PeerProbe, BringsBackTheLeadAPeerNames) {
  struct Case {
    const char* name;
    std::optional<mesh::PeerError> refusal;
    bool hang;
    std::optional<std::string> lead;
    std::uint64_t term;
  };
  const std::vector<Case> cases{
      {"the peer leads: a page", std::nullopt, false, std::nullopt, 0},
      {"names a lead", mesh::PeerError::NotLead{"me", 9}, false, "me", 9},
      {"names none", mesh::PeerError::NotLead{"", 4}, false, std::nullopt, 0},
      {"refused", mesh::PeerError::Refused{}, false, std::nullopt, 0},
      {"hangs", std::nullopt, true, std::nullopt, 0},
  };
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peers = std::make_shared<ProbedPeers>();
    peers->refusal = c.refusal;
    peers->hang = c.hang;
    Done done = rt->block_on([](std::shared_ptr<ProbedPeers> p) -> asio::awaitable<Done> {
      co_return co_await probes::probe(p, "peer-2", "acct", std::chrono::milliseconds(20));
    }(peers));
    const auto* probe = came_as<roles::Came::Probe>(done);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->account, "acct");
    EXPECT_EQ(probe->lead, c.lead);
    EXPECT_EQ(probe->term, c.term);
    const auto calls = peers->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], ProbedPeers::Call("peer-2", "acct", 9'223'372'036'854'775'807u, std::nullopt, 0ns));
  }
  rt->shutdown();
}

api::Options with_peers(std::shared_ptr<mesh::Peers> peers) {
  api::Options o;
  o.peers = std::move(peers);
  return o;
}

// A demonstration account watched on this computer, in the mesh with
// `peers`.
struct ProbeRig {
  ProbeRig() : d(with_peers(peers)) {
    if (!d.rt || !d.rig.worker) return;
    auto all = testing::pull_first_demo_account(w(), *d.rt, 20261202);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return;
    account = all.front();
    w().accounts().track(account);
    roles().ticked = true;
  }
  Worker& w() { return d.w(); }
  roles::Mesh& roles() { return w().mesh().link().roles; }
  template <class F>
  auto owner(F f) {
    return d.rt->block_on([](F f) -> asio::awaitable<decltype(f())> { co_return f(); }(std::move(f)));
  }
  void reach_came(std::uint64_t ticket, bool reached) {
    owner([&] { w().mesh().reach_came(roles::Came::Reach{account, ticket, reached}); });
  }

  std::shared_ptr<ProbedPeers> peers = std::make_shared<ProbedPeers>();
  testing::DrivenWorker d;
  std::string account;
};

// Each (server, account) pair is probed once per wake; its answer goes to
// the term logic.
TEST(PeerProbe, EachPairOncePerWake) {
  ProbeRig r;
  ASSERT_FALSE(r.account.empty());
  r.peers->refusal = mesh::PeerError::NotLead{"me", 9};
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().start_probe("peer-2", r.account); }));
  EXPECT_FALSE(r.owner([&] { return r.w().mesh().start_probe("peer-2", r.account); }));
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().start_probe("peer-3", r.account); }));
  EXPECT_EQ(r.roles().probed, (std::set<std::pair<std::string, std::string>>{{"peer-2", r.account},
                                                                              {"peer-3", r.account}}));
  r.d.run_jobs();
  EXPECT_EQ(r.peers->calls().size(), 2u);
}

// ---- the reachability probe ----

// Only the result of the probe last started counts: it puts the account
// into the reachable set and makes the roles due. A result for a record
// that a full wake dropped changes nothing.
TEST(ReachProbe, OnlyTheCurrentTicketCounts) {
  ProbeRig r;
  ASSERT_FALSE(r.account.empty());
  r.reach_came(1, true);
  EXPECT_FALSE(r.roles().reachable.contains(r.account));
  EXPECT_FALSE(r.roles().reach.contains(r.account));

  r.roles().reach[r.account] = roles::Reach{std::nullopt, 5, 2, true};
  r.reach_came(4, true);
  EXPECT_FALSE(r.roles().reachable.contains(r.account));
  EXPECT_TRUE(r.roles().reach.at(r.account).in_flight);

  r.roles().due = std::chrono::steady_clock::now() + 1h;
  const auto before = std::chrono::steady_clock::now();
  r.reach_came(5, true);
  EXPECT_TRUE(r.roles().reachable.contains(r.account));
  const auto& reach = r.roles().reach.at(r.account);
  EXPECT_FALSE(reach.in_flight);
  EXPECT_EQ(reach.fails, 0u);
  EXPECT_FALSE(reach.next_try);
  EXPECT_GE(r.roles().due, before);
  EXPECT_LE(r.roles().due, std::chrono::steady_clock::now());
}

// Failed probes wait 10, 20, 40, 80, 160 s and from the sixth failure on
// 300 s; the count saturates.
TEST(ReachProbe, FailuresBackOff) {
  ProbeRig r;
  ASSERT_FALSE(r.account.empty());
  for (const auto& [fails, wait] : std::vector<std::pair<std::uint32_t, std::chrono::seconds>>{
           {1, 10s}, {2, 20s}, {3, 40s}, {4, 80s}, {5, 160s}, {6, 300s}, {7, 300s}, {40, 300s}}) {
    SCOPED_TRACE(fails);
    r.roles().reach[r.account] = roles::Reach{std::nullopt, 7, fails - 1, true};
    const auto before = std::chrono::steady_clock::now();
    r.reach_came(7, false);
    const auto& reach = r.roles().reach.at(r.account);
    EXPECT_EQ(reach.fails, fails);
    EXPECT_FALSE(reach.in_flight);
    ASSERT_TRUE(reach.next_try);
    EXPECT_GE(*reach.next_try, before + wait);
    EXPECT_LE(*reach.next_try, std::chrono::steady_clock::now() + wait);
  }
  r.roles().reach[r.account] = roles::Reach{std::nullopt, 7, 4'294'967'295u, true};
  r.reach_came(7, false);
  EXPECT_EQ(r.roles().reach.at(r.account).fails, 4'294'967'295u);
  EXPECT_FALSE(r.roles().reachable.contains(r.account));
}

// A probe starts with a new ticket unless one is in flight or its back-off
// has not passed; a demonstration account has no provider to reach, so its
// probe fails.
TEST(ReachProbe, StartsWithANewTicketOnlyWhenDue) {
  ProbeRig r;
  ASSERT_FALSE(r.account.empty());
  r.roles().tickets = 11;
  ASSERT_TRUE(r.owner([&] { return r.w().mesh().start_reach(r.account); }));
  EXPECT_EQ(r.roles().reach.at(r.account).ticket, 12u);
  EXPECT_TRUE(r.roles().reach.at(r.account).in_flight);
  EXPECT_FALSE(r.owner([&] { return r.w().mesh().start_reach(r.account); }));
  r.d.run_jobs();
  const auto& reach = r.roles().reach.at(r.account);
  EXPECT_FALSE(reach.in_flight);
  EXPECT_EQ(reach.fails, 1u);
  EXPECT_FALSE(r.roles().reachable.contains(r.account));
  EXPECT_FALSE(r.owner([&] { return r.w().mesh().start_reach(r.account); }));
  r.roles().reach.at(r.account).next_try = std::chrono::steady_clock::now() - 1ms;
  EXPECT_TRUE(r.owner([&] { return r.w().mesh().start_reach(r.account); }));
  EXPECT_EQ(r.roles().reach.at(r.account).ticket, 13u);
  r.d.run_jobs();
}

// An HTTP client that never answers.
class SilentHttp : public source_gmail::testing::ScriptedHttp {
 public:
  boost::asio::awaitable<Outcome> send(source_gmail::http::HttpRequest) override {
    co_await task::sleep(std::chrono::hours(1));
    co_return Outcome(Err(source_gmail::http::TransportFailure{source_gmail::http::TransportFailure::Kind::Other,
                                                                  false, "silent"}));
  }
};

// A Gmail account is reached when its profile request succeeds; a refusal,
// or no answer within the bound, is a failure.
class GmailReach : public source_gmail::testing::GmailFixture {
 protected:
  bool reach(std::chrono::steady_clock::duration bound = probes::kReachBound) {
    Done done = run([](Remote remote, std::chrono::steady_clock::duration bound) -> asio::awaitable<Done> {
      co_return co_await probes::drive_reach(std::move(remote), {}, "acct7", 21, bound);
    }(testing::gmail_remote(api_), bound));
    const auto* came = came_as<roles::Came::Reach>(done);
    EXPECT_TRUE(came);
    if (!came) return false;
    EXPECT_EQ(came->account, "acct7");
    EXPECT_EQ(came->ticket, 21u);
    return came->reached;
  }
};

TEST_F(GmailReach, TheProfileAnswers) {
  http_->answer(200, testing::gmail_profile("me@example.com"));
  EXPECT_TRUE(reach());
  ASSERT_EQ(http_->sent().size(), 1u);
  EXPECT_NE(sent_url(0).find("/profile"), std::string::npos) << sent_url(0);
}

TEST_F(GmailReach, ARefusalOrSilenceFails) {
  http_->answer(403, R"({"error":{"code":403,"message":"no","errors":[{"reason":"forbidden"}]}})");
  EXPECT_FALSE(reach());
  http_ = std::make_shared<SilentHttp>();
  SetUp();
  EXPECT_FALSE(reach(std::chrono::milliseconds(50)));
}

}  // namespace probes_test
}  // namespace orvel_engine::worker
