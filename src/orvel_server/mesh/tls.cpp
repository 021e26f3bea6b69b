#include "orvel_server/mesh/tls.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <string_view>

namespace orvel_server::mesh::tls {

namespace asio = boost::asio;

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>>;
using BigPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;

// Leaves no error of ours queued on the thread, where a later TLS call on it
// would take it for its own.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// The one signature scheme of the mesh, in OpenSSL's words: ECDSA on P-256
// with SHA-256 (TLS code 0x0403).
constexpr const char* kScheme = "ECDSA+SHA256";
// "http/1.1" as the one entry of an ALPN list.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The uncompressed point of an OpenSSL key of P-256; none for another key.
std::optional<PublicKey> point_of(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return std::nullopt;
  char group[32] = {};
  std::size_t group_size = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_size) != 1 ||
      std::string_view(group, group_size) != "prime256v1")
    return std::nullopt;
  PublicKey out;
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.bytes.data(), out.bytes.size(),
                                      &size) != 1 ||
      size != out.bytes.size() || out.bytes[0] != 4)
    return std::nullopt;
  return out;
}

std::vector<std::uint8_t> der_of(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  unsigned char* at = out.data();
  if (i2d_X509(cert, &at) != size) return {};
  return out;
}

// The key pair of a PKCS#8 document of a P-256 key, nothing around it.
KeyPtr load_pkcs8(std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = at + der.size();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size())));
  if (!key || at != end || !point_of(key.get())) return nullptr;
  return key;
}

// The self-signed certificate of `key` (whose point is `point`).
CertPtr certify(EVP_PKEY* key, const PublicKey& point) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;

  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(point.bytes.data(), point.bytes.size(), digest.data());
  digest[0] &= 0x7f;  // a positive number
  BigPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) return nullptr;

  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("orvel"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_subject_name(cert.get(), name.get()) != 1)
    return nullptr;

  // The forms RFC 5280 asks for: UTCTime for 1975, GeneralizedTime for 4096.
  TimePtr from(ASN1_TIME_new()), until(ASN1_TIME_new());
  if (!from || !until || ASN1_TIME_set_string_X509(from.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(until.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), from.get()) != 1 || X509_set1_notAfter(cert.get(), until.get()) != 1)
    return nullptr;

  if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// The index under which a context keeps what a connection's checks need.
int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The DER of every certificate the peer sent, end-entity first.
std::vector<std::vector<std::uint8_t>> sent_certificates(X509_STORE_CTX* store) {
  std::vector<std::vector<std::uint8_t>> out;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  out.push_back(der_of(leaf));
  // OpenSSL hands the whole chain, the end-entity certificate among it.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (c != leaf) out.push_back(der_of(c));
    }
  }
  return out;
}

std::optional<PublicKey> key_of_sent(X509_STORE_CTX* store) {
  const auto certs = sent_certificates(store);
  std::vector<std::span<const std::uint8_t>> views(certs.begin(), certs.end());
  return sent_key(views);
}

// The check of the peer's certificates, in place of OpenSSL's chain check:
// `arg` is the client's expectation, or null on the listener, where any key
// will do. A handshake that passes still has to prove the key by its
// signature, which OpenSSL checks against the same key.
int check_certificates(X509_STORE_CTX* store, void* arg) {
  const auto key = key_of_sent(store);
  if (!key) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  if (arg != nullptr && !static_cast<const Expect*>(arg)->accepts(*key)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Once a client's handshake is done, the server's Finished and its
// signature over the handshake have been checked: only then does a learning
// client record the key.
void handshake_news(const SSL* session, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  const auto* expect = static_cast<const Expect*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(session), context_index()));
  if (expect == nullptr) return;
  const auto* any = std::get_if<Expect::Any>(&expect->what);
  if (any == nullptr) return;
  if (auto key = proven_key(session)) any->slot.put(*key);
}

// Picks "http/1.1" from a client's list; a client that offers only other
// protocols is refused.
int pick_protocol(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                  unsigned int in_size, void*) {
  for (unsigned int at = 0; at < in_size;) {
    const unsigned int n = in[at];
    if (n == 0 || n > in_size - at - 1) break;
    if (n == kAlpn[0] && std::memcmp(in + at + 1, kAlpn + 1, n) == 0) {
      *out = in + at + 1;
      *out_size = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    at += n + 1;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A context of the default provider allowing TLS 1.3 alone, with the one
// signature scheme; none when OpenSSL refuses any of it.
ContextPtr base_context(const SSL_METHOD* method) {
  ContextPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, method));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(), kScheme) != 1 || SSL_CTX_set1_client_sigalgs_list(ctx.get(), kScheme) != 1)
    return nullptr;
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // The certificate is sent alone, never completed from a trust store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  return ctx;
}

bool present(SSL_CTX* ctx, const Own::Certified& own);

}  // namespace

struct Own::Certified {
  std::vector<std::uint8_t> der;
  PublicKey key;
  CertPtr cert;
  KeyPtr signer;
};

struct ClientConfig::Setup {
  Expect expect;
  std::optional<Own> own;  // kept for as long as the context presents it
  std::unique_ptr<asio::ssl::context> context;
};

