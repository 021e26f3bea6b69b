#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_testing/servers.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "orvel_source/reasons.hpp"
#include "source_gmail/microsoft.hpp"
#include "source_gmail/microsoft_flow.hpp"

namespace source_gmail::microsoft {
namespace {

using orvel_source::FailureKind;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

std::string id_token(std::string_view claims) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(claims) + ".c2ln"; }

std::string answer_with(std::string extra) {
  return R"({"token_type":"Bearer","access_token":"at-1")" + extra + "}";
}

// The reason word of a provider failure; the kind's name otherwise.
std::string word(const SourceError& e) {
  if (const auto* p = std::get_if<SourceError::Provider>(&e.v)) return p->value.reason.str();
  std::ostringstream os;
  os << e;
  return os.str();
}

SourceError refusal(FailureKind kind, std::string_view word) {
  return SourceError::Provider{orvel_source::client_failure(kind, orvel_source::intern(std::string(word)))};
}

TEST(MicrosoftToken, GoodAnswer) {
  const std::string body = R"({"token_type":"Bearer","access_token":"at-1","refresh_token":"rt-1","expires_in":3599,)"
                           R"("id_token":")" +
                           id_token(R"({"email":"Person@Example.COM","tid":"9188040d-6c67-4c5b-b112-36a304b66dad"})") +
                           R"("})";
  auto got = token_answer(200, bytes(body));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->access_token.expose(), "at-1");
  ASSERT_TRUE(got->refresh_token.has_value());
  EXPECT_EQ(got->refresh_token->expose(), "rt-1");
  EXPECT_EQ(got->lifetime, 3599u);
  EXPECT_EQ(got->address, "person@example.com");
  EXPECT_EQ(got->tenant, "9188040d-6c67-4c5b-b112-36a304b66dad");
}

