#include "orvel_mesh/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/secret_watch.hpp"
#include "orvel_mesh/identity_testing.hpp"
#include "orvel_mesh/list.hpp"
#include "orvel_testing/servers.hpp"

namespace identity_test {

using orvel_mesh::identity::Identity;
using orvel_mesh::identity::Nonce;
using orvel_mesh::identity::PublicKey;
namespace identity = orvel_mesh::identity;
namespace json = orvel_core::json;
using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes from_text(std::string_view base64) {
  auto bytes = identity::from_base64url(base64);
  EXPECT_TRUE(bytes) << base64;
  return bytes ? *bytes : Bytes{};
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using identity::testing::Signer;

// Two fixed keys; the figures pinned below were worked out for them with
// Python's hashlib, so a changed tag or byte order shows here.
constexpr std::string_view kKeyA = "BO-IDI74FogXlsGI5XGwGsb3DFJidFba5IZ1jv_Zxj3dXNvBHiSIOhJZgkKpWHW5aohU9kv_msmjOBC4HxVPVOU";
constexpr std::string_view kKeyB = "BPtQOI8pSY0Kk60l7Ew0A3udPMPMpHh-tv7aviswA-rIn3dlyp1iiOb_c09c0I86WSHPVLIbs5i1CsDSV3-gdHI";

Nonce filled(std::uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}
Nonce counting() {
  Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}

// The PKCS#8 document of an OpenSSL key.
std::string pkcs8_of(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr), &OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(encoder.get(), &data, &size), 1);
  std::string out(reinterpret_cast<const char*>(data), size);
  OPENSSL_free(data);
  return out;
}

// A self-signed certificate of `key` as OpenSSL writes it: version 3, with
// extensions.
Bytes certificate_of(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvel peer"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:peer.local"), &X509_EXTENSION_free);
  X509_add_ext(cert.get(), ext.get(), -1);
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  Bytes out(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  return out;
}

// The fixed-width r||s form of a DER signature, which verify must refuse.
Bytes raw_form(const Bytes& der) {
  Bytes out;
  std::size_t at = 2;
  for (int i = 0; i < 2; ++i) {
    std::size_t n = der[at + 1];
    Bytes part(der.begin() + at + 2, der.begin() + at + 2 + n);
    at += 2 + n;
    while (part.size() > 32) part.erase(part.begin());
    out.insert(out.end(), 32 - part.size(), 0);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(Identity, Base64UrlRoundTripsAndRefusesOtherTexts) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    SCOPED_TRACE(bytes);
    const std::string text = identity::base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = identity::from_base64url(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(as_text(*back), bytes);
  }
  EXPECT_EQ(identity::base64url(std::string_view("\xfb\xff")), "-_8");
  for (std::string_view bad : {"Zg==", "Z", "Zh", "a+b/", "ab cd", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(identity::from_base64url(bad));
  }
}

TEST(Identity, KeyTextForm) {
  Signer signer;
  const PublicKey key = signer.public_key();
  const std::string text = key.text();
  EXPECT_EQ(text.size(), 87u);
  EXPECT_EQ(text.find('='), std::string::npos);
  ASSERT_EQ(PublicKey::parse(text), key);
  EXPECT_EQ(PublicKey::parse(text)->text(), text);

  auto with_lead = [&](std::uint8_t lead) {
    PublicKey k = key;
    k.bytes[0] = lead;
    return k.text();
  };
  const std::span<const std::uint8_t> all(key.bytes);
  Bytes longer(all.begin(), all.end());
  longer.push_back(0);
  // 65 bytes leave two spare bits in the last letter; "B" sets one of them.
  std::string spare_bit = text;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  spare_bit.back() = kAlphabet[kAlphabet.find(spare_bit.back()) | 1];
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> refused = {
      {"first byte 2", with_lead(2)},
      {"first byte 3", with_lead(3)},
      {"first byte 0", with_lead(0)},
      {"64 bytes", identity::base64url(all.first(64))},
      {"66 bytes", identity::base64url(std::span<const std::uint8_t>(longer))},
      {"padded", text + "="},
      {"padding in place of the last letter", text.substr(0, 86) + "="},
      {"one letter more", text + "A"},
      {"a plus", "+" + text.substr(1)},
      {"a slash", text.substr(0, 40) + "/" + text.substr(41)},
      {"a trailing space", text + " "},
      {"a trailing line feed", text + "\n"},
      {"a spare bit set", spare_bit},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PublicKey::parse(c.text));
  }
}

TEST(Identity, KeyJsonForm) {
  const auto key = PublicKey::parse(kKeyA);
  ASSERT_TRUE(key);
  EXPECT_EQ(json::to_text(*key), "\"" + std::string(kKeyA) + "\"");
  EXPECT_EQ(json::debug_text(*key), "\"" + std::string(kKeyA) + "\"");
  auto back = json::from_text<PublicKey>("\"" + std::string(kKeyA) + "\"");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);

  auto number = json::from_text<PublicKey>("5");
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find("invalid type"), std::string::npos) << number.error().message;
  auto short_text = json::from_text<PublicKey>("\"abc\"");
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().message, "not a key");
}

