#include "source_gmail/http/call.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/answers_records.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using orvel_core::SecretText;
using orvel_core::json::Value;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SendFailure;
using orvel_source::SourceError;
using source_gmail::testing::MemoryVault;
using source_gmail::testing::ScriptedHttp;
using K = TransportFailure::Kind;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kBase = "https://gmail.googleapis.com/gmail/v1/users/me/";
constexpr std::string_view kTokenAnswer =
    R"({"access_token":"second","expires_in":3599,"token_type":"Bearer","scope":"https://www.googleapis.com/auth/gmail.modify"})";

const ProviderFailure* provider(const SourceError& e) {
  auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p ? &p->value : nullptr;
}

class GmailCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) /
              ("gmail-call-client-" + std::to_string(::getpid()) + ".env");
    std::ofstream(config_) << "GOOGLE_CLIENT_ID=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
                           << "\nGOOGLE_CLIENT_SECRET=s\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/cb\n";
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_ = Api::assemble(std::move(*endpoints), http_, oauth::ClientConfig(oauth::ClientConfig::File{config_}),
                         oauth::Access{SecretText("first"), Clock::now() + 1h}, vault_);
    api_->pause = [this](Clock::duration d) -> boost::asio::awaitable<void> {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
    api_->write_scope = true;
    api_->writes = true;
  }
  void TearDown() override { std::filesystem::remove(config_); }

  Result<std::string> call(std::string_view method, std::string_view path, Query query = {},
                           std::optional<Value> body = std::nullopt, std::uint64_t limit = 65536,
                           std::uint32_t units = 5) {
    return rt_->block_on(api_->call_m(method, path, std::move(query), limit, std::move(body), units));
  }
  Result<std::string> get(std::string_view path, Query query = {}) { return call("GET", path, std::move(query)); }
  Result<std::string> post(std::string_view path) { return call("POST", path, {}, Value(orvel_core::json::Object{})); }
  std::vector<std::string> bearers() {
    std::vector<std::string> out;
    for (const auto& r : http_->sent()) out.push_back(r.bearer.value_or("<none>"));
    return out;
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path config_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>("1//refresh");
  std::shared_ptr<Api> api_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(GmailCall, SendsTheRequestTheCallDescribes) {
  http_->answer(200, R"({"id":"L1"})");
  auto got = call("GET", "labels", Query{{"q", "a b"}, {"fields", "id"}}, Value(orvel_core::json::Object{{"name", "x"}}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"id":"L1"})");
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, std::string(kBase) + "labels?q=a+b&fields=id");
  EXPECT_EQ(sent[0].bearer, std::optional<std::string>("first"));
  EXPECT_EQ(sent[0].body, std::optional<std::string>(R"({"name":"x"})"));
  EXPECT_EQ(sent[0].headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[0].answer_limit, 65536u);

  http_->answer(200, "{}");
  ASSERT_TRUE(call("PUT", "drafts/d1"));
  EXPECT_EQ(http_->sent()[1].method, "GET");
  EXPECT_EQ(http_->sent()[1].body, std::nullopt);
  http_->answer(200, "{}");
  ASSERT_TRUE(call("DELETE", "drafts/d1", {}, Value(orvel_core::json::Object{})));
  EXPECT_EQ(http_->sent()[2].method, "DELETE");
  EXPECT_EQ(http_->sent()[2].body, std::nullopt);

  // A small limit still leaves the transport room for a refusal's words.
  http_->answer(200, "{}");
  ASSERT_TRUE(call("GET", "labels/L1", {}, std::nullopt, 4096));
  EXPECT_EQ(http_->sent().back().answer_limit, 32768u);
}