TEST(MicrosoftToken, Lifetimes) {
  struct Case {
    std::string name;
    std::string member;
    std::uint64_t lifetime;
  } cases[] = {
      {"5", R"(,"expires_in":5)", 60},
      {"100000", R"(,"expires_in":100000)", 86400},
      {"text", R"(,"expires_in":"3599")", 3599},
      {"text with plus", R"(,"expires_in":"+120")", 120},
      {"fraction", R"(,"expires_in":3599.5)", 3600},
      {"negative", R"(,"expires_in":-5)", 3600},
      {"text too big", R"(,"expires_in":"99999999999999999999")", 3600},
      {"missing", "", 3600},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = token_answer(200, bytes(answer_with(c.member)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->lifetime, c.lifetime);
  }
}

TEST(MicrosoftToken, TokenLengths) {
  const std::string longest(kTokenLimit, 'a');
  auto ok = token_answer(200, bytes(R"({"access_token":")" + longest + R"(","refresh_token":")" + longest + "x" + R"("})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->access_token.size(), kTokenLimit);
  EXPECT_FALSE(ok->refresh_token.has_value());  // too long: dropped

  for (std::string bad : {R"({"access_token":")" + longest + R"(a"})", std::string(R"({"access_token":""})"),
                          std::string(R"({"access_token":5})"), std::string(R"({"token_type":"Bearer"})"),
                          std::string("[1]")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    auto got = token_answer(200, bytes(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), SourceError(SourceError::Protocol{}));
  }
  auto empty_refresh = token_answer(200, bytes(answer_with(R"(,"refresh_token":"")")));
  ASSERT_TRUE(empty_refresh.has_value());
  EXPECT_FALSE(empty_refresh->refresh_token.has_value());
}

TEST(MicrosoftToken, IdTokenClaims) {
  const std::string at255 = std::string(243, 'a') + "@example.com";  // 255 bytes
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> address;
    std::optional<std::string> tenant;
  } cases[] = {
      {"email in capitals", id_token(R"({"email":"A.B@Example.org"})"), "a.b@example.org", std::nullopt},
      {"preferred name", id_token(R"({"preferred_username":"x@y.z","tid":"abc"})"), "x@y.z", "abc"},
      {"email without at", id_token(R"({"email":"nobody","preferred_username":"x@y.z"})"), std::nullopt,
       std::nullopt},
      {"email of 255", id_token(R"({"email":")" + at255 + R"("})"), std::nullopt, std::nullopt},
      {"email with space", id_token(R"({"email":"a b@c.d"})"), std::nullopt, std::nullopt},
      {"email with no-break space", id_token("{\"email\":\"a\u00a0b@c.d\"}"), std::nullopt, std::nullopt},
      {"padded payload", "h." + b64url(R"({"email":"p@q.r"})") + "==.s", "p@q.r", std::nullopt},
      {"no signature part", "h." + b64url(R"({"email":"p@q.r"})"), "p@q.r", std::nullopt},
      {"not base64url", "h.%%%.s", std::nullopt, std::nullopt},
      // The payload of "no signature part" with a stray bit set in its last character.
      {"stray bits", "h.eyJlbWFpbCI6InBAcS5yIn1.s", std::nullopt, std::nullopt},
      {"no dot", "abc", std::nullopt, std::nullopt},
      {"payload not json", "h." + b64url("hello") + ".s", std::nullopt, std::nullopt},
      {"tid of 129", id_token(R"({"tid":")" + std::string(129, 'a') + R"("})"), std::nullopt, std::nullopt},
      {"tid with underscore", id_token(R"({"tid":"a_b"})"), std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = token_answer(200, bytes(answer_with(R"(,"id_token":")" + c.token + "\"")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->tenant, c.tenant);
  }
}

TEST(MicrosoftToken, ErrorAnswers) {
  EXPECT_EQ(token_answer(200, bytes("<html>")).error(), refusal(FailureKind::InvalidResponse, "msRefused"));
  EXPECT_EQ(word(token_answer(200, bytes(answer_with(R"(,"error":"access_denied")"))).error()), "msDeclined");
  EXPECT_EQ(word(token_answer(500, bytes(R"({"error":"invalid_client"})")).error()), "msNotPublicClient");
  EXPECT_EQ(word(token_answer(400, bytes(R"({"error":7,"error_description":"AADSTS50020: no"})")).error()),
            "msWrongAccountType");
  EXPECT_EQ(word(token_answer(400, bytes(R"([])")).error()), "msRefused");
}

TEST(MicrosoftToken, ReasonWords) {
  struct Case {
    std::string name;
    std::string error;
    std::string description;
    SourceError want;
  } cases[] = {
      {"admin consent", "", "AADSTS65001: consent", refusal(FailureKind::Permission, "msConsentNeedsAdmin")},
      {"consent_required", "consent_required", "", refusal(FailureKind::Permission, "msConsentNeedsAdmin")},
      {"tenant blocks", "", "AADSTS530003", refusal(FailureKind::Permission, "msTenantBlocksApp")},
      {"number beats error", "invalid_grant", "   AADSTS50020: wrong account",
       refusal(FailureKind::Permission, "msWrongAccountType")},
      {"redirect", "", "AADSTS500113", refusal(FailureKind::InvalidRequest, "msRedirectNotRegistered")},
      {"declined number", "", "AADSTS65004", refusal(FailureKind::Permission, "msDeclined")},
      {"not public", "", "AADSTS7000218: secret", refusal(FailureKind::InvalidRequest, "msNotPublicClient")},
      {"access_denied", "access_denied", "", refusal(FailureKind::Permission, "msDeclined")},
      {"expired grant", "", "AADSTS70008: expired", SourceError::Authorization{}},
      {"invalid_grant", "invalid_grant", "whatever", SourceError::Authorization{}},
      {"invalid_client", "invalid_client", "", refusal(FailureKind::InvalidRequest, "msNotPublicClient")},
      {"unauthorized_client", "unauthorized_client", "", refusal(FailureKind::Permission, "msWrongAccountType")},
      {"interaction_required", "interaction_required", "", SourceError::Authorization{}},
      {"temporarily_unavailable", "temporarily_unavailable", "", SourceError::Offline{}},
      {"small letters give no number", "", "aadsts70008", refusal(FailureKind::InvalidResponse, "msRefused")},
      {"longer number", "", "AADSTS700080", refusal(FailureKind::InvalidResponse, "msRefused")},
      {"code in other case", "Invalid_Grant", "", refusal(FailureKind::InvalidResponse, "msRefused")},
      {"unknown", "server_error", "", refusal(FailureKind::InvalidResponse, "msRefused")},
      {"nothing", "", "", refusal(FailureKind::InvalidResponse, "msRefused")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(c.error, c.description), c.want);
  }
}

TEST(MicrosoftToken, RetryAfterValues) {
  // 2026-12-28 10:00:00 UTC, and 700 ms past it.
  const std::int64_t at = 1798452000LL * 1000;
  struct Case {
    std::string name;
    std::string value;
    std::int64_t now_ms;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"seconds", "120", at, 120},
      {"plus", "+5", at, 5},
      {"minus", "-5", at, std::nullopt},
      {"non-ascii", "12\xC2\xA0", at, std::nullopt},
      {"control", "1\x01", at, std::nullopt},
      {"overflow", "18446744073709551616", at, std::nullopt},
      {"date ahead, rounded up", "Mon, 28 Dec 2026 10:00:10 GMT", at + 700, 10},
      {"date in the past", "Mon, 28 Dec 2026 09:00:00 GMT", at, 0},
      {"neither", "soon", at, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::system_clock::time_point now{std::chrono::milliseconds(c.now_ms)};
    EXPECT_EQ(http::retry_after_rounded_up(c.value, now), c.want);
  }
}

TEST(MicrosoftToken, RefusalFacts) {
  struct Case {
    std::string name;
    std::string body;
    std::string error, aadsts, codes;
  };
  const std::vector<Case> cases = {
      {"a full refusal",
       R"({"error":"invalid_grant","error_description":"  AADSTS9002313: Invalid request. Trace","error_codes":[9002313,50000]})",
       "invalid_grant", "AADSTS9002313", "9002313,50000"},
      {"AADSTS without digits", R"({"error":"x","error_description":"AADSTS: no number"})", "x", "none said",
       "none said"},
      {"AADSTS not first", R"({"error_description":"see AADSTS70000"})", "", "none said", "none said"},
      {"empty codes", R"({"error_codes":[]})", "", "none said", "none said"},
      {"codes not an array", R"({"error_codes":7})", "", "none said", "none said"},
      {"texts among the codes", R"({"error_codes":["a",1]})", "", "none said", "\"a\",1"},
      {"an error that is no text", R"({"error":5})", "", "none said", "none said"},
      {"a long error", "{\"error\":\"" + std::string(70, 'e') + "\"}", std::string(64, 'e'), "none said",
       "none said"},
      {"no JSON", "<html>", "", "none said", "none said"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"token.status", "400"}, {"token.error", c.error}, {"token.aadsts", c.aadsts}, {"token.error_codes", c.codes}};
    EXPECT_EQ(refusal_facts(400, c.body), want);
  }
}

// A token endpoint over TLS on loopback, with a server certificate from the
// test authority that the process trusts through SSL_CERT_FILE. Each
// connection gets the next scripted answer; the requests are kept.
class TokenServer {
 public:
  TokenServer(const std::filesystem::path& dir, std::vector<std::string> answers) : answers_(std::move(answers)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    listener_.emplace([this](int c) { serve(c); });
  }
  ~TokenServer() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return listener_->port(); }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char buf[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = got.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = got.find("Content-Length: ");
          if (at != std::string::npos && at < head) length = std::stoul(got.substr(at + 16));
          want = head + 4 + length;
        }
      }
      std::string answer;
      {
        std::lock_guard lk(m_);
        requests_.push_back(got);
        answer = next_ < answers_.size() ? answers_[next_++] : "HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n";
      }
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::mutex m_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  std::vector<std::string> requests_;
  std::optional<http::testing::LoopbackListener> listener_;
};

std::string http_answer(std::string status, std::string body, std::string headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

class MicrosoftPost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orvel-ms-token-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string script = (orvel_testing::source_root() / "tests/servers/ca.sh").string();
    const std::string command = "bash '" + script + "' '" + dir_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
  }

  Result<Grant> post(const TokenServer& server, Form form, std::string host = "localhost") {
    Client c{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers",
             "https://" + host + ":" + std::to_string(server.port()), Source::own};
    return rt_->block_on(post_token(std::move(form), std::move(c)));
  }

  static inline std::filesystem::path dir_;
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(MicrosoftPost, PostsTheFormAndReadsTheGrant) {
  TokenServer server(dir_, {http_answer("200 OK", R"({"access_token":"at-9","refresh_token":"rt-9"})")});
  Form form;
  form.emplace_back("grant_type", orvel_core::SecretText("refresh_token"));
  form.emplace_back("refresh_token", orvel_core::SecretText("r t&=+"));
  auto got = post(server, std::move(form));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->access_token.expose(), "at-9");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /consumers/oauth2/v2.0/token HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\ngrant_type=refresh_token&refresh_token=r+t%26%3D%2B")) << request;
}

