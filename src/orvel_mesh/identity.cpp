#include "orvel_mesh/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "orvel_core/base64url.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_mesh::identity {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The tags that keep each hashed or signed text apart from every other. The
// devices and the other servers build the same texts: changing one breaks
// every pairing or sign-in that uses it.
constexpr std::string_view kCommitmentTag = "orvel-pair-commit-v1";
constexpr std::string_view kConfirmTag = "orvel-pair-code-v1";
constexpr std::string_view kSessionTag = "orvel-device-session-v1";
constexpr std::string_view kProofTag = "orvel-pair-proof-v01";
constexpr std::string_view kKeyClaimTag = "orvel-key-claim-v01";
static_assert(kCommitmentTag.size() == 20 && kConfirmTag.size() == 18 && kSessionTag.size() == 23 &&
              kProofTag.size() == 20 && kKeyClaimTag.size() == 19);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Leaves no error of ours queued on the thread, where a later TLS call on it
// would take it for its own.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// The OpenSSL key of a point; none when the point is not on the curve.
Key openssl_key(const PublicKey& key) {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  std::array<std::uint8_t, 65> point = key.bytes;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  Key out(made);
  // fromdata takes the point as given; the check refuses one off the curve.
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return out;
}

// One DER element: its tag, its content and what follows it. Only the forms
// a certificate needs: a one-byte tag, and a length in the shortest form of
// at most four bytes.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content, rest;
};

std::optional<Element> tlv(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  Element e;
  e.tag = in[0];
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t at = 2;
  std::size_t length = in[1];
  if (length >= 0x80) {
    const std::size_t count = length & 0x7f;
    if (count < 1 || count > 4 || in.size() - 2 < count || in[2] == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    if (length < 0x80) return std::nullopt;
    at += count;
  }
  if (length > in.size() - at) return std::nullopt;
  e.content = in.subspan(at, length);
  e.rest = in.subspan(at + length);
  return e;
}

std::optional<Element> tlv_tagged(std::span<const std::uint8_t> in, std::uint8_t tag) {
  auto e = tlv(in);
  if (!e || e->tag != tag) return std::nullopt;
  return e;
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The uncompressed P-256 point of a SubjectPublicKeyInfo's content.
std::optional<PublicKey> spki_point(std::span<const std::uint8_t> spki) {
  static constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  static constexpr std::uint8_t kPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  auto algorithm = tlv_tagged(spki, 0x30);
  if (!algorithm || algorithm->content.size() < 2) return std::nullopt;
  auto kind = tlv_tagged(algorithm->content, 0x06);
  if (!kind || !same(kind->content, kEcPublicKey)) return std::nullopt;
  auto curve = tlv_tagged(kind->rest, 0x06);
  if (!curve || !same(curve->content, kPrime256v1) || !curve->rest.empty()) return std::nullopt;
  auto bits = tlv_tagged(algorithm->rest, 0x03);
  if (!bits || bits->content.size() != 66 || bits->content[0] != 0 || bits->content[1] != 4 || !bits->rest.empty())
    return std::nullopt;
  PublicKey key;
  std::copy(bits->content.begin() + 1, bits->content.end(), key.bytes.begin());
  return key;
}

// The key pair of a PKCS#8 document, checked: P-256, consistent, nothing
// around the document.
Key parse_pkcs8(std::string_view der) {
  const auto bytes = bytes_of(der);
  auto outer = tlv_tagged(bytes, 0x30);
  if (!outer || !outer->rest.empty()) return nullptr;
  EVP_PKEY* made = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &made, "DER", "PrivateKeyInfo", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* data = bytes.data();
  std::size_t left = bytes.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &left) != 1 || !made) return nullptr;
  Key key(made);
  if (left != 0 || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[32] = {};
  std::size_t group_size = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_size) != 1 ||
      std::string_view(group, group_size) != "prime256v1")
    return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) return nullptr;
  return key;
}

std::string proof_text(std::string_view tag, std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(tag.size() + a.size() + b.size() + c.size() + 3);
  out.append(tag).append("\n").append(a).append("\n").append(b).append("\n").append(c);
  return out;
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64url(std::string_view bytes) { return base64url(bytes_of(bytes)); }

std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
  auto bytes = orvel_core::from_base64url(text, false);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) out[i] = std::to_integer<std::uint8_t>((*bytes)[i]);
  return out;
}

std::optional<PublicKey> PublicKey::parse(std::string_view text) {
  // 65 bytes are 87 letters; anything longer is refused before decoding.
  if (text.size() != 87) return std::nullopt;
  auto bytes = from_base64url(text);
  if (!bytes || bytes->size() != 65 || (*bytes)[0] != 4) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

std::string PublicKey::text() const { return base64url(std::span<const std::uint8_t>(bytes)); }

void json_debug(std::string& out, const PublicKey& key) { orvel_core::json::append_debug_quoted(out, key.text()); }

ServerId server_id(const PublicKey& key) { return "s_" + hex16(sha256({key.bytes})); }

std::string hex(const Digest& digest) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Identity::Identity(orvel_core::SecretText pkcs8, const PublicKey& key)
    : pkcs8_(std::move(pkcs8)), public_key_(key), id_(server_id(key)) {}

orvel_core::Result<Identity::Generated, Error> Identity::generate() {
  ClearErrors clear;
  // OpenSSL's generator draws from its own DRBG, which the system's random
  // source (getrandom) seeds.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return orvel_core::Err(Error::Invalid);
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1 || !data) return orvel_core::Err(Error::Invalid);
  orvel_core::SecretText pkcs8(std::string_view(reinterpret_cast<const char*>(data), size));
  OPENSSL_clear_free(data, size);
  auto identity = from_pkcs8(pkcs8.expose());
  if (!identity) return orvel_core::Err(identity.error());
  return Generated{std::move(*identity), std::move(pkcs8)};
}

