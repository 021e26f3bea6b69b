#include "orlun/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orlun/diag.hpp"
#include "orvel_testing/servers.hpp"
#include "orvel_testing/temp_dir.hpp"
#include "orvel_testing/env_var.hpp"

namespace orlun::tls {
namespace tls_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

constexpr std::string_view kNotACertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

using orvel_testing::EnvVar;

struct Shaken {
  bool ok = false;
  std::string offered;  // the application protocols the client offered, comma-separated
};

// One TLS handshake in memory between a client of `config` dialling `host`
// and a server with the authority's server certificate.
Shaken shake(const ClientConfig& config, const std::string& host, const orvel_testing::TestAuthority& ca) {
  Shaken out;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(sctx, ca.server_pem().c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(sctx, ca.server_key().c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_alpn_select_cb(
      sctx,
      [](SSL*, const unsigned char** sel, unsigned char* sel_len, const unsigned char* in, unsigned in_len,
         void* arg) -> int {
        auto* offered = static_cast<std::string*>(arg);
        for (unsigned i = 0; i < in_len; i += 1 + in[i]) {
          if (!offered->empty()) *offered += ",";
          offered->append(reinterpret_cast<const char*>(in + i + 1), in[i]);
        }
        *sel = in + 1;
        *sel_len = in[0];
        return SSL_TLSEXT_ERR_OK;
      },
      &out.offered);
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(config.native());
  EXPECT_TRUE(config.prepare(client, host));
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool client_done = false;
  bool server_done = false;
  bool failed = false;
  for (int i = 0; i < 50 && !(client_done && server_done) && !failed; ++i) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) *done = true;
      else if (const int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  out.ok = client_done && server_done && !failed && SSL_get_verify_result(client) == X509_V_OK;
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(sctx);
  return out;
}

TEST(TunnelTls, ReadingCaCertificates) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  orvel_testing::TempDir dir("orlun-tls");
  const std::string pem = slurp(ca.ca_pem());
  put(dir.path() / "two.pem", "text before\n" + pem + slurp(ca.server_key()) + pem);
  put(dir.path() / "key.pem", slurp(ca.server_key()));
  put(dir.path() / "broken.pem", pem + "-----BEGIN CERTIFICATE-----\nMIIB\n");
  put(dir.path() / "bad64.pem", "-----BEGIN CERTIFICATE-----\nMI*B\n-----END CERTIFICATE-----\n");

  auto two = read_ca_certificates(dir.path() / "two.pem");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (*two)[1]);

  const std::string d = dir.path().string();
  struct Case {
    const char* file;
    std::string text;
  };
  for (const Case& c : {Case{"missing.pem", "reading CA certificates from " + d + "/missing.pem: No such file or directory"},
                        Case{"key.pem", "no PEM certificates in " + d + "/key.pem"},
                        Case{"broken.pem", "invalid CA certificates in " + d + "/broken.pem: "},
                        Case{"bad64.pem", "invalid CA certificates in " + d + "/bad64.pem: "}}) {
    SCOPED_TRACE(c.file);
    auto r = read_ca_certificates(dir.path() / c.file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
}

TEST(TunnelTls, AnExtraFileThatCannotBeUsedIsOneWarning) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  orvel_testing::TempDir dir("orlun-tls");
  put(dir.path() / "key.pem", slurp(ca.server_key()));
  put(dir.path() / "broken.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  for (const fs::path& file : {dir.path() / "missing.pem", dir.path() / "key.pem", dir.path() / "broken.pem"}) {
    SCOPED_TRACE(file.string());
    EnvVar extra("ORLUN_CA_CERT", file.string());
    diag::Collect seen;
    const RootStore store = roots(std::nullopt);
    EXPECT_EQ(seen.named("ignoring the configured CA certificates").size(), 1u);
    EXPECT_EQ(seen.named("ignoring an invalid CA certificate").size(), 0u);
    // The system's roots (the test authority) are still trusted.
    EXPECT_TRUE(shake(Trust(store).http, "localhost", ca).ok);
  }
  // Given explicitly, the file is used and the variable is not read.
  EnvVar extra("ORLUN_CA_CERT", (dir.path() / "missing.pem").string());
  put(dir.path() / "ca.pem", slurp(ca.ca_pem()));
  diag::Collect seen;
  roots(dir.path() / "ca.pem");
  EXPECT_TRUE(seen.named("ignoring the configured CA certificates").empty());
}

TEST(TunnelTls, TheExtraFileAddsItsValidCertificates) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  orvel_testing::TempDir dir("orlun-tls");
  // No system roots at all: what is trusted comes from the extra file.
  put(dir.path() / "empty.pem", "");
  EnvVar system("SSL_CERT_FILE", (dir.path() / "empty.pem").string());
  EnvVar system_dir("SSL_CERT_DIR", std::nullopt);
  EXPECT_FALSE(shake(Trust(roots(std::nullopt)).http, "localhost", ca).ok);

  put(dir.path() / "extra.pem", std::string(kNotACertificate) + slurp(ca.ca_pem()));
  diag::Collect seen;
  const RootStore store = roots(dir.path() / "extra.pem");
  EXPECT_EQ(seen.named("ignoring an invalid CA certificate").size(), 1u);
  EXPECT_TRUE(seen.named("ignoring the configured CA certificates").empty());
  const auto loaded = seen.named("loaded native root certificates");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("added"), "0");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(shake(Trust(store).http, "localhost", ca).ok);
}

TEST(TunnelTls, ConfigurationsVerifyTheNameAndOfferTheirProtocols) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  const Trust trust(roots(std::nullopt));
  EXPECT_EQ(trust.http.alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(trust.bridge->alpn().empty());

  const Shaken http = shake(trust.http, "localhost", ca);
  EXPECT_TRUE(http.ok);
  EXPECT_EQ(http.offered, "h2,http/1.1");
  const Shaken bridge = shake(*trust.bridge, "127.0.0.1", ca);
  EXPECT_TRUE(bridge.ok);
  EXPECT_EQ(bridge.offered, "");
  // The certificate names localhost, 127.0.0.1 and ::1, nothing else.
  EXPECT_FALSE(shake(trust.http, "tunnel.example", ca).ok);
  EXPECT_FALSE(shake(trust.http, "127.0.0.2", ca).ok);

  // A copy is a configuration of its own with the same settings; the bridge's is shared.
  const Trust copy = trust;
  EXPECT_NE(copy.http.native(), trust.http.native());
  EXPECT_EQ(copy.bridge.get(), trust.bridge.get());
  EXPECT_EQ(shake(copy.http, "::1", ca).offered, "h2,http/1.1");
}

}  // namespace tls_test
}  // namespace orlun::tls
