// The roles tick as the rest of the engine sees it: the wait for other
// servers at start-up, falling back to fetching alone, the hold of timed
// work while the mesh settles, and the hold of reads ahead while this
// server leads with nobody reachable. The peers are scripted; the role
// state's marks are moved back in time instead of waiting.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/deadlines.hpp"
#include "orvel_engine/worker/drafts/relay.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/upkeep/scrub.hpp"
#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_engine/worker/mesh/standing_testing.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace roles_tick_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel_api::accounts::NetworkPath;
using roles::LeadState;

using standing_testing::ScriptedPeers;
using standing_testing::with_peers;

mesh::PeerSeen other(const std::string& id, bool reachable) {
  mesh::PeerSeen p;
  p.id = id;
  p.reachable = reachable;
  p.quiet = 0ns;
  return p;
}

// A worker in a mesh with one watched Gmail account signed in here.
struct Rig {
  Rig() : d(with_peers(peers)) {
    if (!d.rig.worker) return;
    EXPECT_TRUE(w().store.schema_steps().init_credentials());
    EXPECT_TRUE(w().store.schema_steps().init_google());
    EXPECT_TRUE(w().store.schema_steps().init_mesh_store());
    EXPECT_TRUE(w().store.schema_steps().init_outbox());
    EXPECT_TRUE(d.rig.sql(
        "INSERT INTO accounts VALUES('a','A','google','Me','me@gmail.com',0,'labels',1);"
        "INSERT INTO google_accounts(a,config_path,credential) VALUES('a','c','k');"));
    w().accounts().track(account);
    EXPECT_TRUE(w().sync().runs().watches.contains(account));
  }
  Worker& w() { return d.w(); }
  roles::Mesh& m() { return w().mesh().link().roles; }
  void lead_record(const std::string& server, std::int64_t term) {
    EXPECT_TRUE(w().store.connection().execute("INSERT OR REPLACE INTO mesh_account VALUES(?1,?2,?3)", account,
                                               server, term));
  }
  void side(LeadState lead) {
    m().sides.insert_or_assign(account, roles::Side::make(std::move(lead), std::chrono::steady_clock::now(),
                                                          orvel_core::time::now_ms()));
  }
  // The role state as made `ago` before now.
  void started(std::chrono::seconds ago) {
    const auto at = std::chrono::steady_clock::now() - ago;
    m().started = at;
    m().settle_from = at;
    m().clock_mark = roles::ClockMark{at, orvel_core::time::now_ms() - std::chrono::milliseconds(ago).count()};
  }
  // A repair and a read ahead of the account, as tasks that never run.
  void background_work() {
    auto never = [](std::string account) -> asio::awaitable<Done> {
      co_return Done(Done::Repair{std::move(account), 0, orvel_core::Err(Fault(Fault::Closed{}))});
    };
    auto handle = w().jobs.spawn(idle.get_executor(), never(account));
    w().upkeep().repairs().insert_or_assign(account, std::make_pair(++task, std::move(handle)));
    w().read->repairing.lock()->insert(account);
    w().bodies().fetches().warm_tasks.insert_or_assign(
        account, std::make_pair(++task, w().jobs.spawn(idle.get_executor(), never(account))));
  }
  bool repairing() { return w().upkeep().repairs().contains(account); }
  bool reading_ahead() { return w().bodies().fetches().warm_tasks.contains(account); }

  std::shared_ptr<ScriptedPeers> peers = std::make_shared<ScriptedPeers>();
  testing::DrivenWorker d;
  boost::asio::io_context idle;
  std::uint64_t task = 0;
  std::string account = "a";
};

