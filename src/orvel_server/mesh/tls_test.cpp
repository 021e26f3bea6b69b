// The mesh's TLS on loopback: the listener's and the caller's configurations
// against each other, and against peers made with OpenSSL directly that send
// what this program never would (long or chained certificates, other keys,
// TLS 1.2 only). The form of the certificate is checked by Python's
// cryptography package.

#include "orvel_server/mesh/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvel_mesh/identity_testing.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_server::mesh::tls_testing {
namespace {

namespace asio = boost::asio;
namespace identity = orvel_mesh::identity;
using tls::Own;
using tls::PublicKey;
using Bytes = std::vector<std::uint8_t>;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Own own_of_new_identity() {
  auto made = identity::Identity::generate();
  EXPECT_TRUE(made);
  auto own = Own::make(made->identity);
  EXPECT_TRUE(own);
  return *own;
}

Key new_key(const char* curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

PublicKey point_of(EVP_PKEY* key) {
  PublicKey out;
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.bytes.data(), out.bytes.size(), &size), 1);
  return out;
}

std::size_t der_size(X509* cert) { return static_cast<std::size_t>(i2d_X509(cert, nullptr)); }

// A self-signed certificate of `key`; with `size`, padded to exactly that
// many bytes of DER by an extension of this test's own.
Cert certificate_of(EVP_PKEY* key, std::size_t size = 0) {
  std::size_t padding = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    if (padding > 0) {
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
      ASN1_OCTET_STRING* pad = ASN1_OCTET_STRING_new();
      const std::string bytes(padding, 'p');
      ASN1_OCTET_STRING_set(pad, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(padding));
      X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, pad);
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
      ASN1_OCTET_STRING_free(pad);
      ASN1_OBJECT_free(oid);
    }
    EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    const std::size_t got = der_size(cert.get());
    if (size == 0 || got == size) return cert;
    // A signature's length varies by a byte or two: aim again.
    const auto step = static_cast<long>(size) - static_cast<long>(got);
    padding = static_cast<std::size_t>(std::max(1L, static_cast<long>(padding) + (padding == 0 ? step - 20 : step)));
  }
  ADD_FAILURE() << "no certificate of " << size << " bytes";
  return nullptr;
}

// What a peer made with OpenSSL directly presents and allows.
struct Peer {
  EVP_PKEY* key = nullptr;  // with `cert`, its certificate; none sends none
  X509* cert = nullptr;
  X509* extra = nullptr;    // a further certificate sent after it
  bool tls12 = false;       // TLS 1.2 alone
  const char* client_schemes = nullptr;  // a server's schemes for client certificates
};

int accept_anything(X509_STORE_CTX*, void*) { return 1; }

std::unique_ptr<asio::ssl::context> raw_context(bool server, const Peer& p) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (p.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (p.cert) {
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, p.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, p.key), 1);
  }
  if (p.extra) {
    EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx, p.extra), 1);
  }
  if (p.client_schemes) {
    EXPECT_EQ(SSL_CTX_set1_client_sigalgs_list(ctx, p.client_schemes), 1);
  }
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_anything, nullptr);
  return std::make_unique<asio::ssl::context>(ctx);
}

// How one connection went, seen from both ends.
struct Shake {
  bool client = false;  // handshake done and the server's first byte read
  bool server = false;  // handshake done
  std::optional<PublicKey> proven;  // the client's key, as the server proved it
  std::string protocol;             // what the client agreed
  bool server_name = false;         // whether the server was sent a name
};

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// Forwards what the server sends until an encrypted record of at least
// `cut` bytes has passed, then closes both ends; everything when `cut` is 0.
asio::awaitable<void> relay(asio::ip::tcp::socket& from_server, asio::ip::tcp::socket& to_client, std::size_t cut) {
  for (;;) {
    std::array<std::uint8_t, 5> head{};
    auto [e1, n1] = co_await asio::async_read(from_server, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (e1) break;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(head[3] << 8 | head[4]));
    auto [e2, n2] = co_await asio::async_read(from_server, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
    if (e2) break;
    const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(record)};
    auto [e3, n3] = co_await asio::async_write(to_client, both, asio::as_tuple(asio::use_awaitable));
    if (e3 || (cut > 0 && head[0] == 23 && record.size() >= cut)) break;
  }
  boost::system::error_code ignored;
  from_server.close(ignored);
  to_client.close(ignored);
}

