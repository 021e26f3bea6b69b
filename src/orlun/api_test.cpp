#include "orlun/api.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include <gtest/gtest.h>

#include "orlun/diag.hpp"
#include "orlun/stand_in_testing.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/env_var.hpp"

namespace orlun::api {
namespace api_test {

namespace pa = protocol::api;
using testing::run;
using testing::Seen;
using testing::TunnelStandIn;

Api api_at(const std::string& base) { return Api::with_trust(base, tls::Trust(tls::roots(std::nullopt))); }

// A certificate request for a fresh P-256 key, in PEM, from the openssl tool.
std::string csr_pem(const orvel_testing::TempDir& dir) {
  const auto csr = dir.path() / "request.csr";
  const auto key = dir.path() / "request.key";
  EXPECT_EQ(orvel_testing::run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                        "ec_paramgen_curve:P-256", "-out", key.string()})
                .status,
            0);
  EXPECT_EQ(orvel_testing::run_program(
                {"openssl", "req", "-new", "-key", key.string(), "-subj", "/CN=tunnel", "-out", csr.string()})
                .status,
            0);
  return testing::slurp(csr);
}

// The message of an Api error, or what the result was instead.
template <class T>
std::string api_text(const Result<T>& r) {
  if (r) return "a success";
  return r.error().text();
}

class TunnelApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(service_.ok()) << service_.log();
  }

  orvel_testing::TestAuthority ca_;
  TunnelStandIn service_{&ca_};
};

TEST(TunnelApiAddresses, PathsAndBridgeAddress) {
  EXPECT_EQ(tunnel_path("t1", "/certificate"), "/api/tunnel/t1/certificate");
  EXPECT_EQ(tunnel_path("t1", "/connect"), "/api/tunnel/t1/connect");
  struct Case {
    const char* base;
    const char* connect;
  };
  for (const Case& c : {Case{"https://tunnel.example/prefix/?q=1#f", "wss://tunnel.example/api/tunnel/t1/connect"},
                        Case{"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/tunnel/t1/connect"},
                        Case{"https://[::1]:9443/x", "wss://[::1]:9443/api/tunnel/t1/connect"}}) {
    SCOPED_TRACE(c.base);
    const Api api = api_at(c.base);
    EXPECT_EQ(api.connect_url("t1"), c.connect);
  }
  const Api api = api_at("https://tunnel.example/prefix/");
  const http::Request r = api.request(http::Method::Get, "/api/tunnel", "tok");
  EXPECT_EQ(r.url, "https://tunnel.example/api/tunnel");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"user-agent", "orlun/0.7.0"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"authorization", "Bearer tok"}));
  EXPECT_EQ(api.request(http::Method::Get, "/api/tunnel", std::nullopt).headers.size(), 1u);
}

TEST(TunnelApiAddresses, RetryableFailures) {
  using Kind = error::HttpFailure::Kind;
  struct Case {
    Kind kind;
    bool idempotent;
    bool non_idempotent;
  };
  for (const Case c : {Case{Kind::Connect, true, true}, {Kind::Timeout, true, false}, {Kind::Send, true, false},
                       {Kind::Decode, false, false}, {Kind::Build, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(retryable_error({c.kind, "x"}, false), c.idempotent);
    EXPECT_EQ(retryable_error({c.kind, "x"}, true), c.non_idempotent);
  }
}

TEST_F(TunnelApi, ProvisionsATunnelAndItsCertificate) {
  // The base's own path is dropped.
  const Api api = api_at(service_.base("/prefix/"));
  auto created = run(api.create());
  ASSERT_TRUE(created) << api_text(created) << service_.log();
  EXPECT_EQ(created->tunnel.id, "tunnel-1");
  EXPECT_EQ(created->tunnel.hostname, "tunnel-1.tunnel.test");
  EXPECT_EQ(created->tunnel.state, pa::TunnelState::Offline);
  const std::string token(created->token.expose());

  orvel_testing::TempDir dir("orlun-api");
  const std::string csr = csr_pem(dir);
  auto bound = run(api.bind_certificate("tunnel-1", token, csr));
  ASSERT_TRUE(bound) << api_text(bound);
  EXPECT_TRUE(std::holds_alternative<pa::CertificateState::Issuing>(bound->state.v));
  auto fetched = run(api.certificate("tunnel-1", token));
  ASSERT_TRUE(fetched) << api_text(fetched);
  ASSERT_TRUE(std::holds_alternative<pa::CertificateState::Ready>(fetched->state.v));
  const auto& ready = std::get<pa::CertificateState::Ready>(fetched->state.v);
  EXPECT_EQ(ready.chain, testing::slurp(service_.issuer_pem()));
  EXPECT_EQ(ready.expiry.size(), 20u);

  // The certificate names the tunnel's host.
  BIO* bio = BIO_new_mem_buf(ready.certificate.data(), static_cast<int>(ready.certificate.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "tunnel-1.tunnel.test", 0, 0, nullptr), 1);
  X509_free(cert);

  const std::vector<Seen> seen = service_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/tunnel");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/api/tunnel/tunnel-1/certificate");
  EXPECT_EQ(seen[1].body, orvel_core::json::to_text(pa::BindCertificateRequest{csr}));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/api/tunnel/tunnel-1/certificate");
  EXPECT_EQ(seen[2].body, "");
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + " " + s.path);
    EXPECT_EQ(s.headers.at("user-agent"), "orlun/0.7.0");
    EXPECT_EQ(s.alpn, "http/1.1");
    if (s.method == "POST") {
      EXPECT_EQ(s.headers.at("content-type"), "application/json");
    }
    if (&s != &seen[0]) {
      EXPECT_EQ(s.headers.at("authorization"), "Bearer " + token);
    }
  }
}

