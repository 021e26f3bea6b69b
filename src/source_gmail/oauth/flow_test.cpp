#include "source_gmail/oauth/flow.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvel_testing/result.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/http/call.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_gmail/oauth/testing.hpp"

namespace source_gmail::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orvel_core::SecretText;
using orvel_source::SourceError;
using testing::Browser;
using testing::BrowserRequest;

constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kCallbackPath = "/v1/oauth/google/callback";

// A token endpoint on loopback: keeps every request body and answers each
// with the same status and JSON.
class TokenEndpoint {
 public:
  TokenEndpoint(int status, std::string body)
      : status_(status), body_(std::move(body)), server_([this](int fd) { serve(fd); }) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos, want = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = in.find("ontent-Length: ");
        want = at == std::string::npos || at > head_end ? 0 : std::stoul(in.substr(at + 15));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    if (head_end != std::string::npos) {
      std::lock_guard lock(mu_);
      bodies_.push_back(in.substr(head_end + 4));
    }
    const std::string out =
        "HTTP/1.1 " + std::to_string(status_) +
        " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  int status_;
  std::string body_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  http::testing::LoopbackListener server_;
};

// A client file whose redirect is on a loopback port nobody holds.
class FlowFixture : public ::testing::Test {
 protected:
  FlowFixture() : port_(http::testing::closed_loopback_port()) { write_client("127.0.0.1"); }

  void write_client(const std::string& host) {
    redirect_ = "http://" + host + ":" + std::to_string(port_) + std::string(kCallbackPath);
    std::ofstream(dir_ / "client.env")
        << "GOOGLE_CLIENT_ID=123-abcdefghijklmnop.apps.googleusercontent.com\n"
        << "GOOGLE_CLIENT_SECRET=GOCSPX-shhh\n"
        << "GOOGLE_REDIRECT_URI=" << redirect_ << "\n";
  }

  Result<Flow> begin(std::optional<std::string> hint = std::nullopt,
                     std::optional<std::string> origin = std::nullopt) {
    return testing::run_op(
        ctx_, Flow::begin_scope(ClientConfig::File{dir_ / "client.env"}, std::move(origin),
                                std::string(kModifyScope), std::move(hint)));
  }

  tcp::endpoint at() const { return {asio::ip::address_v4::loopback(), port_}; }

  std::string request(std::string_view target) const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAccept: text/html\r\n\r\n";
  }
  std::string callback(const Flow& flow, std::string_view rest) const {
    return std::string(kCallbackPath) + "?state=" + flow.state + std::string(rest);
  }

  Result<SecretText> wait(Flow& flow, PastedUrl& pasted,
                          std::chrono::milliseconds limit = kCodeWait) {
    return testing::run_op(ctx_, flow.code(pasted, limit));
  }

  orvel_testing::TempDir dir_{"orvel-flow"};
  std::uint16_t port_;
  std::string redirect_;
  asio::io_context ctx_;
};

std::vector<std::pair<std::string, std::string>> query_pairs(boost::urls::url_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : url.params()) out.emplace_back(p.key, p.value);
  return out;
}

const SourceError kAuthorization = SourceError::Authorization{};

bool is_reason(const Result<SecretText>& r, std::string_view reason) {
  if (r) return false;
  const auto* p = std::get_if<SourceError::Provider>(&r.error().v);
  return p && p->value.reason.view() == reason &&
         p->value.kind == orvel_source::FailureKind::Permission &&
         p->value.domain.view() == "client" && !p->value.status && !p->value.retry_after;
}

