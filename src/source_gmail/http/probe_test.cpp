#include "source_gmail/http/probe.hpp"

#include <gtest/gtest.h>

#include "orvel_api/provider.hpp"
#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using orvel_api::provider::ProbeReport;
using orvel_core::SecretText;
using orvel_source::SourceError;
using source_gmail::testing::ScriptedHttp;

TEST(GmailProbeSeen, CountsAnswersAndNotesTheFirstLimit) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* reason;
    bool limit;
  };
  const std::vector<Case> cases = {
      {"429 without a reason", 429, "", true},
      {"403 rate", 403, "rateLimitExceeded", true},
      {"403 user rate", 403, "userRateLimitExceeded", true},
      {"403 quota", 403, "quotaExceeded", true},
      {"403 exhausted", 403, "RESOURCE_EXHAUSTED", true},
      {"403 other case", 403, "ratelimitexceeded", false},
      {"403 forbidden", 403, "forbidden", false},
      {"404", 404, "rateLimitExceeded", false},
      {"500", 500, "", false},
      {"no answer", 0, "transport", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeReport report;
    EXPECT_EQ(Api::probe_seen(report, ProbeAnswer{c.status, c.reason}, Clock::now(), {}, 100), c.limit);
    EXPECT_EQ(report.statuses.counts[c.status], 1u);
    EXPECT_EQ(report.limited.has_value(), c.limit);
  }
}

TEST(GmailProbeSeen, KeepsTheFirstLimitWithTheUnitsSentBeforeIt) {
  const Instant now = Clock::now();
  const Instant start = now - 90s;
  const ProbeLog log = {{now - 61s, 1}, {now - 59s, 2}, {now - 2s, 4}, {now - 500ms, 8}, {now + 1h, 16}};
  ProbeReport report;
  EXPECT_TRUE(Api::probe_seen(report, ProbeAnswer{403, "quotaExceeded"}, start, log, 150));
  ASSERT_TRUE(report.limited);
  EXPECT_EQ(report.limited->status, 403);
  EXPECT_EQ(report.limited->reason, "quotaExceeded");
  EXPECT_EQ(report.limited->step_rate, 150u);
  EXPECT_EQ(report.limited->units_last_minute, 2u + 4 + 8 + 16);
  EXPECT_EQ(report.limited->units_last_second, 8u + 16);
  EXPECT_GE(report.limited->at_seconds, 90.0);

  const auto first = *report.limited;
  EXPECT_TRUE(Api::probe_seen(report, ProbeAnswer{429, "later"}, start, {}, 0));
  EXPECT_EQ(*report.limited, first);
  EXPECT_EQ(report.statuses.counts[403], 1u);
  EXPECT_EQ(report.statuses.counts[429], 1u);

  ProbeReport empty_log;
  EXPECT_TRUE(Api::probe_seen(empty_log, ProbeAnswer{429, ""}, start, {}, 0));
  EXPECT_EQ(empty_log.limited->units_last_minute, 0u);
  EXPECT_EQ(empty_log.limited->units_last_second, 0u);
  EXPECT_EQ(empty_log.limited->step_rate, 0u);
}

TEST(GmailProbeReason, ReadsTheErrorWords) {
  EXPECT_EQ(probe_reason(R"({"error":{"errors":[{"reason":"quotaExceeded"}],"status":"X"}})"), "quotaExceeded");
  EXPECT_EQ(probe_reason(R"({"error":{"status":"RESOURCE_EXHAUSTED"}})"), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(probe_reason(R"({"error":{"errors":[{"reason":5}],"status":"S"}})"), "S");
  EXPECT_EQ(probe_reason("not json"), "");
  EXPECT_EQ(probe_reason(R"({"id":"m1"})"), "");
}

class GmailProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = Api::assemble(std::move(*endpoints), http_, oauth::ClientConfig{},
                         oauth::Access{SecretText("tok"), Clock::now() + 1h}, nullptr);
  }
  Result<ProbeReport> newest(std::vector<ProbeStep> steps) { return rt_->block_on(api_->probe_newest(steps)); }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<Api> api_;
};

TEST_F(GmailProbe, NeedsAPlainNewestMessage) {
  http_->answer(200, "{}");
  auto none = newest({{100, 30s}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SourceError(SourceError::Gone{}));

  http_->answer(200, R"({"messages":[{"id":"ab-1"}]})");
  auto odd = newest({{100, 30s}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), SourceError(SourceError::Protocol{}));

  http_->answer(200, R"({"messages":[{"threadId":"t"}]})");
  auto misfit = newest({{100, 30s}});
  ASSERT_FALSE(misfit);
  EXPECT_TRUE(std::holds_alternative<SourceError::Provider>(misfit.error().v));

  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://gmail.googleapis.com/gmail/v1/users/me/messages?maxResults=1&fields=messages%28id%29");
  EXPECT_EQ(sent[0].answer_limit, 65536u);
}

TEST_F(GmailProbe, AnEmptyListOfStepsSendsNothing) {
  http_->answer(200, R"({"messages":[{"id":"m1"}]})");
  auto got = newest({});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->requests, 0u);
  EXPECT_EQ(got->units, 0u);
  EXPECT_TRUE(got->statuses.counts.empty());
  EXPECT_FALSE(got->limited);
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailProbe, TheFirstLimitEndsTheSending) {
  http_->answer(200, R"({"messages":[{"id":"m1"}]})");
  http_->answer(200, R"({"id":"m1"})");
  http_->fail(TransportFailure::Kind::Connect);
  http_->answer(429, "");
  for (int i = 0; i < 40; ++i) http_->answer(200, R"({"id":"m1"})");
  auto got = newest({{20000, 60s}, {400, 60s}});
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->limited);
  EXPECT_EQ(got->limited->status, 429);
  EXPECT_EQ(got->limited->step_rate, 20000u);
  EXPECT_GE(got->requests, 3u);
  EXPECT_LE(got->requests, 3u + kProbeInFlight);
  EXPECT_EQ(got->units, std::uint64_t{got->requests} * kProbeUnits);
  EXPECT_EQ(got->statuses.counts[0], 1u);
  EXPECT_EQ(got->statuses.counts[429], 1u);
  std::uint32_t counted = 0;
  for (const auto& [status, n] : got->statuses.counts) counted += n;
  EXPECT_EQ(counted, got->requests);

  auto sent = http_->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].url,
            "https://gmail.googleapis.com/gmail/v1/users/me/messages/m1?format=metadata&metadataHeaders=Subject&fields=id");
  EXPECT_EQ(sent[1].bearer, std::optional<std::string>("tok"));
  // Outside admission: the budget saw only the listing.
  EXPECT_LE(api_->budget.lock()->window.size(), 1u);
}

TEST_F(GmailProbe, ProbesOnlyUnderTheBase) {
  auto got = rt_->block_on(api_->probe_rate("https://elsewhere.example/x", {}, {{100, 1s}}, 20));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::Protocol{}));
  EXPECT_TRUE(http_->sent().empty());
}

}  // namespace
}  // namespace source_gmail::http