// At start-up with no other server online: a server with lead records waits
// 15 s before it acts alone (it fetches nothing meanwhile); one without
// falls back to alone on its first tick. After the wait it falls back too,
// and the sync requests that waited are started or answered.
TEST(RolesTick, TheStartUpWaitForOtherServers) {
  struct Case {
    const char* name;
    bool lead_record;
    std::chrono::seconds since_start;
    bool waits;
  };
  for (const auto& c : std::vector<Case>{
           {"lead record, just started", true, 0s, true},
           {"lead record, 14 s after start", true, 14s, true},
           {"lead record, 15 s after start", true, 15s, false},
           {"no lead record, just started", false, 0s, false},
       }) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    if (c.lead_record) r.lead_record("old-server", 4);
    r.started(c.since_start);
    r.w().mesh().roles_tick();
    EXPECT_EQ(r.m().awaiting_peers, c.waits);
    EXPECT_FALSE(r.m().in_mesh);
    if (c.waits) {
      EXPECT_FALSE(r.m().ticked);
      EXPECT_EQ(r.m().due, r.m().started + 15s);
      EXPECT_EQ(r.w().mesh().roles_due(), r.m().started + 15s);
      EXPECT_FALSE(r.w().mesh().fetches(r.account));
      EXPECT_TRUE(r.w().triage().later_held());
      EXPECT_TRUE(relay::sends_wait(r.m(), std::chrono::steady_clock::now()));
    } else {
      EXPECT_TRUE(r.m().ticked);
      EXPECT_FALSE(r.m().side(r.account));
      EXPECT_TRUE(r.w().mesh().fetches(r.account));
      EXPECT_FALSE(r.w().mesh().roles_due());
      EXPECT_FALSE(r.w().triage().later_held());
    }
  }

  // The wait ends: the account is fetched here, and a request that waited
  // on its side is passed on to a sync of it.
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.lead_record("old-server", 4);
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().awaiting_peers);
  r.side(LeadState::Unknown{});
  r.m().sides.at(r.account).asked.push_back(77);
  r.started(16s);
  r.w().mesh().roles_tick();
  EXPECT_FALSE(r.m().awaiting_peers);
  EXPECT_TRUE(r.m().ticked);
  EXPECT_FALSE(r.m().side(r.account));
  EXPECT_TRUE(r.w().mesh().fetches(r.account));
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account) || r.d.answers(77).size() == 1);
}

// An account without a sign-in here keeps a side when alone: nothing
// fetches it here.
TEST(RolesTick, AloneACopyWithoutASignInIsNotFetched) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  ASSERT_TRUE(r.d.rig.sql("INSERT INTO accounts VALUES('copy','C','google','Me','c@gmail.com',0,'labels',1);"));
  r.w().accounts().track("copy");
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().side("copy"));
  EXPECT_EQ(r.m().side("copy")->lead, LeadState(LeadState::Unknown{}));
  EXPECT_FALSE(r.w().mesh().fetches("copy"));
  EXPECT_TRUE(r.w().mesh().fetches(r.account));
}