TEST_F(FlowFixture, TheAuthorizationUrlAsksForTheScopeWithPkce) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin(std::string("someone@example.com")));
  EXPECT_TRUE(flow.listening());
  EXPECT_EQ(flow.authorization_url.host(), kAccountsHost);
  EXPECT_EQ(flow.authorization_url.path(), "/o/oauth2/v2/auth");
  EXPECT_EQ(flow.state.size(), 22u);
  EXPECT_EQ(flow.verifier.size(), 43u);
  const auto pairs = query_pairs(flow.authorization_url);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs, (Pairs{{"client_id", "123-abcdefghijklmnop.apps.googleusercontent.com"},
                          {"redirect_uri", redirect_},
                          {"response_type", "code"},
                          {"scope", std::string(kModifyScope)},
                          {"access_type", "offline"},
                          {"prompt", "consent"},
                          {"state", flow.state},
                          {"code_challenge", challenge_of(flow.verifier.expose())},
                          {"code_challenge_method", "S256"},
                          {"login_hint", "someone@example.com"}}));
  // Form encoding: the scope's reserved characters are escaped.
  EXPECT_NE(flow.authorization_url.encoded_query().find(
                "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify"),
            std::string_view::npos);
  const std::string first_state = flow.state, first_challenge = pairs[7].second;
  flow = Flow{};  // frees the port

  for (const char* hint :
       {"nobody", "some one@example.com", "tab\t@example.com", "x@example.com\xc2\x85"}) {
    SCOPED_TRACE(hint);
    ORVEL_ASSERT_OK_AND_ASSIGN(Flow other, begin(std::string(hint)));
    const auto got = query_pairs(other.authorization_url);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got.back().first, "code_challenge_method");
    EXPECT_NE(other.state, first_state);
    EXPECT_NE(got[7].second, first_challenge);
  }
}

TEST(FlowPkce, TheChallengeIsTheDigestOfTheVerifier) {
  // The example of the PKCE standard.
  EXPECT_EQ(challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string s = new_state();
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(FlowFixture, ARedirectIsCheckedAgainstTheStateAndAddressIssued) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
  const std::string good = base + "?state=" + flow.state;
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> code;
    std::optional<SourceError> error;
    const char* reason = nullptr;
  };
  const Case cases[] = {
      {"a code", good + "&code=4%2F0Ab+c", "4/0Ab c", std::nullopt},
      {"trimmed, pairs in any order", "  " + base + "?code=abc&state=" + flow.state + "\n", "abc",
       std::nullopt},
      {"another pair", good + "&code=abc&scope=email%20openid", "abc", std::nullopt},
      {"a fragment", good + "&code=abc#x", std::nullopt, kAuthorization},
      {"wrong state", base + "?state=x" + flow.state + "&code=abc", std::nullopt, kAuthorization},
      {"no state", base + "?code=abc", std::nullopt, kAuthorization},
      {"repeated code", good + "&code=abc&code=abc", std::nullopt, kAuthorization},
      {"repeated state", good + "&state=" + flow.state + "&code=abc", std::nullopt, kAuthorization},
      {"empty code", good + "&code=", std::nullopt, kAuthorization},
      {"no code", good, std::nullopt, kAuthorization},
      {"another path",
       "http://127.0.0.1:" + std::to_string(port_) + "/other?state=" + flow.state + "&code=a",
       std::nullopt, kAuthorization},
      {"another port",
       "http://127.0.0.1:1" + std::string(kCallbackPath) + "?state=" + flow.state + "&code=a",
       std::nullopt, kAuthorization},
      {"not a URL", "no url here", std::nullopt, SourceError::Protocol{}},
      {"too long", good + "&code=" + std::string(8192, 'c'), std::nullopt, SourceError::Limit{}},
      {"consent denied", good + "&error=access_denied", std::nullopt, std::nullopt,
       "consentDenied"},
      {"unknown error", good + "&error=whatever", std::nullopt, std::nullopt, "consentDenied"},
      {"internal client", good + "&error=org_internal", std::nullopt, std::nullopt,
       "internalClient"},
      {"scope", good + "&error=invalid_scope", std::nullopt, std::nullopt, "scopeNotAllowed"},
      {"client", good + "&error=invalid_client", std::nullopt, std::nullopt, "clientInvalid"},
      {"unauthorized client", good + "&error=unauthorized_client", std::nullopt, std::nullopt,
       "clientInvalid"},
      {"policy", good + "&error=admin_policy_enforced", std::nullopt, std::nullopt, "adminPolicy"},
      {"an error with a wrong state", base + "?state=no&error=access_denied", std::nullopt,
       kAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = flow.validate(c.url);
    if (c.code) {
      ORVEL_ASSERT_OK(got);
      EXPECT_EQ(got->expose(), *c.code);
    } else if (c.reason) {
      EXPECT_TRUE(is_reason(got, c.reason)) << (got ? "a code" : got.error().message());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

std::string page_of(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TEST_F(FlowFixture, StrayRequestsAreTurnedAwayUntilTheRedirectComes) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  auto [keep_open, pasted] = orvel_core::task::oneshot<SecretText>();
  Browser browser(
      at(), std::vector<BrowserRequest>{
                {request("/favicon.ico")},
                {"POST / HTTP/1.1\r\n\r\n"},
                {request(std::string(kCallbackPath) + "?state=x" + flow.state + "&code=other")},
                {request(callback(flow, "&error=invalid_scope"))},
                {request(callback(flow, "&code=the-code"))},
            });
  auto got = wait(flow, pasted);
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(got->expose(), "the-code");
  const auto& answers = browser.answers();
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(page_of(answers[i]), kNotWaitingPage);
  }
  EXPECT_EQ(answers[4].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(page_of(answers[4]), kSignedInPage);
}

TEST_F(FlowFixture, ARefusalOnTheListenerEndsTheWaitWithItsPage) {
  struct Case {
    const char* error;
    std::string_view page;
    const char* reason;
  };
  for (const Case& c : {Case{"access_denied", kConsentDeniedPage, "consentDenied"},
                        Case{"admin_policy_enforced", kAdminPolicyPage, "adminPolicy"}}) {
    SCOPED_TRACE(c.error);
    ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
    auto [keep_open, pasted] = orvel_core::task::oneshot<SecretText>();
    Browser browser(at(), request(callback(flow, std::string("&error=") + c.error)));
    auto got = wait(flow, pasted);
    EXPECT_TRUE(is_reason(got, c.reason));
    EXPECT_EQ(page_of(browser.answer()), c.page);
  }
}

TEST_F(FlowFixture, APasteEndsTheWaitEvenWhileListening) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  {
    auto [paste, pasted] = orvel_core::task::oneshot<SecretText>();
    paste.send(SecretText(base + callback(flow, "&code=pasted")));
    auto got = wait(flow, pasted);
    ORVEL_ASSERT_OK(got);
    EXPECT_EQ(got->expose(), "pasted");
  }
  {
    auto [paste, pasted] = orvel_core::task::oneshot<SecretText>();
    paste.send(SecretText(base + std::string(kCallbackPath) + "?state=wrong&code=pasted"));
    auto got = wait(flow, pasted);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kAuthorization);
  }
  {
    // The caller dropped its end without a paste.
    auto [paste, pasted] = orvel_core::task::oneshot<SecretText>();
    { auto gone = std::move(paste); }
    auto got = wait(flow, pasted);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kAuthorization);
  }
  {
    auto [keep_open, pasted] = orvel_core::task::oneshot<SecretText>();
    auto got = wait(flow, pasted, std::chrono::milliseconds(50));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kAuthorization);
  }
  // The listener still serves after the waits that a paste or the limit ended.
  auto [keep_open, pasted] = orvel_core::task::oneshot<SecretText>();
  Browser browser(at(), request(callback(flow, "&code=late")));
  auto got = wait(flow, pasted);
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(got->expose(), "late");
}

