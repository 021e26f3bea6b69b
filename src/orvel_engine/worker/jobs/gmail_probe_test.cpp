#include "orvel_engine/worker/jobs/gmail_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {
namespace gmail_probe_test {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono_literals;
using orvel_api::answer::Answer;
using orvel_api::provider::ProbeReport;
using orvel_core::Err;
using orvel_core::Result;

// A mailbox whose probe answers are 200 except where the test says.
class Mailbox : public ProbeGmail {
 public:
  asio::awaitable<Result<std::optional<std::string>, Fault>> newest() override {
    ++listed;
    if (newest_fault) co_return Err(*newest_fault);
    co_return newest_id;
  }
  Result<std::string, Fault> target(std::string_view id) override {
    return "https://gmail.example/gmail/v1/users/me/messages/" + std::string(id);
  }
  asio::awaitable<Result<orvel_core::SecretText, Fault>> token() override {
    ++tokens;
    if (token_fault) co_return Err(*token_fault);
    co_return orvel_core::SecretText("probe-token");
  }
  asio::awaitable<ProbeAnswer> get(std::string target, orvel_core::SecretText token) override {
    const int n = ++sent;
    EXPECT_EQ(token.expose(), "probe-token");
    EXPECT_NE(target.find("/messages/m1"), std::string::npos);
    if (delay > 0ms) co_await task::sleep(delay);
    if (n == refuse_at) co_return ProbeAnswer{429, "rateLimitExceeded"};
    co_return ProbeAnswer{200, ""};
  }
  std::optional<std::string> newest_id = "m1";
  std::optional<Fault> newest_fault, token_fault;
  int refuse_at = 0;  // 1-based; 0: never
  std::chrono::milliseconds delay{0};
  std::atomic<int> sent{0};
  int listed = 0, tokens = 0;
};

Outcome probe(std::vector<ProbePhase> phases, std::shared_ptr<Mailbox> box) {
  auto rt = task::Runtime::build({});
  EXPECT_TRUE(rt);
  Done done = (*rt)->block_on(gmail_probe_job(std::move(phases), box, 9));
  (*rt)->shutdown();
  auto* d = std::get_if<Done::Answered>(&done.v);
  EXPECT_TRUE(d);
  if (!d) return Err(Fault(Fault::Closed{}));
  EXPECT_EQ(d->request, 9u);
  return std::move(d->outcome);
}

ProbeReport report_of(const Outcome& o) {
  const auto* q = o ? std::get_if<Answer::QuotaProbed>(&o->v) : nullptr;
  EXPECT_TRUE(q);
  return q ? q->value : ProbeReport{};
}

TEST(GmailProbe, ThePhasesAreThoseUpToTheAskedRate) {
  struct Case {
    std::uint32_t max;
    std::vector<std::uint32_t> rates;
  };
  for (const Case& c : {Case{0, {}}, Case{99, {}}, Case{100, {100}}, Case{249, {100, 150}},
                        Case{399, {100, 150, 250}}, Case{400, {100, 150, 250, 400}}, Case{100000, {100, 150, 250, 400}}}) {
    SCOPED_TRACE(c.max);
    std::vector<std::uint32_t> rates;
    for (const auto& p : probe_phases(c.max)) rates.push_back(p.rate);
    EXPECT_EQ(rates, c.rates);
  }
  auto all = probe_phases(400);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].duration, 30s);
  EXPECT_EQ(all[3].duration, 20s);
}

TEST(GmailProbe, WithoutPhasesItOnlyFindsTheMessageAndAToken) {
  auto box = std::make_shared<Mailbox>();
  auto got = probe(probe_phases(99), box);
  auto r = report_of(got);
  EXPECT_EQ(r.requests, 0u);
  EXPECT_EQ(r.units, 0u);
  EXPECT_TRUE(r.statuses.counts.empty());
  EXPECT_FALSE(r.limited);
  EXPECT_EQ(box->listed, 1);
  EXPECT_EQ(box->tokens, 1);
}

