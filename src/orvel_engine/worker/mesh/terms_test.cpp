#include <gtest/gtest.h>

#include "orvel_engine/worker/mesh/standing_testing.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/sync/sync.hpp"

namespace orvel_engine::worker {
namespace terms_test {

using namespace std::chrono_literals;
using orvel_api::mesh::Role;
using roles::LeadState;
using standing_testing::logged;
using standing_testing::peer;
using standing_testing::Rig;

constexpr std::uint64_t k40 = std::uint64_t{1} << 40;
constexpr std::uint64_t k53 = std::uint64_t{1} << 53;
constexpr std::uint64_t k60 = std::uint64_t{1} << 60;

// Taking the lead records it, makes the side Leading and the account's next
// sync pass due at once, switches the change log on and starts the sync
// requests that waited for the lead.
TEST(Take, RecordsTheLeadAndFetchesHere) {
  Rig r("take-a");
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Known{"s2", 3});
  r.side().asked = {41, 42};
  r.m().read_to_end.insert(r.account);
  r.m().due = std::chrono::steady_clock::now() + 1h;
  Watch& watch = r.w().sync().runs().watches.at(r.account);
  watch.next_sync = std::chrono::steady_clock::now() + 1h;
  watch.attempts = 4;
  const auto before = std::chrono::steady_clock::now();
  r.mesh().take(r.account, 7, true);
  EXPECT_EQ(r.led(), (orvel_store::repl::Led{7, "me"}));
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{7}));
  EXPECT_TRUE(r.side().caught_up);
  EXPECT_TRUE(r.side().asked.empty());
  EXPECT_TRUE(r.m().repl_on);
  EXPECT_LE(r.m().due, std::chrono::steady_clock::now());
  EXPECT_GE(r.m().due, before);
  EXPECT_LE(watch.next_sync, std::chrono::steady_clock::now());
  EXPECT_TRUE(watch.front_flag);
  EXPECT_EQ(watch.attempts, 0);
  EXPECT_EQ(logged("mesh", "take-a: fetched here (term 7)"), 1u);
  // Each waiting request went to a sync pass here, or was answered with why
  // none could start.
  for (const std::uint64_t id : {41, 42})
    EXPECT_TRUE(r.w().sync().runs().watches.at(r.account).asked == id || r.d.answers(id).size() == 1) << id;
  r.w().jobs.abort_all();
}

// Without `keep_read_to_end` a new lead starts not caught up, even with the
// history read to its end.
TEST(Take, CaughtUpOnlyWhenKeptAndReadToTheEnd) {
  for (const bool keep : {true, false})
    for (const bool read : {true, false}) {
      SCOPED_TRACE(std::to_string(keep) + std::to_string(read));
      Rig r;
      ASSERT_TRUE(r.d.rig.worker);
      r.side(LeadState::Unknown{});
      if (read) r.m().read_to_end.insert(r.account);
      r.mesh().take(r.account, 2, keep);
      EXPECT_EQ(r.side().caught_up, keep && read);
      r.w().jobs.abort_all();
    }
}

// A stored lead record with a higher term refuses the take: only the
// failure is logged, the side keeps following.
TEST(Take, AnOlderTermChangesNothing) {
  Rig r("take-older");
  ASSERT_TRUE(r.d.rig.worker);
  r.lead_record("s2", 9);
  r.side(LeadState::Known{"s2", 9});
  r.side().asking = roles::Asking{std::chrono::steady_clock::now(), 5};
  const std::size_t failed = logged("store: set_led failed", "older term");
  r.mesh().take(r.account, 5, false);
  EXPECT_EQ(logged("store: set_led failed", "older term"), failed + 1);
  EXPECT_EQ(logged("mesh", "take-older: fetched here"), 0u);
  EXPECT_EQ(r.led(), (orvel_store::repl::Led{9, "s2"}));
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Known{"s2", 9}));
  EXPECT_TRUE(r.side().asking);
  EXPECT_FALSE(r.m().repl_on);
}