TEST_F(FlowFixture, ATakenPortLeavesOnlyThePaste) {
  tcp::acceptor holder(ctx_, at());
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  EXPECT_FALSE(flow.listening());
  auto [paste, pasted] = orvel_core::task::oneshot<SecretText>();
  paste.send(
      SecretText("http://127.0.0.1:" + std::to_string(port_) + callback(flow, "&code=by-hand")));
  auto got = wait(flow, pasted);
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(got->expose(), "by-hand");
}

TEST_F(FlowFixture, ARedirectUriOnAHostNameIsRefused) {
  write_client("localhost");
  {
    // localhost is the loopback name: both addresses are bound.
    ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
    EXPECT_TRUE(flow.listening());
  }
  std::ofstream(dir_ / "client.env") << "GOOGLE_CLIENT_ID=a\nGOOGLE_CLIENT_SECRET=b\n"
                                     << "GOOGLE_REDIRECT_URI=http://localhost/cb\n";
  auto got = begin();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), SourceError(SourceError::Protocol{}));
}

TEST_F(FlowFixture, TheCodeIsExchangedWithTheVerifier) {
  TokenEndpoint endpoint(
      200, R"({"access_token":"ya29.token","expires_in":3599,"refresh_token":"1//refresh",)"
           R"("scope":"https://www.googleapis.com/auth/gmail.modify","token_type":"Bearer"})");
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin(std::nullopt, endpoint.origin()));
  EXPECT_EQ(flow.authorization_url.path(), "/oauth/authorize");
  const std::string verifier(flow.verifier.expose());
  auto got = testing::run_op(ctx_, std::move(flow).exchange(SecretText("4/code+x"), true));
  ORVEL_ASSERT_OK(got);
  EXPECT_EQ(got->access.token.expose(), "ya29.token");
  ASSERT_TRUE(got->refresh_token);
  EXPECT_EQ(got->refresh_token->expose(), "1//refresh");
  EXPECT_TRUE(got->modify);
  ASSERT_EQ(endpoint.bodies().size(), 1u);
  std::string redirect_form;
  http::append_form(redirect_form, redirect_);
  EXPECT_EQ(endpoint.bodies()[0],
            "grant_type=authorization_code&code=4%2Fcode%2Bx&code_verifier=" + verifier +
                "&client_id=123-abcdefghijklmnop.apps.googleusercontent.com"
                "&client_secret=GOCSPX-shhh&redirect_uri=" +
                redirect_form);
}