TEST(GmailProbe, NoMessageToProbeEndsTheJobWithAFault) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&)> set_up;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"an empty mailbox", [](Mailbox& m) { m.newest_id.reset(); }, Fault(Fault::Stale{}).code()},
      {"an id with a character outside letters and digits", [](Mailbox& m) { m.newest_id = "m-1"; },
       "invalidResponse"},
      {"a failed listing", [](Mailbox& m) { m.newest_fault = Fault(Fault::Offline{}); }, Fault(Fault::Offline{}).code()},
      {"no token", [](Mailbox& m) { m.token_fault = Fault(Fault::AuthRequired{}); },
       Fault(Fault::AuthRequired{}).code()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = std::make_shared<Mailbox>();
    c.set_up(*box);
    auto got = probe({{100, 50ms}}, box);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(box->sent.load(), 0);
  }
}

// A refusal stops sending at once; what is in flight is still counted.
TEST(GmailProbe, TheFirstRefusalStopsTheProbeAndNamesItsPhase) {
  auto box = std::make_shared<Mailbox>();
  box->refuse_at = 3;
  box->delay = 30ms;
  auto r = report_of(probe({{100, 100ms}, {150, 10s}, {400, 10s}}, box));
  ASSERT_TRUE(r.limited);
  EXPECT_EQ(r.limited->status, 429);
  EXPECT_EQ(r.limited->reason, "rateLimitExceeded");
  EXPECT_EQ(r.limited->step_rate, 150u);
  EXPECT_GE(r.limited->units_last_second, 20u);
  EXPECT_EQ(r.limited->units_last_minute, r.units);
  EXPECT_EQ(r.units, 20u * r.requests);
  EXPECT_LT(r.requests, 10u);  // far from the 10 s of the second phase
  EXPECT_LT(r.seconds, 5.0);
  std::uint32_t answered = 0;
  for (const auto& [status, n] : r.statuses.counts) answered += n;
  EXPECT_EQ(answered, r.requests);
  EXPECT_EQ(r.statuses.counts.at(429), 1u);
}

TEST(GmailProbe, ARefusalWhileDrainingHasNoPhaseRate) {
  auto box = std::make_shared<Mailbox>();
  box->refuse_at = 1;
  box->delay = 50ms;
  auto r = report_of(probe({{100, 0ms}}, box));
  EXPECT_EQ(r.requests, 1u);
  ASSERT_TRUE(r.limited);
  EXPECT_EQ(r.limited->step_rate, 0u);
}

TEST(GmailProbe, OnlyRateAndQuotaRefusalsCountAsLimits) {
  struct Case {
    std::uint16_t status;
    const char* reason;
    bool refusal;
  };
  const std::vector<Case> cases = {
      {429, "", true},
      {403, "quotaExceeded", true},
      {403, "rateLimitExceeded", true},
      {403, "RESOURCE_EXHAUSTED", true},
      {403, "userRateLimitExceeded", true},
      {403, "forbidden", false},
      {404, "notFound", false},
      {500, "backendError", false},
      {0, "", false},
  };
  const auto now = ProbeClock::now();
  const ProbeWindow window = {{now - 61s, 20}, {now - 59s, 20}, {now - 2s, 20}, {now, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reason);
    ProbeReport r;
    EXPECT_EQ(source_gmail::http::Api::probe_seen(r, ProbeAnswer{c.status, c.reason}, now - 5s, window, 250), c.refusal);
    EXPECT_EQ(r.statuses.counts.at(c.status), 1u);
    EXPECT_EQ(r.limited.has_value(), c.refusal);
    if (!r.limited) continue;
    EXPECT_EQ(r.limited->units_last_minute, 60u);
    EXPECT_EQ(r.limited->units_last_second, 20u);
    EXPECT_EQ(r.limited->step_rate, 250u);
    EXPECT_GE(r.limited->at_seconds, 5.0);
    // A later refusal is counted but leaves the first one standing.
    const auto first = *r.limited;
    EXPECT_TRUE(source_gmail::http::Api::probe_seen(r, ProbeAnswer{429, "again"}, now, {}, 400));
    EXPECT_EQ(*r.limited, first);
  }
  ProbeReport empty;
  EXPECT_TRUE(source_gmail::http::Api::probe_seen(empty, ProbeAnswer{429, ""}, now, {}, 100));
  EXPECT_EQ(empty.limited->units_last_minute, 0u);
  EXPECT_EQ(empty.limited->units_last_second, 0u);
}

}  // namespace gmail_probe_test
}  // namespace orvel_engine::worker
