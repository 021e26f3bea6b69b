#include "source_gmail/http/curl_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/api.hpp"
#include "source_gmail/http/loopback_testing.hpp"
#include "source_gmail/http/public_only.hpp"

namespace source_gmail::http {
namespace {

using orvel_source::SourceError;
using Outcome = orvel_core::Result<HttpAnswer, TransportFailure>;

// A loopback HTTP/1.1 server that answers every request with one canned
// answer and closes the connection; it keeps the requests it read.
class CannedServer {
 public:
  explicit CannedServer(std::string answer)
      : answer_(std::move(answer)), listener_([this](int c) { serve(c); }) {}
  std::uint16_t port() const { return listener_.port(); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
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
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(got.substr(at + 16));
        want = end + 4 + length;
      }
    }
    {
      std::lock_guard lk(m_);
      requests_.push_back(got);
    }
    ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string answer_;
  std::mutex m_;
  std::vector<std::string> requests_;
  testing::LoopbackListener listener_;  // last: its thread stops before the rest goes
};

// The answer's header of that (lower-case) name.
std::optional<std::string> header_of(const HttpAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return std::nullopt;
}

class CurlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
  }
  std::shared_ptr<HttpClient> make(CurlSettings settings = {}) {
    auto c = curl_client(std::move(settings));
    EXPECT_TRUE(c.has_value());
    return c.has_value() ? *c : nullptr;
  }
  Outcome send(const std::shared_ptr<HttpClient>& client, HttpRequest request) {
    return rt_->block_on(client->send(std::move(request)));
  }
  static HttpRequest get(std::string url, std::uint64_t limit = 1 << 20) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.answer_limit = limit;
    return r;
  }
  std::unique_ptr<orvel_core::task::Runtime> rt_;
};

