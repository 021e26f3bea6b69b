#include "orvel_engine/worker/mesh/roles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace roles_test {

using namespace std::chrono_literals;
using roles::LeadState;

TEST(MailboxKeys, OneMailboxGivesOneKeyOnEveryComputer) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const auto& c : std::vector<Case>{
           {" Jane.Doe+Lists@GoogleMail.com ", "google:janedoe@gmail.com"},
           {"janedoe@gmail.com", "google:janedoe@gmail.com"},
           {"J.Doe+x@Example.ORG", "google:j.doe+x@example.org"},
           {"a.b+c@d@gmail.com", "google:ab@gmail.com"},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(roles::google_mailbox_key(c.address), c.key);
  }
  EXPECT_EQ(roles::imap_mailbox_key("Mail.Example.ORG..", 993, "Jane"), "imap:mail.example.org:993:Jane");
  EXPECT_EQ(roles::imap_mailbox_key("h", 143, "u"), "imap:h:143:u");
}

TEST(RoleState, SleepAndLeads) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = 1'800'000'000'000;
  auto m = roles::Mesh::make(now, wall);
  EXPECT_FALSE(m.slept(now + 5s, wall + 5'000));
  EXPECT_FALSE(m.slept(now + 1s, wall + 11'000));  // 10 s ahead: not yet
  EXPECT_TRUE(m.slept(now + 1s, wall + 11'001));
  EXPECT_TRUE(m.slept(now, wall + 11'000));

  m.sides.emplace("led", roles::Side::make(LeadState::Leading{4}, now, wall));
  m.sides.emplace("followed", roles::Side::make(LeadState::Known{"s2", 5}, now, wall));
  m.sides.emplace("open", roles::Side::make(LeadState::Unknown{}, now, wall));
  EXPECT_EQ(m.lead_of("followed"), "s2");
  EXPECT_FALSE(m.lead_of("led"));
  EXPECT_FALSE(m.lead_of("open"));
  EXPECT_FALSE(m.lead_of("unseen"));
  const roles::Side* s = m.side("led");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->caught_up_ms, wall);
  EXPECT_TRUE(s->copied);
  EXPECT_TRUE(s->unhand_first);
  EXPECT_FALSE(s->current);
}

// Whether this computer talks to the account's provider itself.
TEST(RoleState, WhoFetchesAnAccount) {
  {
    testing::WorkerRig alone;
    ASSERT_TRUE(alone.worker);
    EXPECT_TRUE(alone.worker->mesh().fetches("a"));
  }
  api::Options o;
  o.peers = std::make_shared<testing::NoPeers>();
  testing::WorkerRig rig(o);
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  roles::Mesh& m = w.mesh().link().roles;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  struct Case {
    const char* name;
    std::optional<LeadState> side;
    bool in_mesh = false;
    bool awaiting = false;
    bool leaving = false;
    bool slept = false;
    bool fetches = false;
  };
  for (const auto& c : std::vector<Case>{
           {"no side, alone", std::nullopt, false, false, false, false, true},
           {"no side, in the mesh", std::nullopt, true, false, false, false, false},
           {"no side, waiting for peers", std::nullopt, false, true, false, false, false},
           {"leading", LeadState::Leading{1}, true, false, false, false, true},
           {"leading, leaving", LeadState::Leading{1}, true, false, true, false, false},
           {"leading, just woke", LeadState::Leading{1}, true, false, false, true, false},
           {"following", LeadState::Known{"s2", 1}, true, false, false, false, false},
           {"released", LeadState::Released{1, 9}, true, false, false, false, false},
           {"unknown", LeadState::Unknown{}, false, false, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    m.sides.clear();
    if (c.side) m.sides.emplace("a", roles::Side::make(*c.side, now, wall));
    m.in_mesh = c.in_mesh;
    m.awaiting_peers = c.awaiting;
    m.leaving.reset();
    if (c.leaving) m.leaving = roles::Leaving{now};
    // A mark 11 s of wall time behind a moment ago: the computer slept.
    m.clock_mark = c.slept ? roles::ClockMark{now, wall - 11'000} : roles::ClockMark{now, wall};
    EXPECT_EQ(w.mesh().fetches("a"), c.fetches);
  }
}

// A roles turn stops the reads ahead and the repairs of the accounts
// another computer fetches, and leaves those of the accounts led here.
TEST(RoleState, ARolesTurnStopsTheBackgroundReadsOfAccountsFetchedElsewhere) {
  api::Options o;
  o.peers = std::make_shared<testing::NoPeers>();
  testing::WorkerRig rig(o);
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  roles::Mesh& m = w.mesh().link().roles;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  m.in_mesh = true;
  m.clock_mark = roles::ClockMark{now, wall};
  m.sides.emplace("led", roles::Side::make(LeadState::Leading{1}, now, wall));
  m.sides.emplace("followed", roles::Side::make(LeadState::Known{"s2", 1}, now, wall));
  ASSERT_TRUE(w.mesh().fetches("led"));
  ASSERT_FALSE(w.mesh().fetches("followed"));
  // Tasks that never run: only their entries are looked at.
  boost::asio::io_context idle;
  auto never = [](std::string account) -> boost::asio::awaitable<Done> {
    co_return Done(Done::Repair{std::move(account), 0, orvel_core::Err(Fault(Fault::Closed{}))});
  };
  std::uint64_t task = 0;
  for (const char* account : {"led", "followed"}) {
    w.upkeep().repairs().insert_or_assign(account,
                                          std::make_pair(++task, w.jobs.spawn(idle.get_executor(), never(account))));
    w.read->repairing.lock()->insert(account);
    w.bodies().fetches().warm_tasks.insert_or_assign(account,
                                               std::make_pair(++task, w.jobs.spawn(idle.get_executor(), never(account))));
  }
  w.mesh().roles_tick();
  EXPECT_TRUE(w.upkeep().repairs().contains("led"));
  EXPECT_TRUE(w.bodies().fetches().warm_tasks.contains("led"));
  EXPECT_FALSE(w.upkeep().repairs().contains("followed"));
  EXPECT_FALSE(w.bodies().fetches().warm_tasks.contains("followed"));
  EXPECT_TRUE(w.read->repairing.lock()->contains("led"));
  EXPECT_FALSE(w.read->repairing.lock()->contains("followed"));
  w.jobs.abort_all();
}

TEST(RoleState, HowFarAFollowedCopyLags) {
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  roles::Mesh& m = w.mesh().link().roles;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  EXPECT_EQ(w.mail().behind_ms("a"), 0u);
  m.sides.insert_or_assign("a", roles::Side::make(LeadState::Leading{1}, now, wall - 60'000));
  EXPECT_EQ(w.mail().behind_ms("a"), 0u);
  auto followed = roles::Side::make(LeadState::Known{"s2", 1}, now, wall - 60'000);
  m.sides.insert_or_assign("a", followed);
  EXPECT_GE(w.mail().behind_ms("a"), 60'000u);
  // A page request in flight on a current copy shows no lag...
  followed.current = true;
  followed.asking = roles::Asking{now, 1};
  m.sides.insert_or_assign("a", followed);
  EXPECT_EQ(w.mail().behind_ms("a"), 0u);
  // ...unless the copy's page requests have been failing.
  followed.fails = 1;
  m.sides.insert_or_assign("a", followed);
  EXPECT_GE(w.mail().behind_ms("a"), 60'000u);
}

// The lag shown for a followed copy, at the edges of a page request that
// still vouches for it.
TEST(RoleState, LagOfAFollowedCopyAtItsEdges) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = 1'800'000'000'000;
  struct Case {
    const char* name;
    LeadState lead;
    std::optional<std::chrono::milliseconds> asking_for;  // how long a page request has been in flight
    bool current = true;
    std::uint32_t fails = 0;
    std::int64_t caught_up_ago_ms = 60'000;
    std::uint64_t behind = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"leading", LeadState::Leading{3}, std::nullopt, true, 0, 60'000, 0},
           {"released", LeadState::Released{3, 9}, std::nullopt, true, 0, 60'000, 0},
           {"unknown", LeadState::Unknown{}, std::nullopt, true, 0, 60'000, 0},
           {"following, nothing asked", LeadState::Known{"s2", 3}, std::nullopt, true, 0, 60'000, 60'000},
           {"asked 34 s ago", LeadState::Known{"s2", 3}, 34'000ms, true, 0, 60'000, 0},
           {"asked 34.001 s ago", LeadState::Known{"s2", 3}, 34'001ms, true, 0, 60'000, 60'000},
           {"asked, not current", LeadState::Known{"s2", 3}, 1'000ms, false, 0, 60'000, 60'000},
           {"asked, failing", LeadState::Known{"s2", 3}, 1'000ms, true, 2, 60'000, 60'000},
           {"caught up in the future", LeadState::Known{"s2", 3}, std::nullopt, true, 0, -5'000, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto m = roles::Mesh::make(now, wall);
    auto side = roles::Side::make(c.lead, now, wall - c.caught_up_ago_ms);
    if (c.asking_for) side.asking = roles::Asking{now - *c.asking_for, 1};
    side.current = c.current;
    side.fails = c.fails;
    m.sides.emplace("a", side);
    EXPECT_EQ(m.behind_ms("a", now, wall), c.behind);
  }
  EXPECT_EQ(roles::Mesh::make(now, wall).behind_ms("a", now, wall), 0u);
}

TEST(RoleState, LeadingAccountsAndTheRosterWithoutOneServer) {
  const auto now = std::chrono::steady_clock::now();
  auto m = roles::Mesh::make(now, 0);
  m.sides.emplace("c", roles::Side::make(LeadState::Leading{2}, now, 0));
  m.sides.emplace("a", roles::Side::make(LeadState::Leading{1}, now, 0));
  m.sides.emplace("b", roles::Side::make(LeadState::Known{"s2", 1}, now, 0));
  m.sides.emplace("d", roles::Side::make(LeadState::Released{1, 4}, now, 0));
  EXPECT_EQ(m.leading(), (std::vector<std::string>{"a", "c"}));

  class Three : public testing::NoPeers {
   public:
    std::vector<mesh::PeerSeen> roster() override {
      std::vector<mesh::PeerSeen> r(3);
      r[0].id = "s1";
      r[1].id = "s2";
      r[2].id = "s3";
      return r;
    }
  };
  api::Options o;
  o.peers = std::make_shared<Three>();
  testing::WorkerRig rig(o);
  ASSERT_TRUE(rig.worker);
  std::vector<std::string> ids;
  for (const auto& p : rig.worker->mesh().roster_without("s2")) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s3"}));
  testing::WorkerRig alone;
  ASSERT_TRUE(alone.worker);
  EXPECT_TRUE(alone.worker->mesh().roster_without("s2").empty());
}

// Signed in here: a Google record that needs no new sign-in, or an IMAP
// record whose sign-in is not marked needed.
TEST(RoleState, WhetherAnAccountIsSignedInHere) {
  testing::WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_TRUE(w.store.schema_steps().init_credentials());
  ASSERT_TRUE(w.store.schema_steps().init_google());
  ASSERT_TRUE(rig.sql(
      "INSERT INTO accounts VALUES('g','G','google','Me','g@gmail.com',0,'labels',1);"
      "INSERT INTO accounts VALUES('stale','S','google','Me','s@gmail.com',0,'labels',1);"
      "INSERT INTO accounts VALUES('i','I','imap','Me','i@example.org',0,'folders',1);"
      "INSERT INTO accounts VALUES('locked','L','imap','Me','l@example.org',0,'folders',1);"
      "INSERT INTO accounts VALUES('copy','C','google','Me','c@gmail.com',0,'labels',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c','k1');"
      "INSERT INTO google_accounts(a,config_path,credential,needs_auth) VALUES('stale','c','k2',1);"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('i','h',993,'tls','u','k3',0,'');"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('locked','h',993,'tls','v','k4',0,'');"
      "INSERT INTO imap_signin_needed(a) VALUES('locked');"));
  for (const auto& [account, in] : std::vector<std::pair<std::string, bool>>{
           {"g", true}, {"stale", false}, {"i", true}, {"locked", false}, {"copy", false}, {"unknown", false}}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(w.mesh().signed_in(account), in);
  }
  EXPECT_TRUE(w.mesh().has_sign_in("stale"));
  EXPECT_TRUE(w.mesh().has_sign_in("locked"));
  EXPECT_FALSE(w.mesh().has_sign_in("copy"));
}

// The mailbox behind each account is recorded for the mesh when it is
// tracked: from its sign-in record here, or from a Gmail account's own
// address; an account with neither has none.
TEST(RoleState, TrackingRecordsTheMailboxInAMesh) {
  api::Options o;
  o.peers = std::make_shared<testing::NoPeers>();
  testing::WorkerRig rig(o);
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  ASSERT_TRUE(w.store.schema_steps().init_credentials());
  ASSERT_TRUE(w.store.schema_steps().init_google());
  ASSERT_TRUE(rig.sql(
      "INSERT INTO accounts VALUES('g','G','google','Me','J.Doe@gmail.com',0,'labels',1);"
      "INSERT INTO accounts VALUES('copied','C','google','Me','Copy+x@googlemail.com',0,'labels',1);"
      "INSERT INTO accounts VALUES('i','I','imap','Me','me@example.org',0,'folders',1);"
      "INSERT INTO accounts VALUES('bare','B','imap','Me',NULL,0,'folders',1);"
      "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','c','k');"
      "INSERT INTO imap_accounts(a,host,port,tls,username,credential,fixture_file,server_caps) "
      "VALUES('i','IMAP.Example.org.',993,'tls','Me','k',0,'');"));
  for (const char* a : {"g", "copied", "i", "bare"}) w.accounts().track(a);
  const std::map<std::string, std::string> want{
      {"copied", "google:copy@gmail.com"}, {"g", "google:jdoe@gmail.com"}, {"i", "imap:imap.example.org:993:Me"}};
  EXPECT_EQ(w.mesh().link().told()->mailboxes(), want);

  // Without a mesh nothing is recorded.
  testing::WorkerRig alone;
  ASSERT_TRUE(alone.worker);
  ASSERT_TRUE(alone.worker->store.schema_steps().init_credentials());
  ASSERT_TRUE(alone.sql("INSERT INTO accounts VALUES('g','G','google','Me','me@gmail.com',0,'labels',1);"));
  alone.worker->accounts().track("g");
  EXPECT_TRUE(alone.worker->mesh().link().told()->mailboxes().empty());
}

}  // namespace roles_test
}  // namespace orvel_engine::worker
