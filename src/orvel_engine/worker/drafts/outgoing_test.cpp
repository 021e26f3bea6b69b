#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_engine/worker/drafts/delivery.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_source/reasons.hpp"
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

// The rules the delivery task shares: which outcome a failed submission
// leads to, and which outgoing servers file the sent copy themselves.
namespace orvel_engine::worker::submission {
namespace delivery_rules_test {

using orvel_api::fault::Fault;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;

Delivery retry(Fault f) { return Delivery{Delivery::Retry{std::move(f)}}; }
Delivery rejected(SendFailure f) { return Delivery{Delivery::Rejected{std::move(f)}}; }
const Delivery kUncertain{Delivery::Uncertain{}};

SourceError provider(FailureKind kind, std::optional<std::uint16_t> status, orvel_domain::statics::Kept reason,
                     std::optional<std::uint64_t> retry_after = std::nullopt) {
  ProviderFailure f;
  f.kind = kind;
  f.status = status;
  f.reason = reason;
  f.domain = orvel_domain::statics::Kept("global");
  f.retry_after = retry_after;
  return SourceError::Provider{std::move(f)};
}

// The outcome as a line, for comparing and for the failure messages.
std::string line(const Delivery& d) {
  if (const auto* r = std::get_if<Delivery::Retry>(&d.v)) return "Retry " + r->fault.message();
  if (const auto* j = std::get_if<Delivery::Rejected>(&d.v))
    return "Rejected " + orvel_core::json::debug_text(j->failure);
  if (std::holds_alternative<Delivery::Uncertain>(d.v)) return "Uncertain";
  if (std::holds_alternative<Delivery::Canceled>(d.v)) return "Canceled";
  return "another outcome";
}

TEST(Undelivered, EachFailureHasItsOutcome) {
  struct Case {
    const char* name;
    SourceError error;
    Delivery handed_over;  // the outcome when the message may have reached the provider
    Delivery before;       // and when it failed before it was handed over
  };
  const Fault limited60(Fault::RateLimited{60});
  const SourceError offline = SourceError::Offline{};
  const SourceError credentials = SourceError::Credentials{};
  const SourceError down = provider(FailureKind::Unavailable, 503, "backendError");
  const SourceError many = provider(FailureKind::InvalidRequest, 429, "tooMany");
  const auto said_429 =
      rejected(SendFailure::server(429, std::string_view(std::get<SourceError::Provider>(many.v).value.sentence())));
  const std::vector<Case> cases = {
      {"rate limited with its wait", SourceError::SendRejected{SendFailure::RateLimited{30}},
       retry(Fault(Fault::RateLimited{30})), retry(Fault(Fault::RateLimited{30}))},
      {"rate limited without a wait", SourceError::SendRejected{SendFailure::RateLimited{std::nullopt}},
       retry(limited60), retry(limited60)},
      {"a refused recipient", SourceError::SendRejected{SendFailure::RecipientRefused{}},
       rejected(SendFailure::RecipientRefused{}), rejected(SendFailure::RecipientRefused{})},
      {"a send the person stopped",
       provider(FailureKind::InvalidRequest, 400, orvel_source::reasons::kSendCancelled),
       Delivery{Delivery::Canceled{}}, Delivery{Delivery::Canceled{}}},
      {"a provider's rate limit with its wait", provider(FailureKind::RateLimited, 429, "rateLimitExceeded", 12),
       retry(Fault(Fault::RateLimited{12})), retry(Fault(Fault::RateLimited{12}))},
      {"a provider's rate limit without a wait", provider(FailureKind::RateLimited, 429, "rateLimitExceeded"),
       retry(limited60), retry(limited60)},
      {"a provider's 429 of another kind", many, said_429, said_429},
      {"a provider down", down, kUncertain, retry(Fault::from(down))},
      {"a sender the server does not take", SourceError::Unsupported{},
       rejected(SendFailure::SenderNotAllowed{}), rejected(SendFailure::SenderNotAllowed{})},
      {"a sign-in refused", SourceError::Authorization{}, rejected(SendFailure::SignInNeeded{}),
       rejected(SendFailure::SignInNeeded{})},
      // Nothing of the message went out over a connection that could not be
      // secured: tried again, never refused for good.
      {"a TLS failure", SourceError::Tls{}, retry(Fault(Fault::Certificate{})), retry(Fault(Fault::Certificate{}))},
      {"a server that refused", SourceError::Refused{}, retry(Fault(Fault::ServerRefused{})),
       retry(Fault(Fault::ServerRefused{}))},
      {"throttled", SourceError::Throttled{}, retry(Fault(Fault::RateLimited{1})),
       retry(Fault(Fault::RateLimited{1}))},
      {"asked to wait", SourceError::RetryAfter{7}, retry(Fault(Fault::RateLimited{7})),
       retry(Fault(Fault::RateLimited{7}))},
      {"nothing reached the server", SourceError::NotSent{}, retry(Fault(Fault::Offline{})),
       retry(Fault(Fault::Offline{}))},
      {"offline", offline, kUncertain, retry(Fault::from(offline))},
      {"no secret", credentials, kUncertain, retry(Fault::from(credentials))},
      {"uncertain", SourceError::Uncertain{}, kUncertain, retry(Fault::from(SourceError::Uncertain{}))},
      {"a protocol failure", SourceError::Protocol{}, kUncertain, retry(Fault::from(SourceError::Protocol{}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(undelivered(c.error, true)), line(c.handed_over));
    EXPECT_EQ(line(undelivered(c.error, false)), line(c.before));
  }
}

TEST(SentFiling, LargeProvidersFileTheirOwnSentCopies) {
  struct Case {
    const char* host;
    int stored;  // append_copy as stored
    AppendCopy want;
  };
  const std::vector<Case> cases = {
      {"smtp.gmail.com", 1, AppendCopy::ServerFiles},
      {"smtp.googlemail.com", 0, AppendCopy::ServerFiles},
      {"smtp.office365.com", 1, AppendCopy::ServerFiles},
      {"smtp-mail.outlook.com", 0, AppendCopy::ServerFiles},
      {"smtp.live.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.me.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.yahoo.com", 0, AppendCopy::ServerFiles},
      {"smtp.mail.yahoo.co.jp", 0, AppendCopy::ServerFiles},
      {"smtp.fastmail.com", 0, AppendCopy::ServerFiles},
      {"smtp.messagingengine.com", 0, AppendCopy::ServerFiles},
      // Upper case and trailing dots still name the host.
      {"SMTP.Gmail.COM..", 1, AppendCopy::ServerFiles},
      // Exact names only.
      {"mail.gmail.com", 1, AppendCopy::Append},
      {"smtp.gmail.com.evil.example", 0, AppendCopy::Unknown},
      {"smtp.example.org", 2, AppendCopy::ServerFiles},
      {"smtp.example.org", 1, AppendCopy::Append},
      {"smtp.example.org", 0, AppendCopy::Unknown},
      {"smtp.example.org", 7, AppendCopy::Unknown},
      // Without a host the stored rule answers.
      {"", 1, AppendCopy::Append},
      {"...", 2, AppendCopy::ServerFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.stored));
    orvel_store::submission::SmtpSettings settings;
    settings.host = c.host;
    settings.append_copy = c.stored;
    EXPECT_EQ(sent_filing(settings), c.want);
  }
}

}  // namespace delivery_rules_test
}  // namespace orvel_engine::worker::submission
