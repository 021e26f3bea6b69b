// The engine's requests to Google's OAuth endpoints, against the token and
// revoke endpoints of tests/servers/google_oauth.py over HTTPS with the test
// authority: the check of a client, the proof of a grant through a stored
// client, and the revocation of an old grant.

#include <gtest/gtest.h>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google_oauth_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/drafts/drafts_testing.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_testing/servers.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/oauth.hpp"

namespace orvel_engine::worker {
namespace client_requests_test {

namespace cmd = orvel_api::command;
using orvel_api::accounts::ClientToCheck;
using orvel_api::accounts::GoogleClientSource;
using orvel_api::provider::ClientProblem;
using orvel_core::SecretText;

constexpr std::string_view kId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kDeleted = "222222222222-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kUnknown = "333333333333-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kSecret = "GOCSPX-right-secret";
constexpr std::string_view kGrant = "1//known-grant";

std::string known_state(int revoke_status = 200) {
  return std::string(R"({"clients":{")") + std::string(kId) + R"(":{"secret":")" + std::string(kSecret) +
         R"(","state":"ok"},")" + std::string(kDeleted) + R"(":{"secret":"s","state":"deleted"}},"grants":{")" +
         std::string(kGrant) + R"(":")" + std::string(kId) + R"("},"revoke_status":)" +
         std::to_string(revoke_status) + "}";
}

// A test profile (its API base is a test origin) with the real requests.
struct Rig : testing::AccountRig {
  Rig() : AccountRig(true, {&orvel_store::schema::Steps::init_credentials, &orvel_store::schema::Steps::init_google,
                            &orvel_store::schema::Steps::init_google_clients}) {
    w().settings.fixture = true;
    w().accounts().connect_google_requests();
  }
  Outcome check(std::string_view id, std::string_view secret, std::string origin) {
    return run(cmd::Command(cmd::CheckGoogleClient{
        ClientToCheck(ClientToCheck::New{GoogleClientSource(
            GoogleClientSource::Parts{std::string(id), SecretText(secret)})}),
        std::move(origin)}));
  }
  template <class T>
  T block(boost::asio::awaitable<T> a) {
    return rt->block_on(std::move(a));
  }
};

// A grant already read, as the proof is given one.
class Held : public source_gmail::http::Vault {
 public:
  explicit Held(std::string grant) : grant_(std::move(grant)) {}
  source_gmail::http::Result<SecretText> load() override { return SecretText(grant_); }
  source_gmail::http::Result<void> replace(SecretText) override { return {}; }

 private:
  std::string grant_;
};

orvel_api::accounts::GoogleClientCheck checked(const Outcome& got) {
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  if (!got) return {};
  const auto* c = std::get_if<orvel_api::answer::Answer::GoogleClientChecked>(&got->v);
  EXPECT_TRUE(c);
  return c ? c->value : orvel_api::accounts::GoogleClientCheck{};
}