// The previous lead's sync checkpoints are taken over when this server's
// copy followed that lead and is complete; a copy of a third server's feed
// is left alone without a word; an incomplete one is logged and the take
// goes on.
TEST(Take, TheCheckpointsOfTheLeadFollowed) {
  struct Case {
    const char* name;
    const char* copy_of;
    std::int64_t seq;
    bool adopted;
    bool logged;
  };
  for (const auto& c : std::vector<Case>{
           {"complete copy of the lead", "s2", 12, true, false},
           {"copy of a third server", "s3", 12, false, false},
           {"incomplete copy of the lead", "s2", 11, false, true},
       }) {
    SCOPED_TRACE(c.name);
    Rig r(std::string("adopt-") + (c.seq == 12 ? c.copy_of : "short"));
    ASSERT_TRUE(r.d.rig.worker);
    r.lead_record("s2", 3);
    r.side(LeadState::Known{"s2", 3});
    r.copy_at(c.copy_of, c.seq, 12);
    ASSERT_TRUE(r.d.rig.sql("INSERT INTO peer_checkpoint VALUES('" + r.account + "','inbox','c9','k')"));
    const std::size_t before = logged("the lead's place in the history wasn't taken", "incomplete copy");
    r.mesh().take(r.account, 4, false);
    auto rows = r.w().store.connection().query_rows<std::string>("SELECT checkpoint FROM checkpoints WHERE a=?1",
                                                                r.account);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size() == 1 && std::get<0>(rows->front()) == "c9", c.adopted);
    EXPECT_EQ(logged("the lead's place in the history wasn't taken", "incomplete copy"), before + (c.logged ? 1 : 0));
    EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{4}));
    EXPECT_EQ(r.led(), (orvel_store::repl::Led{4, "me"}));
    r.w().jobs.abort_all();
  }
}

// The change log is switched on by the first take of a run only: a second
// take does not switch it on again.
TEST(Take, TheChangeLogIsSwitchedOnOnce) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Unknown{});
  r.mesh().take(r.account, 1, false);
  ASSERT_TRUE(r.m().repl_on);
  // Switching it on again would make this index again.
  const auto indexed = [&] {
    auto n = r.w().store.connection().query_one<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE name='repl_seed_date'");
    EXPECT_TRUE(n);
    return n && *n == 1;
  };
  ASSERT_TRUE(indexed());
  ASSERT_TRUE(r.d.rig.sql("DROP INDEX repl_seed_date"));
  r.mesh().take(r.account, 2, false);
  EXPECT_FALSE(indexed());
  EXPECT_EQ(r.side().lead, LeadState(LeadState::Leading{2}));
  r.w().jobs.abort_all();
}

// A term heard from elsewhere: within the cap it is believed; up to the
// limit above the cap it is admitted when recorded; past it, ignored.
TEST(Raise, WithinAndPastTheLimit) {
  struct Case {
    std::uint64_t cap;
    std::uint64_t said;
    bool record;
    bool admitted;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0, false, true},
           {5, 5, false, true},
           {0, k40, true, true},
           {0, k40, false, false},
           {0, k40 + 1, true, false},
           {10, 65'546, true, true},
           {10, 65'547, true, false},
           {k60, k60 + 1, true, false},
           {k53 - 10, k53, true, true},
           {k53 - 10, k53 + 1, true, false},
       }) {
    SCOPED_TRACE(std::to_string(c.cap) + " " + std::to_string(c.said));
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    if (c.cap > 0) r.lead_record("s2", c.cap);
    ASSERT_EQ(r.mesh().term_cap(r.account), c.cap);
    EXPECT_EQ(r.mesh().raise(r.account, "s2", c.said, c.record), c.admitted);
    const bool recorded = c.said > c.cap && c.admitted;
    EXPECT_EQ(r.mesh().term_cap(r.account), recorded ? c.said : c.cap);
  }
}

// A term past the limit is logged once a minute per mailbox and speaker.
TEST(Raise, AnIgnoredTermIsLoggedOncePerMinute) {
  Rig r("ignored-a");
  ASSERT_TRUE(r.d.rig.worker);
  const std::string line = "ignored-a: s2 said term 1099511627777, past 0 by more than it may: ignored";
  EXPECT_FALSE(r.mesh().raise(r.account, "s2", k40 + 1, true));
  EXPECT_FALSE(r.mesh().raise(r.account, "s2", k40 + 1, true));
  EXPECT_EQ(logged("mesh", line), 1u);
  // Another speaker has its own minute.
  EXPECT_FALSE(r.mesh().raise(r.account, "s3", k40 + 1, true));
  EXPECT_EQ(logged("mesh", "ignored-a: s3 said term"), 1u);
  // A minute later the line is written again.
  r.m().ignored.at({r.account, "s2"}) -= 60s;
  EXPECT_FALSE(r.mesh().raise(r.account, "s2", k40 + 1, true));
  EXPECT_EQ(logged("mesh", line), 2u);
}