// Timed work and held sends wait while start-up waits for other servers,
// and for 15 s after they are seen again soon after a join request; then
// they run. Without a join request the servers' return holds nothing.
TEST(RolesTick, TimedWorkWaitsWhileTheMeshSettles) {
  for (const bool joining : {true, false}) {
    SCOPED_TRACE(joining ? "a join request 30 s ago" : "no join request");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.started(60s);
    r.w().mesh().roles_tick();  // alone
    ASSERT_FALSE(r.m().in_mesh);
    EXPECT_FALSE(r.w().triage().later_held());
    if (joining) r.m().joining = std::chrono::steady_clock::now() - 30s;
    r.peers->set({other("s2", true)});
    EXPECT_TRUE(r.w().mesh().roles_due());
    r.w().mesh().roles_tick();
    ASSERT_TRUE(r.m().in_mesh);
    ASSERT_TRUE(r.m().side(r.account));
    EXPECT_EQ(r.m().side(r.account)->lead, LeadState(LeadState::Unknown{}));
    EXPECT_EQ(r.m().rejoined, joining);
    EXPECT_EQ(r.w().triage().later_held(), joining);
    EXPECT_EQ(relay::sends_wait(r.m(), std::chrono::steady_clock::now()), joining);
    if (joining) {
      // The later tick does nothing, and the owner arms no later deadline
      // for the snooze that ends in a minute.
      r.w().settings.background = true;
      ASSERT_TRUE(r.w().store.connection().execute(
          "INSERT INTO snoozes(a,conversation,until_ms,at_ms,label) VALUES('a','c1',?1,0,'x')",
          orvel_core::time::now_ms() + 60'000));
      auto counted = r.w().triage().later_tick();
      ASSERT_TRUE(counted);
      EXPECT_EQ(*counted, 0u);
      EXPECT_FALSE(deadlines::later(r.w(), std::chrono::steady_clock::now(), orvel_core::time::now_ms()));
      // 15 s after the servers were seen the work runs.
      r.m().settle_from -= 15s;
      EXPECT_FALSE(r.w().triage().later_held());
      EXPECT_FALSE(relay::sends_wait(r.m(), std::chrono::steady_clock::now()));
      EXPECT_TRUE(deadlines::later(r.w(), std::chrono::steady_clock::now(), orvel_core::time::now_ms()));
    }
  }

  // A join request older than 120 s is no rejoin.
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.started(300s);
  r.w().mesh().roles_tick();
  r.m().joining = std::chrono::steady_clock::now() - 120s;
  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  EXPECT_FALSE(r.m().rejoined);
  EXPECT_FALSE(r.w().triage().later_held());
}

// The first roster with other servers decides every account afresh; the
// next tick comes after a second while a side is undecided. Back alone,
// the account is fetched here again.
TEST(RolesTick, EnteringAndLeavingTheMesh) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.started(60s);
  r.side(LeadState::Leading{3});
  r.peers->set({other("s2", true)});
  const auto before = std::chrono::steady_clock::now();
  r.w().mesh().roles_tick();
  EXPECT_TRUE(r.m().in_mesh);
  EXPECT_TRUE(r.m().ticked);
  EXPECT_EQ(r.m().me, "me");
  ASSERT_TRUE(r.m().side(r.account));
  EXPECT_EQ(r.m().side(r.account)->lead, LeadState(LeadState::Unknown{}));
  EXPECT_FALSE(r.w().mesh().fetches(r.account));
  EXPECT_GE(r.m().due, before + 1s);
  EXPECT_LE(r.m().due, std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(r.w().mesh().roles_due(), r.m().due);

  // A newly watched account without a side makes the tick due at once.
  ASSERT_TRUE(r.d.rig.sql("INSERT INTO accounts VALUES('b','B','google','Me','b@gmail.com',0,'labels',1);"));
  r.w().accounts().track("b");
  const auto due = r.w().mesh().roles_due();
  EXPECT_TRUE(due && *due <= std::chrono::steady_clock::now());
  r.w().mesh().roles_tick();
  EXPECT_TRUE(r.m().side("b"));

  r.peers->set({});
  r.w().mesh().roles_tick();
  EXPECT_FALSE(r.m().in_mesh);
  EXPECT_FALSE(r.m().side(r.account));
  EXPECT_TRUE(r.w().mesh().fetches(r.account));
}

// A sleep seen by the tick (the wall clock ran ahead of the monotonic one)
// decides every mailbox afresh: a lead held here is given up for now.
TEST(RolesTick, ASleepGivesUpTheLeadsUntilTheRolesDecide) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  r.side(LeadState::Leading{2});
  r.m().reachable.insert(r.account);
  r.m().rejoined = true;
  r.background_work();
  const auto now = std::chrono::steady_clock::now();
  r.m().clock_mark = roles::ClockMark{now, orvel_core::time::now_ms() - 11'000};
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().side(r.account)->lead, LeadState(LeadState::Unknown{}));
  EXPECT_FALSE(r.m().rejoined);
  EXPECT_GE(r.m().settle_from, now);
  EXPECT_FALSE(r.m().reachable.contains(r.account));
  EXPECT_FALSE(r.repairing());
  EXPECT_FALSE(r.reading_ahead());
  r.w().jobs.abort_all();
}

// Leading while no other server is reachable holds the reads ahead after
// 300 s: the speculative reads and repairs of every account are cancelled
// once, warming and image prefetch skip while peers are present; a
// reachable peer lifts the hold.
TEST(RolesTick, LeadingAloneForLongHoldsTheReadsAhead) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.peers->set({other("s2", false)});
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().in_mesh);
  EXPECT_EQ(r.m().lone_level->load(), 0);
  // The election (not part of this engine yet) would make this server lead.
  r.side(LeadState::Leading{1});
  r.background_work();
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().lone_since);
  EXPECT_EQ(r.m().lone_level->load(), 1);
  EXPECT_TRUE(r.repairing());
  EXPECT_TRUE(r.reading_ahead());

  *r.m().lone_since -= 299s;
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().lone_level->load(), 1);
  EXPECT_TRUE(r.repairing());

  *r.m().lone_since -= 1s;
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().lone_level->load(), 2);
  EXPECT_FALSE(r.repairing());
  EXPECT_FALSE(r.reading_ahead());
  EXPECT_FALSE(r.w().read->repairing.lock()->contains(r.account));
  EXPECT_TRUE(r.m().reads_held());
  // Once: the next tick at level 2 leaves new work alone.
  r.background_work();
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().lone_level->load(), 2);
  EXPECT_TRUE(r.repairing());
  EXPECT_TRUE(r.reading_ahead());

  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().lone_level->load(), 0);
  EXPECT_FALSE(r.m().lone_since);
  EXPECT_FALSE(r.m().reads_held());

  // Leading nothing holds nothing either.
  r.peers->set({other("s2", false)});
  r.side(LeadState::Unknown{});
  r.w().mesh().roles_tick();
  EXPECT_EQ(r.m().lone_level->load(), 0);
  EXPECT_FALSE(r.m().lone_since);
  r.w().jobs.abort_all();
}