TEST_F(GmailCall, RefusesCallsBeforeSendingAnything) {
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t units;
    SourceError want;
  };
  const std::vector<Case> cases = {
      {"too many units", "labels", 121, SourceError::Limit{}},
      {"another host", "https://elsewhere.example/gmail/v1/users/me/labels", 5, SourceError::Protocol{}},
      {"climbs out", "../../../x", 5, SourceError::Protocol{}},
      {"from the root", "/labels", 5, SourceError::Protocol{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call("GET", c.path, {}, std::nullopt, 65536, c.units);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_TRUE(http_->sent().empty());
  http_->answer(200, "{}");
  EXPECT_TRUE(call("GET", "labels", {}, std::nullopt, 65536, 120));
}

TEST_F(GmailCall, WritesNeedAWritableClient) {
  api_->writes = false;
  auto posted = post("labels");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), SourceError(SourceError::Unsupported{}));
  auto deleted = call("DELETE", "drafts/d1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), SourceError(SourceError::Unsupported{}));
  EXPECT_TRUE(http_->sent().empty());
  http_->answer(200, "{}");
  EXPECT_TRUE(get("labels"));
}

TEST_F(GmailCall, ARetiredClientRefusesEveryCall) {
  api_->retire();
  auto got = get("labels");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::InvalidCheckpoint{}));
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailCall, ACallWaitingForAdmissionEndsWhenTheClientIsRetired) {
  // The budget holds every call back for a while; the call waits in admission.
  api_->budget.lock()->throttle(Clock::now() + 30s);
  http_->answer(200, "{}");
  auto handle = rt_->spawn(api_->call_m("GET", "labels", {}, 65536, std::nullopt, 5));
  std::this_thread::sleep_for(50ms);
  api_->retire();
  auto got = handle.blocking_join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), SourceError(SourceError::InvalidCheckpoint{}));
  EXPECT_TRUE(http_->sent().empty());
}

TEST_F(GmailCall, RetriesTransportFailuresOfRetrySafeCalls) {
  for (int i = 0; i < 4; ++i) http_->fail(K::Connect);
  http_->answer(200, "{}");
  ASSERT_TRUE(get("labels"));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));

  for (int i = 0; i < 5; ++i) http_->fail(K::Connect);
  auto unsent = get("labels");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), SourceError(SourceError::NotSent{}));
  EXPECT_EQ(http_->sent().size(), 10u);

  // A connection that was never made is retried for a write too.
  pauses_.clear();
  http_->fail(K::Refused);
  http_->answer(200, "{}");
  EXPECT_TRUE(post("labels"));
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(GmailCall, AWriteIsNotRepeatedOnceItMayHaveArrived) {
  http_->fail(K::Other, true);
  auto posted = post("labels");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), SourceError(SourceError::Offline{}));
  EXPECT_EQ(http_->sent().size(), 1u);

  http_->fail(K::Other, true);
  http_->answer(200, "{}");
  EXPECT_TRUE(get("labels"));
  EXPECT_EQ(http_->sent().size(), 3u);

  http_->fail(K::Tls);
  auto tls = get("labels");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), SourceError(SourceError::Tls{}));
  EXPECT_EQ(http_->sent().size(), 4u);
}

TEST_F(GmailCall, RenewsTheTokenOnceAfterA401) {
  http_->answer(401, "{}");
  http_->answer(200, std::string(kTokenAnswer));
  http_->answer(200, R"({"ok":1})");
  auto got = get("labels");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(bearers(), (std::vector<std::string>{"first", "<none>", "second"}));
  EXPECT_TRUE(pauses_.empty());

  http_->answer(401, "{}");
  http_->answer(200, std::string(kTokenAnswer));
  http_->answer(401, "{}");
  auto twice = get("labels");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), SourceError(SourceError::Authorization{}));
}

TEST_F(GmailCall, ARefusedSendIsJudgedAsASend) {
  http_->answer(401, "{}");
  auto got = post("messages/send");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::SendRejected{SendFailure::SignInNeeded{}}));
  EXPECT_EQ(http_->sent().size(), 1u);

  http_->answer(400, R"({"error":{"message":"Invalid To header"}})");
  auto to = post("messages/send");
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error(), SourceError(SourceError::SendRejected{SendFailure::RecipientRefused{}}));
}

TEST_F(GmailCall, AStalePageTokenIsAnInvalidCheckpoint) {
  http_->answer(400, R"({"error":{"errors":[{"reason":"invalid"}]}})");
  auto paged = get("messages", Query{{"pageToken", "p"}});
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error(), SourceError(SourceError::InvalidCheckpoint{}));

  http_->answer(400, R"({"error":{"errors":[{"reason":"invalid"}]}})");
  auto plain = get("messages");
  ASSERT_FALSE(plain);
  ASSERT_NE(provider(plain.error()), nullptr);
  EXPECT_EQ(provider(plain.error())->kind, FailureKind::InvalidRequest);
  EXPECT_EQ(provider(plain.error())->reason, "invalid");
}