struct ServerConfig::Setup {
  Own own;
  std::unique_ptr<asio::ssl::context> context;
};

namespace {

bool present(SSL_CTX* ctx, const Own::Certified& own) {
  return SSL_CTX_use_certificate(ctx, own.cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, own.signer.get()) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
}

}  // namespace

struct Configs {
  static std::optional<Own> own(const Identity& identity) {
    ClearErrors clear;
    KeyPtr key = load_pkcs8(identity.pkcs8().expose());
    if (!key) return std::nullopt;
    const auto point = point_of(key.get());
    if (!point) return std::nullopt;
    CertPtr made = certify(key.get(), *point);
    if (!made) return std::nullopt;
    auto certified = std::make_shared<Own::Certified>();
    certified->der = der_of(made.get());
    if (certified->der.empty() || certified->der.size() > kCertificateBytes) return std::nullopt;
    const auto read_back = orvel_mesh::identity::certificate_key(certified->der);
    if (!read_back || *read_back != identity.public_key()) return std::nullopt;
    // What the connections present is the DER read back, byte for byte.
    const unsigned char* at = certified->der.data();
    certified->cert.reset(d2i_X509(nullptr, &at, static_cast<long>(certified->der.size())));
    if (!certified->cert) return std::nullopt;
    // The TLS signing key, loaded afresh from the same document.
    certified->signer = load_pkcs8(identity.pkcs8().expose());
    if (!certified->signer) return std::nullopt;
    certified->key = *read_back;
    return Own(std::move(certified));
  }

  static std::optional<ClientConfig> caller(std::optional<Own> own, Expect expect) {
    ClearErrors clear;
    ContextPtr ctx = base_context(TLS_client_method());
    if (!ctx) return std::nullopt;
    if (own && !present(ctx.get(), *own->certified_)) return std::nullopt;
    // A zero is success here.
    if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) return std::nullopt;
    auto setup = std::make_shared<ClientConfig::Setup>(ClientConfig::Setup{std::move(expect), std::move(own), nullptr});
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), check_certificates, &setup->expect);
    if (SSL_CTX_set_ex_data(ctx.get(), context_index(), &setup->expect) != 1) return std::nullopt;
    SSL_CTX_set_info_callback(ctx.get(), handshake_news);
    setup->context = std::make_unique<asio::ssl::context>(ctx.release());
    return ClientConfig(std::move(setup));
  }

  static orvel_core::Result<ServerConfig, NoCertificate> listener(const Own& own) {
    ClearErrors clear;
    ContextPtr ctx = base_context(TLS_server_method());
    if (!ctx || !present(ctx.get(), *own.certified_)) return orvel_core::Err(NoCertificate{});
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_max_early_data(ctx.get(), 0);
    SSL_CTX_set_recv_max_early_data(ctx.get(), 0);
    SSL_CTX_set_alpn_select_cb(ctx.get(), pick_protocol, nullptr);
    // Asked for, never required, and no authority hinted.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), check_certificates, nullptr);
    auto setup = std::make_shared<ServerConfig::Setup>(ServerConfig::Setup{own, nullptr});
    setup->context = std::make_unique<asio::ssl::context>(ctx.release());
    return ServerConfig(std::move(setup));
  }
};

std::optional<Own> Own::make(const Identity& identity) { return Configs::own(identity); }
const std::vector<std::uint8_t>& Own::certificate() const { return certified_->der; }
const PublicKey& Own::key() const { return certified_->key; }

std::optional<PublicKey> Slot::get() const {
  std::lock_guard hold(cell_->lock);
  return cell_->key;
}

void Slot::put(const PublicKey& key) const {
  std::lock_guard hold(cell_->lock);
  cell_->key = key;
}

bool Expect::accepts(const PublicKey& key) const {
  if (const auto* pinned = std::get_if<Key>(&what)) return pinned->key == key;
  return true;
}

std::optional<PublicKey> sent_key(std::span<const std::span<const std::uint8_t>> certificates) {
  if (certificates.size() != 1) return std::nullopt;
  const auto der = certificates[0];
  if (der.size() > kCertificateBytes) return std::nullopt;
  auto key = orvel_mesh::identity::certificate_key(der);
  if (!key) return std::nullopt;
  ClearErrors clear;
  const unsigned char* at = der.data();
  CertPtr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert || at != der.data() + der.size()) return std::nullopt;
  if (point_of(X509_get0_pubkey(cert.get())) != key) return std::nullopt;
  return key;
}

asio::ssl::context& ClientConfig::context() const { return *setup_->context; }
asio::ssl::context& ServerConfig::context() const { return *setup_->context; }

std::optional<ClientConfig> caller(std::optional<Own> own, Expect expect) {
  return Configs::caller(std::move(own), std::move(expect));
}

orvel_core::Result<ServerConfig, NoCertificate> listener(const Own& own) { return Configs::listener(own); }

std::optional<PublicKey> proven_key(const SSL* session) {
  X509* cert = SSL_get0_peer_certificate(session);
  if (cert == nullptr) return std::nullopt;
  const auto der = der_of(cert);
  const std::span<const std::uint8_t> one(der);
  return sent_key(std::span(&one, 1));
}

}  // namespace orvel_server::mesh::tls
