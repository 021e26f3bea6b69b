#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvel_engine/worker/mesh/standing_testing.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_mail/compose.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/sending/submissions.hpp"

namespace orvel_engine::worker {
namespace wake_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel_api::accounts::SyncState;
using roles::LeadState;
using standing_testing::logged;
using standing_testing::peer;
using standing_testing::Rig;

// Waking decides every mailbox afresh: whatever this server led or let go
// is given up until the roles take it again, a followed lead stays with its
// next page request due at once, and every claim is told again. A leave in
// progress is over. A full wake also forgets what was reached.
TEST(Awoke, EveryMailboxIsDecidedAfresh) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "network change");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t wall = orvel_core::time::now_ms();
    r.side(LeadState::Leading{3});
    r.side().caught_up = true;
    r.side().told = std::make_pair(mesh::Claim{}, now);
    for (const auto& [account, lead] : std::vector<std::pair<std::string, LeadState>>{
             {"released", LeadState::Released{2, 9}},
             {"followed", LeadState::Known{"s2", 4}},
             {"open", LeadState::Unknown{}}}) {
      auto side = roles::Side::make(lead, now, wall);
      side.next_ask = now + 1h;
      side.fails = 3;
      r.m().sides.insert_or_assign(account, std::move(side));
    }
    r.m().leaving = roles::Leaving{now - 5s, false};
    r.m().reachable.insert(r.account);
    r.m().read_to_end.insert(r.account);
    r.m().reach.insert_or_assign(r.account, roles::Reach{});
    r.m().probed.insert({"s2", r.account});
    r.m().rejoined = true;
    r.m().due = now + 1h;
    r.mesh().awoke(full);
    EXPECT_FALSE(r.m().leaving);
    EXPECT_FALSE(r.m().rejoined);
    EXPECT_GE(r.m().settle_from, now);
    EXPECT_LE(r.m().due, std::chrono::steady_clock::now());
    EXPECT_TRUE(r.m().probed.empty());
    EXPECT_EQ(r.m().reachable.empty(), full);
    EXPECT_EQ(r.m().read_to_end.empty(), full);
    EXPECT_EQ(r.m().reach.empty(), full);
    EXPECT_EQ(r.side().lead, LeadState(LeadState::Unknown{}));
    EXPECT_FALSE(r.side().caught_up);
    EXPECT_FALSE(r.side().told);
    EXPECT_EQ(r.m().sides.at("released").lead, LeadState(LeadState::Unknown{}));
    EXPECT_EQ(r.m().sides.at("open").lead, LeadState(LeadState::Unknown{}));
    const roles::Side& followed = r.m().sides.at("followed");
    EXPECT_EQ(followed.lead, LeadState(LeadState::Known{"s2", 4}));
    EXPECT_LE(followed.next_ask, std::chrono::steady_clock::now());
    EXPECT_EQ(followed.fails, 0u);
    EXPECT_FALSE(r.mesh().fetches(r.account));
  }
}

// A full wake gives back what followers handed here; a network change keeps it.
TEST(Awoke, AFullWakeGivesTheHandedJobsBack) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "network change");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.side(LeadState::Leading{3});
    r.m().handed_from = {{r.account, "s2"}, {r.account, "s3"}, {"other", "s2"}};
    r.mesh().awoke(full);
    using Pairs = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.m().handed_from,
              (full ? Pairs{{"other", "s2"}} : Pairs{{r.account, "s2"}, {r.account, "s3"}, {"other", "s2"}}));
  }
}

