// The program's provider clients: how the start options hand them to the
// accounts role, Microsoft's token endpoint over a loopback HTTP server, and
// the mail server discovery over a scripted name server on loopback.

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
#include "orvel_engine/worker/accounts/imap_testing.hpp"
#include "orvel_engine/worker/accounts/secrets.hpp"
#include "orvel_engine/worker/accounts/testing.hpp"
#include "orvel_engine/worker/testing.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "source_gmail/discover/dns/scripted_testing.hpp"
#include "source_gmail/discover/provider_answer.hpp"
#include "source_gmail/discover/testing.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_imap/config.hpp"

namespace orvel_engine::providers {
namespace providers_test {

namespace asio = boost::asio;
namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_api::provider::Discovery;
using orvel_api::provider::DiscoverySource;
using orvel_core::SecretText;
using worker::Outcome;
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
    a.a = "ms-" + std::to_string(++n);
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

// ---- the mail server discovery ----

namespace dns = source_gmail::discover::dns;

// A worker whose discovery knows "final.example" from its tables and asks a
// scripted name server on loopback (every name unknown, or nobody answering)
// and stand-in downloads (none found, or none answering) about the rest.
struct DiscoveryRig {
  explicit DiscoveryRig(bool dns_answers)
      : tables({source_gmail::discover::testing::password_row("final-mail", "Final Mail", "imap.final.example",
                                                               "smtp.final.example")},
               {{"final.example", 0}}, {}) {
    if (dns_answers)
      server = std::make_unique<dns::testing::ScriptedServer>([](const dns::Bytes& q, bool) -> std::optional<dns::Bytes> {
        return dns::testing::answer_to(q, dns::testing::AnswerShape{3, false, {}});
      });
    source_gmail::discover::Sources s;
    s.tables = &tables;
    auto servers = server ? dns::Resolver::Servers{server->endpoint()} : dns::Resolver::Servers{};
    s.resolver = [servers] { return std::make_shared<dns::Resolver>(servers); };
    using source_gmail::discover::Fail;
    s.fetch = [fetched = fetched, dns_answers](std::string, bool) -> asio::awaitable<orvel_core::Result<std::string, Fail>> {
      ++*fetched;
      co_return orvel_core::Err(dns_answers ? Fail::Absent : Fail::Unanswered);
    };
    auto given = std::make_shared<Providers>();
    given->discoverer = std::make_shared<MailDiscoverer>(std::move(s));
    api::Options options;
    options.providers = given;
    driven.emplace(std::move(options));
  }

  Discovery discover(std::string address) {
    auto& d = *driven;
    const std::uint64_t id = ++next;
    d.command(id, cmd::Command(cmd::Discover{std::move(address)}));
    d.run_jobs();
    auto got = d.only(id);
    EXPECT_TRUE(got);
    if (!got) return {};
    const auto* found = std::get_if<Answer::Discovered>(&got->v);
    EXPECT_TRUE(found);
    return found ? found->value : Discovery{};
  }

