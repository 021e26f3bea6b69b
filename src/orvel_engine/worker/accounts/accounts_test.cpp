#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/state.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker {
namespace accounts_test {

using namespace std::chrono_literals;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_api::accounts::Trouble;
using orvel_api::accounts::TroubleKind;
using orvel_api::answer::Notice;
using orvel_domain::statics::Kept;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using testing::WorkerRig;

constexpr std::int64_t kAccountsNow = 1'700'000'000'000;

// Pins the wall clock and clears the disk-full flag for one test.
class Pinned {
 public:
  explicit Pinned(std::int64_t ms = kAccountsNow) { orvel_core::time::NOW.store(ms); }
  ~Pinned() {
    orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
    orvel_api::state::DISK_FULL.store(false);
  }
};

SyncState retry(Fault cause) { return SyncState::Retry{std::move(cause), {}}; }

Fault provider(FailureKind kind, Kept reason, Kept domain) {
  ProviderFailure f;
  f.kind = kind;
  f.reason = reason;
  f.domain = domain;
  return Fault(Fault::Provider{f});
}

Trouble trouble(TroubleKind kind, std::optional<Kept> reason, std::optional<std::int64_t> next,
                std::int64_t since = kAccountsNow, std::uint32_t attempts = 0) {
  Trouble t;
  t.kind = kind;
  t.since_ms = since;
  t.attempts = attempts;
  t.next_attempt_ms = next;
  t.reason = reason;
  return t;
}

TEST(WorkerAccounts, TroubleOf) {
  struct Case {
    std::string name;
    SyncState state;
    NetworkPath network = NetworkPath::Unmetered;
    bool disk_full = false;
    std::optional<Trouble> expected;
    std::chrono::milliseconds next_sync_in = 5000ms;
    std::optional<std::int64_t> since;
    std::uint8_t attempts = 0;
    std::optional<std::string_view> sign_in_reason;
  };
  const std::int64_t next = kAccountsNow + 5000;
  const std::vector<Case> cases = {
      {"idle has no trouble", SyncState::Idle{}, NetworkPath::Offline, false, std::nullopt},
      {"removed has no trouble", SyncState::Removed{}, NetworkPath::Unmetered, false, std::nullopt},
      {"syncing has no trouble", SyncState::Syncing{3}, NetworkPath::Unmetered, false, std::nullopt},
      {"sign-in needed with its reason", SyncState::SignInNeeded{}, NetworkPath::Unmetered, false,
       trouble(TroubleKind::SignIn, Kept("consentRevoked"), std::nullopt), 5000ms, std::nullopt, 0,
       "consentRevoked"},
      {"sign-in needed without a reason, even offline", SyncState::SignInNeeded{}, NetworkPath::Offline, false,
       trouble(TroubleKind::SignIn, std::nullopt, std::nullopt)},
      {"retry while offline whatever the cause", retry(Fault::Certificate{}), NetworkPath::Offline, false,
       trouble(TroubleKind::Offline, Kept("networkGone"), std::nullopt)},
      {"retry on a storage fault while offline", retry(Fault::Storage{}), NetworkPath::Offline, true,
       trouble(TroubleKind::Offline, Kept("networkGone"), std::nullopt)},
      {"unreachable server", retry(Fault::Offline{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Unavailable, Kept("serverUnreachable"), next)},
      {"an unknown network path is not offline", retry(Fault::Offline{}), NetworkPath::Unknown, false,
       trouble(TroubleKind::Unavailable, Kept("serverUnreachable"), next)},
      {"storage", retry(Fault::Storage{}), NetworkPath::Metered, false,
       trouble(TroubleKind::Storage, std::nullopt, next)},
      {"storage on a full disk", retry(Fault::Storage{}), NetworkPath::Metered, true,
       trouble(TroubleKind::Storage, Kept("diskFull"), next)},
      {"auth required", retry(Fault::AuthRequired{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::SignIn, std::nullopt, next)},
      {"credentials", retry(Fault::Credentials{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::SignIn, std::nullopt, next)},
      {"certificate", retry(Fault::Certificate{}), NetworkPath::Constrained, false,
       trouble(TroubleKind::Certificate, std::nullopt, next)},
      {"server refused", retry(Fault::ServerRefused{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, std::nullopt, next)},
      {"read only", retry(Fault::ReadOnly{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, std::nullopt, next)},
      {"rate limited", retry(Fault::RateLimited{30}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::RateLimited, std::nullopt, next)},
      {"busy", retry(Fault::Busy{}), NetworkPath::Unmetered, false, trouble(TroubleKind::Other, std::nullopt, next)},
      {"stale", retry(Fault::Stale{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Other, std::nullopt, next)},
      {"invalid", retry(Fault::Invalid{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Other, std::nullopt, next)},
      {"full", retry(Fault::Full{}), NetworkPath::Unmetered, false, trouble(TroubleKind::Other, std::nullopt, next)},
      {"closed", retry(Fault::Closed{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Other, std::nullopt, next)},
      {"provider rate limit at a place", retry(provider(FailureKind::RateLimited, "tooFast", "client at sync.page")),
       NetworkPath::Unmetered, false, trouble(TroubleKind::RateLimited, Kept("tooFast at sync.page"), next)},
      {"provider permission keeps its reason without a place",
       retry(provider(FailureKind::Permission, "insufficientScope", "global")), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, Kept("insufficientScope"), next)},
      {"provider permission keeps its bare reason at a place",
       retry(provider(FailureKind::Permission, "insufficientScope", "client at x")), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, Kept("insufficientScope"), next)},
      {"provider not found without a place has no reason",
       retry(provider(FailureKind::NotFound, "notFound", "global")), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, std::nullopt, next)},
      {"provider invalid request", retry(provider(FailureKind::InvalidRequest, "badRequest", "client at q")),
       NetworkPath::Unmetered, false, trouble(TroubleKind::ServerRefusing, Kept("badRequest at q"), next)},
      {"provider refused", retry(provider(FailureKind::Refused, "no", "")), NetworkPath::Unmetered, false,
       trouble(TroubleKind::ServerRefusing, std::nullopt, next)},
      {"provider unavailable", retry(provider(FailureKind::Unavailable, "backendError", "global")),
       NetworkPath::Unmetered, false, trouble(TroubleKind::Unavailable, std::nullopt, next)},
      {"provider invalid response", retry(provider(FailureKind::InvalidResponse, "shape", "client at a.b")),
       NetworkPath::Unmetered, false, trouble(TroubleKind::Other, Kept("shape at a.b"), next)},
      {"provider limit", retry(provider(FailureKind::Limit, "tooBig", "global")), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Other, std::nullopt, next)},
      {"a next sync already due tries now", retry(Fault::Offline{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Unavailable, Kept("serverUnreachable"), kAccountsNow), -30000ms},
      {"trouble since and attempts are the watch's", retry(Fault::Busy{}), NetworkPath::Unmetered, false,
       trouble(TroubleKind::Other, std::nullopt, next, kAccountsNow - 60000, 7), 5000ms, kAccountsNow - 60000, 7},
  };
  const Instant now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_api::state::DISK_FULL.store(c.disk_full);
    Watch w;
    w.state = c.state;
    w.next_sync = now + c.next_sync_in;
    w.trouble_since = c.since;
    w.attempts = c.attempts;
    w.sign_in_reason = c.sign_in_reason;
    EXPECT_EQ(Accounts::trouble_of(w, c.network, kAccountsNow, now), c.expected);
  }
  orvel_api::state::DISK_FULL.store(false);
}

TEST(WorkerAccounts, TrackMakesAFreshWatch) {
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  const Instant before = std::chrono::steady_clock::now();
  w.accounts().track("a");
  w.accounts().track("b");
  ASSERT_EQ(w.sync().runs().watches.size(), 2u);
  const Watch& b = w.sync().runs().watches.at("b");
  EXPECT_EQ(w.sync().runs().watch_generation(), 2u);
  EXPECT_EQ(b.generation, 2u);
  EXPECT_EQ(b.run_generation, 2u);
  EXPECT_EQ(w.sync().runs().watches.at("a").generation, 1u);
  EXPECT_EQ(b.state, SyncState(SyncState::Idle{}));
  EXPECT_GE(b.next_sync, before);
  EXPECT_LE(b.next_sync, std::chrono::steady_clock::now());
  EXPECT_EQ(b.next_head - b.next_sync, w.sync().runs().head_interval());
  EXPECT_FALSE(b.trouble_since);
  EXPECT_FALSE(b.sign_in_reason);
  EXPECT_EQ(b.attempts, 0);

  // Tracking again replaces the watch.
  w.sync().runs().watches.at("a").state = SyncState::Syncing{2};
  w.sync().runs().watches.at("a").attempts = 4;
  w.accounts().track("a");
  EXPECT_EQ(w.sync().runs().watches.at("a").state, SyncState(SyncState::Idle{}));
  EXPECT_EQ(w.sync().runs().watches.at("a").attempts, 0);
  EXPECT_EQ(w.sync().runs().watches.at("a").generation, 3u);
}

std::optional<Trouble> trouble_in(Worker& w, const std::string& account) {
  auto troubles = w.read->troubles.read();
  auto it = troubles->find(account);
  if (it == troubles->end()) return std::nullopt;
  return it->second;
}

std::optional<SyncState> state_in(Worker& w, const std::string& account) {
  auto states = w.read->sync_states.read();
  auto it = states->find(account);
  if (it == states->end()) return std::nullopt;
  return it->second;
}

TEST(WorkerAccounts, PublishFollowsTheWatchAndTheNetwork) {
  Pinned pinned;
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  w.connectivity.assume(NetworkPath::Offline);
  w.accounts().track("a");
  Watch& watch = w.sync().runs().watches.at("a");
  watch.state = retry(Fault::Certificate{});
  watch.next_sync = std::chrono::steady_clock::now() - 1s;
  watch.attempts = 2;

  struct Step {
    std::string name;
    NetworkPath network;
    std::int64_t now_ms;
    std::optional<SyncState> state;  // set on the watch first, when given
    std::optional<Trouble> expected;
  };
  const std::vector<Step> steps = {
      {"offline: the network is gone", NetworkPath::Offline, kAccountsNow, std::nullopt,
       trouble(TroubleKind::Offline, Kept("networkGone"), std::nullopt, kAccountsNow, 2)},
      {"back online: the cause's kind with a next attempt", NetworkPath::Unmetered, kAccountsNow + 10, std::nullopt,
       trouble(TroubleKind::Certificate, std::nullopt, kAccountsNow + 10, kAccountsNow + 10, 2)},
      {"without trouble since every publication stamps now", NetworkPath::Unmetered, kAccountsNow + 20, std::nullopt,
       trouble(TroubleKind::Certificate, std::nullopt, kAccountsNow + 20, kAccountsNow + 20, 2)},
      {"syncing clears the trouble", NetworkPath::Unmetered, kAccountsNow + 30, SyncState(SyncState::Syncing{1}),
       std::nullopt},
      {"sign-in needed", NetworkPath::Unmetered, kAccountsNow + 40, SyncState(SyncState::SignInNeeded{}),
       trouble(TroubleKind::SignIn, std::nullopt, std::nullopt, kAccountsNow + 40, 2)},
      {"idle clears it", NetworkPath::Unmetered, kAccountsNow + 50, SyncState(SyncState::Idle{}), std::nullopt},
      {"removed keeps it clear", NetworkPath::Offline, kAccountsNow + 60, SyncState(SyncState::Removed{}), std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    w.connectivity.assume(s.network);
    orvel_core::time::NOW.store(s.now_ms);
    if (s.state) watch.state = *s.state;
    w.accounts().publish_account("a");
    EXPECT_EQ(state_in(w, "a"), watch.state);
    EXPECT_EQ(trouble_in(w, "a"), s.expected);
  }
}

TEST(WorkerAccounts, TroubleSinceIsKeptAcrossPublications) {
  Pinned pinned;
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  w.connectivity.assume(NetworkPath::Unmetered);
  w.accounts().track("a");
  Watch& watch = w.sync().runs().watches.at("a");
  watch.state = retry(Fault::Offline{});
  watch.trouble_since = kAccountsNow - 5000;
  for (std::int64_t now : {kAccountsNow, kAccountsNow + 1000, kAccountsNow + 2000}) {
    SCOPED_TRACE(now);
    orvel_core::time::NOW.store(now);
    w.accounts().publish_account("a");
    auto t = trouble_in(w, "a");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->since_ms, kAccountsNow - 5000);
  }
}

TEST(WorkerAccounts, UntrackedAccountsChangeNothing) {
  Pinned pinned;
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  {
    w.read->troubles.lock()->emplace("gone", trouble(TroubleKind::Storage, std::nullopt, std::nullopt));
  }
  {
    w.read->sync_states.lock()->emplace("gone", retry(Fault::Storage{}));
  }
  w.accounts().publish_account("gone");
  w.accounts().notify_account("gone");
  w.accounts().notify_account("never");
  EXPECT_EQ(trouble_in(w, "gone"), trouble(TroubleKind::Storage, std::nullopt, std::nullopt));
  EXPECT_EQ(state_in(w, "gone"), SyncState(retry(Fault::Storage{})));
  EXPECT_FALSE(state_in(w, "never"));
  EXPECT_FALSE(rig.notices->try_recv());
  EXPECT_EQ(rig.wakes->load(), 0);
}

TEST(WorkerAccounts, NotifyPublishesAndAnnounces) {
  Pinned pinned;
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  w.connectivity.assume(NetworkPath::Unmetered);
  w.accounts().track("a");
  Watch& watch = w.sync().runs().watches.at("a");
  watch.state = SyncState::SignInNeeded{};
  watch.delta.added = 3;
  w.accounts().notify_account("a");

  EXPECT_EQ(trouble_in(w, "a"), trouble(TroubleKind::SignIn, std::nullopt, std::nullopt));
  auto n = rig.notices->try_recv();
  ASSERT_TRUE(n);
  const auto* account = std::get_if<Notice::Account>(&n->v);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(*account, (Notice::Account{"a", SyncState::SignInNeeded{}, watch.delta}));
  EXPECT_FALSE(rig.notices->try_recv());
  EXPECT_EQ(rig.wakes->load(), 1);
}

}  // namespace accounts_test
}  // namespace orvel_engine::worker
