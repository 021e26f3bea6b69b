#include "source_gmail/token_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace source_gmail::oauth {
namespace {

using orvel_source::FailureKind;
using orvel_source::ProviderFailure;
using orvel_source::SourceError;

constexpr std::string_view kAccess = "ya29.access-token-text";
constexpr std::string_view kRefresh = "1//refresh-token-text";
const std::string kModify = "https://www.googleapis.com/auth/gmail.modify";
const std::string kRead = "https://www.googleapis.com/auth/gmail.readonly";

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

auto answer(uint16_t status, std::string_view body, bool want_modify, bool is_refresh) {
  return token_answer(status, bytes(body), want_modify, is_refresh);
}

std::string body(std::string scope, std::string expires = "3599", std::string extra = "") {
  std::string b = "{\"access_token\":\"" + std::string(kAccess) + "\",\"expires_in\":" + expires +
                  ",\"token_type\":\"Bearer\"";
  if (!scope.empty()) b += ",\"scope\":\"" + scope + "\"";
  return b + extra + "}";
}

std::string describe(const SourceError& e) {
  std::ostringstream os;
  os << e;
  return os.str();
}

SourceError client(orvel_source::Kept reason) {
  return SourceError::Provider{ProviderFailure{FailureKind::Permission, std::nullopt, reason, "client", std::nullopt}};
}

int64_t seconds_ahead(const TokenAnswer& a) {
  const auto left = a.access.expires_at - std::chrono::steady_clock::now();
  // Rounded to whole seconds: the answer was made moments ago.
  return std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500)).count();
}