TEST_F(FlowFixture, ARefusedCodeMeansSigningInAgain) {
  TokenEndpoint endpoint(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin(std::nullopt, endpoint.origin()));
  auto got = testing::run_op(ctx_, std::move(flow).exchange(SecretText("c"), true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kAuthorization);
}

TEST_F(FlowFixture, AnAbandonedWaitLetsTheListenerCloseWithTheFlow) {
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
    ASSERT_TRUE(flow.listening());
    auto [keep_open, pasted] = orvel_core::task::oneshot<SecretText>();
    testing::run_op(ctx_, [](Flow& flow, PastedUrl& pasted) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The person stops the sign-in while the browser has not come back yet.
      asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      (void)co_await (flow.code(pasted) || stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    }(flow, pasted));
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow next, begin());
  EXPECT_TRUE(next.listening());
}

TEST_F(FlowFixture, AStoppedSignInStillAnswersLateBrowsers) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  auto [stop, stopping] = orvel_core::task::watch<bool>(false);
  Browser browser(at(), std::vector<BrowserRequest>{
                            {request(callback(flow, "&code=too-late"))},
                            {request("/favicon.ico")},
                            {"nonsense\r\n\r\n"},
                        });
  std::thread stopper([&] {
    browser.answers();
    stop.send(true);
  });
  testing::run_op(ctx_, std::move(flow).linger(stopping));
  stopper.join();
  const auto& answers = browser.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(page_of(answers[0]), kStoppedPage);
  EXPECT_EQ(page_of(answers[1]), kNotWaitingPage);
  EXPECT_EQ(page_of(answers[2]), kNotWaitingPage);

  // Without a stop the limit ends it, and the port is free again after.
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow again, begin());
  auto [keep, never] = orvel_core::task::watch<bool>(false);
  testing::run_op(ctx_, std::move(again).linger(never, std::chrono::milliseconds(50)));
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow third, begin());
  EXPECT_TRUE(third.listening());
}

// A stopped sign-in lingers while the count of sign-ins started still holds
// the value it began with; a change that leaves it there goes unnoticed, and
// a newer start ends the linger at once.
TEST_F(FlowFixture, AStoppedSignInLingersUntilANewerOneStarts) {
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow flow, begin());
  const tcp::endpoint where = at();
  auto [turn, watching] = orvel_core::task::watch<std::uint64_t>(7);
  std::vector<std::string> answers;
  std::thread starter([&] {
    answers.push_back(Browser(where, request(callback(flow, "&code=too-late"))).answer());
    turn.send(7);
    answers.push_back(Browser(where, request("/favicon.ico")).answer());
    turn.send(8);
  });
  testing::run_op(ctx_, std::move(flow).linger(watching, 7));
  starter.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(page_of(answers[0]), kStoppedPage);
  EXPECT_EQ(answers[1].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(page_of(answers[1]), kNotWaitingPage);

  // The port is free again once the linger is over.
  ORVEL_ASSERT_OK_AND_ASSIGN(Flow next, begin());
  EXPECT_TRUE(next.listening());
}

}  // namespace
}  // namespace source_gmail::oauth