// Body warming and the image prefetcher skip while the read hold is 2 and
// other servers are present; a warming step on a paused account records
// its status when it is let through.
TEST(RolesTick, WarmingAndImagePrefetchWaitWhileTheReadsAreHeld) {
  struct Case {
    const char* name;
    std::uint8_t level;
    bool in_mesh;
    bool held;
  };
  for (const auto& c : std::vector<Case>{
           {"held, peers present", 2, true, true},
           {"leading alone for a while", 1, true, false},
           {"nobody alone", 0, true, false},
           {"level 2 with no peers present", 2, false, false},
       }) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.w().settings.prefetch = true;
    r.side(LeadState::Leading{1});
    r.m().in_mesh = c.in_mesh;
    r.m().lone_level->store(c.level);
    ASSERT_TRUE(r.w().mesh().fetches(r.account));
    EXPECT_EQ(r.m().reads_held(), c.held);

    r.w().viewer().views().pause_warm(r.account);
    ASSERT_TRUE(r.w().viewer().warm(r.account));
    const auto status = [&]() -> std::optional<orvel_api::accounts::PrefetchStatus> {
      auto m = r.w().read->prefetch.read();
      auto it = m->find(r.account);
      if (it == m->end()) return std::nullopt;
      return it->second;
    }();
    EXPECT_EQ(status.has_value(), !c.held);
    if (status) {
      EXPECT_EQ(status->path, NetworkPath::Offline);
    }

    // A pass looks at a message it is let through to; a forced pass is
    // never held.
    r.w().viewer().views().resume_warm(r.account);
    const orvel_store::images::PrefetchCandidate candidate{r.account, "c", "m", 0, "Ann", std::nullopt, "p"};
    const std::pair<std::string, std::string> key(r.account, "m");
    r.w().viewer().schedule_images({candidate}, false);
    EXPECT_EQ(r.w().viewer().prefetcher().state().seen.contains(key), !c.held);
  }
}

// Stopping to fetch an account ends its head check (its waiters are told
// Stale), its reads ahead and its repair.
TEST(RolesTick, StoppingToFetchEndsTheHeadCheckTheReadsAheadAndTheRepair) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.background_work();
  HeadWatch head;
  head.waiters = {31, 32};
  r.w().sync().runs().head_watches().insert_or_assign(r.account, std::move(head));
  r.w().mesh().stop_fetching(r.account);
  EXPECT_FALSE(r.w().sync().runs().head_check_asked(r.account));
  for (const std::uint64_t id : {31, 32}) EXPECT_EQ(r.d.only(id), Outcome(orvel_core::Err(Fault(Fault::Stale{}))));
  EXPECT_FALSE(r.repairing());
  EXPECT_FALSE(r.w().read->repairing.lock()->contains(r.account));
  EXPECT_FALSE(r.reading_ahead());
  // Nothing else is running: a second stop changes nothing.
  r.w().mesh().stop_fetching(r.account);
  EXPECT_TRUE(r.d.answers(31).size() == 1);
  r.w().jobs.abort_all();
}

// A successful head result of an account marks it reached while the mesh
// runs; a sync request for an account fetched elsewhere waits on its side.
TEST(RolesTick, AHeadCheckOfAnAccountFetchedElsewhereWaitsForTheLead) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  ASSERT_FALSE(r.w().mesh().fetches(r.account));
  r.w().connectivity.assume(NetworkPath::Unmetered);
  auto checked = r.w().sync().check_head(r.account, 51);
  ASSERT_TRUE(checked) << orvel_core::json::debug_text(checked.error());
  EXPECT_FALSE(r.w().sync().runs().head_check_asked(r.account));
  EXPECT_EQ(r.m().side(r.account)->asked, (std::vector<std::uint64_t>{51}));
  EXPECT_TRUE(r.d.answers(51).empty());
  // Once alone again the request goes to a sync of the account here.
  r.peers->set({});
  r.w().mesh().roles_tick();
  EXPECT_TRUE(r.w().sync().runs().sync_tasks.contains(r.account) || r.d.answers(51).size() == 1);
  r.w().jobs.abort_all();
}

