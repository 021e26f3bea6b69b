#include "orvel_engine/worker/mesh/elect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sources_testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_engine::worker {
namespace elect_test {

using namespace std::chrono_literals;
using orvel_api::mesh::Role;
using roles::Decision;
using roles::Duration;
using roles::Here;
using roles::LeadState;
using roles::Other;
using Lead = Decision::Lead;
using Follow = Decision::Follow;
using Wait = Decision::Wait;

// A ready, caught-up, signed-in claim of `server` for account "a".
mesh::Claim claim(const std::string& server, std::uint64_t term, Role role = Role::Lead) {
  mesh::Claim c;
  c.account = "a";
  c.server = server;
  c.term = term;
  c.role = role;
  c.signed_in = true;
  c.caught_up = true;
  c.ready = true;
  c.seq = 10;
  return c;
}

// A live lead claim unless changed; heard a moment ago.
Other other(const std::string& server, std::optional<mesh::Claim> c, Duration quiet = 1s,
            std::function<void(Other&)> change = {}) {
  Other o;
  o.server = server;
  o.claim = std::move(c);
  o.quiet = quiet;
  o.led_ago = quiet;
  if (change) change(o);
  return o;
}

mesh::Claim with(mesh::Claim c, const std::function<void(mesh::Claim&)>& change) {
  change(c);
  return c;
}

// This server, "m": online, signed in, reachable, fed, long settled, leading
// nothing, with no stored lead record.
Here here(const std::function<void(Here&)>& change = {}) {
  Here h;
  h.me = "m";
  h.up = 200s;
  h.signed_in = true;
  h.reachable = true;
  h.fed = true;
  h.online = true;
  if (change) change(h);
  return h;
}

struct Case {
  const char* name;
  Here here;
  std::vector<Other> others;
  Decision want;
  std::optional<std::string> preferred = std::nullopt;
};

std::string show(const Decision& d) {
  if (const auto* lead = std::get_if<Lead>(&d.v)) return "lead " + std::to_string(lead->term);
  if (const auto* follow = std::get_if<Follow>(&d.v)) return "follow " + follow->server + " " + std::to_string(follow->term);
  return "wait";
}

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(roles::decide(c.here, c.others, c.preferred)), show(c.want));
  }
}

// Position (lead, seq) of this server's copy.
std::function<void(Here&)> at(const std::string& lead, std::uint64_t seq,
                              const std::function<void(Here&)>& also = {}) {
  return [=](Here& h) {
    h.position = std::make_pair(lead, seq);
    if (also) also(h);
  };
}

const auto not_ready = [](mesh::Claim& c) { c.ready = false; };
const auto releasing = [](mesh::Claim& c) {
  c.release = true;
  c.final_seq = 100;
};

TEST(Election, NothingIsDecidedOffline) {
  run({
      {"not leading", here([](Here& h) { h.online = false; }), {}, Wait{}},
      {"leading", here([](Here& h) {
         h.online = false;
         h.lead_term = 3;
       }),
       {},
       Wait{}},
  });
}

