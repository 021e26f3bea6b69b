#include "orlun/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orlun/builtin_roots.hpp"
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

// The Base64 body of a PEM section holding `der`, in lines of 64.
std::string pem_body(std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out;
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
  EXPECT_EQ(store.size(), builtin_certificates().size() + 1);
  EXPECT_TRUE(shake(Trust(store).http, "localhost", ca).ok);
}

std::string sha256_hex(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The one certificate of a PEM text, as its SHA-256 fingerprint.
std::string fingerprint(std::string_view pem) {
  auto certs = pem_sections(pem, "CERTIFICATE");
  if (!certs || certs->size() != 1) return "unreadable";
  return sha256_hex(certs->front());
}

X509* parsed(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Whether `store` holds `der` as one of its trust anchors.
bool held(const RootStore& store, std::string_view der) {
  X509* cert = parsed(der);
  if (cert == nullptr) return false;
  bool found = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.native());
  for (int i = 0; !found && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* one = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    found = one != nullptr && X509_cmp(one, cert) == 0;
  }
  X509_free(cert);
  return found;
}

// Whether `der` verifies against `store` alone.
bool verifies(const RootStore& store, std::string_view der) {
  X509* cert = parsed(der);
  if (cert == nullptr) return false;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  const bool ok = X509_STORE_CTX_init(ctx, store.native(), cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

constexpr std::string_view kIsrgRootX1 = "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6";

// The table the build wrote holds exactly the Mozilla roots of the
// ca-certificates package, file by file.
TEST(TunnelTls, TheBuiltInRootsAreThePackagedMozillaRoots) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(ORLUN_ROOTS_DIR))
    if (entry.path().extension() == ".crt") files[entry.path().filename().string()] = fingerprint(slurp(entry.path()));
  std::map<std::string, std::string> table;
  for (const auto& root : builtin_roots()) table[std::string(root.file)] = fingerprint(root.pem);
  EXPECT_GT(files.size(), 100u);
  EXPECT_EQ(table, files);
  EXPECT_EQ(builtin_roots().size(), files.size());
  std::set<std::string> prints;
  for (const auto& der : builtin_certificates()) prints.insert(sha256_hex(der));
  EXPECT_EQ(builtin_certificates().size(), files.size());
  // ISRG Root X1, which the public relay's certificates chain to.
  EXPECT_EQ(prints.count(std::string(kIsrgRootX1)), 1u);
}

// Without any system roots the built-in ones are trusted, then the
// system's, then the extra file's.
TEST(TunnelTls, WithoutSystemRootsTheBuiltInOnesAreTrusted) {
  orvel_testing::TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  orvel_testing::TempDir dir("orlun-tls");
  put(dir.path() / "empty.pem", "");
  EnvVar system_dir("SSL_CERT_DIR", std::nullopt);
  const auto& builtin = builtin_certificates();
  ASSERT_FALSE(builtin.empty());
  {
    EnvVar system("SSL_CERT_FILE", (dir.path() / "empty.pem").string());
    const RootStore store = roots(std::nullopt);
    EXPECT_EQ(store.size(), builtin.size());
    for (const auto& der : builtin) EXPECT_TRUE(held(store, der)) << sha256_hex(der);
    const auto isrg = std::find_if(builtin.begin(), builtin.end(),
                                   [](const Der& der) { return sha256_hex(der) == kIsrgRootX1; });
    ASSERT_NE(isrg, builtin.end());
    EXPECT_TRUE(verifies(store, *isrg));
    EXPECT_FALSE(verifies(RootStore(), *isrg));
  }
  // A system bundle of one built-in root and the test authority: the copy
  // counts as taken and is not added twice.
  put(dir.path() / "system.pem", "-----BEGIN CERTIFICATE-----\n" + pem_body(builtin.front()) +
                                     "-----END CERTIFICATE-----\n" + slurp(ca.ca_pem()));
  EnvVar system("SSL_CERT_FILE", (dir.path() / "system.pem").string());
  diag::Collect seen;
  const RootStore store = roots(std::nullopt);
  const auto loaded = seen.named("loaded native root certificates");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("added"), "2");
  EXPECT_EQ(loaded[0].field("ignored"), "0");
  EXPECT_EQ(store.size(), builtin.size() + 1);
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
