#include "source_gmail/http/token.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/spawn.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/stand_in_http.hpp"
#include "source_gmail/testing.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using orvel_core::SecretText;
using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;
using source_gmail::testing::MemoryVault;
using source_gmail::testing::ScriptedHttp;

constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz12";

std::string grant_answer(std::string_view access, std::string_view extra = "") {
  return "{\"access_token\":\"" + std::string(access) +
         "\",\"expires_in\":3599,\"token_type\":\"Bearer\",\"scope\":\"https://www.googleapis.com/auth/gmail.modify\"" +
         std::string(extra) + "}";
}

class GmailToken : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{2, 2});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    config_ = std::filesystem::path(::testing::TempDir()) /
              ("gmail-token-client-" + std::to_string(::getpid()) + ".env");
    std::ofstream(config_) << "GOOGLE_CLIENT_ID=" << kClientId << "\nGOOGLE_CLIENT_SECRET=" << kClientSecret
                           << "\nGOOGLE_REDIRECT_URI=http://127.0.0.1:38921/v1/oauth/google/callback\n";
    api_ = std::make_shared<Api>();
    auto endpoints = oauth::Endpoints::make(std::nullopt);
    ASSERT_TRUE(endpoints);
    api_->endpoints = std::move(*endpoints);
    api_->http = http_;
    api_->grant = Api::Grant{oauth::ClientConfig(oauth::ClientConfig::File{config_}), vault_};
  }
  void TearDown() override { std::filesystem::remove(config_); }

  void seed(std::string_view token, Instant expires) { api_->access = oauth::Access{SecretText(token), expires}; }
  Result<SecretText> token(std::optional<std::string_view> refused = std::nullopt) {
    return rt_->block_on(api_->token(refused));
  }
  std::optional<std::string_view> refusal() { return *api_->refusal_reason.lock(); }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path config_;
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>("1//old-refresh");
  std::shared_ptr<Api> api_;
};

TEST_F(GmailToken, ServesTheCachedTokenWhileItIsFresh) {
  seed("cached", Clock::now() + 1h);
  auto a = token();
  auto b = token("another");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->expose(), "cached");
  EXPECT_EQ(b->expose(), "cached");
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_EQ(vault_->loads(), 0);
}

TEST_F(GmailToken, RefreshesWhenTheTokenRanOutOrWasRefused) {
  struct Case {
    const char* name;
    Instant expires;
    std::optional<std::string_view> refused;
  };
  const std::vector<Case> cases = {
      {"expired", Clock::now(), std::nullopt},
      {"refused while fresh", Clock::now() + 1h, "cached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("cached", c.expires);
    http_->answer(200, grant_answer("renewed"));
    const std::size_t before = http_->sent().size();
    auto got = token(c.refused);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->expose(), "renewed");
    EXPECT_EQ(http_->sent().size(), before + 1);
    ASSERT_TRUE(api_->access);
    EXPECT_EQ(api_->access->token.expose(), "renewed");
    // Handed out for the grant's hour less half a minute.
    const auto left = api_->access->expires_at - Clock::now();
    EXPECT_GT(left, 3560s);
    EXPECT_LE(left, 3569s);
  }
}

TEST_F(GmailToken, SendsTheFourFormFields) {
  http_->answer(200, grant_answer("renewed"));
  ASSERT_TRUE(token());
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(sent[0].bearer, std::nullopt);
  ASSERT_TRUE(sent[0].body);
  EXPECT_EQ(*sent[0].body, "grant_type=refresh_token&refresh_token=1%2F%2Fold-refresh&client_id=" +
                               std::string(kClientId) + "&client_secret=" + std::string(kClientSecret));
  const std::vector<std::pair<std::string, std::string>> form_type = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(sent[0].headers, form_type);
  EXPECT_EQ(sent[0].answer_limit, oauth::kTokenAnswerLimit);
}

TEST_F(GmailToken, OneRefreshServesConcurrentCallers) {
  seed("stale", Clock::now() - 1s);
  http_->answer(200, grant_answer("shared"));
  auto body = [](std::shared_ptr<Api> api) -> boost::asio::awaitable<std::string> {
    auto got = co_await api->token(std::nullopt);
    co_return got ? std::string(got->expose()) : std::string("<failed>");
  };
  std::vector<orvel_core::task::JoinHandle<std::string>> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(rt_->spawn(body(api_)));
  for (auto& h : handles) {
    auto got = h.blocking_join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "shared");
  }
  EXPECT_EQ(http_->sent().size(), 1u);
  EXPECT_EQ(vault_->loads(), 1);
}

TEST_F(GmailToken, SavesARotatedRefreshTokenBeforeCaching) {
  http_->answer(200, grant_answer("renewed", ",\"refresh_token\":\"1//rotated\""));
  auto got = token();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(vault_->replaced(), std::vector<std::string>{"1//rotated"});

  // Without a rotated token the store is left alone.
  seed("renewed", Clock::now() - 1s);
  http_->answer(200, grant_answer("again"));
  ASSERT_TRUE(token());
  EXPECT_EQ(vault_->replaced().size(), 1u);
}