// A live lead is followed, unless this server may replace it: the lead is not
// ready, or this server has caught up with it and is better placed.
TEST(Election, ALiveLeadIsFollowedOrReplaced) {
  const auto caught_up = at("a", 10);
  const auto desktop_caught_up = at("a", 10, [](Here& h) { h.portable = false; });
  const auto portable = [](Other& o) { o.portable = true; };
  run({
      {"followed with its term", here(), {other("a", claim("a", 4))}, Follow{"a", 4}},
      {"followed with the stored term when higher", here([](Here& h) { h.led = {{6, "x"}}; }),
       {other("a", claim("a", 4))}, Follow{"a", 6}},
      {"followed while 89 s quiet", here(), {other("a", claim("a", 4), 89s)}, Follow{"a", 4}},
      {"not live after 90 s: taken at once", here(), {other("a", claim("a", 4), 90s)}, Lead{5}},
      {"a releasing lead is no live lead", here([](Here& h) { h.led = {{4, "m"}}; }),
       {other("a", with(claim("a", 3), [](mesh::Claim& c) { c.release = true; }))}, Lead{4}},
      {"a follow claim is no live lead", here(), {other("a", claim("a", 4, Role::Follow))}, Lead{5}},
      {"not ready: replaced once settled", here(), {other("a", with(claim("a", 4), not_ready))}, Lead{5}},
      {"not ready: replaced at 30 s up", here([](Here& h) { h.up = 30s; }),
       {other("a", with(claim("a", 4), not_ready))}, Lead{5}},
      {"not ready: followed at 29.999 s up", here([](Here& h) { h.up = 29'999ms; }),
       {other("a", with(claim("a", 4), not_ready))}, Follow{"a", 4}},
      {"not ready: followed while settling", here([](Here& h) { h.settling = true; }),
       {other("a", with(claim("a", 4), not_ready))}, Follow{"a", 4}},
      {"not ready: followed when not reachable", here([](Here& h) { h.reachable = false; }),
       {other("a", with(claim("a", 4), not_ready))}, Follow{"a", 4}},
      {"not ready: followed when not fed", here([](Here& h) { h.fed = false; }),
       {other("a", with(claim("a", 4), not_ready))}, Follow{"a", 4}},
      {"not ready: replaced even by a worse-ranked server", here([](Here& h) { h.me = "zz"; }),
       {other("a", with(claim("a", 4), not_ready))}, Lead{5}},
      {"caught up and preferred", here(caught_up), {other("a", claim("a", 4))}, Lead{5}, "m"},
      {"preferred but one change short", here(at("a", 9)), {other("a", claim("a", 4))}, Follow{"a", 4}, "m"},
      {"preferred, but the lead is not caught up itself", here(caught_up),
       {other("a", with(claim("a", 4), [](mesh::Claim& c) { c.caught_up = false; }))}, Follow{"a", 4}, "m"},
      {"preferred, copying another server", here(at("b", 50)), {other("a", claim("a", 4))}, Follow{"a", 4}, "m"},
      {"preferred, caught up, settling", here(at("a", 10, [](Here& h) { h.settling = true; })),
       {other("a", claim("a", 4))}, Follow{"a", 4}, "m"},
      {"preferred, caught up, 29 s up", here(at("a", 10, [](Here& h) { h.up = 29s; })),
       {other("a", claim("a", 4))}, Follow{"a", 4}, "m"},
      {"caught up, not preferred, same kind", here(caught_up), {other("a", claim("a", 4))}, Follow{"a", 4}},
      {"a caught-up desktop replaces a portable lead", here(desktop_caught_up),
       {other("a", claim("a", 4), 1s, portable)}, Lead{5}},
      {"a desktop of unknown kind does not", here(caught_up), {other("a", claim("a", 4), 1s, portable)},
       Follow{"a", 4}},
      {"the preferred portable lead stays", here(desktop_caught_up), {other("a", claim("a", 4), 1s, portable)},
       Follow{"a", 4}, "a"},
      {"replacing takes a term above every claim", here(caught_up),
       {other("a", claim("a", 4)), other("b", claim("b", 8, Role::Follow))}, Lead{9}, "m"},
  });
}

// Among several live leads, the best-ranked one: ready first, then the
// preferred server, then desktops when this server knows its own kind, then
// the smaller id; the first of equal ranks.
TEST(Election, TheBestRankedLiveLeadIsFollowed) {
  const auto portable = [](Other& o) { o.portable = true; };
  run({
      {"the smaller id", here(), {other("b", claim("b", 5)), other("a", claim("a", 4))}, Follow{"a", 4}},
      {"ready before a smaller id", here(),
       {other("a", with(claim("a", 6), not_ready)), other("z", claim("z", 3))}, Follow{"z", 3}},
      {"the preferred before a smaller id", here(), {other("a", claim("a", 5)), other("z", claim("z", 4))},
       Follow{"z", 4}, "z"},
      {"a desktop before a portable when this kind is known", here([](Here& h) { h.portable = true; }),
       {other("a", claim("a", 5), 1s, portable), other("z", claim("z", 4))}, Follow{"z", 4}},
      {"kinds ignored when this server's kind is unknown", here(),
       {other("a", claim("a", 5), 1s, portable), other("z", claim("z", 4))}, Follow{"a", 5}},
      {"the first of equal ranks", here(), {other("a", claim("a", 4)), other("a", claim("a", 6))}, Follow{"a", 4}},
      {"a quiet lead does not compete", here(), {other("a", claim("a", 4), 95s), other("b", claim("b", 3))},
       Follow{"b", 3}},
  });
}

// With no live lead: a releasing lead, the stored lead record, or the wait
// for better-ranked ready servers.
TEST(Election, AMailboxWithoutALiveLead) {
  const auto ready_b = other("b", claim("b", 2, Role::Follow));  // ranks before "m"
  run({
      {"nobody, nothing stored: term 1 at once", here(), {}, Lead{1}},
      {"restored: waits for 90 s up", here([](Here& h) {
         h.restored = true;
         h.up = 89s;
       }),
       {}, Wait{}},
      {"restored: takes at 90 s up", here([](Here& h) {
         h.restored = true;
         h.up = 90s;
       }),
       {}, Lead{1}},
      {"settling: waits", here([](Here& h) { h.settling = true; }), {}, Wait{}},
      {"stored here at 7: keeps 7", here([](Here& h) { h.led = {{7, "m"}}; }), {}, Lead{7}},
      {"stored here at 0: term 1", here([](Here& h) { h.led = {{0, "m"}}; }), {}, Lead{1}},
      {"stored here at 7, a claim at 9", here([](Here& h) { h.led = {{7, "m"}}; }),
       {other("z", claim("z", 9, Role::Follow))}, Lead{10}},
      {"stored here, restored, 50 s up: waits", here([](Here& h) {
         h.led = {{7, "m"}};
         h.restored = true;
         h.up = 50s;
       }),
       {}, Wait{}},
      {"stored here, restored, settled: a new term", here([](Here& h) {
         h.led = {{7, "m"}};
         h.restored = true;
       }),
       {}, Lead{8}},
      {"one better-ranked ready server: 94 s up waits", here([](Here& h) { h.up = 94s; }), {ready_b}, Wait{}},
      {"one better-ranked ready server: 95 s up takes", here([](Here& h) { h.up = 95s; }), {ready_b}, Lead{3}},
      {"two: 99 s up waits", here([](Here& h) { h.up = 99s; }),
       {ready_b, other("c", claim("c", 1, Role::Follow))}, Wait{}},
      {"two: 100 s up takes", here([](Here& h) { h.up = 100s; }),
       {ready_b, other("c", claim("c", 1, Role::Follow))}, Lead{3}},
      {"a not-ready better server does not count", here([](Here& h) { h.up = 40s; }),
       {other("b", with(claim("b", 2, Role::Follow), not_ready))}, Lead{3}},
      {"a quiet better server does not count", here([](Here& h) { h.up = 40s; }),
       {other("b", claim("b", 2, Role::Follow), 90s)}, Lead{3}},
      {"a worse-ranked ready server does not count", here([](Here& h) { h.up = 40s; }),
       {other("z", claim("z", 2, Role::Follow))}, Lead{3}},
      {"nobody ranks before the preferred server", here([](Here& h) { h.up = 40s; }), {ready_b}, Lead{3}, "m"},
      {"the preferred server ranks before this one", here([](Here& h) { h.up = 40s; }),
       {other("z", claim("z", 2, Role::Follow))}, Wait{}, "z"},
      {"a server without a claim does not count", here([](Here& h) { h.up = 40s; }), {other("b", std::nullopt)},
       Lead{1}},
  });
}

TEST(Election, AReleasingLeadIsTakenOverByACompleteCopy) {
  const auto rel = [](std::uint64_t term, Duration quiet, Duration led_ago) {
    return other("a", with(claim("a", term), releasing), quiet, [=](Other& o) { o.led_ago = led_ago; });
  };
  const auto ready_b = other("b", claim("b", 2, Role::Follow));
  run({
      {"at the final seq: at once", here(at("a", 100)), {rel(4, 0s, 0s)}, Lead{5}},
      {"one short: followed", here(at("a", 99)), {rel(4, 0s, 89s)}, Follow{"a", 4}},
      {"one short: taken 90 s after it last led", here(at("a", 99)), {rel(4, 0s, 90s)}, Lead{5}},
      {"a copy of another server: followed", here(at("q", 500)), {rel(4, 0s, 10s)}, Follow{"a", 4}},
      {"no copy: followed", here(), {rel(4, 0s, 10s)}, Follow{"a", 4}},
      {"no final seq: followed", here(at("a", 100)),
       {other("a", with(claim("a", 4), [](mesh::Claim& c) { c.release = true; }), 0s, [](Other& o) {
          o.led_ago = 10s;
        })},
       Follow{"a", 4}},
      {"complete, one better ready server, quiet 4 s", here(at("a", 100)), {rel(4, 4s, 4s), ready_b},
       Follow{"a", 4}},
      {"complete, one better ready server, quiet 5 s", here(at("a", 100)), {rel(4, 5s, 5s), ready_b}, Lead{5}},
      {"one short, one better ready server, 94 s", here(at("a", 99)), {rel(4, 0s, 94s), ready_b},
       Follow{"a", 4}},
      {"one short, one better ready server, 95 s", here(at("a", 99)), {rel(4, 0s, 95s), ready_b}, Lead{5}},
      {"below the stored term: not a release to take", here(at("a", 100, [](Here& h) { h.led = {{6, "m"}}; })),
       {rel(4, 0s, 0s)}, Lead{6}},
      {"not eligible: waits", here(at("a", 100, [](Here& h) { h.signed_in = false; })), {rel(4, 0s, 0s)},
       Wait{}},
      {"the last of the highest releasing terms",
       here(at("z", 100)),
       {rel(5, 0s, 1s), other("z", with(claim("z", 5), releasing), 0s), other("y", with(claim("y", 3), releasing))},
       Lead{6}},
      {"the last of equal terms is followed", here(at("a", 100)),
       {rel(5, 0s, 1s), other("z", with(claim("z", 5), releasing), 0s)}, Follow{"z", 5}},
  });
}

// The store names another lead: it is followed while it was heard leading
// lately or this server has just settled; then an eligible server takes over.
TEST(Election, AStoredLeadElsewhere) {
  const auto led_a = [](std::function<void(Here&)> also = {}) {
    return here([=](Here& h) {
      h.led = {{3, "a"}};
      if (also) also(h);
    });
  };
  const auto silent = [](Duration led_ago) {
    return other("a", std::nullopt, 200s, [=](Other& o) { o.led_ago = led_ago; });
  };
  const auto ready_b = other("b", claim("b", 2, Role::Follow));
  run({
      {"heard leading 89 s ago: followed", led_a(), {silent(89s)}, Follow{"a", 3}},
      {"heard leading 90 s ago: taken", led_a(), {silent(90s)}, Lead{4}},
      {"one better ready server: 94 s followed", led_a(), {silent(94s), ready_b}, Follow{"a", 3}},
      {"one better ready server: 95 s taken", led_a(), {silent(95s), ready_b}, Lead{4}},
      {"long silent but 29 s up: followed", led_a([](Here& h) { h.up = 29s; }), {silent(500s)}, Follow{"a", 3}},
      {"absent from the roster, 29 s up: followed", led_a([](Here& h) { h.up = 29s; }), {}, Follow{"a", 3}},
      {"absent from the roster, 30 s up: taken", led_a([](Here& h) { h.up = 30s; }), {}, Lead{4}},
      {"absent, restored, 30 s up: taken", led_a([](Here& h) {
         h.up = 30s;
         h.restored = true;
       }),
       {}, Lead{4}},
      {"not signed in: followed", led_a([](Here& h) { h.signed_in = false; }), {silent(500s)}, Follow{"a", 3}},
      {"not reachable: followed", led_a([](Here& h) { h.reachable = false; }), {silent(500s)}, Follow{"a", 3}},
      {"not fed: followed", led_a([](Here& h) { h.fed = false; }), {silent(500s)}, Follow{"a", 3}},
      {"not eligible, nothing stored: waits", here([](Here& h) { h.reachable = false; }), {}, Wait{}},
      {"not eligible, stored here: waits", here([](Here& h) {
         h.signed_in = false;
         h.led = {{3, "m"}};
       }),
       {}, Wait{}},
      {"settling without a live lead: waits", led_a([](Here& h) { h.settling = true; }), {silent(500s)}, Wait{}},
  });
}

// While this server leads: it gives way to a better-ranked live lead, and
// otherwise keeps its term unless another claim has reached it.
TEST(Election, TheLeadKeepsOrRaisesItsTerm) {
  const auto leading = [](std::uint64_t t, std::function<void(Here&)> also = {}) {
    return here([=](Here& h) {
      h.lead_term = t;
      if (also) also(h);
    });
  };
  run({
      {"alone: keeps its term", leading(3), {}, Lead{3}},
      {"not fed: still keeps it", leading(3, [](Here& h) { h.fed = false; }), {}, Lead{3}},
      {"a better-ranked live lead: follows it", leading(3), {other("a", claim("a", 4))}, Follow{"a", 4}},
      {"a better-ranked live lead below: follows with its own term", leading(5), {other("a", claim("a", 4))},
       Follow{"a", 5}},
      {"a worse-ranked live lead above: raises", leading(3), {other("z", claim("z", 4))}, Lead{5}},
      {"a worse-ranked live lead below: keeps", leading(5), {other("z", claim("z", 4))}, Lead{5}},
      {"a worse-ranked lead at its term: raises", leading(5), {other("z", claim("z", 5))}, Lead{6}},
      {"a stale releasing lead at its term: raises", leading(5),
       {other("z", with(claim("z", 5), releasing), 500s)}, Lead{6}},
      {"a follow claim above: raises", leading(5), {other("z", claim("z", 7, Role::Follow))}, Lead{8}},
      {"a follow claim at its term: keeps", leading(5), {other("z", claim("z", 5, Role::Follow))}, Lead{5}},
      {"a stored record above: raises", leading(5, [](Here& h) { h.led = {{6, "z"}}; }), {}, Lead{7}},
      {"a not-ready lead before it in id: raises past it", leading(3),
       {other("a", with(claim("a", 3), not_ready))}, Lead{4}},
      {"preferred: keeps before a smaller id", leading(5), {other("a", claim("a", 4))}, Lead{5}, "m"},
      {"not signed in: waits", leading(3, [](Here& h) { h.signed_in = false; }), {}, Wait{}},
      {"not signed in: follows a live lead of any rank", leading(3, [](Here& h) { h.signed_in = false; }),
       {other("z", claim("z", 2))}, Follow{"z", 3}},
      {"not reachable: follows a live lead of any rank", leading(3, [](Here& h) { h.reachable = false; }),
       {other("z", claim("z", 2))}, Follow{"z", 3}},
  });
}

// Two servers that each see the other leading settle on one of them.
TEST(Election, TwoLeadsConverge) {
  const auto sees = [](const std::string& me, const std::string& peer, std::optional<bool> kind) {
    Here h = here([&](Here& x) {
      x.me = me;
      x.lead_term = 4;
      x.portable = kind;
    });
    return roles::decide(h, {other(peer, claim(peer, 4))}, std::nullopt);
  };
  EXPECT_EQ(show(sees("b", "a", std::nullopt)), show(Follow{"a", 4}));
  EXPECT_EQ(show(sees("a", "b", std::nullopt)), show(Lead{5}));
  // A portable server gives way to a desktop when it knows its own kind.
  EXPECT_EQ(show(sees("a", "b", true)), show(Follow{"b", 4}));
  // The preferred one stays whatever the ids.
  const auto prefer = [](const std::string& me, const std::string& peer) {
    Here h = here([&](Here& x) {
      x.me = me;
      x.lead_term = 4;
    });
    return roles::decide(h, {other(peer, claim(peer, 4))}, std::string("b"));
  };
  EXPECT_EQ(show(prefer("a", "b")), show(Follow{"b", 4}));
  EXPECT_EQ(show(prefer("b", "a")), show(Lead{5}));
}

TEST(Election, TheTermOfALeadState) {
  EXPECT_FALSE(roles::term_of(LeadState::Unknown{}));
  EXPECT_EQ(roles::term_of(LeadState::Leading{3}), 3u);
  EXPECT_EQ(roles::term_of(LeadState::Known{"s", 4}), 4u);
  EXPECT_EQ(roles::term_of(LeadState::Released{5, 9}), 5u);
}

// ---- The Other records ----

struct OthersRig {
  const roles::Instant now = std::chrono::steady_clock::now();
  const std::int64_t wall = 1'800'000'000'000;
  roles::Side side = roles::Side::make(LeadState::Unknown{}, now, wall);
  std::map<mesh::Told::HeardKey, mesh::Heard> heard;

  // `seen_ago_ms` none: the roster keeps no seen time for it.
  mesh::PeerSeen peer(const std::string& id, std::optional<Duration> quiet,
                      std::optional<std::int64_t> seen_ago_ms = std::nullopt) const {
    mesh::PeerSeen p;
    p.id = id;
    p.quiet = quiet;
    p.at_ms = seen_ago_ms ? static_cast<std::uint64_t>(wall - *seen_ago_ms) : 0;
    return p;
  }
  void hear(const mesh::Claim& c, Duration ago) { heard[{c.account, c.server}] = mesh::Heard{c, now - ago}; }
  std::vector<Other> build(const std::vector<mesh::PeerSeen>& roster, std::uint64_t cap = 10,
                           Duration since_start = 1000s, bool with_side = true) const {
    const roles::OthersInput in{"a", with_side ? &side : nullptr, cap, now, wall, now - since_start};
    return roles::build_others(in, roster, heard);
  }
  Other one(const mesh::PeerSeen& p, std::uint64_t cap = 10, Duration since_start = 1000s) const {
    auto all = build({p}, cap, since_start);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Other{} : all.front();
  }
};

TEST(ElectionOthers, WhichClaimIsAdmitted) {
  OthersRig r;
  auto entry = r.peer("s1", 1s);
  entry.claims = {claim("s1", 3), with(claim("s1", 5), [](mesh::Claim& c) { c.account = "b"; })};
  entry.claims.front().account = "a";
  // From the roster entry: the first claim for the account.
  auto o = r.one(entry);
  ASSERT_TRUE(o.claim);
  EXPECT_EQ(o.claim->term, 3u);
  EXPECT_EQ(o.server, "s1");
  // A heard claim comes first.
  r.hear(claim("s1", 4), 2s);
  o = r.one(entry);
  ASSERT_TRUE(o.claim);
  EXPECT_EQ(o.claim->term, 4u);
  // At the cap it is admitted; above it the server has no claim, and the
  // roster's older claim does not stand in for it.
  EXPECT_TRUE(r.one(entry, 4).claim);
  EXPECT_FALSE(r.one(entry, 3).claim);
  // A claim naming another server is not admitted.
  r.heard[{"a", "s1"}] = mesh::Heard{claim("s9", 4), r.now};
  EXPECT_FALSE(r.one(entry).claim);
  // Without a claim for the account at all.
  EXPECT_FALSE(r.one(r.peer("s2", 1s)).claim);
}

TEST(ElectionOthers, SkipsServersWithAnotherMailboxAndNotesTheirKind) {
  OthersRig r;
  r.side.other_mailbox.insert("s2");
  auto portable = r.peer("s3", 1s);
  portable.kind = orvel_mesh::list::Kind::Portable;
  auto all = r.build({r.peer("s1", 1s), r.peer("s2", 1s), portable});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].server, "s1");
  EXPECT_FALSE(all[0].portable);
  EXPECT_EQ(all[1].server, "s3");
  EXPECT_TRUE(all[1].portable);
  // Without a side nobody is skipped.
  EXPECT_EQ(r.build({r.peer("s1", 1s), r.peer("s2", 1s)}, 10, 1000s, false).size(), 2u);
}