// Forwards what the client sends, and passes its end on.
asio::awaitable<void> pass_on(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [e1, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (e1) break;
    auto [e2, m] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
    if (e2) break;
  }
  boost::system::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// One connection from `client` to `server` on loopback; with `cut`, through
// a relay that stops after the server's certificate (see `relay`).
Shake shake(asio::ssl::context& server, asio::ssl::context& client, std::optional<std::size_t> cut = std::nullopt) {
  asio::io_context io;
  Shake out;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor front(io, {asio::ip::address_v4::loopback(), 0});
  const auto dial = cut ? front.local_endpoint() : acceptor.local_endpoint();

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [accepted, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accepted) co_return;
        Stream stream(std::move(socket), server);
        auto [shook] = co_await stream.async_handshake(Stream::server, asio::as_tuple(asio::use_awaitable));
        if (shook) co_return;
        out.server = true;
        out.proven = tls::proven_key(stream.native_handle());
        out.server_name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name) != nullptr;
        auto [wrote, n] = co_await asio::async_write(stream, asio::buffer("k", 1), asio::as_tuple(asio::use_awaitable));
        char byte = 0;
        if (!wrote) co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);

  if (cut) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [accepted, to_client] = co_await front.async_accept(asio::as_tuple(asio::use_awaitable));
          if (accepted) co_return;
          asio::ip::tcp::socket to_server(io);
          auto [connected] =
              co_await to_server.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
          if (connected) co_return;
          auto shared_client = std::make_shared<asio::ip::tcp::socket>(std::move(to_client));
          auto shared_server = std::make_shared<asio::ip::tcp::socket>(std::move(to_server));
          asio::co_spawn(
              io, [shared_client, shared_server]() { return pass_on(*shared_client, *shared_server); }, asio::detached);
          co_await relay(*shared_server, *shared_client, *cut);
        },
        asio::detached);
  }

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Stream stream(io, client);
        auto [connected] =
            co_await stream.lowest_layer().async_connect(dial, asio::as_tuple(asio::use_awaitable));
        if (connected) co_return;
        auto [shook] = co_await stream.async_handshake(Stream::client, asio::as_tuple(asio::use_awaitable));
        if (shook) co_return;
        const unsigned char* protocol = nullptr;
        unsigned int size = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &protocol, &size);
        out.protocol.assign(reinterpret_cast<const char*>(protocol), size);
        char byte = 0;
        auto [read, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        out.client = !read && byte == 'k';
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
      },
      asio::detached);

  io.run_for(std::chrono::seconds(20));
  ERR_clear_error();
  return out;
}

tls::ServerConfig listener_of(const Own& own) {
  auto made = tls::listener(own);
  EXPECT_TRUE(made);
  return *made;
}

tls::ClientConfig caller_of(std::optional<Own> own, tls::Expect expect) {
  auto made = tls::caller(std::move(own), std::move(expect));
  EXPECT_TRUE(made);
  return *made;
}