TEST_F(TunnelApi, UnsuccessfulAnswers) {
  const Api api = api_at(service_.base());
  auto created = run(api.create());
  ASSERT_TRUE(created) << api_text(created);
  const std::string token(created->token.expose());
  EXPECT_EQ(api_text(run(api.certificate("nope", token))), "NotFound: no such tunnel (HTTP 404)");
  EXPECT_EQ(api_text(run(api.certificate("tunnel-1", "wrong"))),
            "Unauthorized: the tunnel's token is wanted (HTTP 401)");
  EXPECT_EQ(api_text(run(api.certificate("tunnel-1", token))), "NotFound: no certificate (HTTP 404)");

  // Answers that no call tries again; create() tries only what the service never took.
  const std::string long_body(300, 'x');
  struct Case {
    std::string fault;
    std::string text;
  };
  const Case cases[] = {
      {R"({"status":404,"body":"{\"_tag\":\"NotFound\"}"})", "NotFound:  (HTTP 404)"},
      {R"({"status":400,"body":"  bad request body \n"})", "HttpError: bad request body (HTTP 400)"},
      {R"({"status":409,"body":")" + long_body + R"("})", "HttpError: " + long_body.substr(0, 200) + " (HTTP 409)"},
      {R"({"status":524,"body":"<html>"})", "HttpError: Cloudflare 524: the server did not answer in time (HTTP 524)"},
      {R"({"status":502,"body":" \t "})", "HttpError: HTTP 502 (HTTP 502)"},
      {R"({"status":500,"body":"{\"_tag\":\"Internal\",\"message\":\"oops\"}"})", "Internal: oops (HTTP 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    service_.script(R"({"faults":[)" + c.fault + "]}");
    const std::size_t before = service_.requests().size();
    EXPECT_EQ(api_text(run(api.create())), c.text);
    EXPECT_EQ(service_.requests().size(), before + 1);
  }
}

// A fault list of `n` copies of one fault, then `last`.
std::string faults(int n, const std::string& fault, const std::string& last = "") {
  std::string out = R"({"faults":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fault;
  if (!last.empty()) out += (n ? "," : "") + last;
  return out + "]}";
}

TEST_F(TunnelApi, TriesAgainAsTheRulesSay) {
  const Api api = api_at(service_.base());
  auto created = run(api.create());
  ASSERT_TRUE(created) << api_text(created);
  const std::string token(created->token.expose());
  orvel_testing::TempDir dir("orlun-api");
  ASSERT_TRUE(run(api.bind_certificate("tunnel-1", token, csr_pem(dir))));

  // Seven answers in all, and only the last one's body is read.
  service_.script(faults(6, R"({"status":503,"retry_after":"0","body":"busy"})",
                         R"({"status":503,"retry_after":"0","body":"still busy"})"));
  std::size_t before = service_.requests().size();
  {
    diag::Collect seen;
    EXPECT_EQ(api_text(run(api.certificate("tunnel-1", token))), "HttpError: still busy (HTTP 503)");
    const auto retried = seen.named("API request failed; retrying");
    ASSERT_EQ(retried.size(), 6u);
    EXPECT_EQ(retried[0].field("status"), "503");
    EXPECT_EQ(retried[5].field("attempt"), "5");
  }
  EXPECT_EQ(service_.requests().size(), before + 7);

  // Transient answers, then success; 429 and 522 even for create().
  struct Case {
    std::string script;
    bool create;
    std::size_t requests;
  };
  const Case cases[] = {
      {faults(2, R"({"status":429,"retry_after":"0"})"), true, 3},
      {faults(1, R"({"status":522,"retry_after":"+0"})"), true, 2},
      {faults(1, R"({"status":500})"), false, 2},
      {faults(1, R"({"status":429,"retry_after":" 0 "})", R"({"status":502,"retry_after":"0"})"), false, 3},
      // A connection reset after the request was sent: create() may have
      // made a tunnel and does not try again; fetching does.
      {faults(1, R"({"reset":true})"), false, 2},
      {faults(1, R"({"slow":0.3})"), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    service_.script(c.script);
    before = service_.requests().size();
    if (c.create) {
      auto r = run(api.create());
      EXPECT_TRUE(r) << api_text(r);
    } else {
      auto r = run(api.certificate("tunnel-1", token));
      EXPECT_TRUE(r) << api_text(r);
    }
    EXPECT_EQ(service_.requests().size(), before + c.requests);
  }

  service_.script(faults(1, R"({"reset":true})"));
  before = service_.requests().size();
  auto reset = run(api.create());
  ASSERT_FALSE(reset);
  ASSERT_TRUE(reset.error().is<Error::Http>());
  EXPECT_EQ(std::get<Error::Http>(reset.error().v()).failure.kind, error::HttpFailure::Kind::Send);
  EXPECT_EQ(service_.requests().size(), before + 1);
}

TEST_F(TunnelApi, LocalAndDecodingFailuresAreNotTriedAgain) {
  const Api api = api_at(service_.base());
  using Kind = error::HttpFailure::Kind;
  auto kind_of = [](const auto& r) {
    EXPECT_FALSE(r);
    EXPECT_TRUE(!r && r.error().template is<Error::Http>());
    return (!r && r.error().template is<Error::Http>()) ? std::get<Error::Http>(r.error().v()).failure.kind
                                                        : Kind::Connect;
  };
  // A success whose body is not the record.
  service_.script(faults(1, R"({"status":200,"body":"{\"tunnel\":{}}"})"));
  std::size_t before = service_.requests().size();
  EXPECT_EQ(kind_of(run(api.create())), Kind::Decode);
  EXPECT_EQ(service_.requests().size(), before + 1);

  // A token that cannot be a header value is refused here, never sent, and
  // never shown.
  before = service_.requests().size();
  auto bad = run(api.certificate("tunnel-1", "se\r\ncret"));
  EXPECT_EQ(kind_of(bad), Kind::Build);
  if (!bad) {
    EXPECT_EQ(bad.error().text().find("cret"), std::string::npos);
  }
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(TunnelApi, TheServiceIsVerified) {
  // A service whose certificate comes from an authority this process does not trust.
  TunnelStandIn stranger(nullptr);
  ASSERT_TRUE(stranger.ok()) << stranger.log();
  const Api api = api_at(stranger.base());
  auto sent = run(api.http().send(api.request(http::Method::Get, "/api/tunnel/t/certificate", std::nullopt)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, error::HttpFailure::Kind::Connect);
  EXPECT_NE(sent.error().text.find("TLS handshake"), std::string::npos) << sent.error().text;
  EXPECT_TRUE(stranger.requests().empty());
  // Trusting it as an extra authority is enough.
  const Api trusting = Api::with_trust(stranger.base(), tls::Trust(tls::roots(stranger.dir() / "own-ca" / "ca.pem")));
  auto created = run(trusting.create());
  EXPECT_TRUE(created) << api_text(created);
}

using orvel_testing::EnvVar;

TEST_F(TunnelApi, GoesThroughTheEnvironmentsProxy) {
  // "user:pass word" in Base64.
  const std::string basic = "Basic dXNlcjpwYXNzIHdvcmQ=";
  testing::ConnectProxy proxy(basic);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  EnvVar no_proxy("NO_PROXY", std::nullopt);
  EnvVar no_proxy_lower("no_proxy", std::nullopt);
  EnvVar all("ALL_PROXY", std::nullopt);
  EnvVar all_lower("all_proxy", std::nullopt);
  {
    EnvVar https("HTTPS_PROXY", "http://user:pass%20word@" + at);
    const Api api = api_at(service_.base());
    auto created = run(api.create());
    ASSERT_TRUE(created) << api_text(created) << proxy.log();
    const auto connects = proxy.connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].find("\"target\": \"localhost:" + std::to_string(service_.port()) + "\""),
              std::string::npos)
        << connects[0];
    EXPECT_NE(connects[0].find(basic), std::string::npos) << connects[0];
    // The proxy reaches the service's own port, and TLS runs end to end.
    EXPECT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].alpn, "http/1.1");
  }
  {
    // Wrong credentials: the proxy refuses the tunnel, which is a failure to connect.
    EnvVar https("HTTPS_PROXY", "http://user:other@" + at);
    const Api api = api_at(service_.base());
    auto sent = run(api.http().send(api.request(http::Method::Get, "/api/tunnel/t/certificate", std::nullopt)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, error::HttpFailure::Kind::Connect);
    EXPECT_EQ(sent.error().text.find("other"), std::string::npos) << sent.error().text;
  }
  {
    // A host of the no-proxy list is reached directly.
    EnvVar https("HTTPS_PROXY", "http://user:pass%20word@" + at);
    EnvVar none("NO_PROXY", "localhost");
    const Api api = api_at(service_.base());
    const std::size_t before = proxy.connects().size();
    auto created = run(api.create());
    ASSERT_TRUE(created) << api_text(created);
    EXPECT_EQ(proxy.connects().size(), before);
  }
}

}  // namespace api_test
}  // namespace orlun::api