// One admitted term per mailbox every 5 s: the second within 5 s is refused
// and the first stays.
TEST(Raise, OneAdmissionPerMailboxEveryFiveSeconds) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  EXPECT_TRUE(r.mesh().raise(r.account, "s2", 20, true));
  EXPECT_FALSE(r.mesh().raise(r.account, "s3", 30, true));
  EXPECT_EQ(r.m().raised.at(r.account).first, 20u);
  EXPECT_EQ(r.mesh().term_cap(r.account), 20u);
  // Within the cap a term is believed whatever the spacing.
  EXPECT_TRUE(r.mesh().raise(r.account, "s3", 20, true));
  r.m().raised.at(r.account).second -= 5s;
  EXPECT_TRUE(r.mesh().raise(r.account, "s3", 30, true));
  EXPECT_EQ(r.mesh().term_cap(r.account), 30u);
}

// A peer saying this server leads at a term above the stored one brings the
// lead record in line and marks the profile restored; naming another server
// or a term not above the stored one does nothing.
TEST(SaidToLead, OnlyAHigherTermNamingThisServer) {
  struct Case {
    const char* name;
    std::optional<std::string> lead;
    std::uint64_t term;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{
           {"this server, higher term", "me", 6, true},
           {"another server", "s3", 6, false},
           {"no lead named", std::nullopt, 6, false},
           {"this server, the stored term", "me", 5, false},
           {"this server, a lower term", "me", 4, false},
       }) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.lead_record("s2", 5);
    r.mesh().said_to_lead(r.account, c.lead, c.term);
    EXPECT_EQ(r.led(), (c.taken ? orvel_store::repl::Led{c.term, "me"} : orvel_store::repl::Led{5, "s2"}));
    EXPECT_EQ(r.m().restored, c.taken);
  }
}

// A term the raise does not admit leaves the record as it is.
TEST(SaidToLead, ATermPastTheLimitIsNotRecorded) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.lead_record("s2", 5);
  r.mesh().said_to_lead(r.account, "me", 5 + 65'537);
  EXPECT_EQ(r.led(), (orvel_store::repl::Led{5, "s2"}));
  EXPECT_FALSE(r.m().restored);
}

roles::Other lead_other(const std::string& server, std::uint64_t seq, std::optional<std::uint64_t> final_seq) {
  roles::Other o;
  o.server = server;
  mesh::Claim c;
  c.server = server;
  c.role = Role::Lead;
  c.seq = seq;
  c.final_seq = final_seq;
  o.claim = c;
  return o;
}

// A follower is fed when its copy of the lead's feed has reached what the
// lead announced (its final position while it lets go), with no seed
// pending.
TEST(Fed, AFollowerLevelWithItsLead) {
  struct Case {
    const char* name;
    const char* copy_of;
    std::uint64_t seq;
    bool seed;
    std::optional<std::pair<std::string, std::uint64_t>> heard_head;
    bool fed;
  };
  for (const auto& c : std::vector<Case>{
           {"at the final position", "s2", 100, false, std::nullopt, true},
           {"one short", "s2", 99, false, std::nullopt, false},
           {"seed pending", "s2", 100, true, std::nullopt, false},
           {"copy of another server", "s3", 100, false, std::nullopt, false},
           {"a higher head heard from the lead", "s2", 100, false, std::make_pair(std::string("s2"), 101), false},
           {"a head heard from another server", "s2", 100, false, std::make_pair(std::string("s3"), 101), true},
       }) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.side(LeadState::Known{"s2", 3});
    r.side().position = orvel_store::repl::Position{c.copy_of, 3, c.seq, 0,
                                                    c.seed ? std::optional<std::string>("{}") : std::nullopt};
    r.side().heard_head = c.heard_head;
    EXPECT_EQ(r.mesh().fed(r.account, std::nullopt, {lead_other("s2", 120, 100)}), c.fed);
  }
}

// Without a final position the lead's announced seq counts; a server whose
// claim is not a lead's announces nothing.
TEST(Fed, TheLeadsOwnAnnouncement) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Known{"s2", 3});
  r.side().position = orvel_store::repl::Position{"s2", 3, 50, 0, std::nullopt};
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {lead_other("s2", 50, std::nullopt)}));
  EXPECT_FALSE(r.mesh().fed(r.account, std::nullopt, {lead_other("s2", 51, std::nullopt)}));
  roles::Other follower = lead_other("s2", 80, std::nullopt);
  follower.claim->role = Role::Follow;
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {follower}));
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {}));
  // A stored record naming another server is followed while the side knows no lead.
  r.side(LeadState::Unknown{});
  r.side().position = orvel_store::repl::Position{"s2", 3, 50, 0, std::nullopt};
  EXPECT_FALSE(r.mesh().fed(r.account, orvel_store::repl::Led{3, "s2"}, {lead_other("s2", 51, std::nullopt)}));
  EXPECT_TRUE(r.mesh().fed(r.account, orvel_store::repl::Led{3, "s2"}, {lead_other("s2", 50, std::nullopt)}));
}