TEST_F(CurlClientTest, StatusHeadersAndBodyPassThrough) {
  CannedServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Thing:  A b \r\nConnection: close\r\n\r\nnope!");
  auto client = make();
  auto got = send(client, get(server.url("/gmail/v1/users/me/profile")));
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "nope!");
  EXPECT_FALSE(got->over_limit);
  EXPECT_EQ(header_of(*got, "x-thing"), std::optional<std::string>("A b"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /gmail/v1/users/me/profile HTTP/1.1\r\n"));
}

TEST_F(CurlClientTest, RedirectIsReturnedNotFollowed) {
  CannedServer server(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto client = make();
  auto got = send(client, get(server.url("/first")));
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(header_of(*got, "location"), std::optional<std::string>("/elsewhere"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlClientTest, BodyLimit) {
  const std::string body(100, 'x');
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + body);
  auto client = make();
  struct Case {
    std::uint64_t limit;
    bool over;
    std::size_t kept;
  };
  for (const auto& c : std::vector<Case>{{10, true, 10}, {99, true, 99}, {100, false, 100}, {0, true, 0}}) {
    SCOPED_TRACE(c.limit);
    auto got = send(client, get(server.url(), c.limit));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->over_limit, c.over);
    EXPECT_EQ(got->body.size(), c.kept);
  }
}

TEST_F(CurlClientTest, ConnectFailureIsNotSent) {
  auto client = make();
  auto got = send(client, get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransportFailure::Kind::Connect);
  EXPECT_FALSE(got.error().sent);
  EXPECT_FALSE(got.error().detail.empty());
}

TEST_F(CurlClientTest, RequestCarriesMethodBodyAndBearerOnly) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto client = make();
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"POST", std::string(R"({"a":1})"), "POST /x HTTP/1.1"},
      {"PUT", std::string("raw"), "PUT /x HTTP/1.1"},
      {"DELETE", std::nullopt, "DELETE /x HTTP/1.1"},
      {"POST", std::nullopt, "POST /x HTTP/1.1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method);
    HttpRequest r = get(server.url("/x"));
    r.method = c.method;
    r.body = c.body;
    r.bearer = orvel_core::SecretText("tok-123");
    if (c.method == "POST" && c.body) r.headers.emplace_back("Content-Type", "application/json");
    auto got = send(client, std::move(r));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    const std::string seen = server.requests().at(i);
    EXPECT_TRUE(seen.starts_with(c.first_line + "\r\n")) << seen;
    EXPECT_NE(seen.find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("User-Agent"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("x-www-form-urlencoded"), std::string::npos) << seen;
    if (c.body) {
      EXPECT_TRUE(seen.ends_with("\r\n\r\n" + *c.body)) << seen;
      EXPECT_NE(seen.find("Content-Length: " + std::to_string(c.body->size())), std::string::npos) << seen;
    } else if (c.method == "POST") {
      EXPECT_NE(seen.find("Content-Length: 0\r\n"), std::string::npos) << seen;
    }
  }
  EXPECT_NE(server.requests()[0].find("Content-Type: application/json\r\n"), std::string::npos);
}

TEST_F(CurlClientTest, AuthorizationValueIsSentWhenThereIsNoBearer) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto client = make();
  HttpRequest r = get(server.url("/x"));
  r.authorization = orvel_core::SecretText("Basic bW9ydmFuZTpwdw==");
  auto got = send(client, std::move(r));
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  HttpRequest both = get(server.url("/x"));
  both.bearer = orvel_core::SecretText("tok-123");
  both.authorization = orvel_core::SecretText("Basic bW9ydmFuZTpwdw==");
  got = send(client, std::move(both));
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  const std::string first = server.requests().at(0);
  EXPECT_NE(first.find("\r\nAuthorization: Basic bW9ydmFuZTpwdw==\r\n"), std::string::npos) << first;
  const std::string second = server.requests().at(1);
  EXPECT_NE(second.find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Basic"), std::string::npos) << second;
}

TEST_F(CurlClientTest, LocalhostIsPinnedToIpv4Loopback) {
  CannedServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  CurlSettings settings;
  settings.pin_localhost = true;
  auto client = make(settings);
  for (std::string host : {"localhost", "LocalHost"}) {
    SCOPED_TRACE(host);
    auto got = send(client, get("http://" + host + ":" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 204);
  }
}

TEST_F(CurlClientTest, ProxyFromTheEnvironmentIsIgnored) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto client = make();
  auto got = send(client, get(server.url()));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->status, 200);
}

// A resolver stand-in that admits every name as the given addresses, or
// refuses with a text.
class FixedResolver : public Resolver {
 public:
  explicit FixedResolver(orvel_core::Result<Addresses, ResolveFailure> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<orvel_core::Result<Addresses, ResolveFailure>> resolve(std::string host) override {
    asked.push_back(host);
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  orvel_core::Result<Addresses, ResolveFailure> answer_;
};

TEST_F(CurlClientTest, ResolverDecidesWhereConnectionsGo) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto admits = std::make_shared<FixedResolver>(Addresses{boost::asio::ip::make_address("127.0.0.1")});
  CurlSettings settings;
  settings.resolver = admits;
  auto client = make(settings);
  // The name exists nowhere: the connection goes to what the resolver gave.
  auto got = send(client, get("http://mail-settings.invalid:" + std::to_string(server.port()) + "/x"));
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->body, "ok");
  // Address literals are asked about too.
  ASSERT_TRUE(send(client, get(server.url())).has_value());
  EXPECT_EQ(admits->asked, (std::vector<std::string>{"mail-settings.invalid", "127.0.0.1"}));

  auto refuses = std::make_shared<FixedResolver>(
      orvel_core::Err(ResolveFailure{std::string(kPrivateAddressRefusal)}));
  CurlSettings refusing;
  refusing.resolver = refuses;
  auto guarded = make(refusing);
  auto refused = send(guarded, get(server.url()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::Kind::Refused);
  EXPECT_FALSE(refused.error().sent);
  EXPECT_EQ(refused.error().detail, kPrivateAddressRefusal);
  EXPECT_EQ(server.requests().size(), 2u);  // no connection for the refused one
}

TEST_F(CurlClientTest, NotAUrl) {
  auto client = make();
  auto got = send(client, get("no url at all"));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().sent);
}