TEST(MeshTls, CallerAndListenerProveTheirKeys) {
  const Own server = own_of_new_identity();
  const Own client = own_of_new_identity();
  const auto config = listener_of(server);
  const tls::Slot slot;

  struct Case {
    std::string name;
    std::optional<Own> own;
    tls::Expect expect;
    bool connects;
    std::optional<PublicKey> proven;
  };
  const std::vector<Case> cases = {
      {"the pinned key", std::nullopt, server.key(), true, std::nullopt},
      {"another pinned key", std::nullopt, client.key(), false, std::nullopt},
      {"any key, learned", std::nullopt, slot, true, std::nullopt},
      {"with a client certificate", client, server.key(), true, client.key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calling = caller_of(c.own, c.expect);
    const Shake s = shake(config.context(), calling.context());
    EXPECT_EQ(s.client, c.connects);
    if (!c.connects) continue;
    EXPECT_TRUE(s.server);
    EXPECT_EQ(s.proven, c.proven);
    EXPECT_EQ(s.protocol, "http/1.1");
    EXPECT_FALSE(s.server_name);
  }
  EXPECT_EQ(slot.get(), server.key());
}

TEST(MeshTls, CallerRefusesWhatNoServerOfTheMeshSends) {
  const Key key = new_key("P-256");
  const PublicKey pinned = point_of(key.get());
  const Key p384 = new_key("P-384");
  const Key other = new_key("P-256");
  const Cert exact = certificate_of(key.get(), tls::kCertificateBytes);
  const Cert over = certificate_of(key.get(), tls::kCertificateBytes + 1);
  const Cert plain = certificate_of(key.get());
  const Cert extra = certificate_of(other.get());
  const Cert of384 = certificate_of(p384.get());
  ASSERT_TRUE(exact && over && plain && extra && of384);

  struct Case {
    std::string name;
    Peer server;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"a certificate of 2048 bytes", {key.get(), exact.get()}, true},
      {"a certificate of 2049 bytes", {key.get(), over.get()}, false},
      {"a further certificate after the right one", {key.get(), plain.get(), extra.get()}, false},
      {"a P-384 key", {p384.get(), of384.get()}, false},
      {"TLS 1.2 alone", {key.get(), plain.get(), nullptr, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = raw_context(true, c.server);
    auto pinning = caller_of(std::nullopt, pinned);
    EXPECT_EQ(shake(*server, pinning.context()).client, c.connects);
    const tls::Slot slot;
    auto learning = caller_of(std::nullopt, slot);
    EXPECT_EQ(shake(*server, learning.context()).client, c.connects);
    EXPECT_EQ(slot.get(), c.connects ? std::optional(pinned) : std::nullopt);
  }
}

// The certificate check passes before the server has signed anything: a
// server cut off right after its certificate has proven nothing, and the
// slot stays as it was.
TEST(MeshTls, AnyRecordsAKeyOnlyOnceItsSignatureChecked) {
  const Own server = own_of_new_identity();
  const auto config = listener_of(server);
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut after the certificate" : "relayed whole");
    const tls::Slot slot;
    auto learning = caller_of(std::nullopt, slot);
    const Shake s = shake(config.context(), learning.context(), cut ? server.certificate().size() : 0);
    EXPECT_EQ(s.client, !cut);
    EXPECT_EQ(slot.get(), cut ? std::nullopt : std::optional(server.key()));
  }
}

TEST(MeshTls, ListenerProvesWhatAClientSends) {
  const Own server = own_of_new_identity();
  const auto config = listener_of(server);
  const Key key = new_key("P-256");
  const Key p384 = new_key("P-384");
  const Cert exact = certificate_of(key.get(), tls::kCertificateBytes);
  const Cert over = certificate_of(key.get(), tls::kCertificateBytes + 1);
  const Cert plain = certificate_of(key.get());
  const Cert of384 = certificate_of(p384.get());
  ASSERT_TRUE(exact && over && plain && of384);

  struct Case {
    std::string name;
    Peer client;
    bool connects;
    std::optional<PublicKey> proven;
  };
  const std::vector<Case> cases = {
      {"no certificate", {}, true, std::nullopt},
      {"a certificate of 2048 bytes", {key.get(), exact.get()}, true, point_of(key.get())},
      {"a certificate of 2049 bytes", {key.get(), over.get()}, false, std::nullopt},
      {"a further certificate", {key.get(), plain.get(), of384.get()}, false, std::nullopt},
      // The listener takes no signature but ECDSA P-256 with SHA-256, so
      // such a client has no certificate to send.
      {"a P-384 key", {p384.get(), of384.get()}, true, std::nullopt},
      {"TLS 1.2 alone", {nullptr, nullptr, nullptr, true}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = raw_context(false, c.client);
    const Shake s = shake(config.context(), *client);
    EXPECT_EQ(s.client, c.connects);
    EXPECT_EQ(s.server, c.connects);
    EXPECT_EQ(s.proven, c.proven);
  }
}

TEST(MeshTls, NoClientCertificateForAServerThatTakesNoP256Signature) {
  const Key key = new_key("P-256");
  const Cert plain = certificate_of(key.get());
  const Own client = own_of_new_identity();
  auto calling = caller_of(client, point_of(key.get()));
  for (const char* schemes : {"RSA-PSS+SHA256:ECDSA+SHA384", "ECDSA+SHA256"}) {
    SCOPED_TRACE(schemes);
    auto server = raw_context(true, {key.get(), plain.get(), nullptr, false, schemes});
    const Shake s = shake(*server, calling.context());
    EXPECT_TRUE(s.client);
    EXPECT_EQ(s.proven, std::string_view(schemes) == "ECDSA+SHA256" ? std::optional(client.key()) : std::nullopt);
  }
}

// Python's cryptography reads the certificate and checks every field of its
// fixed form, and its signature by the identity key.
TEST(MeshTls, OwnCertificateHasItsFixedForm) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed for /usr/bin/python3";
  std::string input;
  for (int i = 0; i < 3; ++i) {
    const Own own = own_of_new_identity();
    EXPECT_LE(own.certificate().size(), tls::kCertificateBytes);
    EXPECT_EQ(identity::certificate_key(own.certificate()), own.key());
    input += own.key().text() + " " + identity::base64url(std::span<const std::uint8_t>(own.certificate())) + "\n";
  }
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/crypto/mesh_tls.py").string()}, input);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "good\ngood\ngood\n");
}

}  // namespace
}  // namespace orvel_server::mesh::tls_testing