// Stopping to fetch ends the account's sync pass; a record whose pass was
// not running gives its pending request to the side, to be answered when
// this server leads; one whose pass was running keeps its request and state.
TEST(StopFetching, ThePendingRequestWaitsForTheLead) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "pass running" : "no pass running");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.side(LeadState::Unknown{});
    asio::io_context idle;
    if (running) {
      auto never = [](std::string account) -> asio::awaitable<Done> {
        co_return Done(Done::Repair{std::move(account), 0, orvel_core::Err(Fault(Fault::Closed{}))});
      };
      r.w().sync().runs().sync_tasks.insert_or_assign(r.account, r.w().jobs.spawn(idle.get_executor(), never(r.account)));
    }
    Watch& w = r.w().sync().runs().watches.at(r.account);
    w.asked = 77;
    w.state = SyncState::Syncing{2};
    r.mesh().stop_fetching(r.account);
    EXPECT_FALSE(r.w().sync().runs().sync_tasks.contains(r.account));
    EXPECT_EQ(w.asked, running ? std::optional<std::uint64_t>(77) : std::nullopt);
    EXPECT_EQ(w.state, running ? SyncState(SyncState::Syncing{2}) : SyncState(SyncState::Idle{}));
    EXPECT_EQ(r.side().asked, running ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{77});
    r.w().jobs.abort_all();
  }
}

// A restored profile: the held and scheduled sends that fell due become
// unconfirmed (neither sent nor withdrawn), later ones stay; every lead
// held here is given up. Only the first call of a run acts.
TEST(IsRestored, TheDueSendsWaitAndTheLeadsGo) {
  Rig r("restored-a");
  ASSERT_TRUE(r.d.rig.worker);
  const std::int64_t now_ms = orvel_core::time::now_ms();
  const auto hold = [&](std::int64_t due) {
    auto d = orvel_mail::make_draft(r.account, {r.account + "@gmail.com"}, orvel_mail::Mode::New, std::nullopt);
    EXPECT_TRUE(d);
    if (!d) return std::int64_t{0};
    d->fields.to = {"ann@x.example"};
    EXPECT_TRUE(r.w().store.outbox().save_new_draft(*d));
    auto o = r.w().store.outbox().hold_submission(
        *d, orvel_store::submissions::Hold{.due_ms = due,
                                           .mid = "<" + d->id + "@gmail.com>",
                                           .raw = {},
                                           .envelope = R"(["ann@x.example"])",
                                           .sender = r.account + "@gmail.com",
                                           .name = "Me"});
    EXPECT_TRUE(o) << o.error().message();
    return o ? o->id : std::int64_t{0};
  };
  const std::int64_t due = hold(now_ms - 1'000);
  const std::int64_t later = hold(now_ms + 3'600'000);
  const auto state = [&](std::int64_t id) {
    auto o = r.w().store.outbox().outgoing(id);
    EXPECT_TRUE(o);
    return o ? o->state : std::string();
  };
  r.side(LeadState::Leading{4});
  r.m().handed_from = {{r.account, "s2"}};
  const std::size_t lines = logged("mesh", "this profile is older than the others know it");
  r.mesh().is_restored();
  EXPECT_TRUE(r.m().restored);
  EXPECT_EQ(logged("mesh", "this profile is older than the others know it"), lines + 1);
  EXPECT_EQ(state(due), "unconfirmed");
  EXPECT_EQ(state(later), "held");
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Unknown{}));
  EXPECT_TRUE(r.m().handed_from.empty());
  // The second call does nothing.
  r.side(LeadState::Leading{5});
  const std::int64_t another = hold(now_ms - 1'000);
  r.mesh().is_restored();
  EXPECT_EQ(state(another), "held");
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{5}));
  EXPECT_EQ(logged("mesh", "this profile is older than the others know it"), lines + 1);
  r.w().jobs.abort_all();
}

// Followers that handed jobs here keep them while heard within 90 s; those
// quiet for longer get them back.
TEST(ReturnStale, TheJobsOfQuietFollowersGoBack) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Leading{3});
  r.m().handed_from = {{r.account, "s2"}, {r.account, "s3"}, {r.account, "gone"}};
  r.mesh().return_stale({peer("s2", 89s), peer("s3", 90s)}, {});
  using Pairs = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.m().handed_from, (Pairs{{r.account, "s2"}}));
  // With the roster's own view: s2 is in it, heard just now.
  r.peers->set({peer("me", 0s), peer("s2", 1s)});
  r.mesh().return_stale_now();
  EXPECT_EQ(r.m().handed_from, (Pairs{{r.account, "s2"}}));
  r.peers->set({peer("me", 0s)});
  r.mesh().return_stale_now();
  EXPECT_TRUE(r.m().handed_from.empty());
}

}  // namespace wake_test
}  // namespace orvel_engine::worker