TEST_F(GmailToken, AFailedStoreKeepsTheOldTokenAndTriesAgainNextTime) {
  seed("old", Clock::now() - 1s);
  *api_->refusal_reason.lock() = "grantEnded";
  vault_->refuse_replace = true;
  http_->answer(200, grant_answer("lost", ",\"refresh_token\":\"1//rotated\""));
  auto got = token();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::Credentials{}));
  EXPECT_EQ(api_->access->token.expose(), "old");
  EXPECT_EQ(refusal(), std::nullopt);

  vault_->refuse_replace = false;
  http_->answer(200, grant_answer("kept"));
  ASSERT_TRUE(token());
  auto sent = http_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body->find("refresh_token=1%2F%2Fold-refresh"), std::string::npos);
}

TEST_F(GmailToken, AnEndedGrantIsRecordedAndClearedByTheNextRefresh) {
  source_gmail::testing::LogEnv env;
  setenv("ORVEL_LOG", "", 1);
  seed("old", Clock::now() - 1s);
  http_->answer(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
  ::testing::internal::CaptureStderr();
  auto got = token();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError(SourceError::Authorization{}));
  EXPECT_EQ(refusal(), std::optional<std::string_view>("grantEnded"));
  EXPECT_EQ(err, "source-gmail: the refresh was refused: grantEnded\n");
  EXPECT_EQ(api_->access->token.expose(), "old");

  http_->answer(200, grant_answer("renewed"));
  ASSERT_TRUE(token());
  EXPECT_EQ(refusal(), std::nullopt);
}

TEST_F(GmailToken, SortsTheOtherRefusals) {
  source_gmail::testing::LogEnv env;
  unsetenv("ORVEL_LOG");
  struct Case {
    const char* name;
    std::string body;
    SourceError want;
    std::optional<std::string_view> refusal;
  };
  auto client = [](orvel_source::Kept reason) {
    return SourceError(SourceError::Provider{
        ProviderFailure{FailureKind::Permission, std::nullopt, reason, "client", std::nullopt}});
  };
  const std::vector<Case> cases = {
      {"access denied", R"({"error":"access_denied"})", SourceError::Authorization{}, std::nullopt},
      // Stays what the answer reader makes of it.
      {"grant word in another case", R"({"error":"Invalid_grant"})",
       oauth::token_answer(401, std::as_bytes(std::span(std::string_view(R"({"error":"Invalid_grant"})"))), false,
                           true)
           .error(),
       std::nullopt},
      {"deleted client", R"({"error":"deleted_client"})", client("clientDeleted"), "clientDeleted"},
      {"client not found", R"({"error":"invalid_client","error_description":"The OAuth client was NOT FOUND."})",
       client("clientNotFound"), "clientNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *api_->refusal_reason.lock() = std::nullopt;
    seed("old", Clock::now() - 1s);
    http_->answer(401, c.body);
    ::testing::internal::CaptureStderr();
    auto got = token();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(refusal(), c.refusal);
    EXPECT_EQ(api_->access->token.expose(), "old");
  }
}

TEST_F(GmailToken, TracesTheExchangeWithoutItsSecrets) {
  source_gmail::testing::LogEnv env;
  unsetenv("ORVEL_LOG");
  api_->tracing = true;
  http_->answer(200, grant_answer("renewed"));
  http_->answer(400, R"({"error":"invalid_grant"})");
  http_->fail(TransportFailure::Kind::Connect);
  ::testing::internal::CaptureStderr();
  seed("old", Clock::now() - 1s);
  ASSERT_TRUE(token());
  seed("old", Clock::now() - 1s);
  EXPECT_FALSE(token());
  EXPECT_FALSE(token());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "http method=POST path=/token query=[] status=200\n"
            "http method=POST path=/token query=[] status=400 reason=invalid_grant domain=absent\n"
            "http method=POST path=/token query=[] status=no-response\n");
}

TEST_F(GmailToken, FailsWithoutAGrantOrAnAnswer) {
  // An oversized refusal is judged from its status alone.
  seed("old", Clock::now() - 1s);
  http_->answer(400, std::string(40000, ' '), {}, true);
  auto oversized = token();
  ASSERT_FALSE(oversized);
  EXPECT_FALSE(std::holds_alternative<SourceError::Limit>(oversized.error().v)) << oversized.error();

  // A successful answer past the limit is Limit.
  http_->answer(200, grant_answer("x") + std::string(32769, ' '));
  auto too_long = token();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), SourceError(SourceError::Limit{}));

  http_->fail(TransportFailure::Kind::Connect);
  auto unsent = token();
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), SourceError(SourceError::NotSent{}));

  const std::size_t sent = http_->sent().size();
  api_->grant.reset();
  auto no_grant = token();
  ASSERT_FALSE(no_grant);
  EXPECT_EQ(no_grant.error(), SourceError(SourceError::Authorization{}));
  EXPECT_EQ(http_->sent().size(), sent);
}

}  // namespace
}  // namespace source_gmail::http