TEST_F(MicrosoftPost, CodeExchangeOfASignIn) {
  const std::string id = id_token(R"({"preferred_username":"Someone@Outlook.com","tid":"9188040d"})");
  TokenServer server(dir_, {http_answer("200 OK", R"({"access_token":"at","refresh_token":"rt","expires_in":"3599",)"
                                                  R"("id_token":")" + id + R"("})")});
  const Client c{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers",
                 "https://localhost:" + std::to_string(server.port()), Source::own};
  const Flow flow(c, std::nullopt, "http://localhost:40123/", 40123, "st", new_pkce());
  auto got = rt_->block_on(post_token(flow.exchange_form(orvel_core::SecretText("M.C/1")), c));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->address, "someone@outlook.com");
  EXPECT_EQ(got->tenant, "9188040d");
  EXPECT_EQ(got->lifetime, 3599u);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "grant_type=authorization_code&client_id=0123abcd-4567-89ef-abcd-0123456789ab&code=M.C%2F1"
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A40123%2F&code_verifier=" +
                      std::string(flow.verifier().expose()) +
                      "&scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP."
                      "AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send");
}

TEST_F(MicrosoftPost, Throttling) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::uint64_t> retry_after;
  } cases[] = {
      {"429 with seconds", http_answer("429 Too Many Requests", "{}", "Retry-After: 120\r\n"), 120},
      {"503 without header", http_answer("503 Service Unavailable", "not json"), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer server(dir_, {c.answer});
    auto got = post(server, {});
    ASSERT_FALSE(got.has_value());
    const auto* p = std::get_if<SourceError::Provider>(&got.error().v);
    ASSERT_NE(p, nullptr) << got.error();
    EXPECT_EQ(p->value, (orvel_source::ProviderFailure{FailureKind::RateLimited, std::nullopt, "rateLimited",
                                                       "client", c.retry_after}));
  }
}