orvel_core::Result<Identity, Error> Identity::from_pkcs8(std::string_view der) {
  ClearErrors clear;
  Key key = parse_pkcs8(der);
  if (!key) return orvel_core::Err(Error::Invalid);
  PublicKey point;
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.bytes.data(), point.bytes.size(),
                                      &size) != 1 ||
      size != point.bytes.size() || point.bytes[0] != 4)
    return orvel_core::Err(Error::Invalid);
  return Identity(orvel_core::SecretText(der), point);
}

std::vector<std::uint8_t> Identity::sign(std::string_view message) const {
  ClearErrors clear;
  Key key = parse_pkcs8(pkcs8_.expose());
  if (!key) return {};
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) return {};
  const auto bytes = bytes_of(message);
  std::size_t size = 0;
  if (EVP_DigestSign(md.get(), nullptr, &size, bytes.data(), bytes.size()) != 1) return {};
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(md.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1) return {};
  signature.resize(size);
  return signature;
}

void json_debug(std::string& out, const Identity& identity) {
  out += "Identity { id: ";
  orvel_core::json::append_debug_quoted(out, identity.id());
  out += ", public_key: ";
  json_debug(out, identity.public_key());
  out += " }";
}

bool verify(const PublicKey& key, std::string_view message, std::span<const std::uint8_t> signature) {
  ClearErrors clear;
  auto pkey = openssl_key(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1)
    return false;
  const auto bytes = bytes_of(message);
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), bytes.data(), bytes.size()) == 1;
}

Digest commitment(const PublicKey& key, const Nonce& nonce) {
  return sha256({bytes_of(kCommitmentTag), key.bytes, nonce});
}

orvel_core::Result<std::string, Error> confirm_code(const PublicKey& first, const Nonce& first_nonce,
                                                    const PublicKey& second, const Nonce& second_nonce) {
  if (first == second) return orvel_core::Err(Error::Invalid);
  const Digest digest = sha256({bytes_of(kConfirmTag), first.bytes, first_nonce, second.bytes, second_nonce});
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  n %= 1'000'000;
  std::string code(6, '0');
  for (int i = 5; i >= 0; --i, n /= 10) code[i] = static_cast<char>('0' + n % 10);
  return code;
}

std::string device_proof(std::string_view server_id, std::string_view host, const Nonce& nonce) {
  return proof_text(kSessionTag, server_id, base64url(std::span<const std::uint8_t>(nonce)), host);
}

std::string pairing_proof(std::string_view server_id, std::string_view code, std::string_view host) {
  return proof_text(kProofTag, server_id, code, host);
}

std::string key_claim_proof(std::string_view server_id, std::string_view device_id, std::string_view host) {
  return proof_text(kKeyClaimTag, server_id, device_id, host);
}

std::optional<PublicKey> certificate_key(std::span<const std::uint8_t> der) {
  auto certificate = tlv_tagged(der, 0x30);
  if (!certificate || !certificate->rest.empty() || certificate->content.size() < 2) return std::nullopt;
  auto tbs = tlv_tagged(certificate->content, 0x30);
  if (!tbs || tbs->rest.empty()) return std::nullopt;
  auto algorithm = tlv_tagged(tbs->rest, 0x30);
  if (!algorithm || algorithm->rest.empty()) return std::nullopt;
  auto signature = tlv_tagged(algorithm->rest, 0x03);
  if (!signature || !signature->rest.empty() || signature->content.size() < 2 || signature->content[0] != 0)
    return std::nullopt;

  auto in = tbs->content;
  if (!in.empty() && in[0] == 0xa0) {
    auto version = tlv_tagged(in, 0xa0);
    if (!version) return std::nullopt;
    auto number = tlv_tagged(version->content, 0x02);
    if (!number || number->content.size() != 1 || number->content[0] > 2 || !number->rest.empty())
      return std::nullopt;
    in = version->rest;
  }
  auto serial = tlv_tagged(in, 0x02);
  if (!serial || serial->content.empty()) return std::nullopt;
  auto inner_algorithm = tlv_tagged(serial->rest, 0x30);
  if (!inner_algorithm || !same(inner_algorithm->content, algorithm->content)) return std::nullopt;
  in = inner_algorithm->rest;
  for (int i = 0; i < 3; ++i) {  // issuer, validity, subject
    auto e = tlv_tagged(in, 0x30);
    if (!e) return std::nullopt;
    in = e->rest;
  }
  auto spki = tlv_tagged(in, 0x30);
  if (!spki) return std::nullopt;
  std::uint8_t last = 0;
  for (in = spki->rest; !in.empty();) {  // issuerUniqueID, subjectUniqueID, extensions
    auto e = tlv(in);
    if (!e || (e->tag != 0x81 && e->tag != 0x82 && e->tag != 0xa3) || e->tag <= last) return std::nullopt;
    last = e->tag;
    in = e->rest;
  }
  return spki_point(spki->content);
}

}  // namespace orvel_mesh::identity
