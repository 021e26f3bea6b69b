#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/testing.hpp"

namespace orvel_engine::worker {
namespace outgoing_test {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::Trouble;
using orvel_api::accounts::TroubleKind;
using orvel_api::mail::Outgoing;
using orvel_api::mail::Waiting;
using testing::WorkerRig;

constexpr std::int64_t kSendNow = 1'700'000'000'000;

Outgoing message(std::string state, std::int64_t due_ms) {
  Outgoing o;
  o.id = 41;
  o.account = "a";
  o.state = std::move(state);
  o.due_ms = due_ms;
  return o;
}

Trouble trouble(TroubleKind kind, std::optional<std::int64_t> next) {
  Trouble t;
  t.kind = kind;
  t.since_ms = kSendNow - 1000;
  t.next_attempt_ms = next;
  return t;
}

TEST(WorkerOutgoing, WaitingReasons) {
  struct Case {
    std::string name;
    std::string state;
    std::int64_t due_ms;
    NetworkPath network;
    std::optional<Trouble> trouble;
    bool background;
    std::optional<Waiting> expected;
  };
  const std::int64_t later = kSendNow + 60000;
  const std::int64_t earlier = kSendNow - 60000;
  const auto retry = trouble(TroubleKind::Unavailable, kSendNow + 5000);
  const std::vector<Case> cases = {
      {"held until later", "held", later, NetworkPath::Unmetered, std::nullopt, true, Waiting{"held", later}},
      {"held until later while offline and in trouble", "held", later, NetworkPath::Offline, retry, false,
       Waiting{"held", later}},
      {"held until now counts as past", "held", kSendNow, NetworkPath::Offline, std::nullopt, true,
       Waiting{"offline", std::nullopt}},
      {"held past while offline", "held", earlier, NetworkPath::Offline, retry, true,
       Waiting{"offline", std::nullopt}},
      {"held past with account trouble", "held", earlier, NetworkPath::Unmetered, retry, true,
       Waiting{"unavailable", kSendNow + 5000}},
      {"held past in the background", "held", earlier, NetworkPath::Unmetered, std::nullopt, true,
       Waiting{"held", kSendNow}},
      {"held past in a one-shot engine", "held", earlier, NetworkPath::Unknown, std::nullopt, false,
       Waiting{"manual", std::nullopt}},
      {"scheduled", "scheduled", later, NetworkPath::Unmetered, std::nullopt, true, Waiting{"scheduled", later}},
      {"scheduled while offline and in trouble", "scheduled", earlier, NetworkPath::Offline, retry, false,
       Waiting{"scheduled", earlier}},
      {"uncertain while offline", "uncertain", 0, NetworkPath::Offline, retry, true,
       Waiting{"offline", std::nullopt}},
      {"unconfirmed with trouble", "unconfirmed", 0, NetworkPath::Metered,
       trouble(TroubleKind::SignIn, std::nullopt), true, Waiting{"signIn", std::nullopt}},
      {"uncertain without trouble", "uncertain", 0, NetworkPath::Unmetered, std::nullopt, false,
       Waiting{"checking", std::nullopt}},
      {"unconfirmed without trouble", "unconfirmed", later, NetworkPath::Unmetered, std::nullopt, true,
       Waiting{"checking", std::nullopt}},
      {"submitting never waits", "submitting", earlier, NetworkPath::Offline, retry, true, std::nullopt},
      {"submitting without trouble", "submitting", earlier, NetworkPath::Unmetered, std::nullopt, false,
       std::nullopt},
      {"another state with trouble", "failed", earlier, NetworkPath::Unmetered, retry, true, std::nullopt},
      {"another state offline", "sent", earlier, NetworkPath::Offline, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = message(c.state, c.due_ms);
    in.waiting = Waiting{"stale", 1};  // always replaced
    auto out = Drafts::explain(in, c.trouble, kSendNow, c.network, c.background, std::nullopt);
    EXPECT_EQ(out.waiting, c.expected);
    in.waiting = out.waiting;
    EXPECT_EQ(out, in);  // nothing else changes
  }
}

TEST(WorkerOutgoing, ReasonByTroubleKind) {
  struct Case {
    TroubleKind kind;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {TroubleKind::Offline, "offline"},          {TroubleKind::SignIn, "signIn"},
      {TroubleKind::Certificate, "serverRefusing"}, {TroubleKind::ServerRefusing, "serverRefusing"},
      {TroubleKind::RateLimited, "rateLimited"},  {TroubleKind::Unavailable, "unavailable"},
      {TroubleKind::Storage, "storage"},          {TroubleKind::Other, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    for (std::string state : {"held", "uncertain", "unconfirmed"}) {
      SCOPED_TRACE(state);
      auto out = Drafts::explain(message(state, kSendNow - 1), trouble(c.kind, kSendNow + 9), kSendNow, NetworkPath::Unmetered,
                                 true, std::nullopt);
      ASSERT_TRUE(out.waiting);
      EXPECT_EQ(out.waiting->reason, c.reason);
      EXPECT_EQ(out.waiting->next_try_ms, kSendNow + 9);
    }
  }
}

TEST(WorkerOutgoing, SubmittingProgress) {
  using Progress = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string name;
    std::string state;
    std::optional<outfiles::Sending> sending;
    Progress carried;
    Progress expected;
  };
  const std::vector<Case> cases = {
      {"a running delivery with a total", "submitting", outfiles::Sending{300, 1000}, std::nullopt,
       Progress{{300, 1000}}},
      {"a total not known yet", "submitting", outfiles::Sending{0, 0}, Progress{{1, 2}}, std::nullopt},
      {"no delivery running", "submitting", std::nullopt, Progress{{1, 2}}, std::nullopt},
      {"only a submitting message gets progress", "held", outfiles::Sending{300, 1000}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = message(c.state, kSendNow + 1000);
    in.progress = c.carried;
    auto out = Drafts::explain(in, std::nullopt, kSendNow, NetworkPath::Unmetered, true, c.sending);
    EXPECT_EQ(out.progress, c.expected);
  }
}

TEST(WorkerOutgoing, ExplainedReadsTheEngineState) {
  orvel_core::time::NOW.store(kSendNow);
  WorkerRig rig;
  ASSERT_TRUE(rig.worker);
  Worker& w = *rig.worker;
  w.connectivity.assume(NetworkPath::Unmetered);
  w.settings.background = false;
  {
    w.read->troubles.lock()->emplace("b", trouble(TroubleKind::Certificate, kSendNow + 7000));
  }
  {
    auto entries = w.drafts().state().sending()->lock();
    entries->emplace(41, outfiles::Sending{5, 10});
    entries->emplace(42, outfiles::Sending{6, 12});
  }

  struct Case {
    std::string name;
    std::string account;
    std::string state;
    std::optional<Waiting> waiting;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
  };
  const std::vector<Case> cases = {
      {"an account in trouble", "b", "held", Waiting{"serverRefusing", kSendNow + 7000}, std::nullopt},
      {"an account without trouble", "a", "held", Waiting{"manual", std::nullopt}, std::nullopt},
      {"a running delivery of this submission", "a", "submitting", std::nullopt, std::pair<std::uint64_t, std::uint64_t>{5, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = message(c.state, kSendNow - 1);
    in.account = c.account;
    auto out = w.drafts().explained(in);
    EXPECT_EQ(out.waiting, c.waiting);
    EXPECT_EQ(out.progress, c.progress);
  }
  w.connectivity.assume(NetworkPath::Offline);
  EXPECT_EQ(w.drafts().explained(message("uncertain", 0)).waiting, (Waiting{"offline", std::nullopt}));
  orvel_core::time::NOW.store(orvel_core::time::UNPINNED);
}

}  // namespace outgoing_test
}  // namespace orvel_engine::worker