TEST(TokenAnswer, Granted) {
  struct Case {
    std::string name;
    std::string body;
    bool want_modify;
    bool is_refresh;
    bool modify;
    int64_t ahead;
    bool rotated;
  };
  const std::vector<Case> cases = {
      {"modify granted", body(kModify), true, false, true, 3569, false},
      {"expires as a string", body(kModify, "\"3599\""), true, false, true, 3569, false},
      {"expires as a string with space and plus", body(kModify, "\" +3599 \""), true, false, true, 3569, false},
      {"short lifetime", body(kModify, "10"), true, false, true, 5, false},
      {"long lifetime capped", body(kModify, "200000"), true, false, true, 86370, false},
      {"harmless scope words", body("openid " + kModify + " https://www.googleapis.com/auth/userinfo.email"), true,
       false, true, 3569, false},
      {"scope split by other white space", body("email\\t" + kModify + "\\n"), true, false, true, 3569, false},
      {"exchange with read only", body(kRead), true, false, false, 3569, false},
      {"refresh with read only", body(kRead), true, true, false, 3569, false},
      {"modify not wanted", body(kModify), false, false, false, 3569, false},
      {"no scope follows the wish", body(""), true, true, true, 3569, false},
      {"no scope, modify not wanted", body(""), false, false, false, 3569, false},
      {"rotated refresh token", body(kModify, "3599", ",\"refresh_token\":\"" + std::string(kRefresh) + "\""),
       true, false, true, 3569, true},
      {"empty refresh token is none", body(kModify, "3599", ",\"refresh_token\":\"\""), true, false, true, 3569,
       false},
      {"null members are absent", body(kModify, "3599", ",\"refresh_token\":null"), true, false, true, 3569, false},
      {"other members ignored", body(kModify, "3599", ",\"id_token\":\"x\",\"n\":[1]"), true, false, true, 3569,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(200, c.body, c.want_modify, c.is_refresh);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(r->access.token.expose(), kAccess);
    EXPECT_EQ(r->modify, c.modify);
    EXPECT_EQ(seconds_ahead(*r), c.ahead);
    EXPECT_EQ(r->refresh_token.has_value(), c.rotated);
    if (c.rotated) {
      EXPECT_EQ(r->refresh_token->expose(), kRefresh);
    }
  }
}

TEST(TokenAnswer, RefusedGrants) {
  const std::string calendar = "https://www.googleapis.com/auth/calendar";
  struct Case {
    std::string name;
    uint16_t status;
    std::string body;
    bool want_modify;
    bool is_refresh;
    SourceError error;
  };
  const std::vector<Case> cases = {
      {"foreign scope", 200, body(kModify + " " + calendar), true, false, client("unexpectedScope")},
      {"foreign scope decides before token type", 200,
       "{\"access_token\":\"a\",\"expires_in\":5,\"scope\":\"" + calendar + "\"}", true, false,
       client("unexpectedScope")},
      {"word in other letter case", 200, body("OpenID"), false, false, client("unexpectedScope")},
      {"exchange without read access", 200, body("email"), true, false, client("readDenied")},
      {"refresh without read access", 200, body("email"), true, true, SourceError::Authorization{}},
      {"no access wanted nor given", 200, body("openid"), false, false, SourceError::Authorization{}},
      {"negative expiry", 200, body(kModify, "-5"), true, false, SourceError::Protocol{}},
      {"fraction expiry", 200, body(kModify, "3599.5"), true, false, SourceError::Protocol{}},
      {"exponent expiry", 200, body(kModify, "36e2"), true, false, SourceError::Protocol{}},
      {"letters expiry", 200, body(kModify, "\"soon\""), true, false, SourceError::Protocol{}},
      {"sign alone", 200, body(kModify, "\"+\""), true, false, SourceError::Protocol{}},
      {"minus in a string", 200, body(kModify, "\"-5\""), true, false, SourceError::Protocol{}},
      {"too large in a string", 200, body(kModify, "\"18446744073709551616\""), true, false,
       SourceError::Protocol{}},
      {"too large", 200, body(kModify, "18446744073709551616"), true, false, SourceError::Protocol{}},
      {"boolean expiry", 200, body(kModify, "true"), true, false, SourceError::Protocol{}},
      {"zero expiry", 200, body(kModify, "0"), true, false, SourceError::Protocol{}},
      {"missing expiry", 200, body(kModify, "null"), true, false, SourceError::Protocol{}},
      {"missing token type", 200, "{\"access_token\":\"a\",\"expires_in\":5}", false, false,
       SourceError::Protocol{}},
      {"other token type", 200, "{\"access_token\":\"a\",\"expires_in\":5,\"token_type\":\"mac\"}", false, false,
       SourceError::Protocol{}},
      {"missing access token", 200, "{\"expires_in\":5,\"token_type\":\"bearer\"}", false, false,
       SourceError::Protocol{}},
      {"empty access token", 200, "{\"access_token\":\"\",\"expires_in\":5,\"token_type\":\"BEARER\"}", false, false,
       SourceError::Protocol{}},
      {"repeated member", 200, body(kModify, "5", ",\"expires_in\":6"), true, false, SourceError::Protocol{}},
      {"text after the object", 200, body(kModify) + " x", true, false, SourceError::Protocol{}},
      {"not json", 204, "", true, false, SourceError::Protocol{}},
      {"not utf-8", 299, "{\"access_token\":\"\xff\",\"expires_in\":5,\"token_type\":\"bearer\"}", false, false,
       SourceError::Protocol{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(c.status, c.body, c.want_modify, c.is_refresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << describe(r.error());
  }
}

TEST(TokenAnswer, ErrorAnswers) {
  auto google = [](FailureKind kind, uint16_t status, orvel_source::Kept reason, orvel_source::Kept domain) {
    return SourceError(SourceError::Provider{ProviderFailure{kind, status, reason, domain, std::nullopt}});
  };
  struct Case {
    std::string name;
    uint16_t status;
    std::string body;
    SourceError error;
  };
  const std::vector<Case> cases = {
      {"client not found", 401, R"({"error":"invalid_client","error_description":"The OAuth client was NOT Found."})",
       client("clientNotFound")},
      {"client invalid", 401, R"({"error":"invalid_client","error_description":"Unauthorized"})",
       client("clientInvalid")},
      {"client invalid without description", 401, R"({"error":"invalid_client"})", client("clientInvalid")},
      {"client deleted", 401, R"({"error":"deleted_client"})", client("clientDeleted")},
      {"client disabled", 403, R"({"error":"disabled_client"})", client("clientDisabled")},
      {"unauthorized client", 400, R"({"error":"unauthorized_client"})", client("clientInvalid")},
      {"redirect mismatch", 400, R"({"error":"redirect_uri_mismatch"})", client("clientInvalid")},
      {"expired grant", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       SourceError::Authorization{}},
      {"consent withdrawn", 403, R"({"error":"access_denied"})", SourceError::Authorization{}},
      {"temporarily unavailable", 400, R"({"error":"temporarily_unavailable"})",
       google(FailureKind::Unavailable, 400, "unrecognized", "absent")},
      {"html server error", 500, "<html><body>oops</body></html>",
       google(FailureKind::Unavailable, 500, "absent", "absent")},
      {"empty body", 429, "", google(FailureKind::RateLimited, 429, "absent", "absent")},
      {"api error shape", 403,
       R"({"error":{"status":"PERMISSION_DENIED","errors":[{"reason":"rateLimitExceeded","domain":"usageLimits"}]}})",
       google(FailureKind::Permission, 403, "rateLimitExceeded", "usageLimits")},
      {"service disabled", 403,
       R"({"error":{"details":[{"reason":"SERVICE_DISABLED","domain":"googleapis.com"}]}})",
       google(FailureKind::Permission, 403, "apiNotEnabled", "googleapis.com")},
      {"unknown words are not copied", 418, R"({"error":{"errors":[{"reason":"teapot","domain":"kitchen"}]}})",
       google(FailureKind::Refused, 418, "unrecognized", "unrecognized")},
      {"other OAuth error word on a redirect status", 302, R"({"error":"invalid_request"})",
       google(FailureKind::Refused, 302, "unrecognized", "absent")},
      {"not found", 404, R"({"error":{"status":"NOT_FOUND"}})", google(FailureKind::NotFound, 404, "NOT_FOUND", "absent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(c.status, c.body, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << describe(r.error());
  }
}

TEST(TokenAnswer, ClientError) {
  struct Case {
    std::string error;
    std::string description;
    std::optional<ClientIssue> issue;
  };
  const std::vector<Case> cases = {
      {"deleted_client", "", ClientIssue::Deleted},
      {"invalid_client", "client not found", ClientIssue::NotFound},
      {"invalid_client", "Not Found", ClientIssue::NotFound},
      {"invalid_client", "notfound", ClientIssue::Invalid},
      {"invalid_client", "", ClientIssue::Invalid},
      {"disabled_client", "", ClientIssue::Disabled},
      {"unauthorized_client", "", ClientIssue::Invalid},
      {"redirect_uri_mismatch", "", ClientIssue::RedirectMismatch},
      {"Invalid_Client", "not found", std::nullopt},
      {"invalid_grant", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.description);
    EXPECT_EQ(client_error(c.error, c.description), c.issue);
  }
}

TEST(TokenAnswer, SecondsText) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"3599", 3599},   {" 3599\t", 3599}, {"+3599", 3599}, {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt}, {" ", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {"+ 1", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 0;
    const bool ok = seconds_text(c.text, v);
    ASSERT_EQ(ok, c.value.has_value());
    if (ok) {
      EXPECT_EQ(v, *c.value);
    }
  }
}

// An unasked scope is named on standard error when the log is on.
TEST(TokenAnswer, ForeignScopeLogged) {
  const std::string calendar = "https://www.googleapis.com/auth/calendar";
  struct Case {
    std::string name;
    bool log;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"log on", true, "source-gmail: the token lists a scope not asked for: " + calendar + "\n"},
      {"log off", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log) {
      ::setenv("ORVEL_LOG", "", 1);
    } else {
      ::unsetenv("ORVEL_LOG");
    }
    ::testing::internal::CaptureStderr();
    auto r = answer(200, body(kRead + " " + calendar), false, false);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ORVEL_LOG");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), client("unexpectedScope"));
    EXPECT_EQ(printed, c.printed);
  }
}

// Neither the debug form of an answer nor any failure ever shows a token.
TEST(TokenAnswer, TokensNeverShown) {
  const std::string rotated = body(kModify, "3599", ",\"refresh_token\":\"" + std::string(kRefresh) + "\"");
  auto ok = answer(200, rotated, true, false);
  ASSERT_TRUE(ok);
  const std::string debug = orvel_core::json::debug_text(*ok);
  EXPECT_EQ(debug.find(kAccess), std::string::npos) << debug;
  EXPECT_EQ(debug.find(kRefresh), std::string::npos) << debug;
  EXPECT_NE(debug.find("[secret]"), std::string::npos) << debug;
  EXPECT_NE(debug.find("modify: true"), std::string::npos) << debug;

  const std::vector<std::pair<uint16_t, std::string>> refusals = {
      {200, body(std::string(kAccess), "3599", ",\"refresh_token\":\"" + std::string(kRefresh) + "\"")},
      {200, "{\"access_token\":\"" + std::string(kAccess) + "\",\"expires_in\":\"" + std::string(kRefresh) + "\"}"},
      {400, "{\"error\":\"" + std::string(kAccess) + "\",\"error_description\":\"" + std::string(kRefresh) + "\"}"},
      {403, "{\"error\":{\"errors\":[{\"reason\":\"" + std::string(kAccess) + "\",\"domain\":\"" +
                std::string(kRefresh) + "\"}]}}"},
  };
  for (const auto& [status, text] : refusals) {
    SCOPED_TRACE(text);
    auto r = answer(status, text, true, false);
    ASSERT_FALSE(r);
    const std::string shown = describe(r.error()) + r.error().message() + orvel_core::json::debug_text(r.error());
    EXPECT_EQ(shown.find(kAccess), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kRefresh), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace source_gmail::oauth