  source_gmail::discover::ProviderTables tables;  // outlives the worker's discoverer
  std::unique_ptr<dns::testing::ScriptedServer> server;
  std::shared_ptr<std::atomic<int>> fetched = std::make_shared<std::atomic<int>>(0);
  std::optional<worker::testing::DrivenWorker> driven;
  std::uint64_t next = 0;
};

TEST(MailDiscoverer, TheEngineDiscoversThroughTheProvidersSources) {
  struct Case {
    std::string name;
    std::string address;
    bool dns_answers;
    DiscoverySource source;
    bool complete;
    std::optional<orvel_api::provider::Kept> reason;
    bool asks;  // the name server and the downloads are asked
  };
  const std::vector<Case> cases = {
      {"a provider of the tables", "someone@final.example", true, DiscoverySource::KnownProvider, true, std::nullopt,
       false},
      {"nothing found", "ann@example.com", true, DiscoverySource::Guess, true, source_gmail::discover::kNotFound,
       true},
      {"no name server answering", "ann@example.com", false, DiscoverySource::Guess, false,
       source_gmail::discover::kOffline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryRig r(c.dns_answers);
    const Discovery d = r.discover(c.address);
    EXPECT_EQ(d.address, c.address);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.complete, c.complete);
    EXPECT_EQ(d.reason, c.reason);
    if (r.server) {
      EXPECT_EQ(r.server->udp_queries() > 0, c.asks);
    }
    EXPECT_EQ(*r.fetched > 0, c.asks);
  }
}

TEST(MailDiscoverer, OfflineTheTablesAloneAnswer) {
  DiscoveryRig r(true);
  r.driven->w().connectivity.assume(orvel_api::accounts::NetworkPath::Offline);
  for (std::string address : {"someone@final.example", "ann@example.com"}) {
    SCOPED_TRACE(address);
    const Discovery d = r.discover(address);
    Discovery want = source_gmail::discover::offline(address, r.tables);
    want.complete = false;
    want.reason = source_gmail::discover::kOffline;
    EXPECT_EQ(d, want);
  }
  EXPECT_EQ(r.server->udp_queries(), 0);
  EXPECT_EQ(*r.fetched, 0);
  EXPECT_EQ(r.discover("someone@final.example").provider_id, "final-mail");
}

// ---- IMAP sessions ----

constexpr std::string_view kDovecotHandle = "77777777-1111-4222-8333-444444444444";

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(WireSessions, TheSettingsOfAConnection) {
  worker::ImapConfig c;
  c.account = "mail";
  c.host = "imap.example.com";
  c.username = "me@example.com";
  c.pinned = {{boost::asio::ip::make_address("192.0.2.7"), 993}};
  c.test_ca = "/tmp/ca.pem";
  c.port = 993;
  c.implicit_tls = true;
  c.fixture = true;
  c.oauth = true;
  c.writable = true;
  const source_imap::Config out = wire_config(c);
  EXPECT_EQ(out.account, "mail");
  EXPECT_EQ(out.host, "imap.example.com");
  EXPECT_EQ(out.user, "me@example.com");
  EXPECT_EQ(out.pinned, c.pinned);
  EXPECT_EQ(out.test_ca, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(out.port, 993);
  EXPECT_FALSE(out.starttls);
  EXPECT_TRUE(out.test_profile);
  EXPECT_TRUE(out.oauth);
  EXPECT_TRUE(out.writable);
  c.implicit_tls = false;
  c.test_ca.reset();
  c.writable = false;
  EXPECT_TRUE(wire_config(c).starttls);
  EXPECT_FALSE(wire_config(c).test_ca);
  EXPECT_FALSE(wire_config(c).writable);
}

class DovecotSessions : public ::testing::Test {
 protected:
  orvel_testing::TestAuthority authority_;
  orvel_testing::Dovecot dovecot_{&authority_};
};

// connect() reaches the server with the account's stored password, over
// implicit TLS and over STARTTLS, and a wrong stored password is refused.
TEST_F(DovecotSessions, AnAccountsConnectionSignsInWithItsStoredSecret) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    std::string stored;
    bool implicit_tls;
    bool signs_in;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", "secret", true, true},
      {"STARTTLS", "secret", false, true},
      {"a wrong password", "not-the-secret", true, false},
  };
  auto built = orvel_core::task::Runtime::build({});
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(worker::secrets::enable_files(dir.path()));
    {
      auto item = worker::secrets::open(dir.path(), kDovecotHandle, dovecot_.host(), false, false);
      ASSERT_TRUE(item);
      ASSERT_TRUE((*item)->put(c.stored));
    }
    orvel_store::imap::ImapAccount a;
    a.a = "mail";
    a.name = "Work";
    a.host = dovecot_.host();
    a.port = c.implicit_tls ? dovecot_.imaps_port() : dovecot_.imap_port();
    a.tls = c.implicit_tls ? "implicit" : "starttls";
    a.username = "alice";
    a.credential = std::string(kDovecotHandle);
    worker::ImapProviders providers;
    providers.sessions = std::make_shared<WireSessions>();
    // The session is used and dropped on the runtime that opened it, as
    // the engine's jobs do.
    auto opened = rt->block_on([&]() -> asio::awaitable<orvel_core::Result<std::vector<std::string>, Fault>> {
      auto session = co_await worker::connect(providers, a, dir.path(), {}, false, false);
      if (!session) co_return orvel_core::Err(std::move(session).error());
      EXPECT_TRUE(session->source);  // the account's mail source, holding the connection
      EXPECT_FALSE(session->structure);
      co_return std::move(session->capabilities);
    }());
    if (c.signs_in) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_TRUE(has(*opened, "IMAP4REV1"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), Fault(Fault::AuthRequired{}));
      EXPECT_EQ(opened.error().message().find(c.stored), std::string::npos);
    }
  }
  rt->shutdown();
}

