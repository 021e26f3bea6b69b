#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/mesh/standing_testing.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/sync/sync.hpp"

namespace orvel_engine::worker {
namespace leave_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_core::Result;
using roles::LeadState;
using standing_testing::peer;
using standing_testing::Rig;

using Claims = Result<std::vector<mesh::Claim>, Fault>;

// What a leave request's reply holds: nothing yet, or the release claims.
std::optional<Claims> answer(task::OneshotReceiver<Claims>& rx) {
  auto got = rx.try_take();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// A server in a mesh that leads its account under term 5.
struct LeadingRig : Rig {
  LeadingRig() {
    if (!d.rig.worker) return;
    peers->set({peer("s2", 0ns)});
    m().in_mesh = true;
    side(LeadState::Unknown{});
    mesh().take(account, 5, true);
  }
  // A sync pass of the account that never ends on its own.
  void pass_running() {
    auto never = [](std::string account) -> asio::awaitable<Done> {
      co_return Done(Done::Repair{std::move(account), 0, orvel_core::Err(Fault(Fault::Closed{}))});
    };
    w().sync().runs().sync_tasks.insert_or_assign(account, w().jobs.spawn(idle.get_executor(), never(account)));
  }
  asio::io_context idle;
};

// Outside a mesh a leave is answered at once with nothing released, and no
// lead changes.
TEST(Leave, OutsideAMeshNothingIsReleased) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Leading{2});
  auto [tx, rx] = task::oneshot<Claims>();
  r.mesh().leave(std::move(tx));
  auto got = answer(rx);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());
  EXPECT_FALSE(r.m().leaving);
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{2}));
}

// A lead is released at this server's change-log head: its claim says so,
// the request is answered with it, and a second request after the release
// gets the same claims at once.
TEST(Leave, ALeadIsReleasedAtTheHead) {
  LeadingRig r;
  ASSERT_TRUE(r.d.rig.worker);
  ASSERT_EQ(r.side().lead, LeadState(LeadState::Leading{5}));
  const std::uint64_t head = r.mesh().feed_head(r.account);
  auto [tx, rx] = task::oneshot<Claims>();
  r.mesh().leave(std::move(tx));
  ASSERT_TRUE(r.m().leaving && r.m().leaving->finished);
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Released{5, head}));
  EXPECT_FALSE(r.mesh().fetches(r.account));
  auto got = answer(rx);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ((*got)->size(), 1u);
  const mesh::Claim& released = (*got)->front();
  EXPECT_EQ(released.account, r.account);
  EXPECT_EQ(released.server, "me");
  EXPECT_EQ(released.role, orvel_api::mesh::Role::Lead);
  EXPECT_TRUE(released.release);
  EXPECT_EQ(released.final_seq, std::optional<std::uint64_t>(head));

  auto [again_tx, again_rx] = task::oneshot<Claims>();
  r.mesh().leave(std::move(again_tx));
  auto again = answer(again_rx);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **got);
}

// A sync pass of a led account gets 3 s to end before the release; a leave
// at quit does not wait, and aborts the pass.
TEST(Leave, ARunningPassIsWaitedForUnlessTheEngineQuits) {
  {
    SCOPED_TRACE("a leave waits");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.pass_running();
    auto [tx, rx] = task::oneshot<Claims>();
    r.mesh().leave(std::move(tx));
    ASSERT_TRUE(r.m().leaving);
    EXPECT_FALSE(r.m().leaving->finished);
    EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{5}));
    EXPECT_FALSE(answer(rx));
    // 3 s later the pass is ended and the lead released.
    r.m().leaving->began -= 3s;
    r.mesh().end_leaving();
    EXPECT_TRUE(r.m().leaving->finished);
    EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
    EXPECT_TRUE(std::holds_alternative<LeadState::Released>(r.side().lead.v));
    EXPECT_TRUE(answer(rx));
    r.w().jobs.abort_all();
  }
  {
    SCOPED_TRACE("the engine quits");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.pass_running();
    r.mesh().leave_now();
    ASSERT_TRUE(r.m().leaving);
    EXPECT_TRUE(r.m().leaving->finished);
    EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
    EXPECT_TRUE(std::holds_alternative<LeadState::Released>(r.side().lead.v));
    r.w().jobs.abort_all();
  }
}