// Leading or letting go is always fed; no side never; with no lead known,
// fed unless this server joined a mesh less than 120 s ago.
TEST(Fed, WithoutALeadToFollow) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  EXPECT_FALSE(r.mesh().fed(r.account, std::nullopt, {}));
  r.side(LeadState::Leading{2});
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {}));
  r.side(LeadState::Released{2, 10});
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {}));
  r.side(LeadState::Unknown{});
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {}));
  EXPECT_TRUE(r.mesh().fed(r.account, orvel_store::repl::Led{2, "me"}, {}));
  r.m().joining = std::chrono::steady_clock::now() - 119s;
  EXPECT_FALSE(r.mesh().fed(r.account, std::nullopt, {}));
  r.m().joining = std::chrono::steady_clock::now() - 120s;
  EXPECT_TRUE(r.mesh().fed(r.account, std::nullopt, {}));
}

mesh::Claim claim_of(const std::vector<mesh::Claim>& claims, const std::string& account) {
  auto it = std::ranges::find(claims, account, &mesh::Claim::account);
  EXPECT_NE(it, claims.end()) << account;
  return it == claims.end() ? mesh::Claim{} : *it;
}

// The claims tell this server's standing per mailbox; all are published,
// those that changed are sent.
TEST(Tell, TheClaimsOfEveryMailbox) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  r.side(LeadState::Leading{7});
  r.side().head = 40;
  r.side().caught_up = true;
  r.m().reachable.insert(r.account);
  r.m().sides.insert_or_assign("b", roles::Side::make(LeadState::Known{"s2", 6}, now, wall));
  r.m().sides.at("b").position = orvel_store::repl::Position{"s2", 6, 12, 0, std::nullopt};
  r.m().sides.insert_or_assign("c", roles::Side::make(LeadState::Released{5, 33}, now, wall));
  r.m().sides.at("c").head = 30;
  r.m().sides.insert_or_assign("d", roles::Side::make(LeadState::Unknown{}, now, wall));
  ASSERT_TRUE(r.d.rig.sql("INSERT INTO mesh_account VALUES('d','s3',4)"));

  r.mesh().tell({}, {});
  const auto published = r.w().mesh().link().told()->claims();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[0].account, "a");
  const mesh::Claim a = claim_of(published, "a");
  EXPECT_EQ(a, (mesh::Claim{"a", "me", 7, Role::Lead, true, 40, true, false, std::nullopt, true}));
  const mesh::Claim b = claim_of(published, "b");
  EXPECT_EQ(b, (mesh::Claim{"b", "me", 6, Role::Follow, false, 12, false, false, std::nullopt, false}));
  const mesh::Claim c = claim_of(published, "c");
  EXPECT_EQ(c, (mesh::Claim{"c", "me", 5, Role::Lead, false, 30, false, true, 33, false}));
  const mesh::Claim d = claim_of(published, "d");
  EXPECT_EQ(d, (mesh::Claim{"d", "me", 4, Role::Follow, false, 0, false, false, std::nullopt, false}));
  // A released lead is published but never sent.
  auto sent = r.peers->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], a);
  EXPECT_EQ(sent[1], b);
  EXPECT_EQ(sent[2], d);

  // The mesh view carries this server and one view per mailbox.
  const auto view = r.w().mesh().link().told()->view();
  EXPECT_EQ(view.this_, "me");
  ASSERT_EQ(view.accounts.size(), 4u);
  EXPECT_EQ(view.accounts[0].id, "a");
  EXPECT_EQ(view.accounts[0].kind, "google");
  EXPECT_EQ(view.accounts[0].lead, "me");
  EXPECT_EQ(view.accounts[0].term, 7u);
  ASSERT_EQ(view.accounts[0].servers.size(), 1u);
  EXPECT_EQ(view.accounts[0].servers[0].server, "me");
  EXPECT_EQ(view.accounts[0].servers[0].seq, 40u);
  EXPECT_EQ(view.accounts[1].lead, "s2");
  EXPECT_EQ(view.accounts[2].lead, std::nullopt);
  EXPECT_EQ(view.accounts[3].lead, "s3");
}