TEST(Identity, IdsAndDigests) {
  EXPECT_EQ(orvel_mesh::hex16(orvel_mesh::sha256({orvel_mesh::bytes_of("abc")})), "ba7816bf8f01cfea");
  EXPECT_EQ(identity::hex(orvel_mesh::sha256({orvel_mesh::bytes_of("a"), orvel_mesh::bytes_of(""),
                                               orvel_mesh::bytes_of("bc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(orvel_mesh::hex16(orvel_mesh::bytes_of("\x01\xab")), "01ab");

  const auto a = PublicKey::parse(kKeyA), b = PublicKey::parse(kKeyB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(orvel_mesh::list::device_id(*a), "207130ae73c1e5d2");
  EXPECT_EQ(identity::server_id(*a), "s_207130ae73c1e5d2");
  EXPECT_EQ(identity::server_id(*b), "s_d21afa185099533b");

  struct Case {
    std::string_view text;
    bool hex16;
  };
  for (const Case& c : {Case{"0123456789abcdef", true}, Case{"0123456789abcde", false},
                        Case{"0123456789abcdef0", false}, Case{"ABCDEF0123456789", false},
                        Case{"0123456789abcdeg", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvel_mesh::is_hex16(c.text), c.hex16);
  }
}

TEST(Identity, GeneratedIdentitySignsAndItsSignaturesVerify) {
  auto made = Identity::generate();
  ASSERT_TRUE(made);
  const Identity& me = made->identity;
  EXPECT_EQ(me.id(), identity::server_id(me.public_key()));
  EXPECT_EQ(me.id().size(), 18u);
  EXPECT_TRUE(orvel_mesh::is_hex16(me.id().substr(2)));
  EXPECT_EQ(me.id().substr(0, 2), "s_");
  // The mesh a founder makes is named by the same digits.
  EXPECT_EQ(me.id().substr(2), orvel_mesh::list::device_id(me.public_key()));

  auto again = Identity::from_pkcs8(made->pkcs8.expose());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), me.public_key());

  const std::string message = identity::key_claim_proof(me.id(), "d-1", "127.0.0.1:8443");
  const Bytes first = me.sign(message), second = me.sign(message);
  EXPECT_LE(first.size(), 72u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(identity::verify(me.public_key(), message, first));
  EXPECT_TRUE(identity::verify(me.public_key(), message, second));
  EXPECT_TRUE(identity::verify(me.public_key(), message, again->sign(message)));

  const std::string debug = json::debug_text(me);
  EXPECT_EQ(debug, "Identity { id: \"" + me.id() + "\", public_key: \"" + me.public_key().text() + "\" }");
}

TEST(Identity, VerifyRefusesWhatIsNotAValidSignature) {
  Signer signer, other;
  const PublicKey key = signer.public_key();
  const std::string message = identity::pairing_proof("server", "code", "127.0.0.1:49731");
  const auto sig = signer.sign(message);
  EXPECT_TRUE(identity::verify(key, message, sig));

  auto flipped = sig;
  flipped[flipped.size() / 2] ^= 1;
  auto trailing = sig;
  trailing.push_back(0);
  struct Case {
    std::string name;
    PublicKey key;
    std::string message;
    Bytes signature;
  };
  PublicKey off_curve = key;
  off_curve.bytes[64] ^= 1;
  PublicKey zero{};
  zero.bytes[0] = 4;
  const std::vector<Case> refused = {
      {"another message", key, message + "x", sig},
      {"another key", other.public_key(), message, sig},
      {"a changed byte", key, message, flipped},
      {"bytes after the DER", key, message, trailing},
      {"the fixed-width form", key, message, raw_form(sig)},
      {"empty", key, message, {}},
      {"a point off the curve", off_curve, message, sig},
      {"the zero point", zero, message, sig},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(identity::verify(c.key, c.message, c.signature));
  }
}

TEST(Identity, VerifiesAFixedVectorFromAnotherLibrary) {
  // Made with Python's cryptography package: its key, message and signature.
  auto key = PublicKey::parse(kKeyA);
  ASSERT_TRUE(key);
  const std::string message = "orvel-pair-proof-v01\nsrv-1\nAAAAAAAAAAAAAAAAAAAAAA\n127.0.0.1:49731";
  const auto sig = from_hex(
      "3045022100b57a08d5d9884a41652a62b9323ff34fd5670335bce1fd12f4871a903b7aab9302207a9005975e9e3813188f7ddf3d7763"
      "95c90b87e4eef00546bb5c280b5a81bc22");
  EXPECT_TRUE(identity::verify(*key, message, sig));
  EXPECT_EQ(identity::pairing_proof("srv-1", "AAAAAAAAAAAAAAAAAAAAAA", "127.0.0.1:49731"), message);
  EXPECT_FALSE(identity::verify(*key, message.substr(1), sig));
}

TEST(Identity, FromPkcs8RefusesAnythingButAConsistentP256Pair) {
  Signer p256, another;
  const std::string good = pkcs8_of(p256.key.get());
  ASSERT_TRUE(Identity::from_pkcs8(good));
  EXPECT_EQ(Identity::from_pkcs8(good)->public_key(), p256.public_key());

  // OpenSSL writes the public point last; another key's point there makes
  // a document whose two halves disagree.
  std::string mismatched = good;
  const auto theirs = another.public_key();
  ASSERT_EQ(mismatched.substr(mismatched.size() - 65, 1), "\x04");
  mismatched.replace(mismatched.size() - 65, 65, reinterpret_cast<const char*>(theirs.bytes.data()), 65);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"),
                                                           &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         &EVP_PKEY_free);
  struct Case {
    std::string name, der;
  };
  const std::vector<Case> refused = {
      {"empty", ""},
      {"not DER", "not a key at all"},
      {"a byte after the document", good + std::string(1, '\0')},
      {"cut short", good.substr(0, good.size() - 1)},
      {"the halves of two keys", mismatched},
      {"a P-384 key", pkcs8_of(p384.get())},
      {"an Ed25519 key", pkcs8_of(ed.get())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = Identity::from_pkcs8(c.der);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), orvel_mesh::Error::Invalid);
  }
}

TEST(Identity, PrivateKeyBytesAreWipedWhenTheIdentityEnds) {
  Signer signer;
  const std::string der = pkcs8_of(signer.key.get());
  orvel_core::secret_watch::start(der);
  {
    auto me = Identity::from_pkcs8(der);
    ASSERT_TRUE(me);
    (void)me->sign("x");
    EXPECT_EQ(orvel_core::secret_watch::count().held, 1u);
    EXPECT_EQ(json::debug_text(*me).find(identity::base64url(der)), std::string::npos);
  }
  const auto count = orvel_core::secret_watch::count();
  orvel_core::secret_watch::stop();
  EXPECT_EQ(count.held, 0u);
  EXPECT_EQ(count.wiped, 1u);
}

TEST(Identity, PairingCommitmentAndConfirmationCode) {
  const auto a = PublicKey::parse(kKeyA), b = PublicKey::parse(kKeyB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(identity::hex(identity::commitment(*a, counting())),
            "180bf068e85cf563b9d17939ec8e0a88ee85531cc2db0b2d740784a72829eacd");
  EXPECT_NE(identity::commitment(*a, counting()), identity::commitment(*a, filled(0)));
  EXPECT_NE(identity::commitment(*a, counting()), identity::commitment(*b, counting()));

  struct Case {
    std::string name;
    const PublicKey& first;
    Nonce first_nonce;
    const PublicKey& second;
    Nonce second_nonce;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"starter first", *a, filled(0), *b, counting(), "264710"},
      {"the pairs swapped", *b, counting(), *a, filled(0), "457411"},
      {"leading zeros kept", *a, filled(0), *b, filled(185), "008071"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = identity::confirm_code(c.first, c.first_nonce, c.second, c.second_nonce);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
  }
  auto self = identity::confirm_code(*a, filled(1), *a, filled(2));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), orvel_mesh::Error::Invalid);
}

TEST(Identity, ProofTexts) {
  const std::string nonce_text = identity::base64url(std::span<const std::uint8_t>(counting()));
  ASSERT_EQ(nonce_text.size(), 43u);
  struct Case {
    std::string name, text;
    std::size_t tag;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"session", identity::device_proof("s_0123456789abcdef", "mail.local:8443", counting()), 23,
       "\ns_0123456789abcdef\n" + nonce_text + "\nmail.local:8443"},
      {"pairing", identity::pairing_proof("s_0123456789abcdef", "CODE-1", "127.0.0.1:49731"), 20,
       "\ns_0123456789abcdef\nCODE-1\n127.0.0.1:49731"},
      {"key claim", identity::key_claim_proof("s_0123456789abcdef", " dev 7 ", "[::1]:80"), 19,
       "\ns_0123456789abcdef\n dev 7 \n[::1]:80"},
  };
  std::vector<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), 3);
    EXPECT_NE(c.text.back(), '\n');
    EXPECT_EQ(c.text.find('\n'), c.tag);
    EXPECT_EQ(c.text.substr(c.tag), c.rest);
    tags.push_back(c.text.substr(0, c.tag));
  }
  EXPECT_EQ(cases[0].text.substr(0, 23), "orvel-device-session-v1");
  EXPECT_NE(tags[1], tags[2]);
}