// Before a sleep the leads are released; the computer may go once that is
// done and the service, if it watches the sleeps, has told the peers, and
// in any case 2.5 s after the notice. Waking decides everything afresh.
TEST(Leave, SleepGoesOnceTheLeadsAreReleased) {
  {
    SCOPED_TRACE("nobody watches the sleeps");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.mesh().power_notice(true);
    EXPECT_TRUE(r.m().leaving && r.m().leaving->finished);
    EXPECT_FALSE(r.m().sleep_notice);
  }
  {
    SCOPED_TRACE("the service watches the sleeps");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    auto watching = r.w().mesh().link().told()->sleeps().subscribe();
    r.mesh().power_notice(true);
    EXPECT_TRUE(r.m().leaving && r.m().leaving->finished);
    EXPECT_TRUE(r.m().sleep_notice);
    r.mesh().mesh_look();
    EXPECT_TRUE(r.m().sleep_notice);
    r.mesh().mesh_turn(mesh::Ask(mesh::Ask::MaySleep{}));
    EXPECT_FALSE(r.m().sleep_notice);
  }
  {
    SCOPED_TRACE("the service never answers");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    auto watching = r.w().mesh().link().told()->sleeps().subscribe();
    r.mesh().power_notice(true);
    ASSERT_TRUE(r.m().sleep_notice);
    *r.m().sleep_notice -= 2501ms;
    r.mesh().mesh_look();
    EXPECT_FALSE(r.m().sleep_notice);
    // Awake again: the released lead is decided afresh.
    r.mesh().power_notice(false);
    EXPECT_FALSE(r.m().leaving);
    EXPECT_FALSE(std::holds_alternative<LeadState::Released>(r.side().lead.v));
  }
}

// A led account whose pass is not running gives its pending sync request to
// the side at the leave, to be answered when this server leads it again; a
// running pass keeps its request for its moment to end. Either way the
// account's new state is announced.
TEST(Leave, APendingRequestWaitsForTheNextLead) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "pass running" : "no pass running");
    LeadingRig r;
    ASSERT_TRUE(r.d.rig.worker);
    if (running) r.pass_running();
    Watch& watch = r.w().sync().runs().watches.at(r.account);
    watch.asked = 77;
    while (r.d.rig.notices->try_recv()) {
    }
    r.mesh().leave(std::nullopt);
    ASSERT_TRUE(r.m().leaving);
    EXPECT_EQ(r.m().leaving->finished, !running);
    EXPECT_EQ(watch.asked, running ? std::optional<std::uint64_t>(77) : std::nullopt);
    EXPECT_EQ(r.side().asked, running ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{77});
    std::size_t announced = 0;
    while (auto n = r.d.rig.notices->try_recv())
      if (const auto* a = std::get_if<orvel_api::answer::Notice::Account>(&n->v); a && a->account == r.account)
        ++announced;
    EXPECT_GE(announced, 1u);
    r.w().jobs.abort_all();
  }
}

// On waking, a pass that failed for want of a network is due again at once
// only when the network is known to be there.
TEST(Leave, WakingRetriesAnOfflineFailureOnlyWhenOnline) {
  using orvel_api::accounts::NetworkPath;
  using orvel_api::accounts::SyncState;
  struct Case {
    NetworkPath path;
    bool due;
  };
  const std::vector<Case> cases{
      {NetworkPath::Unmetered, true},
      {NetworkPath::Metered, true},
      {NetworkPath::Offline, false},
      {NetworkPath::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.path));
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.w().connectivity.assume(c.path);
    Watch& watch = r.w().sync().runs().watches.at(r.account);
    watch.state = SyncState::Retry{Fault(Fault::Offline{}), {}};
    watch.attempts = 3;
    const auto later = std::chrono::steady_clock::now() + 1h;
    watch.next_sync = later;
    r.mesh().power_notice(false);
    EXPECT_EQ(watch.next_sync < later, c.due);
    EXPECT_EQ(watch.attempts, c.due ? 0 : 3);
    r.w().jobs.abort_all();
  }
}

}  // namespace leave_test
}  // namespace orvel_engine::worker