// The account "mail" on the Dovecot as alice, its password stored, watched,
// signing in through the program's own sessions.
struct PasswordRig : worker::testing::AccountRig {
  explicit PasswordRig(const orvel_testing::Dovecot& dovecot)
      : AccountRig(true, {&orvel_store::Store::init_credentials, &orvel_store::Store::init_google,
                          &orvel_store::Store::init_outbox, &orvel_store::Store::init_submissions}) {
    EXPECT_TRUE(rig.sql(
        "INSERT INTO accounts VALUES('mail','Work','imap','Alice','alice@example.org',0,'folders',1);"
        "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) "
        "VALUES('mail','" + dovecot.host() + "'," + std::to_string(dovecot.imaps_port()) +
        ",'implicit','alice',NULL,'" + std::string(kDovecotHandle) + "',0,'IMAP4rev1');"));
    put(kDovecotHandle, "old-password", dovecot.host());
    w().accounts().track("mail");
    w().accounts().providers().sessions = std::make_shared<WireSessions>();
  }
  std::string stored(const orvel_testing::Dovecot& dovecot) {
    auto item = worker::secrets::open(w().profile, kDovecotHandle, dovecot.host(), false, false);
    if (!item) return "(none)";
    auto got = (*item)->get();
    return got ? std::string(got->expose()) : "(none)";
  }
};

TEST_F(DovecotSessions, APasswordChangeKeepsOnlyAPasswordTheServerTakes) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  {
    SCOPED_TRACE("the right password");
    PasswordRig r(dovecot_);
    const Outcome got = r.run(cmd::Command(cmd::SetImapPassword{"mail", SecretText("secret")}));
    EXPECT_EQ(got, Outcome(Answer(Answer::Configured{})));
    EXPECT_EQ(r.stored(dovecot_), "secret");
  }
  {
    SCOPED_TRACE("a wrong password");
    PasswordRig r(dovecot_);
    const Outcome got = r.run(cmd::Command(cmd::SetImapPassword{"mail", SecretText("wrong-one")}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Fault(Fault::AuthRequired{}));
    EXPECT_EQ(r.stored(dovecot_), "old-password");
  }
}


// A new account's connection test runs through the program's own sessions:
// signed in, its folders and their roles discovered from the server; a
// wrong password is refused and the password shows in no fault.
TEST_F(DovecotSessions, ANewAccountIsDialedAndItsFoldersFound) {
  ASSERT_TRUE(authority_.ok());
  ASSERT_TRUE(dovecot_.ok()) << dovecot_.error();
  struct Case {
    std::string name;
    std::string password;
    orvel_api::provider::Tls tls;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"implicit TLS", "secret", orvel_api::provider::Tls::Implicit, true},
      {"STARTTLS", "secret", orvel_api::provider::Tls::Starttls, true},
      {"a wrong password", "Wr0ng-Passw0rd-9d1f", orvel_api::provider::Tls::Implicit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker::testing::ImapAccountRig r;
    r.w().accounts().providers().sessions = std::make_shared<WireSessions>();
    orvel_api::accounts::ImapInput in = worker::testing::imap_input("work", c.password);
    in.host = dovecot_.host();
    in.user = "alice";
    in.tls = c.tls;
    in.port = c.tls == orvel_api::provider::Tls::Implicit ? dovecot_.imaps_port() : dovecot_.imap_port();
    auto got = r.run(cmd::Command(cmd::PrepareImap{std::move(in), std::nullopt}));
    if (!c.connects) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Fault(Fault::AuthRequired{}));
      EXPECT_EQ(got.error().message().find(c.password), std::string::npos);
      continue;
    }
    const auto* prepared = got ? std::get_if<Answer::Prepared>(&got->v) : nullptr;
    ASSERT_TRUE(prepared) << (got ? "another answer" : got.error().code());
    auto kept = r.w().accounts().setup().take_prepared(prepared->value);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->dialed);
    const orvel_source::Discovery& d = kept->dialed->discovery;
    std::set<orvel_source::CollectionRole> roles;
    for (const auto& col : d.collections) roles.insert(col.role);
    EXPECT_TRUE(roles.contains(orvel_source::CollectionRole::Inbox));
    EXPECT_TRUE(roles.contains(orvel_source::CollectionRole::Sent));
    EXPECT_NE(kept->dialed->caps.find("IMAP4REV1"), std::string::npos);
  }
}

}  // namespace providers_test
}  // namespace orvel_engine::providers