// A claim whose only change is its seq is sent again only 20 s after the
// last send; a change of `ready` goes at the next tell.
TEST(Tell, SentAgainOnlyWhenItChangedOrAfterTwentySeconds) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Leading{7});
  r.side().head = 40;
  r.mesh().tell({}, {});
  ASSERT_EQ(r.peers->sent().size(), 1u);
  r.side().head = 41;
  r.mesh().tell({}, {});
  EXPECT_TRUE(r.peers->sent().empty());
  EXPECT_EQ(r.w().mesh().link().told()->claims().at(0).seq, 41u);
  r.side().told->second -= 19s;
  r.mesh().tell({}, {});
  EXPECT_TRUE(r.peers->sent().empty());
  r.side().told->second -= 1s;
  r.mesh().tell({}, {});
  auto sent = r.peers->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 41u);
  // Reached: the claim is ready now.
  r.m().reachable.insert(r.account);
  r.mesh().tell({}, {});
  sent = r.peers->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ready);
}

// The other servers' standings in an account view: current while heard
// within 90 s, a follower of this lead only once it has this lead's head.
TEST(Tell, TheOtherServersStandings) {
  Rig r;
  ASSERT_TRUE(r.d.rig.worker);
  r.side(LeadState::Leading{7});
  r.side().head = 40;
  struct Case {
    const char* server;
    std::chrono::seconds quiet;
    std::uint64_t seq;
    std::int64_t behind_ms;
  };
  const std::vector<Case> cases{
      {"s2", 89s, 40, 0},
      {"s3", 90s, 40, 90'000},
      {"s4", 10s, 39, 10'000},
  };
  std::vector<mesh::PeerSeen> roster;
  std::map<mesh::Told::HeardKey, mesh::Heard> heard;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    roster.push_back(peer(c.server, c.quiet));
    mesh::Claim claim;
    claim.account = r.account;
    claim.server = c.server;
    claim.term = 7;
    claim.role = Role::Follow;
    claim.seq = c.seq;
    heard.insert_or_assign({r.account, c.server}, mesh::Heard{claim, now - c.quiet});
  }
  r.mesh().tell(roster, heard);
  const auto view = r.w().mesh().link().told()->view();
  ASSERT_EQ(view.accounts.size(), 1u);
  const auto& servers = view.accounts[0].servers;
  ASSERT_EQ(servers.size(), 1 + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].server);
    EXPECT_EQ(servers[i + 1].server, cases[i].server);
    EXPECT_EQ(servers[i + 1].seq, cases[i].seq);
    EXPECT_NEAR(static_cast<double>(servers[i + 1].behind_ms), static_cast<double>(cases[i].behind_ms), 2'000.0);
    if (cases[i].behind_ms == 0) {
      EXPECT_EQ(servers[i + 1].behind_ms, 0);
    }
  }
}

// A follower's first copy shows what it holds of the expected total; an
// estimate below that, or none, makes the total what is held, and an
// unreadable inventory shows nothing of either.
TEST(Tell, TheProgressOfAFirstCopy) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> estimate;
    bool readable;
    orvel_api::mesh::Copying shown;
  };
  const std::vector<Case> cases{
      {"estimate above", 400, true, {150, 400}},
      {"estimate below", 100, true, {150, 150}},
      {"no estimate", std::nullopt, true, {150, 150}},
      {"unreadable", 100, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.d.rig.worker);
    r.side(LeadState::Known{"s2", 3});
    r.side().copied = false;
    ASSERT_TRUE(r.d.rig.sql("INSERT OR REPLACE INTO entry_tally(a,entries,signals) VALUES('a',150,0)"));
    if (c.estimate) {
      ASSERT_TRUE(r.d.rig.sql("INSERT INTO inventory_estimate VALUES('a'," + std::to_string(*c.estimate) + ")"));
    }
    if (!c.readable) {
      ASSERT_TRUE(r.d.rig.sql("DROP TABLE entry_tally"));
    }
    r.mesh().tell({}, {});
    const auto view = r.w().mesh().link().told()->view();
    ASSERT_EQ(view.accounts.size(), 1u);
    ASSERT_FALSE(view.accounts[0].servers.empty());
    EXPECT_EQ(view.accounts[0].servers[0].copying, c.shown);
  }
}

}  // namespace terms_test
}  // namespace orvel_engine::worker
