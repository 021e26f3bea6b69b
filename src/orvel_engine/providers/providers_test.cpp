// The program's provider clients: how the start options hand them to the
// accounts role, and Microsoft's token endpoint over a loopback HTTP server.

#include "orvel_engine/providers/providers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/providers/discoverer.hpp"
#include "orvel_engine/providers/imap_sessions.hpp"
#include "orvel_engine/providers/ms_tokens.hpp"
#include "orvel_engine/providers/smtp_submission.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/http/loopback_testing.hpp"

namespace orvel_engine::providers {
namespace providers_test {

namespace asio = boost::asio;
using orvel_api::fault::Fault;
using orvel_api::provider::Discovery;
using orvel_source::FailureKind;

class NoDiscovery : public worker::Discoverer {
 public:
  asio::awaitable<Discovery> discover(std::string, bool) override { co_return Discovery{}; }
  Discovery offline(std::string_view) const override { return {}; }
};

TEST(EngineProviders, TheStartOptionsPutTheGivenClientsInTheAccountsRole) {
  auto sessions = std::make_shared<worker::testing::StandInImap>();
  auto tokens = std::make_shared<worker::testing::StandInTokens>();
  auto discoverer = std::make_shared<NoDiscovery>();
  auto smtp = std::make_shared<SmtpSubmission>();
  struct Case {
    std::string name;
    std::shared_ptr<const Providers> given;
    bool sessions, tokens, discoverer, smtp;
  };
  const std::vector<Case> cases = {
      {"none given", nullptr, false, false, false, false},
      {"all given",
       std::make_shared<Providers>(Providers{sessions, tokens, discoverer, smtp, check_sent_mailbox}), true, true,
       true, true},
      {"only the discovery", std::make_shared<Providers>(Providers{nullptr, nullptr, discoverer, nullptr, nullptr}),
       false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Options options;
    options.providers = c.given;
    worker::testing::WorkerRig rig(std::move(options));
    ASSERT_TRUE(rig.worker);
    auto& accounts = rig.worker->accounts();
    EXPECT_EQ(accounts.providers().sessions.get(), c.sessions ? sessions.get() : nullptr);
    EXPECT_EQ(accounts.providers().tokens.get(), c.tokens ? tokens.get() : nullptr);
    EXPECT_EQ(accounts.setup().discoverer.get(), c.discoverer ? discoverer.get() : nullptr);
    EXPECT_EQ(accounts.setup().smtp.get(), c.smtp ? smtp.get() : nullptr);
    EXPECT_EQ(static_cast<bool>(accounts.setup().sent_check), c.smtp);
    // The resolver of public-only servers stays the system's.
    EXPECT_TRUE(accounts.providers().resolver);
  }
}

TEST(EngineProviders, TheProgramGivesItsOwnSessionsTokenEndpointAndDiscovery) {
  auto product = providers::product();
  ASSERT_TRUE(product);
  EXPECT_TRUE(dynamic_cast<WireSessions*>(product->sessions.get()));
  EXPECT_TRUE(dynamic_cast<MicrosoftTokens*>(product->tokens.get()));
  EXPECT_TRUE(dynamic_cast<MailDiscoverer*>(product->discoverer.get()));
  EXPECT_TRUE(dynamic_cast<const SmtpSubmission*>(product->smtp.get()));
  EXPECT_TRUE(product->sent_check);
}

// ---- Microsoft's token endpoint ----

// A plain HTTP server on loopback that gives each request the next answer
// and keeps the requests.
class TokenServer {
 public:
  explicit TokenServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_.emplace([this](int c) { serve(c); });
  }
  std::uint16_t port() const { return listener_->port(); }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  void serve(int c) {
    std::string got;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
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
    (void)::write(c, answer.data(), answer.size());
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::mutex m_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  std::vector<std::string> requests_;
  std::optional<source_gmail::http::testing::LoopbackListener> listener_;
};

std::string http_answer(std::string status, std::string body, std::string headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

constexpr std::string_view kApp = "6731de76-14a6-49ae-97bc-6eba6914391e";
constexpr std::string_view kRefresh = "Refresh-T0ken-55ab";
constexpr std::string_view kHandle = "0f0f0f0f-1111-4222-8333-444444444444";

Fault client_refusal(FailureKind kind, std::string_view reason, std::optional<std::uint64_t> retry = std::nullopt) {
  auto f = orvel_source::client_failure(kind, orvel_source::intern(std::string(reason)));
  f.retry_after = retry;
  return Fault(Fault::Provider{std::move(f)});
}

TEST(MicrosoftTokens, AnAccountsRefreshGoesToItsTenantsTokenEndpoint) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: nobody listens
    std::optional<Fault> fault;         // none: the access token comes back
  };
  const std::vector<Case> cases = {
      {"a grant",
       http_answer("200 OK", R"({"access_token":"at-1","refresh_token":")" + std::string(kRefresh) +
                                 R"(","expires_in":3599})"),
       std::nullopt},
      {"a grant no longer good", http_answer("400 Bad Request", R"({"error":"invalid_grant"})"),
       Fault(Fault::AuthRequired{})},
      {"the wrong kind of account",
       http_answer("400 Bad Request", R"({"error":"invalid_grant","error_description":"AADSTS50020: no"})"),
       client_refusal(FailureKind::Permission, "msWrongAccountType")},
      {"throttled", http_answer("429 Too Many Requests", "{}", "Retry-After: 7\r\n"),
       client_refusal(FailureKind::RateLimited, "rateLimited", 7)},
      {"not JSON", http_answer("200 OK", "<html>"), client_refusal(FailureKind::InvalidResponse, "msRefused")},
      {"nobody listening", std::nullopt, Fault(Fault::Offline{})},
  };
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  static std::atomic<int> n{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(worker::secrets::enable_files(dir.path()));
    {
      auto item = worker::secrets::open(dir.path(), kHandle, "h", false, false);
      ASSERT_TRUE(item);
      ASSERT_TRUE((*item)->put(kRefresh));
    }
    std::optional<TokenServer> server;
    std::uint16_t port = source_gmail::http::testing::closed_loopback_port();
    if (c.answer) {
      server.emplace(std::vector<std::string>{*c.answer});
      port = server->port();
    }
    orvel_store::imap::ImapAccount a;
    // An id of this test's own, whose cached token no other test left.
    a.a = "tenant-refresh-" + std::to_string(++n);
    worker::microsoft::forget_access(a.a);
    a.host = "outlook.office365.com";
    a.username = "me@outlook.example";
    a.credential = std::string(kHandle);
    a.oauth = R"({"app":")" + std::string(kApp) + R"(","tenant":"consumers","base":"http://127.0.0.1:)" +
              std::to_string(port) + R"("})";
    auto token =
        rt->block_on(worker::microsoft::ms_access(a, dir.path(), false, std::make_shared<MicrosoftTokens>()));
    if (c.fault) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), *c.fault);
      EXPECT_FALSE(worker::microsoft::access_expiry(a.a));
    } else {
      ASSERT_TRUE(token) << token.error();
      EXPECT_EQ(token->expose(), "at-1");
      ASSERT_TRUE(worker::microsoft::access_expiry(a.a));
      EXPECT_GT(*worker::microsoft::access_expiry(a.a), std::chrono::steady_clock::now() + std::chrono::seconds(3500));
    }
    if (!server) continue;
    ASSERT_EQ(server->requests().size(), 1u);
    const std::string request = server->requests()[0];
    EXPECT_TRUE(request.starts_with("POST /consumers/oauth2/v2.0/token HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\ngrant_type=refresh_token&client_id=" + std::string(kApp) +
                                  "&refresh_token=" + std::string(kRefresh) +
                                  "&scope=offline_access+openid+email+profile+https%3A%2F%2Foutlook.office.com%2FIMAP."
                                  "AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send"))
        << request;
  }
  rt->shutdown();
}

}  // namespace providers_test
}  // namespace orvel_engine::providers