TEST_F(MicrosoftPost, RefusalsAndLimits) {
  TokenServer server(dir_, {http_answer("500 Internal Server Error", R"({"error":"access_denied"})"),
                            http_answer("200 OK", "{\"access_token\":\"" + std::string(kAnswerLimit, 'a') + "\"}"),
                            http_answer("200 OK", std::string(kAnswerLimit - 20, ' ') + R"({"access_token":"a"})")});
  EXPECT_EQ(word(post(server, {}).error()), "msDeclined");
  EXPECT_EQ(post(server, {}).error(), SourceError(SourceError::Limit{}));
  EXPECT_TRUE(post(server, {}).has_value());  // exactly the limit
}

TEST_F(MicrosoftPost, FailedRequestsAreOffline) {
  Client closed{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers",
                "https://127.0.0.1:" + std::to_string(http::testing::closed_loopback_port()), Source::own};
  EXPECT_EQ(rt_->block_on(post_token({}, closed)).error(), SourceError(SourceError::Offline{}));

  // A certificate the trust store does not know: the request fails too.
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  TokenServer server(dir_, {http_answer("200 OK", R"({"access_token":"a"})")});
  auto got = post(server, {});
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  EXPECT_EQ(got.error(), SourceError(SourceError::Offline{}));

  Client invalid{"app", "consumers", std::nullopt, Source::own};
  EXPECT_EQ(word(rt_->block_on(post_token({}, invalid)).error()), "msClientInvalid");
  Client remote{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers", "https://example.com", Source::own};
  EXPECT_EQ(rt_->block_on(post_token({}, remote)).error(), SourceError(SourceError::Protocol{}));
}

TEST_F(MicrosoftPost, AFormPostGivesTheAnswerAsItCame) {
  const std::string refused = R"({"error":"invalid_grant"})";
  TokenServer server(dir_, {http_answer("400 Bad Request", refused),
                            http_answer("400 Bad Request", std::string(kAnswerLimit + 1, ' '))});
  Client c{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers", "https://localhost:" + std::to_string(server.port()),
           Source::own};
  Form form;
  form.emplace_back("grant_type", orvel_core::SecretText("refresh_token"));
  auto got = rt_->block_on(post_form(form, c));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->body, refused);
  EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\ngrant_type=refresh_token"));
  EXPECT_EQ(rt_->block_on(post_form(form, c)).error(), SourceError(SourceError::Limit{}));
  Client closed{"0123abcd-4567-89ef-abcd-0123456789ab", "consumers",
                "https://127.0.0.1:" + std::to_string(http::testing::closed_loopback_port()), Source::own};
  EXPECT_EQ(rt_->block_on(post_form(form, closed)).error(), SourceError(SourceError::Offline{}));
}

}  // namespace
}  // namespace source_gmail::microsoft
