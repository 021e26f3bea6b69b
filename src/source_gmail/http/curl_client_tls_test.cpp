// The HTTP client against a TLS server on loopback whose certificate comes
// from a certificate authority made for the test.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/curl_client.hpp"
#include "source_gmail/http/loopback_testing.hpp"

namespace source_gmail::http {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (itself when none).
Cert issue_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

struct Authority {
  Key key{EVP_EC_gen("P-256")};
  Cert cert = issue_cert(key.get(), "orvel test authority", nullptr, nullptr, true);
};

// Answers every request with 200 "secure" over TLS (HTTP/1.1 by ALPN), one
// connection at a time; counts the handshakes that went through.
class TlsLoopback {
 public:
  explicit TlsLoopback(const Authority& ca) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = issue_cert(key.get(), "127.0.0.1", ca.cert.get(), ca.key.get(), false);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.get());
    SSL_CTX_use_PrivateKey(ctx_, key.get());
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
          static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listener_.emplace([this](int c) { serve(c); });
  }
  ~TlsLoopback() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return listener_->port(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  std::optional<testing::LoopbackListener> listener_;
};

class CurlClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
    ASSERT_TRUE(built.has_value());
    rt_ = std::move(*built);
    char tmpl[] = "/tmp/orvel-gmail-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  orvel_core::Result<HttpAnswer, TransportFailure> fetch(const std::shared_ptr<HttpClient>& client,
                                                         std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.answer_limit = 1024;
    return rt_->block_on(client->send(std::move(r)));
  }

  std::unique_ptr<orvel_core::task::Runtime> rt_;
  std::filesystem::path dir_;
};

TEST_F(CurlClientTls, LocalServerIsTrustedThroughTheCaBesideTheRegistration) {
  Authority ca;
  TlsLoopback server(ca);
  const auto registration = dir_ / "google.env";
  std::ofstream(registration) << "GOOGLE_CLIENT_ID=x\n";
  std::ofstream(ca_path(registration), std::ios::binary) << der_of(ca.cert.get());

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string origin = "https://" + host + ":" + std::to_string(server.port());
    auto endpoints = oauth::Endpoints::make(origin + "/gmail/v1");
    ASSERT_TRUE(endpoints.has_value());
    auto client = http::client(*endpoints, oauth::ClientConfig{oauth::ClientConfig::File{registration}});
    ASSERT_TRUE(client.has_value()) << client.error();
    auto got = fetch(*client, origin + "/gmail/v1/users/me/profile");
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "secure");
  }
}

TEST_F(CurlClientTls, OtherAuthoritiesAreRefused) {
  Authority ca;
  Authority stranger;
  TlsLoopback server(ca);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  CurlSettings wrong_ca;
  wrong_ca.ca_der = der_of(stranger.cert.get());
  auto pinned = curl_client(wrong_ca);
  ASSERT_TRUE(pinned.has_value());
  auto got = fetch(*pinned, url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, TransportFailure::Kind::Tls);
  EXPECT_FALSE(got.error().sent);

  // The platform's store knows nothing of the test authority either.
  auto platform = curl_client(CurlSettings{});
  ASSERT_TRUE(platform.has_value());
  auto refused = fetch(*platform, url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::Kind::Tls);
  EXPECT_EQ(server.handshakes(), 0);
}

}  // namespace
}  // namespace source_gmail::http