// The most recent sign of life, the wall clock trusted within 10 s of the
// monotonic one.
TEST(ElectionOthers, HowLongAServerHasBeenQuiet) {
  struct Case {
    const char* name;
    std::optional<Duration> heard_ago;
    std::optional<Duration> link_quiet;
    std::optional<std::int64_t> seen_ago_ms;
    Duration since_start;
    Duration quiet;
  };
  for (const auto& c : std::vector<Case>{
           {"heard", 5s, std::nullopt, std::nullopt, 1000s, 5s},
           {"heard, the link more recent", 5s, 3s, std::nullopt, 1000s, 3s},
           {"heard more recently than the link", 2s, 3s, std::nullopt, 1000s, 2s},
           {"the link only", std::nullopt, 7s, std::nullopt, 1000s, 7s},
           {"seen later, within 10 s", std::nullopt, 20s, 12'000, 1000s, 12s},
           {"seen later, exactly 10 s", std::nullopt, 20s, 10'000, 1000s, 10s},
           {"seen later, beyond 10 s", std::nullopt, 20s, 9'999, 1000s, 20s},
           {"seen earlier", std::nullopt, 20s, 30'000, 1000s, 20s},
           {"seen in the future", std::nullopt, 5s, -1'000, 1000s, 0s},
           {"never heard: since start", std::nullopt, std::nullopt, std::nullopt, 30s, 30s},
           {"never heard, seen within 10 s of start", std::nullopt, std::nullopt, 20'000, 30s, 20s},
           {"never heard, seen too long before start", std::nullopt, std::nullopt, 19'999, 30s, 30s},
           {"never heard, seen before the role state began", std::nullopt, std::nullopt, 40'000, 30s, 30s},
           {"never heard, seen in the future: since start", std::nullopt, std::nullopt, -1'000, 30s, 30s},
       }) {
    SCOPED_TRACE(c.name);
    OthersRig r;
    auto p = r.peer("s1", c.link_quiet, c.seen_ago_ms);
    if (c.heard_ago) r.hear(claim("s1", 1, Role::Follow), *c.heard_ago);
    EXPECT_EQ(r.one(p, 10, c.since_start).quiet, c.quiet);
  }
}

TEST(ElectionOthers, HowLongSinceAServerLastLed) {
  struct Case {
    const char* name;
    std::optional<mesh::Claim> heard;
    std::optional<std::pair<Duration, std::int64_t>> lead_heard;  // (monotonic ago, wall ago ms)
    Duration led_ago;
  };
  const auto released = with(claim("s1", 2), [](mesh::Claim& c) { c.release = true; });
  for (const auto& c : std::vector<Case>{
           {"a live lead claim: its quiet time", claim("s1", 2), std::pair{400s, 400'000}, 6s},
           {"a follow claim: when last heard leading", claim("s1", 2, Role::Follow), std::pair{50s, 50'000}, 50s},
           {"a released lead: when last heard leading", released, std::pair{50s, 50'000}, 50s},
           {"the wall clock later, within 10 s", std::nullopt, std::pair{50s, 40'000}, 40s},
           {"the wall clock later, beyond 10 s", std::nullopt, std::pair{50s, 39'999}, 50s},
           {"the wall clock earlier", std::nullopt, std::pair{50s, 60'000}, 50s},
           {"the wall clock ahead of now", std::nullopt, std::pair{5s, -1'000}, 0s},
           {"never heard leading: since start", std::nullopt, std::nullopt, 1000s},
           {"a claim above the cap is no lead claim", claim("s1", 20), std::nullopt, 1000s},
       }) {
    SCOPED_TRACE(c.name);
    OthersRig r;
    if (c.heard) r.hear(*c.heard, 6s);
    if (c.lead_heard) r.side.lead_heard["s1"] = {r.now - c.lead_heard->first, r.wall - c.lead_heard->second};
    EXPECT_EQ(r.one(r.peer("s1", std::nullopt)).led_ago, c.led_ago);
  }
  // Without a side: since start.
  OthersRig r;
  r.side.lead_heard["s1"] = {r.now - 5s, r.wall - 5'000};
  const auto all = r.build({r.peer("s1", 1s)}, 10, 1000s, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].led_ago, Duration(1000s));
}

TEST(ElectionOthers, HigherTermsComeHighestFirstInRosterOrder) {
  OthersRig r;
  auto s1 = r.peer("s1", 1s);
  s1.claims = {claim("s1", 5)};
  auto s2 = r.peer("s2", 1s);
  s2.claims = {claim("s2", 3)};
  r.hear(claim("s2", 7), 1s);
  auto s3 = r.peer("s3", 1s);
  s3.claims = {with(claim("s3", 7, Role::Follow), [](mesh::Claim& c) { c.signed_in = false; })};
  auto s4 = r.peer("s4", 1s);
  s4.claims = {claim("s1", 9)};  // names another server
  auto s5 = r.peer("s5", 1s);
  s5.claims = {claim("s5", 4)};  // at the cap
  const std::vector<roles::HigherTerm> want{{"s2", 7, true}, {"s3", 7, false}, {"s1", 5, true}};
  EXPECT_EQ(roles::higher_terms("a", {s1, s2, s3, s4, s5}, r.heard, 4), want);
  EXPECT_TRUE(roles::higher_terms("a", {s1, s2, s3, s4, s5}, r.heard, 7).empty());
  EXPECT_TRUE(roles::higher_terms("b", {s1, s2, s3, s4, s5}, r.heard, 0).empty());
}

// The member's own view: the term cap from the store, the side and the
// raised terms; the others and the higher terms under that cap.
TEST(ElectionOthers, TheTermCapOfAMember) {
  api::Options o;
  o.peers = std::make_shared<testing::NoPeers>();
  testing::WorkerRig rig(o);
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  MeshMember& member = w.mesh();
  roles::Mesh& m = member.link().roles;
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.store.schema_steps().init_mesh_store());
  EXPECT_EQ(member.term_cap("a"), 0u);
  ASSERT_TRUE(w.store.repl().set_led("a", orvel_store::repl::Led{5, "s2"}));
  EXPECT_EQ(member.term_cap("a"), 5u);
  m.sides.insert_or_assign("a", roles::Side::make(LeadState::Known{"s2", 8}, now, 0));
  EXPECT_EQ(member.term_cap("a"), 8u);
  m.raised["a"] = {12, now};
  EXPECT_EQ(member.term_cap("a"), 12u);
  m.sides.insert_or_assign("a", roles::Side::make(LeadState::Released{20, 3}, now, 0));
  EXPECT_EQ(member.term_cap("a"), 20u);
  m.sides.insert_or_assign("a", roles::Side::make(LeadState::Unknown{}, now, 0));
  EXPECT_EQ(member.term_cap("a"), 12u);
  EXPECT_EQ(member.term_cap("b"), 0u);

  auto s2 = mesh::PeerSeen{};
  s2.id = "s2";
  s2.quiet = 1s;
  s2.claims = {claim("s2", 12)};
  auto s3 = mesh::PeerSeen{};
  s3.id = "s3";
  s3.claims = {claim("s3", 13)};
  const std::map<mesh::Told::HeardKey, mesh::Heard> heard;
  const auto others = member.others("a", {s2, s3}, heard);
  ASSERT_EQ(others.size(), 2u);
  ASSERT_TRUE(others[0].claim);
  EXPECT_EQ(others[0].claim->term, 12u);
  EXPECT_EQ(others[0].quiet, Duration(1s));
  EXPECT_FALSE(others[1].claim);
  EXPECT_EQ(member.admit_terms("a", {s2, s3}, heard), (std::vector<roles::HigherTerm>{{"s3", 13, true}}));
}

}  // namespace elect_test
}  // namespace orvel_engine::worker