TEST_F(GmailCall, RetriesServerErrorsOfRetrySafeCalls) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> statuses;
    Headers headers;
    bool ok;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"four 503s then an answer", {503, 502, 500, 504}, {}, true, 5},
      {"five 503s", {503, 503, 503, 503, 503}, {}, false, 5},
      {"Retry-After of 5", {503}, {{"retry-after", "5"}}, true, 2},
      {"Retry-After of 6", {503}, {{"retry-after", "6"}}, false, 1},
      {"501", {501}, {}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<ScriptedHttp>();
    api_->http = fresh;
    for (std::uint16_t s : c.statuses) fresh->answer(s, "", c.headers);
    fresh->answer(200, "{}");
    auto got = get("labels");
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      ASSERT_NE(provider(got.error()), nullptr);
      EXPECT_EQ(provider(got.error())->retry_after, std::nullopt);
    }
    EXPECT_EQ(fresh->sent().size(), c.sent);
  }
  // A write is not repeated.
  auto fresh = std::make_shared<ScriptedHttp>();
  api_->http = fresh;
  fresh->answer(503, "");
  EXPECT_FALSE(post("labels"));
  EXPECT_EQ(fresh->sent().size(), 1u);
}

TEST_F(GmailCall, ARateLimitThrottlesTheBudgetAndRetries) {
  const Instant before = Clock::now();
  http_->answer(429, "", {{"retry-after", "0"}});
  http_->answer(200, "{}");
  auto retried = get("labels");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(http_->sent().size(), 2u);
  EXPECT_TRUE(pauses_.empty());
  // A wait of 0 s still holds the account back for a second.
  EXPECT_GE(api_->budget.lock()->cooldown_until, before + 1s);
}

TEST_F(GmailCall, ASixthRateLimitEndsTheCall) {
  for (int i = 0; i < 6; ++i) http_->answer(429, "", {{"retry-after", "0"}});
  http_->answer(200, "{}");
  auto got = get("labels");
  ASSERT_FALSE(got);
  ASSERT_NE(provider(got.error()), nullptr);
  EXPECT_EQ(provider(got.error())->kind, FailureKind::RateLimited);
  EXPECT_EQ(provider(got.error())->retry_after, std::optional<std::uint64_t>(1));
  EXPECT_EQ(http_->sent().size(), 6u);
  // Rate-limit retries leave the back-off alone.
  EXPECT_TRUE(pauses_.empty());
}