// --- choosing the trust of an endpoint set

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/orvel-gmail-http-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ClientTrust, CaPathBesideTheRegistration) {
  struct Case {
    std::string file;
    std::string ca;
  };
  const std::vector<Case> cases = {
      {"/p/google.env", "/p/google.ca.der"},
      {"/p/google", "/p/google.ca.der"},
      {"/p/google.client.json", "/p/google.client.ca.der"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ca_path(c.file), std::filesystem::path(c.ca));
  }
}

TEST(ClientTrust, LocalHttpsNeedsTheCaBesideAFileRegistration) {
  ScratchDir dir;
  const auto registration = dir.path() / "client.env";
  std::ofstream(registration) << "GOOGLE_CLIENT_ID=x\n";
  auto https = oauth::Endpoints::make("https://127.0.0.1:9/gmail/v1");
  auto http = oauth::Endpoints::make("http://127.0.0.1:9/gmail/v1");
  ASSERT_TRUE(https.has_value());
  ASSERT_TRUE(http.has_value());
  const oauth::ClientConfig file{oauth::ClientConfig::File{registration}};
  const oauth::ClientConfig built_in{oauth::ClientConfig::BuiltIn{}};

  // Plain http needs no certificate, nor does Google's own set.
  EXPECT_TRUE(client(*http, built_in).has_value());
  auto google = oauth::Endpoints::make(std::nullopt);
  ASSERT_TRUE(google.has_value());
  EXPECT_TRUE(client(*google, built_in).has_value());

  auto tls_refusal = [](const auto& got) {
    return !got.has_value() && got.error() == SourceError(SourceError::Tls{});
  };
  EXPECT_TRUE(tls_refusal(client(*https, built_in)));
  EXPECT_TRUE(tls_refusal(client(*https, file)));  // no ca.der yet
  std::ofstream(ca_path(registration), std::ios::binary) << "not a certificate";
  EXPECT_TRUE(tls_refusal(client(*https, file)));
}

TEST(ClientTrust, ApiMake) {
  struct FakeVault : Vault {
    Result<orvel_core::SecretText> load() override { return orvel_core::SecretText("r"); }
    Result<void> replace(orvel_core::SecretText) override { return {}; }
  };
  const oauth::ClientConfig built_in{oauth::ClientConfig::BuiltIn{}};
  auto bare = Api::make(std::string_view("http://127.0.0.1:9/gmail/v1"), built_in, std::nullopt, nullptr);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE((*bare)->grant);
  EXPECT_TRUE((*bare)->http);
  EXPECT_EQ((*bare)->endpoints.api.path(), "/gmail/v1/users/me/");
  EXPECT_FALSE((*bare)->tracing || (*bare)->write_scope || (*bare)->writes || (*bare)->retired);

  auto vaulted = Api::make(std::nullopt, built_in, std::nullopt, std::make_shared<FakeVault>());
  ASSERT_TRUE(vaulted.has_value()) << vaulted.error();
  ASSERT_TRUE((*vaulted)->grant);
  EXPECT_EQ((*vaulted)->grant->client, built_in);

  auto refused = Api::make(std::string_view("ftp://127.0.0.1/"), built_in, std::nullopt, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SourceError(SourceError::Protocol{}));
  auto no_ca = Api::make(std::string_view("https://localhost:9/"), built_in, std::nullopt, nullptr);
  ASSERT_FALSE(no_ca.has_value());
  EXPECT_EQ(no_ca.error(), SourceError(SourceError::Tls{}));
}

}  // namespace
}  // namespace source_gmail::http