// The account's history read to its end marks it, and a lead held here
// counts as caught up from then on.
TEST(RolesTick, ReadToItsEnd) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Leading{1});
  const auto before = std::chrono::steady_clock::now();
  r.m().due = before + 5s;
  r.w().mesh().read_to_its_end(r.account);
  EXPECT_TRUE(r.m().read_to_end.contains(r.account));
  EXPECT_TRUE(r.m().reachable.contains(r.account));
  EXPECT_TRUE(r.m().side(r.account)->caught_up);
  EXPECT_LT(r.m().due, before + 5s);
}

// An IMAP account's sync pass that reached the provider's head reads the
// account to its end, and a lead of it counts as caught up; a pass that
// stopped short, or failed, does neither.
TEST(RolesTick, ASyncPassToTheHeadReadsTheAccountToItsEnd) {
  for (const bool caught_up : {false, true}) {
    SCOPED_TRACE(caught_up ? "reached the head" : "stopped short");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    const std::string imap = "i";
    ASSERT_TRUE(r.d.rig.sql("INSERT INTO accounts VALUES('i','me@mail.example','imap','Me',NULL,0,'folders',1);"));
    r.w().accounts().track(imap);
    r.m().sides.insert_or_assign(imap, roles::Side::make(LeadState::Leading{1}, std::chrono::steady_clock::now(),
                                                         orvel_core::time::now_ms()));
    r.w().sync().sync_end(imap, Fault(Fault::Offline{}));
    EXPECT_FALSE(r.m().read_to_end.contains(imap));
    r.w().sync().sync_end(imap, orvel_core::Result<bool, Fault>(caught_up));
    EXPECT_EQ(r.m().read_to_end.contains(imap), caught_up);
    EXPECT_EQ(r.m().side(imap)->caught_up, caught_up);
    r.w().jobs.abort_all();
  }
}

// The idle scrub's authentication fill passes over the accounts another
// computer fetches, for the length of the scrub only: an account paused
// before stays paused, the others are let go again.
TEST(RolesTick, TheIdleScrubFillsOnlyTheAccountsFetchedHere) {
  for (const bool fetched : {true, false}) {
    SCOPED_TRACE(fetched ? "fetched here" : "fetched elsewhere");
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    ASSERT_TRUE(r.d.rig.sql(
        "INSERT INTO accounts VALUES('z','Z','google','Me','z@gmail.com',0,'labels',1);"
        "INSERT INTO conversations VALUES('a','c-mk','Offers',1,'p',0);"
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "VALUES('a','a:mk','c-mk','Shop','shop@x.example',1,'p',0,0);"
        "INSERT INTO mail_markup VALUES('a','a:mk',0,'ViewAction',NULL,NULL,NULL);"));
    r.w().accounts().track("z");
    r.m().in_mesh = true;
    r.side(fetched ? LeadState(LeadState::Leading{1}) : LeadState(LeadState::Unknown{}));
    r.m().sides.insert_or_assign("z", roles::Side::make(LeadState::Unknown{}, std::chrono::steady_clock::now(),
                                                        orvel_core::time::now_ms()));
    r.w().viewer().views().pause_warm("z");
    scrub::MARKUP_LEFT = false;
    scrub::AUTH_LEFT = true;
    scrub::FILLING = false;
    scrub::SCRUB.scrub = scrub::Scrub{};
    scrub::SCRUB.scrub.running = true;  // no table check in this turn
    r.w().upkeep().idle_scrub_here();
    // Its one account with work chosen, or nothing left to choose.
    EXPECT_EQ(scrub::AUTH_LEFT, fetched);
    EXPECT_FALSE(r.w().viewer().views().warm_paused(r.account));
    EXPECT_TRUE(r.w().viewer().views().warm_paused("z"));
    r.w().jobs.abort_all();
    scrub::AUTH_LEFT = true;
    scrub::MARKUP_LEFT = true;
    scrub::FILLING = false;
    scrub::SCRUB.scrub = scrub::Scrub{};
  }
}