// Records what a call asks of the download pacer.
class RecordingPacer : public orvel_source::download::Download {
 public:
  boost::asio::awaitable<void> wait(std::uint64_t units) override {
    std::lock_guard lock(mu);
    seen.push_back("wait " + std::to_string(units));
    co_return;
  }
  void response(std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    seen.push_back("response");
  }
  void throttled() override {
    std::lock_guard lock(mu);
    seen.push_back("throttled");
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(GmailCall, PacesThroughTheTasksDownload) {
  auto pacer = std::make_shared<RecordingPacer>();
  Locals values;
  values.inventory_read = pacer;
  http_->answer(200, R"({"a":1})");
  http_->answer(403, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})", {{"retry-after", "40"}});
  auto two = [](std::shared_ptr<Api> api) -> boost::asio::awaitable<bool> {
    auto first = co_await api->call_m("GET", "labels", {}, 65536, std::nullopt, 1);
    auto second = co_await api->call_m("GET", "labels", {}, 65536, std::nullopt, 1);
    co_return first.has_value() && !second.has_value();
  };
  EXPECT_TRUE(rt_->block_on(with_locals(values, two(api_))));
  EXPECT_EQ(pacer->seen,
            (std::vector<std::string>{"wait 0", "response", "wait 7", "wait 0", "response", "throttled"}));
}

TEST_F(GmailCall, TracesEachExchangeWhenAsked) {
  api_->tracing = true;
  http_->answer(404, R"({"error":{"errors":[{"reason":"notFound","domain":"global"}]}})");
  ::testing::internal::CaptureStderr();
  auto got = get("messages/m1", Query{{"format", "full"}, {"q", "secret words"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(err,
            "http method=GET path=/gmail/v1/users/me/messages/{message} query=[format=full other] status=404 "
            "reason=notFound domain=global\n");

  api_->tracing = false;
  http_->answer(200, "{}");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(get("labels"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(GmailCall, ARateLimitBeyondHalfAMinuteGivesUp) {
  http_->answer(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded","domain":"usageLimits"}]}})",
                {{"retry-after", "31"}});
  auto got = get("labels");
  ASSERT_FALSE(got);
  const ProviderFailure* p = provider(got.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, FailureKind::RateLimited);
  EXPECT_EQ(p->reason, "userRateLimitExceeded");
  EXPECT_EQ(p->retry_after, std::optional<std::uint64_t>(31));
  EXPECT_GE(api_->budget.lock()->cooldown_until, Clock::now() + 29s);
  EXPECT_EQ(http_->sent().size(), 1u);

  // A write gives up at once, after throttling the budget all the same.
  api_->budget.lock()->cooldown_until = Clock::now();
  http_->answer(429, "");
  auto posted = post("labels");
  ASSERT_FALSE(posted);
  ASSERT_NE(provider(posted.error()), nullptr);
  EXPECT_EQ(provider(posted.error())->retry_after, std::optional<std::uint64_t>(1));
  EXPECT_GT(api_->budget.lock()->cooldown_until, Clock::now());

  // Not a rate word: not retried, not throttled.
  api_->budget.lock()->cooldown_until = Clock::now();
  http_->answer(403, R"({"error":{"errors":[{"reason":"forbidden"}]}})");
  auto forbidden = get("labels");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(provider(forbidden.error())->kind, FailureKind::Permission);
  EXPECT_EQ(provider(forbidden.error())->retry_after, std::nullopt);
  EXPECT_LE(api_->budget.lock()->cooldown_until, Clock::now());
}

TEST_F(GmailCall, ABlankAnswerGetsItsMeaningOrIsRetried) {
  http_->answer(200, "");
  EXPECT_EQ(get("labels", Query{{"fields", "id"}}).value_or("<failed>"), "{}");
  http_->answer(200, " \r\n");
  EXPECT_EQ(call("DELETE", "drafts/d1").value_or("<failed>"), "null");
  http_->answer(200, "");
  EXPECT_EQ(post("labels").value_or("<failed>"), "null");

  for (int i = 0; i < 5; ++i) http_->answer(200, "");
  auto empty = get("messages/m1");
  ASSERT_FALSE(empty);
  ASSERT_NE(provider(empty.error()), nullptr);
  EXPECT_EQ(provider(empty.error())->at().value_or(""), "messages.get (the answer): empty");
  EXPECT_EQ(pauses_.size(), 4u);
}

TEST_F(GmailCall, AnAnswerPastItsLimitIsLimit) {
  http_->answer(200, "{\"a\":1}", {}, true);
  auto got = call("GET", "labels", {}, std::nullopt, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::Limit{}));
  // The transport took the body whole, but it is longer than the call allows.
  http_->answer(200, "{\"a\":12}");
  auto longer = call("GET", "labels", {}, std::nullopt, 7);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), SourceError(SourceError::Limit{}));
  http_->answer(200, "{\"a\":1}");
  EXPECT_TRUE(call("GET", "labels", {}, std::nullopt, 7));
  EXPECT_EQ(http_->sent().size(), 3u);
}

TEST_F(GmailCall, ALongRefusalIsJudgedByItsStatusAlone) {
  std::string body = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})";
  body += std::string(40000, ' ');
  http_->answer(403, body);
  auto got = get("labels");
  ASSERT_FALSE(got);
  ASSERT_NE(provider(got.error()), nullptr);
  EXPECT_EQ(provider(got.error())->kind, FailureKind::Permission);
  EXPECT_EQ(provider(got.error())->reason, "absent");
  EXPECT_EQ(http_->sent().size(), 1u);
}

TEST_F(GmailCall, DecodingNamesTheCall) {
  http_->answer(200, R"({"emailAddress":5,"historyId":"1"})");
  auto got = rt_->block_on(api_->get<Profile>("profile", {}, 65536, 1));
  ASSERT_FALSE(got);
  ASSERT_NE(provider(got.error()), nullptr);
  EXPECT_EQ(provider(got.error())->at().value_or(""),
            "getProfile emailAddress: the wrong type (integer where a string was expected)");

  http_->answer(200, R"({"emailAddress":"a@b.example","historyId":"7"})");
  auto ok = rt_->block_on(api_->get<Profile>("profile", {}, 65536, 1));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->email_address, "a@b.example");
}

}  // namespace
}  // namespace source_gmail::http