TEST(GoogleRequests, AClientIsCheckedAtTheTokenEndpoint) {
  orvel_testing::TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  testing::GoogleOAuth google(authority, known_state());
  ASSERT_TRUE(google.ok());
  struct Case {
    const char* name;
    std::string_view id;
    std::string_view secret;
    std::optional<ClientProblem> problem;
  };
  const std::vector<Case> cases = {
      {"known, with its secret", kId, kSecret, std::nullopt},
      {"known, another secret", kId, "GOCSPX-wrong", ClientProblem(ClientProblem::WrongSecret{})},
      {"deleted", kDeleted, "s", ClientProblem(ClientProblem::Deleted{})},
      {"unknown", kUnknown, "s", ClientProblem(ClientProblem::NotFound{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const auto got = checked(r.check(c.id, c.secret, google.origin()));
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_TRUE(got.asked_google);
    EXPECT_EQ(got.project, source_gmail::oauth::project_of(c.id));
  }
  // The made-up code and verifier of the check, with the client's own fields.
  const auto sent = google.requests();
  ASSERT_FALSE(sent.empty());
  const auto& first = sent.front();
  EXPECT_EQ(first.find("path")->as_string(), "/oauth/token");
  EXPECT_EQ(first.find("type")->as_string(), "application/x-www-form-urlencoded");
  const auto* form = first.find("form");
  ASSERT_TRUE(form && form->is_object());
  EXPECT_EQ(form->find("grant_type")->as_string(), "authorization_code");
  EXPECT_EQ(form->find("code")->as_string(), "orvel-client-check");
  EXPECT_EQ(form->find("client_id")->as_string(), kId);
  EXPECT_EQ(form->find("client_secret")->as_string(), kSecret);
  EXPECT_EQ(form->find("redirect_uri")->as_string(), source_gmail::oauth::kBuiltInRedirect);
  EXPECT_EQ(form->find("code_verifier")->as_string(), "orvel-client-check-orvel-client-check-orvel-client-check");
}

TEST(GoogleRequests, AnUnreachableTokenEndpointIsNoProblemButUnasked) {
  orvel_testing::TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  std::string origin;
  {
    testing::GoogleOAuth gone(authority, known_state());
    ASSERT_TRUE(gone.ok());
    origin = gone.origin();
  }
  Rig r;
  const auto got = checked(r.check(kId, kSecret, origin));
  EXPECT_EQ(got.problem, std::nullopt);
  EXPECT_FALSE(got.asked_google);
}

TEST(GoogleRequests, AGrantIsProvedThroughTheStoredClient) {
  orvel_testing::TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  testing::GoogleOAuth google(authority, known_state());
  ASSERT_TRUE(google.ok());
  struct Case {
    const char* name;
    std::string grant;
    std::string secret;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a grant of the client", std::string(kGrant), std::string(kSecret), ""},
      {"a grant Google does not know", "1//unknown", std::string(kSecret), "fault authRequired"},
      {"the client's secret is wrong", std::string(kGrant), "GOCSPX-wrong", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto prove = r.w().accounts().google_adoptions().prover;
    ASSERT_TRUE(prove);
    std::shared_ptr<source_gmail::http::Vault> grant = std::make_shared<Held>(c.grant);
    auto proving = prove(source_gmail::oauth::client_text(kId, c.secret), grant, google.origin());
    auto got = r.block(std::move(proving));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else if (c.want == "refused") {
      ASSERT_FALSE(got);
      EXPECT_FALSE(std::holds_alternative<Fault::AuthRequired>(got.error().v)) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(std::holds_alternative<Fault::AuthRequired>(got.error().v)) << got.error().message();
    }
  }
  const auto sent = google.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().find("form")->find("grant_type")->as_string(), "refresh_token");
  EXPECT_EQ(sent.front().find("form")->find("refresh_token")->as_string(), kGrant);
}

TEST(GoogleRequests, AnOldGrantIsRevokedOrAlreadyGone) {
  orvel_testing::TestAuthority authority;
  ASSERT_TRUE(authority.ok());
  struct Case {
    const char* name;
    int status;
    std::string grant;
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"revoked", 200, std::string(kGrant), true},
      {"Google no longer knows it", 200, "1//gone", true},
      {"Google is unavailable", 503, std::string(kGrant), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::GoogleOAuth google(authority, known_state(c.status));
    ASSERT_TRUE(google.ok());
    Rig r;
    auto revoke = r.w().accounts().google_sign_ins().revoker;
    ASSERT_TRUE(revoke);
    auto revoking = revoke(SecretText(c.grant), google.origin());
    auto got = r.block(std::move(revoking));
    EXPECT_EQ(static_cast<bool>(got), c.revoked) << (got ? "" : got.error().message());
    const auto sent = google.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("path")->as_string(), "/oauth/revoke");
    EXPECT_EQ(sent[0].find("form")->find("token")->as_string(), c.grant);
    EXPECT_EQ(sent[0].find("form")->as_object().size(), 1u);
  }
}

}  // namespace client_requests_test
}  // namespace orvel_engine::worker