// A live lead another server claims is followed: its term is admitted, the
// lead record names it and this server stops fetching the account.
TEST(RolesTick, ALiveLeadIsFollowed) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.started(60s);
  mesh::Claim claim;
  claim.account = r.account;
  claim.server = "s2";
  claim.term = 4;
  claim.role = orvel_api::mesh::Role::Lead;
  claim.ready = true;
  claim.caught_up = true;
  claim.signed_in = true;  // a lead that signs in to the account: its term may be admitted
  auto s2 = other("s2", true);
  s2.claims = {claim};
  r.peers->set({s2});
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().side(r.account));
  EXPECT_EQ(r.m().side(r.account)->lead, LeadState(LeadState::Known{"s2", 4}));
  auto led = r.w().store.repl().led(r.account);
  ASSERT_TRUE(led && *led);
  EXPECT_EQ(**led, (orvel_store::repl::Led{4, "s2"}));
  EXPECT_FALSE(r.w().mesh().fetches(r.account));
  EXPECT_EQ(r.m().lead_of(r.account), std::optional<std::string>("s2"));
}

// Alone, an account recorded as led elsewhere is taken with the next term;
// when other servers are back, a signed-in account whose provider answered
// from here is taken again at once, with the term after that.
TEST(RolesTick, AloneAndBackTheAccountsAreTakenAtTheNextTerm) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.started(60s);
  r.lead_record("old-server", 4);
  r.w().mesh().roles_tick();
  EXPECT_FALSE(r.m().in_mesh);
  auto led = r.w().store.repl().led(r.account);
  ASSERT_TRUE(led && *led);
  EXPECT_EQ(**led, (orvel_store::repl::Led{5, "me"}));
  EXPECT_TRUE(r.w().mesh().fetches(r.account));

  r.m().reachable.insert(r.account);
  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  EXPECT_TRUE(r.m().in_mesh);
  ASSERT_TRUE(r.m().side(r.account));
  EXPECT_EQ(r.m().side(r.account)->lead, LeadState(LeadState::Leading{6}));
  led = r.w().store.repl().led(r.account);
  ASSERT_TRUE(led && *led);
  EXPECT_EQ(**led, (orvel_store::repl::Led{6, "me"}));
  EXPECT_TRUE(r.w().mesh().fetches(r.account));
}

// A page answer that comes after its request was replaced changes nothing,
// not even when it names this server as lead at a higher term; the roles
// tick runs after it all the same, so the next step is not held up.
TEST(RolesTick, AStaleResultChangesNothingYetTheTickRuns) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.started(60s);
  r.peers->set({other("s2", true)});
  r.w().mesh().roles_tick();
  ASSERT_TRUE(r.m().in_mesh);
  mesh::Claim lead;
  lead.account = r.account;
  lead.server = "s2";
  lead.term = 3;
  lead.role = orvel_api::mesh::Role::Lead;
  lead.signed_in = true;
  lead.ready = true;
  r.w().mesh().link().told()->hear(lead);
  r.side(LeadState::Known{"s2", 3});
  const std::uint64_t ticket = ++r.m().tickets;
  r.m().sides.at(r.account).asking = roles::Asking{std::chrono::steady_clock::now(), ticket, std::nullopt};
  (void)r.peers->sent();
  const auto later = std::chrono::steady_clock::now() + 1h;
  r.m().due = later;

  r.w().mesh().came(roles::Came(roles::Came::Page{
      r.account, "s2", orvel_core::Err(mesh::PeerError(mesh::PeerError::NotLead{"me", 9})), ticket - 1, 0}));
  const roles::Side* side = r.m().side(r.account);
  ASSERT_TRUE(side);
  ASSERT_TRUE(side->asking);
  EXPECT_EQ(side->asking->ticket, ticket);
  EXPECT_EQ(side->fails, 0u);
  EXPECT_EQ(side->lead, LeadState(LeadState::Known{"s2", 3}));
  auto led = r.w().store.repl().led(r.account);
  ASSERT_TRUE(led);
  EXPECT_FALSE(*led && (*led)->term == 9);
  // The tick ran: its next turn is set anew and the claims were told.
  EXPECT_LT(r.m().due, later);
  EXPECT_FALSE(r.peers->sent().empty());
}

}  // namespace roles_tick_test
}  // namespace orvel_engine::worker