// DER elements for certificates built by hand.
Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kEcPublicKey{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const Bytes kPrime256v1{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kSecp384r1{0x2b, 0x81, 0x04, 0x00, 0x22};
const Bytes kEcdsaSha256{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
const Bytes kEcdsaSha384{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};

struct Parts {
  Bytes version = der(0xa0, der(0x02, {2}));
  Bytes serial = der(0x02, {0x01, 0x23});
  Bytes inner_algorithm = der(0x30, der(0x06, kEcdsaSha256));
  // A long name, so that lengths in the long form are read too.
  Bytes issuer = der(0x30, der(0x31, der(0x30, cat({der(0x06, {0x55, 4, 3}), der(0x0c, Bytes(200, 'x'))}))));
  Bytes validity = der(0x30, cat({der(0x17, text_bytes("260101000000Z")), der(0x17, text_bytes("360101000000Z"))}));
  Bytes subject = der(0x30, {});
  Bytes key_algorithm = der(0x30, cat({der(0x06, kEcPublicKey), der(0x06, kPrime256v1)}));
  Bytes point;
  Bytes extras = der(0xa3, der(0x30, {}));
  Bytes outer_algorithm = der(0x30, der(0x06, kEcdsaSha256));
  Bytes signature = der(0x03, {0, 0x30, 0x00});

  Bytes build() const {
    const Bytes spki = der(0x30, cat({key_algorithm, der(0x03, cat({{0}, point}))}));
    const Bytes tbs = der(0x30, cat({version, serial, inner_algorithm, issuer, validity, subject, spki, extras}));
    return der(0x30, cat({tbs, outer_algorithm, signature}));
  }
};

TEST(Identity, CertificateKeyOfRealCertificates) {
  Signer signer;
  const Bytes cert = certificate_of(signer.key.get());
  ASSERT_FALSE(cert.empty());
  EXPECT_EQ(identity::certificate_key(cert), signer.public_key());

  for (const char* kind : {"P-384", "RSA"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        std::string_view(kind) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind),
        &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const Bytes other = certificate_of(key.get());
    ASSERT_FALSE(other.empty());
    EXPECT_FALSE(identity::certificate_key(other));
  }
  // No cut of a certificate is one.
  for (std::size_t n = 0; n < cert.size(); ++n)
    ASSERT_FALSE(identity::certificate_key(std::span(cert).first(n))) << n;
}

TEST(Identity, CertificateKeyWalksTheStructureStrictly) {
  Signer signer;
  const PublicKey key = signer.public_key();
  Parts base;
  base.point.assign(key.bytes.begin(), key.bytes.end());
  ASSERT_EQ(identity::certificate_key(base.build()), key);

  struct Case {
    std::string name;
    std::function<void(Parts&)> change;
    bool accepted;
    Bytes (*after)(Bytes) = nullptr;
  };
  const std::vector<Case> cases = {
      {"version 1, without the version element", [](Parts& p) { p.version.clear(); p.extras.clear(); }, true},
      {"version 2", [](Parts& p) { p.version = der(0xa0, der(0x02, {1})); }, true},
      {"both unique ids and extensions, in order",
       [](Parts& p) { p.extras = cat({der(0x81, {0}), der(0x82, {0}), der(0xa3, der(0x30, {}))}); }, true},
      {"a trailing byte", [](Parts&) {}, false, [](Bytes b) { b.push_back(0); return b; }},
      {"a P-384 key", [](Parts& p) { p.key_algorithm = der(0x30, cat({der(0x06, kEcPublicKey), der(0x06, kSecp384r1)})); },
       false},
      {"an RSA key",
       [](Parts& p) {
         p.key_algorithm = der(0x30, cat({der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}), der(0x05, {})}));
       },
       false},
      {"a parameter after the curve",
       [](Parts& p) {
         p.key_algorithm = der(0x30, cat({der(0x06, kEcPublicKey), der(0x06, kPrime256v1), der(0x05, {})}));
       },
       false},
      {"a compressed point", [](Parts& p) { p.point.resize(33); p.point[0] = 2; }, false},
      {"a point not starting with 4", [](Parts& p) { p.point[0] = 6; }, false},
      {"inner and outer signature algorithms differ",
       [](Parts& p) { p.inner_algorithm = der(0x30, der(0x06, kEcdsaSha384)); }, false},
      {"version 3 in the version element", [](Parts& p) { p.version = der(0xa0, der(0x02, {3})); }, false},
      {"a version of two bytes", [](Parts& p) { p.version = der(0xa0, der(0x02, {0, 2})); }, false},
      {"more than the version in its element",
       [](Parts& p) { p.version = der(0xa0, cat({der(0x02, {2}), der(0x05, {})})); }, false},
      {"an empty serial number", [](Parts& p) { p.serial = der(0x02, {}); }, false},
      {"extensions before the subject's unique id",
       [](Parts& p) { p.extras = cat({der(0xa3, der(0x30, {})), der(0x82, {0})}); }, false},
      {"extensions twice", [](Parts& p) { p.extras = cat({der(0xa3, der(0x30, {})), der(0xa3, der(0x30, {}))}); },
       false},
      {"another element after the key", [](Parts& p) { p.extras = der(0x30, {}); }, false},
      {"a length in the long form below 128", [](Parts& p) { p.serial = {0x02, 0x81, 0x05, 1, 2, 3, 4, 5}; }, false},
      {"a length with a leading zero byte", [](Parts& p) { p.serial = {0x02, 0x82, 0x00, 0x01, 1}; }, false},
      {"the indefinite length", [](Parts& p) { p.serial = {0x02, 0x80, 1, 0, 0}; }, false},
      {"a length of five bytes", [](Parts& p) { p.serial = {0x02, 0x85, 0, 0, 0, 0, 1, 1}; }, false},
      {"a tag in the multi-byte form", [](Parts& p) { p.subject = {0x3f, 0x01, 0x00}; }, false},
      {"a signature with unused bits", [](Parts& p) { p.signature = der(0x03, {1, 0x30, 0x00}); }, false},
      {"a signature of one byte", [](Parts& p) { p.signature = der(0x03, {0}); }, false},
      {"a signature that is no bit string", [](Parts& p) { p.signature = der(0x04, {0, 1}); }, false},
      {"no subject", [](Parts& p) { p.subject.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p = base;
    c.change(p);
    Bytes cert = p.build();
    if (c.after) cert = c.after(cert);
    if (c.accepted) {
      EXPECT_EQ(identity::certificate_key(cert), key);
    } else {
      EXPECT_FALSE(identity::certificate_key(cert));
    }
  }
}

// The forms checked by an implementation independent of this one: Python's
// cryptography package verifies what this code signs, reads its key text
// and PKCS#8 document, and signs what this code must verify.
TEST(Identity, AgreesWithPythonsCryptography) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed for /usr/bin/python3";
  auto made = Identity::generate();
  ASSERT_TRUE(made);
  const Identity& me = made->identity;
  const std::vector<std::string> messages = {identity::device_proof(me.id(), "127.0.0.1:8443", counting()), "",
                                             std::string("\0\xff\n", 3)};
  std::string input = "key " + me.public_key().text() + "\npkcs8 " + identity::base64url(made->pkcs8.expose()) + "\n";
  std::string expected;
  for (const auto& m : messages) {
    const Bytes sig = me.sign(m);
    Bytes flipped = sig;
    flipped[10] ^= 0x40;
    input += "signed " + identity::base64url(m) + " " + identity::base64url(std::span<const std::uint8_t>(sig)) + "\n";
    input += "signed " + identity::base64url(m + "!") + " " + identity::base64url(std::span<const std::uint8_t>(sig)) +
             "\n";
    input += "signed " + identity::base64url(m) + " " + identity::base64url(std::span<const std::uint8_t>(flipped)) +
             "\n";
    expected += "signed good\nsigned bad\nsigned bad\n";
  }
  const auto ran = orvel_testing::run_program(
      {"/usr/bin/python3", (orvel_testing::source_root() / "tests/crypto/mesh_signatures.py").string()}, input);
  ASSERT_EQ(ran.status, 0);

  std::istringstream out(ran.out);
  std::string line, verdicts;
  std::optional<PublicKey> theirs;
  std::string theirs_pkcs8;
  int signed_ok = 0, raw_refused = 0, certs = 0;
  while (std::getline(out, line)) {
    // Fields are split at single spaces: an empty message is an empty field.
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t space = line.find(' ', at);
      fields.push_back(line.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    fields.resize(3);
    const std::string &word = fields[0], &a = fields[1], &b = fields[2];
    if (word == "signed" && (a == "good" || a == "bad")) {
      verdicts += line + "\n";
    } else if (word == "id") {
      EXPECT_EQ(a, me.id());
    } else if (word == "pkcs8" && (a == "match" || a == "mismatch")) {
      EXPECT_EQ(a, "match");
    } else if (word == "key") {
      theirs = PublicKey::parse(a);
      ASSERT_TRUE(theirs) << a;
    } else if (word == "pkcs8") {
      theirs_pkcs8 = as_text(from_text(a));
    } else if (word == "signed") {
      ASSERT_TRUE(theirs);
      const std::string message = as_text(from_text(a));
      const Bytes sig = from_text(b);
      EXPECT_TRUE(identity::verify(*theirs, message, sig)) << line;
      EXPECT_FALSE(identity::verify(*theirs, message + "!", sig));
      EXPECT_FALSE(identity::verify(me.public_key(), message, sig));
      ++signed_ok;
    } else if (word == "raw") {
      const Bytes sig = from_text(b);
      EXPECT_EQ(sig.size(), 64u);
      EXPECT_FALSE(identity::verify(*theirs, as_text(from_text(a)), sig));
      ++raw_refused;
    } else if (word == "cert") {
      EXPECT_EQ(identity::certificate_key(from_text(a)), theirs);
      ++certs;
    } else if (word == "cert384") {
      EXPECT_FALSE(identity::certificate_key(from_text(a)));
      ++certs;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(verdicts, expected);
  EXPECT_EQ(signed_ok, 3);
  EXPECT_EQ(raw_refused, 1);
  EXPECT_EQ(certs, 2);
  auto loaded = Identity::from_pkcs8(theirs_pkcs8);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), theirs);
}

}  // namespace identity_test
